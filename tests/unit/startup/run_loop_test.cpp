/*
 * Tests the Ready step and the run-event handler of start-up against a simulated headless desktop.
 * Most tests build a ReadyShell, which leaves a hidden, minimised `main` the way set-up does, may
 * store a pending external address in AppState, then call handle_ready, navigate_main_on_ready or
 * handle_run_event. They check the window flags, the scripts evaluated in `main`, the tray menu
 * and the captured log records. Records is declared before the shell in each test, so the logger
 * is already set while the shell is built and is cleared only after the shell is destroyed.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "program/startup/run_loop.hpp"
#include "support/console.hpp"

namespace wm = marovia::program;
using namespace startup_test;

namespace {

// A shell with a hidden, minimised `main` on its local page, as set-up leaves it.
struct ReadyShell : Shell {
  // Builds `main` on the local index page, minimises it and lets the desktop run, so every test
  // starts from the same hidden, minimised window.
  ReadyShell() {
    auto main = marovia::window_manager::build_main_window(app, kerno::WindowUrl::app("index.html"), false);
    // Throwing from the constructor fails the test with the builder's own error text instead of
    // letting it go on with no window.
    if (!main) throw std::runtime_error(main.error());
    (void)main->minimize();
    // Runs the desktop for a simulated second so the window's queued changes are done before a
    // test inspects or changes it.
    settle_after(1000ms);
  }
  // The address a script sent the page to, read back from the script as the
  // page's JavaScript would read its string literal (JSON is a subset).
  std::optional<std::string> replaced_with() const {
    for (const auto& s : desk->scripts("main")) {
      const std::string head = "window.location.replace(";
      if (s.rfind(head, 0) == 0 && s.back() == ')') {
        // The parse throws when the argument is not a JSON string, which fails the test.
        return nlohmann::json::parse(s.substr(head.size(), s.size() - head.size() - 1)).get<std::string>();
      }
    }
    // No navigating script was evaluated.
    return std::nullopt;
  }
};

}  // namespace

// A stored address full of hard characters must reach the page unchanged, and Ready must also
// show, restore and focus `main`, clear the stored address and log its four records in order.
TEST(ReadyStep, NavigatesAndShowsWithAStoredAddress) {
  Records records;
  ReadyShell shell;
  // Quotes, backslashes, non-ASCII, U+2028 and a closing script tag.
  const std::string url =
      "https://gold.qelt.com/release/keltwin/?app=1&q=\"'\\x\\\"&name=黄金\xE2\x80\xA8\xE2\x80\xA9</"
      "script>&version=1.0.29";
  // value() makes the test fail at once if the address cannot be stored.
  shell.state->pending_external_nav_url.set(url).value();
  // Ready prints the tray-menu line on standard output, so that output is captured for the check
  // below.
  support::ConsoleCapture capture;
  wm::handle_ready(shell.app);

  // Equality after the JSON round trip shows the escaping loses nothing.
  EXPECT_EQ(shell.replaced_with(), url);
  const auto scripts = shell.desk->scripts("main");
  ASSERT_FALSE(scripts.empty());
  // The script holds no raw line separators and no "</".
  for (const auto& s : scripts) {
    // Only the navigation script is checked: the raw UTF-8 bytes of U+2028 and the text "</" must
    // not appear in it, yet the literal still parses back to the full address.
    if (s.rfind("window.location.replace(", 0) != 0) continue;
    EXPECT_EQ(s.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(s.find("</"), std::string::npos);
  }
  const auto main = shell.desk->window("main");
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_EQ(shell.desk->focused(), "main");
  // get_or({}) yields an empty optional once the stored address has been taken.
  EXPECT_FALSE(shell.state->pending_external_nav_url.get_or({}).has_value());
  // The headless desktop starts with autostart off, so the printed state is false.
  EXPECT_EQ(capture.out_lines(), std::vector<std::string>{"创建托盘菜单，自启动状态: false"});
  const std::vector<std::string> expected = {
      "INFO [启动] 阶段2 事件循环就绪，初始化托盘和导航",
      "INFO [启动] Ready：执行延后外链 replace + show，URL 长度=" + std::to_string(url.size()),
      "INFO [启动] Ready：主窗口延后展示流程已结束",
      "INFO [启动] 阶段2 Ready 阶段初始化完成",
  };
  // Keeps only records with the [启动] tag, since other modules may log too.
  std::vector<std::string> ours;
  for (const auto& l : records.all())
    if (l.find("[启动]") != std::string::npos) ours.push_back(l);
  EXPECT_EQ(ours, expected);
}

// With nothing stored, Ready leaves `main` hidden and minimised and evaluates no script, but still
// finishes its stage and builds the three-item tray.
TEST(ReadyStep, WithoutAStoredAddressMainStaysHidden) {
  Records records;
  ReadyShell shell;
  // Set-up may already have evaluated scripts, so the count after Ready is compared with this
  // count rather than with zero.
  const auto scripts_before = shell.desk->scripts("main").size();
  wm::handle_ready(shell.app);
  const auto main = shell.desk->window("main");
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.minimized);
  EXPECT_EQ(shell.desk->scripts("main").size(), scripts_before);
  EXPECT_FALSE(records.has_prefix("INFO [启动] Ready："));
  EXPECT_TRUE(records.has("INFO [启动] 阶段2 Ready 阶段初始化完成"));
  ASSERT_TRUE(shell.desk->tray());
  EXPECT_EQ(shell.desk->tray()->menu.size(), 3u);
}

// Runs once with autostart on and once off, each with a fresh shell, and checks that the flag in
// AppState and the tray submenu both follow the desktop's setting.
TEST(ReadyStep, TrayMenuFollowsLaunchAtLogin) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    ReadyShell shell;
    shell.desk->set_autostart(on);
    wm::handle_ready(shell.app);
    // The pages hear as auto_start what the menu shows.
    EXPECT_EQ(shell.state->auto_start.get_or(!on), on);
    const auto tray = shell.desk->tray();
    ASSERT_TRUE(tray);
    const auto& menu = tray->menu;
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].kind, kerno::MenuItem::Kind::Submenu);
    EXPECT_EQ(menu[0].text, "开机自启");
    ASSERT_EQ(menu[0].children.size(), 2u);
    EXPECT_EQ(menu[0].children[0].id, "autostart_enable");
    // The selected entry carries the check mark, the other a wide space in its place, so both
    // labels start with one character.
    EXPECT_EQ(menu[0].children[0].text, on ? "✓ 开启" : "　开启");
    EXPECT_EQ(menu[0].children[1].id, "autostart_disable");
    EXPECT_EQ(menu[0].children[1].text, on ? "　关闭" : "✓ 关闭");
    EXPECT_EQ(menu[1].kind, kerno::MenuItem::Kind::Separator);
    EXPECT_EQ(menu[2].id, "quit");
    EXPECT_EQ(menu[2].text, "退出应用");
  }
}

// Each case makes named desktop operations fail. The matching records must appear, the remaining
// steps must still run, and the stored address is cleared either way. `main` ends visible only
// when show succeeds: failing eval, unminimize or the tray menu alone still shows it.
TEST(ReadyStep, FailuresAreRecordedAndTheOtherStepsStillRun) {
  struct Case {
    const char* name;
    std::vector<std::string> fail;
    std::vector<std::string> records;
    bool shown;
  };
  const Case cases[] = {
      {"eval fails", {"eval"}, {"ERROR [启动] Ready：eval 跳转失败: broken"}, true},
      {"unminimize fails", {"unminimize"}, {"WARN [启动] Ready：unminimize 失败: broken"}, true},
      {"show fails", {"show"}, {"WARN [启动] Ready：show 失败: broken"}, false},
      {"everything fails",
       {"eval", "unminimize", "show", "set_focus"},
       {"ERROR [启动] Ready：eval 跳转失败: broken", "WARN [启动] Ready：unminimize 失败: broken",
        "WARN [启动] Ready：show 失败: broken", "WARN [启动] Ready：set_focus 失败: broken"},
       false},
      {"tray menu fails", {"tray_set_menu"}, {"ERROR [启动] 阶段2 系统托盘菜单设置失败: broken"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    ReadyShell shell;
    shell.state->pending_external_nav_url.set("https://gold.qelt.com/").value();
    // fail_always makes every call of that operation fail with "broken" until it is cleared.
    for (const auto& op : c.fail) shell.desk->fail_always(op, "broken");
    wm::handle_ready(shell.app);
    for (const auto& r : c.records) EXPECT_TRUE(records.has(r)) << r << "\n" << ::testing::PrintToString(records.all());
    // Failures are cleared before the later checks and before the shell's destructor runs the
    // desktop again.
    for (const auto& op : c.fail) shell.desk->clear_failure(op);
    EXPECT_EQ(shell.desk->window("main").visible, c.shown);
    EXPECT_TRUE(records.has("INFO [启动] Ready：主窗口延后展示流程已结束"));
    EXPECT_FALSE(shell.state->pending_external_nav_url.get_or({}).has_value());
  }
}

// Three separate scopes: a poisoned lock on the stored address, a shell with no `main`, and an
// application without AppState. Each one logs its own error and ends navigation early.
TEST(ReadyStep, MissingStateLockOrWindow) {
  {
    Records records;
    ReadyShell shell;
    shell.state->pending_external_nav_url.set("https://gold.qelt.com/").value();
    // From here on, taking the lock reports it poisoned, which is the text the record must carry.
    shell.state->pending_external_nav_url.poison_for_test();
    wm::navigate_main_on_ready(shell.app);
    EXPECT_TRUE(
        records.has("ERROR [启动] Ready：pending_external_nav_url 锁已污染，跳过延后导航: poisoned lock: another task "
                    "failed inside"));
    EXPECT_FALSE(shell.desk->window("main").visible);
  }
  {
    Records records;
    // A plain Shell never builds `main`, unlike ReadyShell.
    Shell shell;  // no main window
    shell.state->pending_external_nav_url.set("https://gold.qelt.com/").value();
    wm::navigate_main_on_ready(shell.app);
    EXPECT_TRUE(records.has("ERROR [启动] Ready：延后导航时找不到 main 窗口"));
    EXPECT_FALSE(shell.state->pending_external_nav_url.get_or({}).has_value());  // dropped
  }
  {
    Records records;
    Shell shell({}, /*manage_state=*/false);
    wm::navigate_main_on_ready(shell.app);
    EXPECT_TRUE(records.has("ERROR [启动] Ready：延后导航失败，AppState 不可用"));
  }
}

// Feeds a close request, a destroy and a move of a window that is not `main`, then an exit request
// and an exit. The close and the exit are not prevented. Because the whole record list is
// compared, the move and the building of the shell must leave no record.
TEST(RunEvents, RecordsLifecycleEvents) {
  Records records;
  ReadyShell shell;
  kerno::RunEvent close;
  close.kind = kerno::RunEvent::Kind::WindowEvent;
  close.window = kerno::WindowEvent{};
  close.window->kind = kerno::WindowEvent::Kind::CloseRequested;
  close.window->label = "web-window";
  wm::handle_run_event(shell.app, close);
  EXPECT_FALSE(close.window->is_close_prevented());
  // Copying keeps the WindowEvent kind; only the window part is replaced.
  auto destroyed = close;
  destroyed.window = kerno::WindowEvent{};
  destroyed.window->kind = kerno::WindowEvent::Kind::Destroyed;
  destroyed.window->label = "web-window";
  wm::handle_run_event(shell.app, destroyed);
  auto moved = destroyed;
  moved.window = kerno::WindowEvent{};
  moved.window->kind = kerno::WindowEvent::Kind::Moved;
  wm::handle_run_event(shell.app, moved);
  kerno::RunEvent requested;
  requested.kind = kerno::RunEvent::Kind::ExitRequested;
  wm::handle_run_event(shell.app, requested);
  // The handler leaves the exit flag unset, so the loop may go on to exit.
  EXPECT_FALSE(requested.exit_prevented->load());
  kerno::RunEvent exit;
  exit.kind = kerno::RunEvent::Kind::Exit;
  wm::handle_run_event(shell.app, exit);
  EXPECT_EQ(records.all(), (std::vector<std::string>{"INFO [启动] 阶段2 WindowEvent::CloseRequested label=web-window",
                                                     "INFO [窗口] 已销毁 label=web-window", "INFO [应用] 收到退出请求",
                                                     "INFO [应用] 事件循环退出"}));
}

// A close of `main` with keep-running off: the run loop records the close
// request before main's own hook decides it and ends the program.
TEST(RunEvents, ACloseOfMainIsRecordedBeforeItsHookEndsTheProgram) {
  // Starts the desktop's run loop with handle_run_event as its handler, so the close goes through
  // the same path as in the real program.
  Records records;
  ReadyShell shell;
  shell.desk->start(shell.app, [](kerno::App& a, const kerno::RunEvent& e) { wm::handle_run_event(a, e); });
  shell.desk->settle();
  // With keep_running off, main's own close hook ends the program with code 0 instead of letting
  // the window close.
  ASSERT_TRUE(shell.state->keep_running.set(false));
  EXPECT_FALSE(shell.desk->user_close("main"));  // prevented: the hook ends the program instead
  shell.desk->settle();
  EXPECT_EQ(shell.desk->exit_code(), std::optional<int>(0));
  // Keeps the close record, the hook's warning and the application records, so their relative
  // order can be checked.
  std::vector<std::string> order;
  for (const auto& l : records.all())
    if (l.find("WindowEvent::CloseRequested") != std::string::npos ||
        l.find("keep_running=false") != std::string::npos || l.find("[应用]") != std::string::npos)
      order.push_back(l);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "INFO [启动] 阶段2 WindowEvent::CloseRequested label=main",
                       "WARN 主窗口 CloseRequested：keep_running=false，将调用 app.exit(0) 结束进程",
                       "INFO [应用] 收到退出请求",
                       "INFO [应用] 事件循环退出",
                   }));
}

// The script evaluator throws with part of the address in its message. Ready must log a fixed
// "<panic>" text instead of the exception text and still show the window.
TEST(ReadyStep, APanicWhileNavigatingStillShowsTheWindow) {
  Records records;
  ReadyShell shell;
  shell.state->pending_external_nav_url.set("https://gold.qelt.com/secret-token").value();
  shell.desk->set_script_evaluator("main", [](const std::string&) -> kerno::Result<kerno::json> {
    throw std::runtime_error("secret-token in the message");
  });
  wm::handle_ready(shell.app);
  EXPECT_TRUE(records.has("ERROR [启动] Ready：eval 过程 panic（已捕获，将继续尝试展示窗口）: <panic>"))
      << ::testing::PrintToString(records.all());
  // No record may carry the exception's text, so that part of the address never reaches the log.
  for (const auto& l : records.all()) EXPECT_EQ(l.find("secret-token in the message"), std::string::npos);
  EXPECT_TRUE(shell.desk->window("main").visible);
}
