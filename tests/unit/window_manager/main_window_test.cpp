// The main window's lifecycle: hide and show round trips, the close matrix,
// activation and the rebuild roads, the focus repair.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kerno/log.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"
#include "window_manager/child_windows.hpp"
#include "window_manager/window_size.hpp"

namespace wmtest {
namespace {

using Pos = kerno::PhysicalPosition;
using PosPair = std::optional<std::pair<std::int32_t, std::int32_t>>;

// ---- hide and show ---------------------------------------------------------

TEST(HideShow, NormalWindowComesBackAtItsPositionNowAnd80msLater) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(main.set_size(kerno::LogicalSize{1200, 700}));
  ASSERT_TRUE(main.set_position(Pos{100, 50}));
  shell.desk->settle();

  // Hiding stores the current position and whether the window is maximised, then hides it.
  wm::hide_main_window_to_tray(shell.app, main);
  shell.desk->settle();
  EXPECT_FALSE(shell.win().visible);
  EXPECT_EQ(shell.state->main_position.get().value(), (PosPair{{100, 50}}));
  EXPECT_FALSE(shell.state->is_maximized.get().value());

  // Moved while hidden; the show must put it back at the stored {100, 50}.
  ASSERT_TRUE(main.set_position(Pos{600, 300}));  // moved while hidden
  // Set so the show can be seen to clear it.
  ASSERT_TRUE(shell.state->is_minimized.set(true));
  wm::show_main_window_from_tray(shell.app, main);
  shell.desk->settle();
  auto s = shell.win();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_EQ(s.position, (Pos{100, 50}));
  EXPECT_FALSE(shell.state->is_minimized.get().value());

  // The show applies the stored position again 80 ms later, undoing a move made in between; at 79
  // ms that step has not yet run.
  shell.desk->user_move("main", {700, 400});  // the window manager moved it
  shell.settle_after(79ms);
  EXPECT_EQ(shell.win().position, (Pos{700, 400}));
  shell.settle_after(1ms);
  EXPECT_EQ(shell.win().position, (Pos{100, 50}));
}

TEST(HideShow, MaximisedWindowIsMaximisedAgainAndNeverMoved) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(main.set_position(Pos{100, 50}));
  ASSERT_TRUE(main.maximize());
  shell.desk->settle();
  const auto maximized_at = shell.win().position;

  wm::hide_main_window_to_tray(shell.app, main);
  shell.desk->settle();
  EXPECT_FALSE(shell.win().visible);
  // A maximised window stores no position, only the maximised flag.
  EXPECT_EQ(shell.state->main_position.get().value(), PosPair{});
  EXPECT_TRUE(shell.state->is_maximized.get().value());

  // A stale position must not be used for a maximised window.
  ASSERT_TRUE(shell.state->main_position.set(PosPair{{777, 777}}));
  wm::show_main_window_from_tray(shell.app, main);
  shell.desk->settle();
  EXPECT_TRUE(shell.win().visible);
  EXPECT_TRUE(shell.win().maximized);
  EXPECT_EQ(shell.win().position, maximized_at);
  EXPECT_FALSE(shell.state->is_maximized.get().value());  // reset by the show

  // Something unmaximises the window after the show; the delayed step at 80 ms maximises it again.
  ASSERT_TRUE(main.unmaximize());  // something restored it in between
  shell.settle_after(79ms);
  EXPECT_FALSE(shell.win().maximized);
  shell.settle_after(1ms);
  EXPECT_TRUE(shell.win().maximized);  // maximised again 80 ms after the show
  EXPECT_EQ(shell.win().position, maximized_at);
  shell.settle_after(1000ms);
  // No later step moves it.
  EXPECT_EQ(shell.win().position, maximized_at);
}

TEST(HideShow, MinimisedWindowIsRestoredBeforeItsPositionIsKept) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(main.set_position(Pos{120, 60}));
  ASSERT_TRUE(main.minimize());
  ASSERT_TRUE(shell.state->is_minimized.set(true));
  shell.desk->settle();

  // Hiding first restores a minimised window, so the stored position is the restored one and
  // is_minimized is cleared.
  wm::hide_main_window_to_tray(shell.app, main);
  shell.desk->settle();
  auto s = shell.win();
  EXPECT_FALSE(s.minimized);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(shell.state->is_minimized.get().value());
  EXPECT_EQ(shell.state->main_position.get().value(), (PosPair{{120, 60}}));

  wm::show_main_window_from_tray(shell.app, main);
  shell.desk->settle();
  EXPECT_TRUE(shell.win().visible);
  EXPECT_FALSE(shell.win().minimized);
  EXPECT_EQ(shell.win().position, (Pos{120, 60}));
}

TEST(HideShow, TwoHidesKeepTheSecondState) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(main.set_position(Pos{100, 50}));
  ASSERT_TRUE(main.maximize());
  shell.desk->settle();
  wm::hide_main_window_to_tray(shell.app, main);
  shell.desk->settle();
  ASSERT_TRUE(shell.state->is_maximized.get().value());

  ASSERT_TRUE(main.unmaximize());
  ASSERT_TRUE(main.set_position(Pos{300, 200}));
  shell.desk->settle();
  // A second hide overwrites both fields instead of keeping the first hide's state.
  wm::hide_main_window_to_tray(shell.app, main);
  shell.desk->settle();
  EXPECT_FALSE(shell.state->is_maximized.get().value());
  EXPECT_EQ(shell.state->main_position.get().value(), (PosPair{{300, 200}}));

  wm::show_main_window_from_tray(shell.app, main);
  // 100 ms covers the delayed 80 ms step, which must not maximise from the stale first hide.
  shell.settle_after(100ms);
  EXPECT_FALSE(shell.win().maximized);
  EXPECT_EQ(shell.win().position, (Pos{300, 200}));
}

TEST(HideShow, PoisonedFieldsAndFailingStepsGoOn) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(main.set_position(Pos{100, 50}));
  shell.desk->settle();
  // With the locks poisoned, the field reads and writes fail; the window is hidden all the same.
  shell.state->main_position.poison_for_test();
  shell.state->is_maximized.poison_for_test();
  wm::hide_main_window(shell.app, main);
  EXPECT_FALSE(shell.win().visible);

  // A failed show is printed, and the rest still runs: is_minimized is cleared.
  shell.desk->fail_next("show", "no show");
  support::ConsoleCapture console;
  wm::show_main_window(shell.app, main);
  const std::string errors = test::text_of(console.err_lines());
  EXPECT_NE(errors.find("Failed to show main window: no show"), std::string::npos) << errors;
  EXPECT_FALSE(shell.state->is_minimized.get().value());

  // Queuing fails: run directly.
  shell.desk->fail_next("post", "loop ended");
  support::ConsoleCapture console2;
  wm::hide_main_window_to_tray(shell.app, main);
  EXPECT_NE(test::text_of(console2.err_lines()).find("hide_main_window_to_tray run_on_main_thread failed: loop ended"),
            std::string::npos);
  EXPECT_FALSE(shell.win().visible);
}

TEST(SetWindowMinimized, StoresTheFlagOrAnswersItsError) {
  Shell shell;
  // Succeeds and stores the flag in the managed state.
  ASSERT_TRUE(wm::set_window_minimized(shell.app, true));
  EXPECT_TRUE(shell.state->is_minimized.get().value());
  shell.state->is_minimized.poison_for_test();
  // With the lock poisoned, the call answers an error instead of storing.
  EXPECT_EQ(wm::set_window_minimized(shell.app, false).error(), "无法获取窗口最小化状态锁");

  auto rt = kerno::Runtime::manual();
  auto desk = std::make_shared<hl::Desktop>();
  // An app built without the window manager state answers a different error, for the absent state.
  auto bare = kerno::Builder(hl::make_backend(desk), rt).build();
  ASSERT_TRUE(bare);
  EXPECT_EQ(wm::set_window_minimized(*bare, true).error(), "无法获取应用状态");
}

// ---- closing -----------------------------------------------------------------

enum class Keep { True, False, Poisoned };
enum class Road { CloseRequest, Command };

struct CloseCase {
  const char* name;
  Keep keep;
  Road road;
  bool hidden;  // else the process exits with 0
};

// With keep_running true, main and its registered children are hidden and the process keeps
// running. With false or a poisoned lock, the process exits with code 0. Windows not registered as
// children stay visible either way.
TEST(CloseMatrix, KeepRunningDecidesBetweenTrayAndExit) {
  const CloseCase cases[] = {
      {"true, close request", Keep::True, Road::CloseRequest, true},
      {"true, close_main_window", Keep::True, Road::Command, true},
      {"false, close request", Keep::False, Road::CloseRequest, false},
      {"false, close_main_window", Keep::False, Road::Command, false},
      {"poisoned, close request", Keep::Poisoned, Road::CloseRequest, false},
      {"poisoned, close_main_window", Keep::Poisoned, Road::Command, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto main = shell.main();
    kerno::WindowOptions child;
    child.label = "close-matrix-child";
    ASSERT_TRUE(shell.app.create_window(child));
    // Registered children are hidden together with main; "unlinked" is never registered.
    wm::register_child_window(shell.app, "close-matrix-child");
    kerno::WindowOptions other;
    other.label = "unlinked";
    ASSERT_TRUE(shell.app.create_window(other));
    shell.desk->settle();

    if (c.keep == Keep::True) {
      ASSERT_TRUE(shell.state->keep_running.set(true));
    }
    if (c.keep == Keep::Poisoned) {
      // True is stored before poisoning, so the case shows a poisoned lock is read as false
      // whatever it holds.
      ASSERT_TRUE(shell.state->keep_running.set(true));
      shell.state->keep_running.poison_for_test();
    }

    support::ConsoleCapture console;
    if (c.road == Road::CloseRequest) {
      // The close is prevented in every case, the exiting ones too, so main still exists
      // afterwards.
      EXPECT_FALSE(shell.desk->user_close("main"));  // always prevented
    } else {
      auto outcome = wm::close_main_window(shell.app);
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, c.hidden ? wm::CloseOutcome::Hidden : wm::CloseOutcome::Exiting);
    }
    shell.desk->settle();
    const std::string printed = test::text_of(console.out_lines());

    ASSERT_TRUE(shell.desk->has_window("main"));
    EXPECT_TRUE(shell.win("unlinked").visible);
    if (c.hidden) {
      EXPECT_FALSE(shell.win().visible);
      EXPECT_FALSE(shell.win("close-matrix-child").visible);
      // Hiding leaves the process running: no exit code is recorded.
      EXPECT_FALSE(shell.desk->exit_code().has_value());
      EXPECT_NE(printed.find("窗口已隐藏，应用继续在托盘中运行"), std::string::npos);
    } else {
      EXPECT_EQ(shell.desk->exit_code(), 0);
      // The exit road hides nothing.
      EXPECT_TRUE(shell.win("close-matrix-child").visible);
    }
    // Only the command prints the fallback message on a poisoned lock.
    if (c.road == Road::Command && c.keep == Keep::Poisoned) {
      EXPECT_NE(printed.find("无法锁定 keep_running，使用默认值 false\n"), std::string::npos);
    }
  }
}

TEST(CloseMatrix, CommandWithoutMainAnswersItsErrorAndHidesNothing) {
  Shell shell;
  kerno::WindowOptions child;
  child.label = "close-no-main-child";
  ASSERT_TRUE(shell.app.create_window(child));
  wm::register_child_window(shell.app, "close-no-main-child");
  shell.desk->settle();
  ASSERT_TRUE(shell.state->keep_running.set(true));

  // With keep_running true, the command needs main; without it, the command answers its error and
  // leaves the children alone.
  auto outcome = wm::close_main_window(shell.app);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "未找到主窗口");
  shell.desk->settle();
  EXPECT_TRUE(shell.win("close-no-main-child").visible);

  // The close interception with no `main` left still hides the linked windows.
  kerno::WindowEvent close;
  close.kind = kerno::WindowEvent::Kind::CloseRequested;
  close.label = "main";
  wm::on_main_window_event(shell.app, close);
  shell.desk->settle();
  // The handler marks the close as prevented on the event itself.
  EXPECT_TRUE(close.is_close_prevented());
  EXPECT_FALSE(shell.win("close-no-main-child").visible);
}

// ---- focus repair ------------------------------------------------------------

TEST(FocusRepair, CollapsedBelow100PhysicalIsResetAndCentred) {
  // Either side under 100 physical pixels counts as collapsed; exactly 100 × 100 is left alone.
  struct Case {
    kerno::PhysicalSize size;
    bool repaired;
  } cases[] = {{{99, 800}, true}, {{800, 99}, true}, {{100, 100}, false}};
  for (const auto& c : cases) {
    // A number unique per case, such as 99 × 10000 + 800 = 990800.
    SCOPED_TRACE(c.size.width * 10000 + c.size.height);
    Shell shell;
    auto main = shell.main();
    ASSERT_TRUE(main.set_size(c.size));
    ASSERT_TRUE(main.set_position(Pos{10, 10}));
    // Blur first, so the focus below is a real change of focus.
    shell.desk->user_blur();
    shell.desk->settle();
    shell.desk->user_focus("main");
    // The repair runs on delayed steps; 300 ms lets them finish.
    shell.settle_after(300ms);
    auto s = shell.win();
    if (c.repaired) {
      EXPECT_EQ(s.size, (kerno::PhysicalSize{1600, 880}));
      // Centred on a 1920 × 1080 monitor: (1920 − 1600) / 2 = 160 and (1080 − 880) / 2 = 100.
      EXPECT_EQ(s.position, (Pos{160, 100}));
    } else {
      EXPECT_EQ(s.size, c.size);
      EXPECT_EQ(s.position, (Pos{10, 10}));
    }
  }
}

TEST(FocusRepair, PoisonedOldVersionIsReportedAndUsedAllTheSame) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(shell.state->use_old_version.set(true));
  // The stored true stays readable through the poison and still picks the old version's size.
  shell.state->use_old_version.poison_for_test();
  ASSERT_TRUE(main.set_size(kerno::PhysicalSize{50, 50}));
  shell.desk->user_blur();
  shell.desk->settle();
  support::ConsoleCapture console;
  shell.desk->user_focus("main");
  // Read before the delayed steps run, so both lines are printed during the focus itself.
  const std::string printed = test::text_of(console.out_lines());
  shell.settle_after(300ms);
  EXPECT_NE(printed.find("⚠️ 检测到窗口尺寸异常 (50x50)，正在重置...\n"), std::string::npos);
  EXPECT_NE(printed.find("use_old_version lock poisoned: poisoned lock: another task failed inside\n"),
            std::string::npos)
      << printed;
  EXPECT_NEAR(shell.win().size.height, 972, 1);  // the old version's size
}

// ---- records -------------------------------------------------------------------

struct LogCapture {
  // Shared pointers let the logger callback keep the storage alive and share it with has().
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<kerno::log::Record>> records = std::make_shared<std::vector<kerno::log::Record>>();
  LogCapture() {
    kerno::log::set_logger(
        [m = mutex, r = records](const kerno::log::Record& rec) {
          std::lock_guard<std::mutex> lock(*m);
          r->push_back(rec);
        },
        kerno::log::Level::Info);
  }
  // Removes the logger, so no later logging reaches this capture once it is gone.
  ~LogCapture() { kerno::log::clear_logger(); }
  bool has(kerno::log::Level level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(*mutex);
    for (const auto& r : *records) {
      // A match needs the level, the "Marovia" target and the whole message.
      if (r.level == level && r.target == "Marovia" && r.message == message) return true;
    }
    return false;
  }
};

TEST(Records, CloseAndDestroyAreLoggedUnderMarovia) {
  using L = kerno::log::Level;
  // Outlives the three shells below, so records from their teardown land here too.
  LogCapture log;
  {
    Shell shell;
    auto main = shell.main();
    ASSERT_TRUE(shell.state->keep_running.set(true));
    EXPECT_FALSE(shell.desk->user_close("main"));
    shell.desk->settle();
    EXPECT_TRUE(log.has(L::Info, "主窗口 CloseRequested：keep_running=true，已隐藏主窗口"));
    ASSERT_TRUE(main.destroy());
    shell.desk->settle();
    EXPECT_TRUE(log.has(L::Warn,
                        "主窗口 on_window_event：Destroyed（WebView/窗口已销毁；若进程随即退出多为渲染器崩溃或正常 "
                        "CloseRequested 链路）"));
  }
  {
    Shell shell;
    shell.main();
    EXPECT_FALSE(shell.desk->user_close("main"));
    EXPECT_TRUE(log.has(L::Warn, "主窗口 CloseRequested：keep_running=false，将调用 app.exit(0) 结束进程"));
  }
  {
    Shell shell;
    // No main window exists, but with keep_running false the command exits all the same and
    // reports success.
    ASSERT_TRUE(wm::close_main_window(shell.app));
    EXPECT_TRUE(log.has(L::Warn, "invoke close_main_window：收到关闭主窗口请求"));
    EXPECT_TRUE(log.has(L::Warn, "invoke close_main_window：keep_running=false，将 app.exit(0)"));
    EXPECT_EQ(shell.desk->exit_code(), 0);
  }
}

// ---- activation and rebuild ---------------------------------------------------

TEST(Activate, CollapsedWindowIsRepairedInPlaceAndShown) {
  Shell shell;
  auto main = shell.main();
  // 90 wide is below the 100 limit.
  ASSERT_TRUE(main.set_size(kerno::LogicalSize{90, 800}));
  ASSERT_TRUE(main.set_position(Pos{300, 100}));
  ASSERT_TRUE(main.hide());
  shell.desk->settle();

  // Activation repairs the size but keeps the window's own position, unlike the focus repair,
  // which centres.
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  shell.settle_after(300ms);
  auto s = shell.win();
  EXPECT_EQ(s.size, (kerno::PhysicalSize{1600, 880}));
  EXPECT_EQ(s.position, (Pos{300, 100}));  // kept, not centred
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
}

TEST(Activate, CollapsedWithUnreadablePositionUsesTheSavedOneElseCentres) {
  Shell shell;
  auto main = shell.main();
  ASSERT_TRUE(main.set_size(kerno::LogicalSize{800, 50}));
  ASSERT_TRUE(main.set_position(Pos{300, 100}));
  shell.desk->settle();
  ASSERT_TRUE(shell.state->main_position.set(PosPair{{40, 30}}));
  // One failed position read falls back to the stored main_position.
  shell.desk->fail_next("outer_position", "unreadable");
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  shell.settle_after(300ms);
  EXPECT_EQ(shell.win().position, (Pos{40, 30}));

  ASSERT_TRUE(main.set_size(kerno::LogicalSize{800, 50}));
  ASSERT_TRUE(shell.state->main_position.set(std::nullopt));
  shell.desk->settle();
  // Every read fails and nothing is stored, so activation centres instead.
  shell.desk->fail_always("outer_position", "unreadable");
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  shell.settle_after(300ms);
  // Cleared before the position is read back.
  shell.desk->clear_failures();
  EXPECT_EQ(shell.win().position, (Pos{160, 100}));
}

void expect_rebuilt_main_keeps_router_and_close(Shell& shell) {
  auto s = shell.win();
  EXPECT_EQ(s.options.initialization_scripts, std::vector<std::string>{kInitScript});
  EXPECT_FALSE(s.decorations);
  EXPECT_EQ(s.title, "Marovia");

  EXPECT_FALSE(shell.desk->user_navigate("main", "myapp://openWebWindow?url=https%3A%2F%2Fa.example"));
  const auto routed = shell.routed_targets();
  ASSERT_FALSE(routed.empty());
  EXPECT_EQ(routed.back(), "myapp://openWebWindow?url=https%3A%2F%2Fa.example");

  ASSERT_TRUE(shell.state->keep_running.set(true));
  EXPECT_FALSE(shell.desk->user_close("main"));
  shell.desk->settle();
  EXPECT_TRUE(shell.desk->has_window("main"));
  EXPECT_FALSE(shell.win().visible);

  ASSERT_TRUE(shell.state->keep_running.set(false));
  EXPECT_FALSE(shell.desk->user_close("main"));
  shell.desk->settle();
  EXPECT_EQ(shell.desk->exit_code(), 0);
}

TEST(Activate, MissingWindowIsRebuiltAtTheSavedPosition) {
  Shell shell;
  // A saved position is used straight away when main has to be built anew.
  ASSERT_TRUE(shell.state->main_position.set(PosPair{{200, 150}}));
  support::ConsoleCapture console;
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  const std::string printed = test::text_of(console.out_lines());
  shell.settle_after(300ms);
  ASSERT_TRUE(shell.desk->has_window("main"));
  auto s = shell.win();
  // The rebuilt window loads the factory's entry URL, not the app page.
  EXPECT_EQ(s.url, kEntryUrl);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.size, (kerno::PhysicalSize{1600, 880}));
  EXPECT_EQ(s.position, (Pos{200, 150}));  // not centred, not 200 ms later either
  EXPECT_EQ(s.resize_border, wm::kResizeBorderPx);
  EXPECT_TRUE(s.shadow);
  EXPECT_NE(printed.find("New main window created successfully (oldVersion: false)\n"), std::string::npos);
  expect_rebuilt_main_keeps_router_and_close(shell);
}

// Without a saved position, the window is centred at creation and again by a step 200 ms later.
TEST(Activate, MissingWindowIsCentredNowAnd200msLaterWhenNoPositionIsSaved) {
  Shell shell;
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  shell.desk->settle();
  EXPECT_EQ(shell.win().position, (Pos{160, 100}));
  // Moved away, so the 200 ms step can be seen putting it back.
  shell.desk->user_move("main", {0, 0});
  shell.settle_after(200ms);
  EXPECT_EQ(shell.win().position, (Pos{160, 100}));
  expect_rebuilt_main_keeps_router_and_close(shell);
}

TEST(Activate, RebuiltWindowStillRefitsOnASmallerMonitor) {
  Shell shell({hl::monitor("wide", {0, 0}, {1920, 1080}, 1.0), hl::monitor("small", {1920, 0}, {1366, 768}, 1.0)});
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  // Past the start-up steps and the autofit throttle.
  shell.settle_after(1000ms);
  ASSERT_EQ(shell.win().size, (kerno::PhysicalSize{1600, 880}));
  shell.desk->user_move("main", {1950, 0});
  shell.desk->settle();
  // The same 0.768375 fit as for any main window on this monitor.
  EXPECT_NEAR(shell.win().size.width, 1229.4, 1.0);
}

TEST(Activate, RebuildFailuresAreAnswered) {
  Shell shell;
  // Only the next window creation fails; the second call gets past it and fails on the URL
  // instead.
  shell.desk->fail_next("create_window", "no window today");
  EXPECT_EQ(wm::activate_main_window(shell.app).error(), "Failed to create main window: no window today");
  shell.factory->entry_url = "not a url";
  auto bad = wm::activate_main_window(shell.app);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Invalid URL: ", 0), 0u) << bad.error();
  // Neither failure leaves a window behind.
  EXPECT_FALSE(shell.desk->has_window("main"));
}

TEST(Activate, OldVersionFromTheEntryUrl) {
  Shell shell;
  shell.factory->entry_url = "https://portal.example/pc/index?oldVersion=true&version=1.0.29";
  ASSERT_TRUE(wm::activate_main_window(shell.app));
  shell.settle_after(300ms);
  EXPECT_NEAR(shell.win().size.height, 972, 1);  // 1380 x 1070 into 0.9 of 1080
}

// Runs `body` on its own thread while the test thread pumps the main queue.
void on_own_thread(Shell& shell, const std::function<void()>& body) {
  // Atomic because the body's thread sets it while this thread reads it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  // The test thread keeps pumping the main queue until the body returns, so anything the body
  // posts there runs meanwhile; settle then drains the rest.
  while (!done) {
    shell.desk->pump();
    std::this_thread::yield();
  }
  t.join();
  shell.desk->settle();
}

TEST(RestoreOrRecreate, RebuildsWithTheFactoryAndClosesTheTaskbarWindow) {
  Shell shell;
  kerno::WindowOptions tray;
  tray.label = "new-window";
  ASSERT_TRUE(shell.app.create_window(tray));
  shell.desk->settle();
  // An empty oldVersion value counts as true, so the old version's size is used.
  const std::string url = "https://portal.example/pc/index?oldVersion=&version=1.0.29";

  on_own_thread(shell, [&] { wm::restore_or_recreate_main_window(shell.app, url); });
  shell.settle_after(300ms);
  ASSERT_TRUE(shell.desk->has_window("main"));
  // The taskbar window labelled "new-window" is closed once main is back.
  EXPECT_FALSE(shell.desk->has_window("new-window"));
  EXPECT_FALSE(shell.state->tray_visible.get().value());
  EXPECT_TRUE(shell.state->use_old_version.get().value());
  auto s = shell.win();
  EXPECT_EQ(s.url, url);
  EXPECT_NEAR(s.size.height, 972, 1);
  // Vertically centred: (1080 − 972) / 2 = 54.
  EXPECT_EQ(s.position.y, (1080 - static_cast<std::int32_t>(s.size.height)) / 2);
  expect_rebuilt_main_keeps_router_and_close(shell);
}

TEST(RestoreOrRecreate, ExistingWindowIsNeverRebuiltButRepairedAndCentred) {
  Shell shell;
  // Built hidden, then collapsed to 60 × 60 and minimised.
  auto main = shell.main(/*visible=*/false);
  ASSERT_TRUE(main.set_size(kerno::LogicalSize{60, 60}));
  ASSERT_TRUE(main.set_position(Pos{5, 5}));
  ASSERT_TRUE(main.minimize());
  ASSERT_TRUE(shell.state->tray_visible.set(true));
  shell.desk->settle();

  on_own_thread(shell, [&] { wm::restore_or_recreate_main_window(shell.app, kEntryUrl); });
  shell.settle_after(300ms);
  auto s = shell.win();
  // The URL is still the app page, which shows the existing window was kept and not rebuilt.
  EXPECT_EQ(s.url.rfind("kerno://localhost/", 0), 0u) << s.url;  // the same window
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_TRUE(s.focused);
  EXPECT_EQ(s.size, (kerno::PhysicalSize{1600, 880}));
  EXPECT_EQ(s.position, (Pos{160, 100}));
  EXPECT_FALSE(shell.state->tray_visible.get().value());  // with no taskbar window too
}

// After the main window comes back, the taskbar window is closed: a close
// that finds no window says nothing, any other failure is printed.
TEST(RestoreOrRecreate, ClosingTheTaskbarWindowPrintsOnlyRealFailures) {
  using Close = std::function<kerno::Status(const kerno::App&)>;
  struct Case {
    const char* name;
    Close close;
    std::vector<std::string> printed;
  };
  // A not_found failure from the closer is treated like having no window.
  const Case cases[] = {
      {"no window, no closer", nullptr, {}},
      {"the closer finds no window",
       [](const kerno::App&) -> kerno::Status {
         return kerno::fail("Window not found", support::ErrorCode::not_found);
       },
       {}},
      {"the closer fails",
       [](const kerno::App&) -> kerno::Status { return kerno::fail("the window is busy"); },
       {"Failed to close tray window: the window is busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // The closer comes from the factory; null means there is none.
    shell.factory->close_tray_window = c.close;
    (void)shell.main();
    support::ConsoleCapture console;
    on_own_thread(shell, [&] { wm::restore_or_recreate_main_window(shell.app, kEntryUrl); });
    // Compares whole stderr lines, so the quiet cases must print nothing at all.
    EXPECT_EQ(console.err_lines(), c.printed);
  }
}

TEST(RestoreOrRecreate, BadUrlSkipsTheRebuildOnly) {
  Shell shell;
  support::ConsoleCapture console;
  // The URL cannot be parsed, so the rebuild is skipped, but tray_visible is still cleared.
  on_own_thread(shell, [&] { wm::restore_or_recreate_main_window(shell.app, "::nope"); });
  const std::string printed = test::text_of(console.out_lines());
  EXPECT_FALSE(shell.desk->has_window("main"));
  // A marker line is printed before the URL error.
  EXPECT_NE(printed.find("=========myapp://app=======\nInvalid URL: "), std::string::npos) << printed;
  EXPECT_FALSE(shell.state->tray_visible.get().value());
}

// ---- page version flag --------------------------------------------------------

TEST(ParseOldVersionParam, Table) {
  // The flag is true only when oldVersion is "true" or empty inside the query. A name with no "="
  // is false, the value is case-sensitive, the fragment is not searched, and a string that is no
  // URL gives false.
  const std::pair<const char*, bool> cases[] = {
      {"https://portal.example/?oldVersion=true", true},
      {"https://portal.example/?a=1&oldVersion=&b=2", true},
      {"https://portal.example/?oldVersion", false},
      {"https://portal.example/?oldVersion=TRUE", false},
      {"https://portal.example/?oldVersion=1", false},
      {"https://portal.example/?xoldVersion=true", true},  // found anywhere in the query
      {"https://portal.example/#oldVersion=true", false},
      {"https://portal.example/", false},
      {"not a url?oldVersion=true", false},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(wm::parse_old_version_param(url), want);
  }
}

}  // namespace
}  // namespace wmtest
