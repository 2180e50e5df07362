// Sizing the price card: the size arithmetic exactly, then the commands on a
// registered card (under the registry lock) and through the fallback (lifted
// for the change, always put back into the desktop).
#include <gtest/gtest.h>

#include "support/console.hpp"
#include "wallpaper_fixture.hpp"

namespace wmtest {
namespace {

using CardSize = wp::CardSize;
// The design size; heights derived below equal width x 294/447, e.g. 200 wide gives 131.5436.
const CardSize kCard{447, 294};

// Per the cases, the delta sets the step rather than the distance: 50 moves the east edge by 10,
// 500 by 20, and 0, -5 or NaN by 1. "n" with 5 or 3 takes 1 off the height, and a corner moves
// both axes, so "ne" 50 gives 457x284.
TEST(WallpaperSizes, StepResizeByDirection) {
  struct Case {
    const char* direction;
    double delta;
    CardSize want;
  };
  const Case cases[] = {
      {"e", 50, {457, 294}},           {"e", 500, {467, 294}}, {"e", 0, {448, 294}},   {"e", -5, {448, 294}},
      {"e", std::nan(""), {448, 294}}, {"n", 5, {447, 293}},   {"n", 3, {447, 293}},   {"w", 50, {437, 294}},
      {"s", 50, {447, 304}},           {"ne", 50, {457, 284}}, {"nw", 50, {437, 284}}, {"se", 50, {457, 304}},
      {"sw", 50, {437, 304}},
  };
  for (const auto& c : cases) {
    auto got = wp::size_by_direction(kCard, c.direction, c.delta, wp::kStepMinHeight, wp::kStepMaxHeight);
    ASSERT_TRUE(got) << c.direction;
    EXPECT_EQ(*got, c.want) << c.direction << " " << c.delta;
  }
  // An unrecognised direction, the empty one included, gives an empty result instead of a size.
  EXPECT_FALSE(wp::size_by_direction(kCard, "north", 5, 150, 1500));
  EXPECT_FALSE(wp::size_by_direction(kCard, "", 5, 150, 1500));
  // The two height ranges: registered 150..1500, fallback 200/R..2000/R.
  EXPECT_EQ(wp::size_by_direction({447, 140}, "n", 100, wp::kStepMinHeight, wp::kStepMaxHeight)->height, 150);
  // Height 140 shrunk by 20 is 120; the step range lifts it to 150, the fallback range to 200 x
  // 294/447.
  EXPECT_EQ(wp::size_by_direction({447, 140}, "n", 100, wp::kCardMinHeight, wp::kCardMaxHeight)->height,
            131.54362416107384);
  // 1495 grown by 20 is 1515, held to 1500 by the step range and to 2000 x 294/447 by the fallback
  // range.
  EXPECT_EQ(wp::size_by_direction({447, 1495}, "s", 100, wp::kStepMinHeight, wp::kStepMaxHeight)->height, 1500);
  EXPECT_EQ(wp::size_by_direction({447, 1495}, "s", 100, wp::kCardMinHeight, wp::kCardMaxHeight)->height,
            1315.4362416107383);
  // Width stays within 200..2000 whatever height bounds are passed: 1995 + 20 becomes 2000 and 205
  // - 20 = 185 becomes 200.
  EXPECT_EQ(wp::size_by_direction({1995, 294}, "e", 100, 150, 1500)->width, 2000);
  EXPECT_EQ(wp::size_by_direction({205, 294}, "w", 100, 150, 1500)->width, 200);
}

TEST(WallpaperSizes, DragResizeKeepsTheRatio) {
  struct Case {
    const char* direction;
    double dx, dy;
    CardSize want;
  };
  // Expected heights are the width over the ratio rounded to three decimals, as size_realtime
  // returns them.
  auto h = [](double w) { return std::round(w / wp::kCardRatio * 1000) / 1000; };
  // From 447x294: "se" (10, 4) adds 7 to the width and (10, -4) takes 7 off; "e" and "w" follow dx
  // alone, giving 500 or 394. "n" with dy -1000 sets the height to 1294 and derives width
  // 1967.408; -1100 would pass 2000 wide and is clamped; "s" with -1000 stops at 200 wide.
  const Case cases[] = {
      {"se", 10, -4, {440, h(440)}},     {"se", 10, 4, {454, h(454)}},      {"se", 0, 0, {447, h(447)}},
      {"ne", 10, -4, {454, h(454)}},     {"nw", -10, -4, {454, h(454)}},    {"sw", -10, 4, {454, h(454)}},
      {"nw", 10, 4, {440, h(440)}},      {"e", 53, 99, {500, h(500)}},      {"w", 53, 99, {394, h(394)}},
      {"n", 0, -1000, {1967.408, 1294}}, {"n", 0, -1100, {2000, 1315.436}}, {"s", 0, -1000, {200, 131.544}},
      {"e", 5000, 0, {2000, h(2000)}},
  };
  for (const auto& c : cases) {
    auto got = wp::size_realtime(kCard, c.dx, c.dy, c.direction);
    ASSERT_TRUE(got) << c.direction;
    EXPECT_EQ(*got, c.want) << c.direction << " (" << c.dx << ", " << c.dy << ")";
  }
  // An unknown direction returns an empty result here too.
  EXPECT_FALSE(wp::size_realtime(kCard, 1, 1, "north"));
}

TEST(WallpaperSizes, ProportionalFromTheWidthOnly) {
  // 447 x 0.1 = 44.7 is raised to the minimum width 200, and the height comes from that width.
  EXPECT_EQ(wp::size_proportional(kCard, 0.1), (CardSize{200, 131.54362416107384}));
  // The height passed in, 10, plays no part: only the width is scaled, to 491.7.
  EXPECT_EQ(wp::size_proportional({447, 10}, 1.1).width, 447 * 1.1);
  EXPECT_EQ(wp::size_proportional(kCard, 100), (CardSize{2000, 2000 / wp::kCardRatio}));
  // A NaN factor gives the minimum width.
  EXPECT_EQ(wp::size_proportional(kCard, std::nan("")).width, 200);
}

// ---- as commands -----------------------------------------------------------------

struct Sized : CardShell {
  // The router address registers a manager for the card, while open_command leaves it
  // unregistered, so the flag picks which path the commands take.
  explicit Sized(bool registered) {
    if (registered) {
      open_url("myapp://wallpaper?mode=2");
    } else {
      EXPECT_TRUE(open_command("2"));
    }
  }
  // Runs the command as a task until it reports, so commands that pause are settled through.
  kerno::Status cmd(std::function<kerno::Status(const kerno::App&)> body) {
    return run([this, body] { return body(app()); });
  }
  kerno::PhysicalSize size() { return card().size; }
};

// Traced from 447x294: "e" 50 steps 10 to 457x294; the "se" drag (10, 4) adds 7 to 464 wide, and
// 464 x 294/447 is about 305.2, so 305; factor 0.1 gives 200 x 131.5, shown as 200x132; reset
// returns to the design size on the default monitor. Both paths must reach the same sizes.
TEST(WallpaperSizing, RegisteredAndFallbackCommands) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "fallback");
    Sized s(registered);
    ASSERT_EQ(s.registered(), registered);
    // Capture starts after the opening, so only the sizing commands' lines are checked.
    support::ConsoleCapture capture;
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_by_direction(a, "e", 50); }));
    EXPECT_EQ(s.size(), (kerno::PhysicalSize{457, 294}));
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_realtime(a, 10, 4, "se"); }));
    EXPECT_EQ(s.size(), (kerno::PhysicalSize{464, 305}));
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_proportional(a, 0.1); }));
    EXPECT_EQ(s.size(), (kerno::PhysicalSize{200, 132}));
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::reset_wallpaper_size(a); }));
    EXPECT_EQ(s.size(), (kerno::PhysicalSize{447, 294}));
    // Every fallback puts the card back into the desktop.
    EXPECT_TRUE(s.card().embedded && s.card().always_on_bottom && !s.card().always_on_top);
    const Lines out = capture.out_lines();
    auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
    // The four fallback announcements and the fallback step's result line appear only without a
    // manager; only the registered drag prints its DPI factor, 1 on this monitor.
    EXPECT_EQ(has("注册表中未找到管理器，使用回退方案进行方向缩放"), !registered);
    EXPECT_EQ(has("注册表中未找到管理器，使用回退方案进行缩放"), !registered);
    EXPECT_EQ(has("注册表中未找到管理器，使用回退方案进行比例缩放"), !registered);
    EXPECT_EQ(has("注册表中未找到管理器，使用回退方案重置窗口大小"), !registered);
    EXPECT_EQ(has("回退方案方向缩放成功: 方向=e, 新尺寸=457x294"), !registered);
    EXPECT_EQ(has("实时缩放 - DPI缩放因子: 1"), registered);

    // An unknown direction: the registered card is untouched, the fallback
    // card is put back where it was instead of staying above every window.
    auto before = s.card();
    auto north = s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_by_direction(a, "north", 5); });
    ASSERT_FALSE(north);
    // The error repeats the direction exactly as given.
    EXPECT_EQ(north.error(), "未知的缩放方向: north");
    EXPECT_EQ(s.size(), before.size);
    EXPECT_FALSE(s.card().always_on_top);
    EXPECT_TRUE(s.card().embedded && s.card().always_on_bottom);
    // The drag command refuses the same direction in the same words and also leaves the card
    // unlifted.
    auto dragged = s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_realtime(a, 1, 1, "north"); });
    EXPECT_EQ(dragged.error(), "未知的缩放方向: north");
    EXPECT_FALSE(s.card().always_on_top);
  }
}

// Each case makes one desktop operation fail on every call. Errors are worded per path, and after
// any failure the fallback's lift must already be undone.
TEST(WallpaperSizing, FailuresOfEachPath) {
  struct Case {
    const char* name;
    bool registered;
    const char* failing;
    std::function<kerno::Status(const kerno::App&)> call;
    std::string error;
  };
  auto by_dir = [](const kerno::App& a) { return wp::resize_wallpaper_by_direction(a, "e", 50); };
  auto drag = [](const kerno::App& a) { return wp::resize_wallpaper_realtime(a, 1, 1, "e"); };
  auto prop = [](const kerno::App& a) { return wp::resize_wallpaper_proportional(a, 1.1); };
  auto reset = [](const kerno::App& a) { return wp::reset_wallpaper_size(a); };
  const Case cases[] = {
      {"registered size read", true, "inner_size", by_dir, "Failed to get current size: gone"},
      {"registered size set", true, "set_size", drag, "Failed to set logical size: gone"},
      {"fallback size read", false, "inner_size", prop, "获取窗口尺寸失败: gone"},
      {"fallback size set", false, "set_size", by_dir, "设置窗口尺寸失败: gone"},
      {"registered reset monitor", true, "current_monitor", reset, "Failed to get adapted size: gone"},
      {"fallback reset monitor", false, "current_monitor", reset, "获取适配尺寸失败: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sized s(c.registered);
    s.desk().fail_always(c.failing, "gone");
    auto st = s.cmd(c.call);
    // Failures are cleared before asserting, so a failed assertion leaves nothing to hinder
    // teardown.
    s.desk().clear_failures();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_FALSE(s.card().always_on_top);
  }
  {
    // A lift that fails is printed; a put-back that fails too; the size still changes.
    Sized s(false);
    s.desk().fail_always("set_always_on_top", "no");
    s.desk().fail_always("embed_in_desktop", "no layer");
    support::ConsoleCapture capture;
    // Both failures are only printed; the command still succeeds and the step still applies.
    EXPECT_TRUE(s.cmd(by_dir));
    s.desk().clear_failures();
    const Lines out = capture.out_lines();
    EXPECT_NE(std::find(out.begin(), out.end(), "临时置顶失败: no"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "恢复置底失败: no layer"), out.end());
  }
  {
    // No card, and no main.
    CardShell s({}, false);
    // Runs each sizing lambda as a task against this shell, which has a context but no main and no
    // card.
    auto cmd = [&](auto body) { return s.run([&s, body] { return body(s.app()); }); };
    // The step and drag commands report a missing card in one wording, the proportional and reset
    // commands in another.
    EXPECT_EQ(cmd(by_dir).error(), "wallpaper窗口不存在");
    EXPECT_EQ(cmd(drag).error(), "wallpaper窗口不存在");
    EXPECT_EQ(cmd(prop).error(), "无法找到壁纸窗口");
    EXPECT_EQ(cmd(reset).error(), "无法找到壁纸窗口");
    // The reload command succeeds when there is no card to reload.
    EXPECT_TRUE(cmd([](const kerno::App& a) { return wp::resize_wallpaper_window(a); }));
  }
}

TEST(WallpaperSizing, DevtoolsReloadAndThePoisonedRegistry) {
  {
    Sized s(false);
    auto devtools = s.cmd([](const kerno::App& a) { return wp::open_wallpaper_devtools(a); });
    // Devtools needs a registered manager; the fallback path has none, and devtools stays closed.
    EXPECT_EQ(devtools.error(), "无法找到壁纸窗口管理器");
    EXPECT_FALSE(s.card().devtools_open);
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_window(a); }));
    // The reload command reloads the card's page through a script.
    EXPECT_EQ(s.card().scripts.back(), "window.location.reload(true)");
    // fail_next affects only the next eval, and the error passes the page's text through.
    s.desk().fail_next("eval", "page gone");
    EXPECT_EQ(s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_window(a); }).error(),
              "Failed to reload window: page gone");
  }
  {
    Sized s(true);
    support::ConsoleCapture capture;
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::open_wallpaper_devtools(a); }));
    EXPECT_TRUE(s.card().devtools_open);
    // Registered, devtools opens and prints its confirmation last.
    EXPECT_EQ(capture.out_lines().back(), "壁纸窗口DevTools已打开");
    // A poisoned registry counts as absent: the fallback serves.
    s.shell->state->window_managers.poison_for_test();
    capture.clear();
    ASSERT_TRUE(s.cmd([](const kerno::App& a) { return wp::resize_wallpaper_by_direction(a, "e", 50); }));
    EXPECT_EQ(capture.out_lines()[0], "注册表中未找到管理器，使用回退方案进行方向缩放");
    // The poisoned registry also leaves devtools with no manager to use.
    EXPECT_EQ(s.cmd([](const kerno::App& a) { return wp::open_wallpaper_devtools(a); }).error(),
              "无法找到壁纸窗口管理器");
    // The poison is lifted before the fixture tears the shell down.
    s.shell->state->window_managers.clear_poison();
  }
}

TEST(WallpaperSizing, TwoDragsOnARegisteredCardRunInTurn) {
  // Two drags spawned together; on a registered card they are expected to run one after the other.
  Sized s(true);
  auto results = std::make_shared<std::vector<kerno::Status>>();
  auto mutex = std::make_shared<std::mutex>();
  for (int i = 0; i < 2; ++i) {
    // Each task records its status under the shared mutex, since the two may finish on different
    // threads.
    s.app().spawn("drag", [&s, results, mutex] {
      auto st = wp::resize_wallpaper_realtime(s.app(), 10, 4, "se");
      std::lock_guard<std::mutex> lock(*mutex);
      results->push_back(st);
    });
  }
  // Up to 50 rounds of 10 ms, stopping once both statuses are in.
  for (int i = 0; i < 50 && results->size() < 2; ++i) s.shell->settle_after(10ms);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_TRUE((*results)[0] && (*results)[1]);
  // Each read the size the other had set: 447 + 7 + 7.
  EXPECT_EQ(s.size().width, 461u);
}

}  // namespace
}  // namespace wmtest
