// Result's error: the text callers pass on and print, and the kind that the
// few callers that branch on a failure read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/result.hpp"

namespace {

using support::ErrorCode;
using support::fail;
using support::Result;
using support::Status;

Result<int> not_found() { return fail("Window not found", ErrorCode::not_found); }

// A caller that passes the text on makes a failure of its own.
Status passed_on() {
  auto r = not_found();
  if (!r) return fail("cannot close: " + r.error());
  return support::ok();
}

TEST(ResultError, TheTextIsKeptAndTheKindGoesBesideIt) {
  auto direct = not_found();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "Window not found");
  EXPECT_EQ(direct.error_code(), ErrorCode::not_found);

  auto own = passed_on();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "cannot close: Window not found");
  EXPECT_EQ(own.error_code(), ErrorCode::other);
}

TEST(ResultError, TextsAreOfKindOtherAndReadAsStrings) {
  const Status from_literal = fail("boom");
  const Status from_text = std::unexpected(std::string("boom"));
  for (const Status* st : {&from_literal, &from_text}) {
    ASSERT_FALSE(*st);
    EXPECT_EQ(st->error_code(), ErrorCode::other);
    // What callers do with the text: format it, pick it in a condition.
    EXPECT_EQ(fmt::format("[{}]", st->error()), "[boom]");
    EXPECT_EQ(*st ? std::string("fine") : st->error(), "boom");
  }
}

}  // namespace
