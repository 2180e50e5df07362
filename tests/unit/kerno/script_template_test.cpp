// Filling a page-script template: each "@NAME@" literal given a value takes
// its JavaScript text, in one pass.
#include <gtest/gtest.h>

#include "kerno/script_template.hpp"

namespace kerno::test {
namespace {

TEST(ScriptTemplate, FillsQuotedPlaceholdersOnce) {
  struct Case {
    const char* name;
    std::string_view script;
    std::string want;
  };
  const Case cases[] = {
      {"each placeholder, quotes and all", R"(var a = "@A@", b = "@B@";)", R"(var a = 1, b = "x";)"},
      {"a value that looks like a placeholder stays as given", R"(f("@C@", "@A@");)", R"(f("@A@", 1);)"},
      {"an unknown name stays", R"(var u = "@UNKNOWN@"; var a = "@A@";)", R"(var u = "@UNKNOWN@"; var a = 1;)"},
      {"an @ outside a placeholder stays", R"(s = "a@b"; t = @A@; u = "@A@")", R"(s = "a@b"; t = @A@; u = 1)"},
      {"a cut placeholder stays", R"(var a = "@A@"; var z = "@A)", R"(var a = 1; var z = "@A)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill_script(c.script, {{"A", "1"}, {"B", "\"x\""}, {"C", "\"@A@\""}}), c.want);
  }
}

}  // namespace
}  // namespace kerno::test
