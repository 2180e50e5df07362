// The size commands and the version size on simulated monitors.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"
#include "window_manager/utils/position.hpp"
#include "window_manager/window_size.hpp"

namespace wmtest {
namespace {

// Builds an undecorated window straight through the app, with no manager involved. Failure throws
// because the helper returns a value and cannot use gtest's ASSERT macros. Settling lets the
// desktop apply the window before callers read its geometry.
kerno::Window plain_window(Shell& shell, const std::string& label, kerno::LogicalSize size) {
  kerno::WindowOptions o;
  o.label = label;
  o.inner_size = size;
  o.decorations = false;
  auto w = shell.app.create_window(o);
  if (!w) throw std::runtime_error(w.error());
  shell.desk->settle();
  return *w;
}

struct AdaptCase {
  const char* name;
  kerno::Monitor monitor;
  // The design width and height passed to adapt_size.
  double dw, dh;
  wm::ScaledSize want;
};

TEST(AdaptSize, Table) {
  // The kept side is chosen by the monitor's logical aspect against 16:9. Wider than 16:9 keeps
  // the height: 3440 x 1440 with a 1000 x 500 design gives width 1000 × 1440/1080 ≈ 1333.3, height
  // 1440, scale ≈ 1.333. At 16:9 or taller the width is kept: 1280 x 720 gives width 1280, height
  // 500 × 1280/1920 ≈ 333.3, scale ≈ 0.667. The 4K row at scale 2 works on logical 1920 x 1080,
  // hence scale 1.
  const AdaptCase cases[] = {
      {"wider than 16:9 takes the height branch",
       hl::monitor("wide", {0, 0}, {2560, 1080}, 1.0),
       1920,
       1080,
       {1920, 1080, 1}},
      {"taller than 16:9 takes the width branch",
       hl::monitor("tall", {0, 0}, {1920, 1200}, 1.0),
       1920,
       1080,
       {1920, 1080, 1}},
      {"exactly 16:9 at scale 2 takes the width branch",
       hl::monitor("4k", {0, 0}, {3840, 2160}, 2.0),
       1920,
       1080,
       {1920, 1080, 1}},
      // 16:9 again, the design numbers do show: width W, height dh * W / 1920.
      {"exactly 16:9, other design",
       hl::monitor("hd", {0, 0}, {1280, 720}, 1.0),
       1000,
       500,
       {1280, 500 * 1280.0 / 1920, 1280.0 / 1920}},
      // height branch: width dw * H / 1080.
      {"ultra-wide, other design",
       hl::monitor("uw", {0, 0}, {3440, 1440}, 1.0),
       1000,
       500,
       {1000 * 1440.0 / 1080, 1440, 1440.0 / 1080}},
      {"page numbers that overflow saturate",
       hl::monitor("hd", {0, 0}, {1920, 1080}, 1.0),
       1,
       std::numeric_limits<double>::infinity(),
       {1920, std::numeric_limits<double>::max(), 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell({c.monitor});
    auto w = plain_window(shell, "page", {800, 600});
    // The page window's own 800 x 600 plays no part in the expected values, which depend only on
    // the monitor and the design numbers.
    auto got = wm::adapt_size(w, c.dw, c.dh);
    ASSERT_TRUE(got) << got.error();
    EXPECT_DOUBLE_EQ(got->width, c.want.width);
    EXPECT_DOUBLE_EQ(got->height, c.want.height);
    EXPECT_DOUBLE_EQ(got->scale_factor, c.want.scale_factor);
    // An infinite design height comes back as the largest finite double, which JSON can carry
    // where infinity cannot be written.
    EXPECT_TRUE(std::isfinite(got->to_json()["height"].get<double>()));
  }
}

TEST(SizeCommands, ScreenAndWindowSizesAreLogical) {
  Shell shell({hl::monitor("left", {0, 0}, {1920, 1080}, 1.0), hl::monitor("right", {1920, 0}, {2560, 1440}, 2.0)});
  auto w = plain_window(shell, "page", {800, 600});
  // Physical x 2000 lies past the 1920-wide left monitor, on the right one whose scale is 2.
  ASSERT_TRUE(w.set_position(kerno::PhysicalPosition{2000, 100}));  // onto the scale-2 monitor
  shell.desk->settle();

  auto screen = wm::get_screen_size(w);
  ASSERT_TRUE(screen) << screen.error();
  // The right monitor's 2560 x 1440 physical pixels, halved to logical 1280 x 720, with the scale
  // 2 reported alongside.
  EXPECT_EQ(*screen, (wm::ScaledSize{1280, 720, 2}));

  auto size = wm::get_window_size(w);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, (wm::ScaledSize{800, 600, 2}));

  // The price card's scale: width / 447, height scaled with it.
  auto card = wm::scale_size(w, 123, 456);
  // For the window's logical 800 x 600: scale 800 / 447 ≈ 1.79, and height 600 × 800 / 447 ≈
  // 1073.8.
  ASSERT_TRUE(card) << card.error();
  EXPECT_DOUBLE_EQ(card->width, 800);
  EXPECT_DOUBLE_EQ(card->height, 600 * 800 / 447.0);
  EXPECT_DOUBLE_EQ(card->scale_factor, 800 / 447.0);
}

TEST(SizeCommands, ErrorsCarryTheirTexts) {
  Shell shell;
  auto w = plain_window(shell, "page", {800, 600});
  struct Case {
    const char* op;
    std::string want_window_size;
  } cases[] = {
      {"current_monitor", "monitor gone"},
      {"inner_size", "获取窗口内部尺寸失败: monitor gone"},
      {"scale_factor", "获取窗口缩放因子失败: monitor gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Each case fails one backend step. The monitor lookup's error comes back bare, while
    // inner-size and scale-factor errors get their own prefixes.
    shell.desk->fail_next(c.op, "monitor gone");
    auto got = wm::get_window_size(w);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want_window_size);
    // Drops any queued failure the call did not consume, so it cannot fire in the next case.
    shell.desk->clear_failures();
  }
  shell.desk->fail_next("current_monitor", "monitor gone");
  // adapt_size passes a monitor failure through unchanged, and scale_size prefixes an inner-size
  // failure the same way get_window_size does.
  EXPECT_EQ(wm::adapt_size(w, 1920, 1080).error(), "monitor gone");
  shell.desk->fail_next("inner_size", "x");
  EXPECT_EQ(wm::scale_size(w, 1, 1).error(), "获取窗口内部尺寸失败: x");
}

TEST(VersionSize, FitsTheMonitorClearsMinSizeAndCentresTwice) {
  Shell shell({hl::monitor("small", {0, 0}, {1366, 768}, 1.0)});
  auto w = plain_window(shell, "page", {300, 300});
  ASSERT_TRUE(w.set_min_size(kerno::LogicalSize{200, 200}));
  shell.desk->settle();

  wm::apply_version_window_size(w, /*old=*/false, /*centre=*/true);
  shell.desk->settle();
  auto s = shell.win("page");
  // 1229.4 is 0.9 × 1366, and 676.17 is 880 × 1229.4 / 1600. This is the same fit of 1600 x 880
  // that FitToMonitors expects on a 1366-wide monitor.
  EXPECT_NEAR(s.size.width, 1229.4, 1.0);
  EXPECT_NEAR(s.size.height, 676.17, 1.0);
  EXPECT_FALSE(s.min_size.has_value());
  // About ((1366 − 1229.4) / 2, (768 − 676.17) / 2), truncated to (68, 45).
  const kerno::PhysicalPosition centred{static_cast<std::int32_t>((1366 - s.size.width) / 2),
                                        static_cast<std::int32_t>((768 - s.size.height) / 2)};
  EXPECT_NEAR(s.position.x, centred.x, 1);
  EXPECT_NEAR(s.position.y, centred.y, 1);

  // Moved away within 200 ms, it is centred again when the delayed step runs.
  ASSERT_TRUE(w.set_position(kerno::PhysicalPosition{5, 5}));
  // At 199 ms the delayed step has not run, so the move to (5, 5) still stands. One more
  // millisecond reaches the 200 ms mark.
  shell.settle_after(199ms);
  EXPECT_EQ(shell.win("page").position, (kerno::PhysicalPosition{5, 5}));
  shell.settle_after(1ms);
  EXPECT_NEAR(shell.win("page").position.x, centred.x, 1);
  EXPECT_NEAR(shell.win("page").position.y, centred.y, 1);
}

// Geometry applied late, as X applies it: `main`, built at its creation
// size, is centred for the size it is being given, at once and 200 ms later.
TEST(VersionSize, CentredForTheFittedSizeWhenGeometryIsLate) {
  struct Case {
    kerno::Monitor monitor;
    kerno::PhysicalSize size;
    kerno::PhysicalPosition position;
  };
  // Expected positions centre the fitted size: (1920 − 1600)/2 = 160 and (1080 − 880)/2 = 100;
  // (1280 − 1152)/2 = 64 and (720 − 634)/2 = 43; in physical pixels at scale 2, (3840 − 3200)/2 =
  // 320 and (2160 − 1760)/2 = 200.
  const Case cases[] = {
      {hl::monitor("hd", {0, 0}, {1920, 1080}, 1.0), {1600, 880}, {160, 100}},
      // 0.72 of 1600 x 880: 1152 x 633.6
      {hl::monitor("small", {0, 0}, {1280, 720}, 1.0), {1152, 634}, {64, 43}},
      // logical 1920 x 1080 at scale 2: 1600 x 880 fits the 0.85 margin
      {hl::monitor("retina", {0, 0}, {3840, 2160}, 2.0), {3200, 1760}, {320, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor.name);
    Shell shell({c.monitor});
    auto main = shell.main(false);
    // From here size and position changes wait for configure(). A centring based on the size the
    // window still reports would miss by half the size difference.
    shell.desk->set_late_geometry(true);
    support::ConsoleCapture quiet;
    wm::apply_version_window_size(main, /*old=*/false, /*centre=*/true);
    shell.desk->settle();
    shell.desk->configure();
    EXPECT_EQ(shell.win().size, c.size);
    EXPECT_NEAR(shell.win().position.x, c.position.x, 1);
    EXPECT_NEAR(shell.win().position.y, c.position.y, 1);
    // The delayed second centring must land on the same spot, again based on the fitted size.
    shell.settle_after(200ms);
    shell.desk->configure();
    EXPECT_NEAR(shell.win().position.x, c.position.x, 1);
    EXPECT_NEAR(shell.win().position.y, c.position.y, 1);
  }
}

TEST(VersionSize, OldVersionWithoutCentringAndFailuresGoOn) {
  Shell shell;  // 1920 x 1080
  auto w = plain_window(shell, "page", {300, 300});
  ASSERT_TRUE(w.set_position(kerno::PhysicalPosition{10, 20}));
  shell.desk->settle();

  // Both refusals are only printed to stderr; the call still runs its later steps.
  shell.desk->fail_next("set_size", "size refused");
  shell.desk->fail_next("set_min_size", "min refused");
  support::ConsoleCapture console;
  wm::apply_version_window_size(w, /*old=*/true, /*centre=*/false);
  const std::string errors = test::text_of(console.err_lines());
  EXPECT_NE(errors.find("Failed to set size: size refused"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Failed to clear min size: min refused"), std::string::npos) << errors;

  support::ConsoleCapture console2;
  wm::apply_version_window_size(w, /*old=*/true, /*centre=*/false);
  const std::string printed = test::text_of(console2.out_lines());
  // Waits past any delayed step, so a late move would show in the position check.
  shell.settle_after(300ms);
  auto s = shell.win("page");
  // 1380 x 1070 into 0.9 of 1080: factor 972 / 1070.
  EXPECT_NEAR(s.size.width, 1380 * 972.0 / 1070, 1.0);
  // The factor 972 / 1070 ≈ 0.908 gives a width of about 1253.61, the figure in the printed line
  // below.
  EXPECT_NEAR(s.size.height, 972, 1.0);
  // With centring off, the window keeps the (10, 20) set before.
  EXPECT_EQ(s.position, (kerno::PhysicalPosition{10, 20}));
  EXPECT_NE(printed.find("设置旧版本窗口大小 - DPI缩放因子: 1.00, 当前逻辑尺寸: 300.00x300.00, "
                         "目标逻辑尺寸: 1253.61x972.00"),
            std::string::npos)
      << printed;
}

TEST(FrameAndPlacement, ResizeBandShadowAndDesignPosition) {
  Shell shell({hl::monitor("left", {0, 0}, {1920, 1080}, 1.0), hl::monitor("small", {-1366, 0}, {1366, 768}, 1.0)});
  auto main = shell.main();
  // Moves `main` onto the 1366 x 768 monitor to the left, so placement must follow main's monitor
  // rather than the primary.
  ASSERT_TRUE(main.set_position(kerno::PhysicalPosition{-1300, 10}));
  shell.desk->settle();
  auto card = plain_window(shell, "card", {447, 294});

  support::ConsoleCapture console;
  wm::apply_resize_border(main);
  wm::apply_window_shadow(main, false);
  const std::string printed = test::text_of(console.out_lines());
  EXPECT_EQ(shell.win().resize_border, wm::kResizeBorderPx);
  EXPECT_FALSE(shell.win().shadow);
  EXPECT_NE(printed.find("✓ 已应用 WS_THICKFRAME 样式\n"), std::string::npos);
  EXPECT_NE(printed.find("✓ 已安装自定义缩放热区处理器（热区宽度: 20px）\n"), std::string::npos);

  shell.desk->fail_next("set_resize_border", "no band");
  // A refused border band surfaces as the subclass-install error text, not as the shell's "no
  // band".
  EXPECT_EQ(wm::install_resize_hot_zone(main).error(), "Failed to install window subclass");

  // (739, 504) on the 1366 x 768 monitor of `main` at (-1366, 0).
  ASSERT_TRUE(wm::place_at_design_position(card, 739, 504, main));
  shell.desk->settle();
  // 526 and 358 match 739 × 1366/1920 ≈ 525.8 and 504 × 768/1080 ≈ 358.4, rounded, with x offset
  // by the monitor's −1366 origin.
  EXPECT_EQ(shell.win("card").position, (kerno::PhysicalPosition{-1366 + 526, 358}));
  EXPECT_EQ(shell.win("card").size, (kerno::PhysicalSize{447, 294}));  // never scaled

  // With `main` gone, the border and shadow calls only print their failure, while the placement
  // reports failure to its caller.
  ASSERT_TRUE(main.destroy());
  shell.desk->settle();
  support::ConsoleCapture console2;
  wm::apply_resize_border(main);
  wm::apply_window_shadow(main, true);
  const std::string errors = test::text_of(console2.err_lines());
  EXPECT_NE(errors.find("Failed to get window handle: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("设置窗口阴影跳过：无法获取 HWND: "), std::string::npos) << errors;
  EXPECT_FALSE(wm::place_at_design_position(card, 1, 1, main));
}

TEST(FitToMonitors, WindowMonitorThenPrimaryThenUnchanged) {
  Shell shell({hl::monitor("primary", {0, 0}, {1366, 768}, 1.0), hl::monitor("big", {1366, 0}, {3840, 2160}, 1.0)});
  auto w = plain_window(shell, "page", {300, 300});
  // Puts the window on the 3840 x 2160 monitor, where 1600 x 880 fits with no change.
  ASSERT_TRUE(w.set_position(kerno::PhysicalPosition{2000, 100}));
  shell.desk->settle();

  EXPECT_EQ(wm::fit_size_to_window_monitor(w, 1600, 880), (kerno::LogicalSize{1600, 880}));
  // With the window's monitor unreadable, the primary 1366 x 768 is used: width 0.9 × 1366 =
  // 1229.4.
  shell.desk->fail_next("current_monitor", "x");
  EXPECT_NEAR(wm::fit_size_to_window_monitor(w, 1600, 880).width, 1229.4, 1e-9);
  shell.desk->fail_next("current_monitor", "x");
  shell.desk->fail_next("primary_monitor", "y");
  // With both monitors unreadable, the size comes back as asked.
  EXPECT_EQ(wm::fit_size_to_window_monitor(w, 1600, 880), (kerno::LogicalSize{1600, 880}));

  // No `main`: asked through the first window; no window at all: unchanged.
  EXPECT_NEAR(wm::fit_size_to_main_monitor(shell.app, 1600, 880).width, 1229.4, 1e-9);
  ASSERT_TRUE(w.destroy());
  shell.desk->settle();
  EXPECT_EQ(wm::fit_size_to_main_monitor(shell.app, 1600, 880), (kerno::LogicalSize{1600, 880}));
}

}  // namespace
}  // namespace wmtest
