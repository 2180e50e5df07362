// Alternate signal stacks: what a thread has before decides what it has
// while it runs and what it is left with when it ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "support/signal_stack.hpp"

namespace {

stack_t current_stack() {
  stack_t s{};
  EXPECT_EQ(::sigaltstack(nullptr, &s), 0);
  return s;
}

// Constructed before the thread calls ensure_signal_stack, so destroyed
// after what that call set up: it sees the stack the thread ends with, and
// then puts back the one the thread began with (a sanitizer's runtime may
// free that one itself).
struct AtThreadEnd {
  stack_t original{};
  std::optional<stack_t>* seen = nullptr;
  ~AtThreadEnd() {
    if (seen) *seen = current_stack();
    ::sigaltstack(&original, nullptr);
  }
};
thread_local AtThreadEnd t_end;

TEST(SignalStack, KeepsALargeOneReplacesASmallOneAndPutsItBack) {
  struct Case {
    const char* name;
    std::size_t before;  // 0: none
    bool kept;
  };
  const Case cases[] = {
      {"none", 0, false},
      {"small", 16 * 1024, false},
      {"large enough", support::kMinSignalStack, true},
  };
  for (const auto& c : cases) {
    std::vector<char> own(c.before ? c.before : 1);
    std::optional<stack_t> during, at_end;
    std::thread([&] {
      t_end.original = current_stack();
      t_end.seen = &at_end;
      stack_t set{};
      if (c.before) {
        set.ss_sp = own.data();
        set.ss_size = c.before;
      } else {
        set.ss_flags = SS_DISABLE;
      }
      ASSERT_EQ(::sigaltstack(&set, nullptr), 0);
      EXPECT_TRUE(support::ensure_signal_stack());
      EXPECT_TRUE(support::ensure_signal_stack());  // once is enough
      during = current_stack();
    }).join();
    ASSERT_TRUE(during && at_end) << c.name;
    EXPECT_FALSE(during->ss_flags & SS_DISABLE) << c.name;
    EXPECT_GE(during->ss_size, support::kMinSignalStack) << c.name;
    EXPECT_EQ(during->ss_sp == own.data(), c.kept) << c.name;
    // The thread ends with what it had.
    if (c.before) {
      EXPECT_EQ(at_end->ss_sp, own.data()) << c.name;
      EXPECT_EQ(at_end->ss_size, c.before) << c.name;
    } else {
      EXPECT_TRUE(at_end->ss_flags & SS_DISABLE) << c.name;
    }
  }
}

}  // namespace
