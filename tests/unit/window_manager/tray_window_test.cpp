// The taskbar price window: placement in the corner of main's monitor and
// the hotkey toggle.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/console.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"

namespace wmtest {
namespace {

namespace tw = marovia::window_manager::managers;
using Pos = kerno::PhysicalPosition;

// The context start-up registers, with AppState's tray_visible.
std::shared_ptr<tw::TrayWindowContext> manage_context(const kerno::App& app,
                                                     const std::shared_ptr<marovia::AppState>& state) {
  auto context = std::make_shared<tw::TrayWindowContext>();
  context->intermediate_url = "https://gold.qelt.com/release/keltwin/mutilIntermediate";
  context->package_version = "1.0.29";
  context->tray_visible = std::shared_ptr<support::Locked<bool>>(state, &state->tray_visible);
  context->is_trusted_document = [](const std::string& url) {
    return url.rfind("https://gold.qelt.com/", 0) == 0;
  };
  app.manage(context);
  return context;
}

// A hidden stand-in `new-window` of the given logical size.
kerno::Window plain_tray_window(const kerno::App& app, double w, double h) {
  kerno::WindowOptions o;
  o.label = tw::kTrayWindowLabel;
  o.url = kerno::WindowUrl::external("https://gold.qelt.com/release/keltwin/mutilIntermediate/");
  o.visible = false;
  o.decorations = false;
  o.inner_size = kerno::LogicalSize{w, h};
  auto built = app.create_window(o);
  if (!built) throw std::runtime_error(built.error());
  return *built;
}

// ---- placement -------------------------------------------------------------

TEST(TrayPlacement, CornerOfMainsMonitorOrLeftAlone) {
  struct Case {
    const char* name;
    std::vector<kerno::Monitor> monitors;
    double scale_size;  // logical size is 340 x 310 / this
    bool with_main;
    std::vector<std::string> failing;  // backend operations that fail
    Pos expected;
    std::vector<std::string> lines;
  };
  const auto single = std::vector<kerno::Monitor>{hl::monitor("m", {0, 0}, {1920, 1080}, 1.0)};
  const auto second = std::vector<kerno::Monitor>{hl::monitor("a", {0, 0}, {1920, 1080}, 1.0),
                                                  hl::monitor("b", {-1280, -200}, {1280, 1024}, 1.0)};
  const Case cases[] = {
      {"inner 340x310 on 1920x1080", single, 1.0, true, {}, {1560, 695},
       {"托盘窗口定位 - 监视器位置: (0, 0), 屏幕尺寸: 1920x1080, 窗口位置: (1560, 695)"}},
      {"unreadable inner size: 360 and the caller's height", single, 1.0, true, {"inner_size"}, {1560, 920},
       {"托盘窗口定位 - 监视器位置: (0, 0), 屏幕尺寸: 1920x1080, 窗口位置: (1560, 920)"}},
      {"no main", single, 1.0, false, {}, {-1, -1}, {}},
      {"no monitor", single, 1.0, true, {"current_monitor", "primary_monitor"}, {-1, -1}, {}},
      {"main's monitor is not the primary", second, 1.0, true, {}, {-360, 439},
       {"托盘窗口定位 - 监视器位置: (-1280, -200), 屏幕尺寸: 1280x1024, 窗口位置: (-360, 439)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(c.monitors);
    if (c.with_main) {
      auto main = shell.main(false);
      if (c.monitors.size() > 1) {
        ASSERT_TRUE(main.set_position(Pos{-1000, 0}));
      }
    }
    auto tray = plain_tray_window(shell.app, 340, 310);
    ASSERT_TRUE(tray.set_position(Pos{-1, -1}));
    shell.desk->settle();
    for (const auto& op : c.failing) shell.desk->fail_always(op, "unavailable");
    support::ConsoleCapture capture;
    EXPECT_TRUE(tw::position_tray_window(shell.app, tray, 85));
    shell.desk->clear_failures();
    EXPECT_EQ(shell.win(tw::kTrayWindowLabel).position, c.expected);
    EXPECT_EQ(capture.out_lines(), c.lines);
  }
}

TEST(TrayPlacement, AMoveTheShellRefusesIsTheError) {
  Shell shell;
  shell.main(false);
  auto tray = plain_tray_window(shell.app, 340, 310);
  shell.desk->fail_next("set_position", "no such window");
  auto placed = tw::position_tray_window(shell.app, tray, 85);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "Failed to set window position: no such window");
}

// ---- the hotkey toggle -----------------------------------------------------

TEST(TrayToggle, ShowsPlacedAndFocusedThenHidesAndNeverCreates) {
  Shell shell;
  manage_context(shell.app, shell.state);
  shell.main(false);
  support::ConsoleCapture capture;
  tw::spawn_toggle_tray_window_task(shell.app);
  shell.desk->settle();
  EXPECT_EQ(capture.out_lines(),
            (std::vector<std::string>{"Current state - Main window open: true, Tray visible: true, New-window visible: false",
                                      "new-window not found"}));
  EXPECT_FALSE(shell.desk->has_window(tw::kTrayWindowLabel));

  plain_tray_window(shell.app, 340, 310);
  shell.desk->settle();
  capture.clear();
  tw::spawn_toggle_tray_window_task(shell.app);
  shell.desk->settle();
  auto w = shell.win(tw::kTrayWindowLabel);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(shell.desk->focused(), tw::kTrayWindowLabel);
  EXPECT_EQ(w.position, (Pos{1560, 695}));

  shell.desk->fail_next("hide", "busy");
  tw::spawn_toggle_tray_window_task(shell.app);
  shell.desk->settle();
  EXPECT_TRUE(shell.win(tw::kTrayWindowLabel).visible);
  tw::spawn_toggle_tray_window_task(shell.app);
  shell.desk->settle();
  EXPECT_FALSE(shell.win(tw::kTrayWindowLabel).visible);

  shell.desk->fail_next("show", "not ready");
  tw::spawn_toggle_tray_window_task(shell.app);
  shell.desk->settle();
  EXPECT_FALSE(shell.win(tw::kTrayWindowLabel).visible);
  EXPECT_EQ(capture.err_lines(),
            (std::vector<std::string>{"Failed to hide new-window: busy", "Failed to show new-window: not ready"}));
}

TEST(TrayToggle, TwoPressesAtOnceBothFinishInTurnOnTheThreadedRuntime) {
  auto desk = std::make_shared<hl::Desktop>();
  auto state = std::make_shared<marovia::AppState>();
  auto built = kerno::Builder(hl::make_backend(desk), kerno::Runtime::threaded()).manage(state).build();
  ASSERT_TRUE(built);
  kerno::App app = *built;
  manage_context(app, state);
  plain_tray_window(app, 340, 310);

  support::ConsoleCapture capture;
  auto finished = [&] {
    int n = 0;
    for (const auto& line : capture.out_lines()) n += line == "new-window shown" || line == "new-window hidden";
    return n == 2;
  };
  std::atomic<bool> timed_out{false};
  const int code = app.run([&](kerno::App& a, const kerno::RunEvent& event) {
    if (event.kind != kerno::RunEvent::Kind::Ready) return;
    tw::spawn_toggle_tray_window_task(a);
    tw::spawn_toggle_tray_window_task(a);
    a.spawn("watch", [a, &finished, &timed_out] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!finished()) {
        if (std::chrono::steady_clock::now() > deadline) {
          timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      a.exit(0);
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(timed_out);
  const std::vector<std::string> lines = capture.out_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Current state - Main window open: false, Tray visible: true, New-window visible: false",
                       "new-window shown",
                       "Current state - Main window open: false, Tray visible: true, New-window visible: true",
                       "new-window hidden"}));
  EXPECT_FALSE(desk->window(tw::kTrayWindowLabel).visible);
}

TEST(TrayToggle, IsNeverRunOnTheMainThread) {
  Shell shell;
  manage_context(shell.app, shell.state);
  plain_tray_window(shell.app, 340, 310);
  shell.desk->settle();
#ifdef NDEBUG
  support::ConsoleCapture capture;
  tw::toggle_tray_window(shell.app, shell.state->tray_visible);
  shell.desk->settle();
  EXPECT_TRUE(shell.win(tw::kTrayWindowLabel).visible);  // done by the task it handed over to
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(tw::toggle_tray_window(shell.app, shell.state->tray_visible), "must run in a task");
#endif
}

}  // namespace
}  // namespace wmtest
