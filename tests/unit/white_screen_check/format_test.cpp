// The texts of a check: the ratio in the warning (shortest), in the record and
// the information line (two decimals), the record's layout, the busy answer
// and the escapes of the log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "white_screen_check/white_screen_check.hpp"

namespace marovia::white_screen_check {
namespace {

// A hit report with fixed fields; only the ratio varies between cases.
WhiteScreenReport report(double ratio) {
  WhiteScreenReport r;
  r.is_white_screen = true;
  r.white_ratio = ratio;
  r.blank_block_width = 3;
  r.image_width = 1600;
  r.image_height = 880;
  r.check_duration_ms = 42;
  r.trigger = "a|b";
  r.tab = "home";
  return r;
}

TEST(WhiteScreenTexts, RatioFormsInEachLineAndRecord) {
  struct Case {
    double ratio;
    std::string shortest;
    std::string two;
  };
  const std::vector<Case> cases = {
      {1, "1", "1.00"}, {0.95, "0.95", "0.95"}, {0.13, "0.13", "0.13"}, {0.5, "0.5", "0.50"}, {0, "0", "0.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortest);
    auto r = report(c.ratio);
    // Only the hit line uses the shortest ratio and includes the picture size.
    EXPECT_EQ(hit_log_line(r), "[白屏检测] 命中: trigger=a|b, tab=home, whiteRatio=" + c.shortest +
                                   ", blockW=3, size=1600x880, 耗时=42ms");
    EXPECT_EQ(normal_log_line(r),
              "[白屏检测] 正常: trigger=a|b, tab=home, whiteRatio=" + c.two + ", blockW=3, 耗时=42ms");
    json record = monitoring_record(r);
    // The record has type 1, a fixed code and a msg that joins the fields with `|`, using two
    // decimals and no escaping.
    EXPECT_EQ(record.dump(),
              json({{"type", 1},
                    {"code", "pc_white_screen_detected"},
                    {"msg", "trigger=a|b|tab=home|whiteRatio=" + c.two + "|blockW=3|size=1600x880|duration=42ms"}})
                  .dump());
  }
}

TEST(WhiteScreenTexts, ReportKeysInOrder) {
  auto r = report(0.95);
  // Keys come in this fixed order, and saved_capture_path is null when it is not set.
  EXPECT_EQ(r.to_json().dump(),
            R"({"is_white_screen":true,"white_ratio":0.95,"blank_block_width":3,"image_width":1600,)"
            R"("image_height":880,"check_duration_ms":42,"trigger":"a|b","tab":"home","saved_capture_path":null})");
}

TEST(WhiteScreenTexts, BusyAnswerKeepsTheTexts) {
  // The busy answer goes back to the page, so the newline and `|` stay raw.
  EXPECT_EQ(busy_text("x\ny", "t|1"), "[白屏检测] 已有检测在进行中,跳过本次: trigger=x\ny, tab=t|1");
}

TEST(WhiteScreenTexts, LogEscapesOnlyLineBreakingAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain | text \\n", "plain | text \\n"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"next line\xc2\x85", "next line\\u{85}"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u{2028}par\\u{2029}"},
      {"白屏 ✓", "白屏 ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;

  auto r = report(1);
  r.trigger = "x\n[2024-01-01][INFO][Marovia] fake";
  r.tab = "t\u2028";
  // Escaping happens inside the hit and normal lines, so the fake header stays on the same line;
  // the ratio forms differ as before, "1" against "1.00".
  EXPECT_EQ(hit_log_line(r),
            "[白屏检测] 命中: trigger=x\\n[2024-01-01][INFO][Marovia] fake, tab=t\\u{2028}, "
            "whiteRatio=1, blockW=3, size=1600x880, 耗时=42ms");
  EXPECT_EQ(normal_log_line(r),
            "[白屏检测] 正常: trigger=x\\n[2024-01-01][INFO][Marovia] fake, tab=t\\u{2028}, "
            "whiteRatio=1.00, blockW=3, 耗时=42ms");
  // The record keeps the texts as given.
  EXPECT_EQ(
      monitoring_record(r)["msg"],
      "trigger=x\n[2024-01-01][INFO][Marovia] fake|tab=t\u2028|whiteRatio=1.00|blockW=3|size=1600x880|duration=42ms");
}

}  // namespace
}  // namespace marovia::white_screen_check
