// The cross-monitor refit of `main` on two (three) simulated monitors.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"
#include "window_manager/window_size.hpp"

namespace wmtest {
namespace {

// A wide monitor on the left, a small one to its right, a tiny one below the wide one.
std::vector<kerno::Monitor> desks() {
  // Wide covers x 0 to 1919 and y 0 to 1079. Small starts at x 1920 with height 768. Tiny sits
  // below wide at y 1080. So a point right of x 1920 with y between 768 and 1079 lies on none of
  // them.
  return {hl::monitor("wide", {0, 0}, {1920, 1080}, 1.0), hl::monitor("small", {1920, 0}, {1366, 768}, 1.0),
          hl::monitor("tiny", {0, 1080}, {400, 300}, 1.0)};
}

TEST(Autofit, MovesWithin200msAreIgnored) {
  Shell shell(desks());
  auto main = shell.main();
  ASSERT_TRUE(main.set_size(kerno::LogicalSize{1600, 880}));
  // Moves time past main's start-up steps, so only the moves below drive the throttle.
  shell.settle_after(1000ms);

  // This check finds the window fitting and stamps the time; moves less than 200 ms after the
  // stamp are skipped.
  shell.desk->user_move("main", {100, 0});  // a check on the wide monitor: fits
  shell.settle_after(150ms);
  shell.desk->user_move("main", {1950, 0});  // onto the small one, 150 ms later: ignored
  shell.desk->settle();
  EXPECT_EQ(shell.win().size, (kerno::PhysicalSize{1600, 880}));

  // 150 + 49 = 199 ms since the stamp.
  shell.settle_after(49ms);
  shell.desk->user_move("main", {1960, 0});  // 199 ms after the check: still ignored
  shell.desk->settle();
  EXPECT_EQ(shell.win().size, (kerno::PhysicalSize{1600, 880}));

  // Exactly 200 ms: the throttle lets a move through once at least 200 ms have passed.
  shell.settle_after(1ms);
  support::ConsoleCapture console;
  shell.desk->user_move("main", {1970, 0});  // 200 ms: checked, refitted
  shell.desk->settle();
  const std::string printed = test::text_of(console.out_lines());
  // One factor serves both sides: min(0.9 × 1366 / 1600, 0.9 × 768 / 880) = 0.768375, so 1600 ×
  // 880 becomes 1229.4 × 676.17.
  EXPECT_NEAR(shell.win().size.width, 1229.4, 1.0);
  EXPECT_NEAR(shell.win().size.height, 676.17, 1.0);
  EXPECT_NE(printed.find("窗口拖入较小显示器，自动适配: 1600x880 -> 1229x676\n"), std::string::npos) << printed;
}

TEST(Autofit, ACheckThatResizesNothingStillRenewsTheStamp) {
  Shell shell(desks());
  auto main = shell.main();
  ASSERT_TRUE(main.set_size(kerno::LogicalSize{1600, 880}));
  shell.settle_after(1000ms);
  shell.desk->user_move("main", {100, 0});
  // This is 250 ms after the first check, so the next move is checked and renews the stamp even
  // though it changes nothing.
  shell.settle_after(250ms);
  shell.desk->user_move("main", {200, 0});  // checked: fits, stamp renewed
  shell.settle_after(100ms);
  // Lands on the small monitor, but only 100 ms after the renewed stamp, so the size stays.
  shell.desk->user_move("main", {1950, 0});  // 100 ms after that check
  shell.desk->settle();
  EXPECT_EQ(shell.win().size, (kerno::PhysicalSize{1600, 880}));
}

struct Case {
  const char* name;
  kerno::LogicalSize size;
  kerno::PhysicalPosition moved_to;  // the event's outer position
  bool maximize = false;
  bool fullscreen = false;
  bool resized = false;
};

TEST(Autofit, WhenItActsAndWhenNot) {
  // The cases place the window by its centre, x + 750 for 1500 wide: 1170 puts it at x 1920 on the
  // small monitor, 1169 at 1919 on the wide one, and {1950, 800} at y 1150, off all three. Fits
  // smaller than 400 wide or 200 high are skipped; for example, 440 × 260 on tiny scales by 0.818
  // to 360 wide. So are changes under a threshold between 0.6 and 2.6 px.
  const Case cases[] = {
      {"too large for the small monitor", {1500, 700}, {1950, 0}, false, false, true},
      {"maximised", {1500, 700}, {1950, 0}, true, false, false},
      {"full screen", {1500, 700}, {1950, 0}, false, true, false},
      {"fit below 400 wide on the tiny monitor", {440, 260}, {0, 1080}, false, false, false},
      {"fit below 200 high on the small monitor", {1500, 210}, {1950, 0}, false, false, false},
      {"a change of 0.6 px", {1230, 676}, {1950, 0}, false, false, false},
      {"a change of 2.6 px", {1232, 676}, {1950, 0}, false, false, true},
      {"probe exactly on the boundary is the right monitor", {1500, 700}, {1920 - 750, 0}, false, false, true},
      {"probe 1 px left of it is the wide monitor", {1500, 700}, {1919 - 750, 0}, false, false, false},
      {"probe off every monitor", {1500, 700}, {1950, 800}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell per case, so no window or stamp carries over.
    Shell shell(desks());
    kerno::WindowOptions o;
    o.label = "probe";
    o.inner_size = c.size;
    o.decorations = false;
    auto w = shell.app.create_window(o);
    ASSERT_TRUE(w) << w.error();
    if (c.maximize) {
      ASSERT_TRUE(w->maximize());
    }
    if (c.fullscreen) shell.desk->set_fullscreen("probe", true);
    shell.desk->settle();
    const auto before = shell.win("probe").size;

    // A new stamp holds no time, so the throttle never skips this first check.
    wm::AutofitStamp stamp;
    kerno::WindowEvent moved;
    moved.kind = kerno::WindowEvent::Kind::Moved;
    moved.label = "probe";
    moved.position = c.moved_to;
    // Called directly, so the position comes from the event and not from where the window really
    // is.
    wm::autofit_on_monitor_change(*w, moved, stamp);
    shell.desk->settle();
    const auto after = shell.win("probe").size;
    if (c.resized) {
      EXPECT_NE(after, before);
      // Every refit here is bounded by the small monitor's width: 0.9 × 1366 = 1229.4.
      EXPECT_LE(after.width, 1230u);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(Autofit, OtherEventsAndFailuresDoNothing) {
  Shell shell(desks());
  kerno::WindowOptions o;
  o.label = "probe";
  o.inner_size = kerno::LogicalSize{1500, 700};
  o.decorations = false;
  auto w = shell.app.create_window(o);
  ASSERT_TRUE(w);
  shell.desk->settle();

  wm::AutofitStamp stamp;
  kerno::WindowEvent resized;
  resized.kind = kerno::WindowEvent::Kind::Resized;
  resized.position = {1950, 0};
  wm::autofit_on_monitor_change(*w, resized, stamp);
  // A Resized event returns before the throttle, so the stamp stays empty.
  EXPECT_FALSE(stamp.lock_anyway()->has_value());  // not even the throttle is touched

  kerno::WindowEvent moved;
  moved.kind = kerno::WindowEvent::Kind::Moved;
  moved.position = {1950, 0};
  // The move is checked and would refit; the refused set_size is only reported on stderr.
  shell.desk->fail_next("set_size", "refused");
  support::ConsoleCapture console;
  wm::autofit_on_monitor_change(*w, moved, stamp);
  EXPECT_NE(test::text_of(console.err_lines()).find("Failed to autofit window size: refused"), std::string::npos);
}

}  // namespace
}  // namespace wmtest
