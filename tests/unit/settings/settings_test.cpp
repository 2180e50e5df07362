// The tray icon's events, settings addresses, and the global shortcuts they
// set, on the simulated desktop with the manual runtime.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/log.hpp"
#include "notify/notify.hpp"
#include "program/app_state.hpp"
#include "setting_manager/platform.hpp"
#include "shortcut_manager/shortcut_manager.hpp"
#include "support/console.hpp"
#include "test_common/headless_shell.hpp"
#include "tray_manager/system_tray_manager.hpp"
#include "window_manager/main_window.hpp"

namespace {

using namespace std::chrono_literals;
using kerno::json;
namespace hl = kerno::headless;
namespace sm = marovia::shortcut_manager;
namespace st = marovia::setting_manager;
namespace tm_ = marovia::tray_manager;
namespace wm = marovia::window_manager;

// Installs a process-wide logger at Info level for as long as the object lives and records every
// entry. The mutex and the vector are captured as shared pointers, so the logger and has() always
// share the same storage and lock. The destructor removes the logger again.
struct Logs {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<kerno::log::Record>> records = std::make_shared<std::vector<kerno::log::Record>>();
  Logs() {
    kerno::log::set_logger(
        [m = m, r = records](const kerno::log::Record& rec) {
          std::lock_guard<std::mutex> lock(*m);
          r->push_back(rec);
        },
        kerno::log::Level::Info);
  }
  ~Logs() { kerno::log::clear_logger(); }
  // Matches on the message text alone, whatever its level or target, for checks that only care
  // that a line was logged.
  bool has(const std::string& message) const {
    std::lock_guard<std::mutex> lock(*m);
    return std::any_of(records->begin(), records->end(), [&](const auto& r) { return r.message == message; });
  }
  // All three fields must match exactly, so a right text logged at another level or under another
  // target does not count.
  bool has(kerno::log::Level level, const std::string& target, const std::string& message) const {
    std::lock_guard<std::mutex> lock(*m);
    return std::any_of(records->begin(), records->end(),
                       [&](const auto& r) { return r.level == level && r.target == target && r.message == message; });
  }
};

// The log and console capture come before the shell and go after it.
struct Captured {
  // Shell lists Captured as its first base, so these members also catch the lines written while
  // the shell starts and shuts down.
  Logs logs;
  support::ConsoleCapture console;
};

// A headless app with a tray, a shared AppState, a settings context and a main-window factory.
// Tests drive it through desk and read results back through desk, logs and console. It is started
// and settled in the constructor, so every test begins with no startup work still pending.
struct Shell : Captured, ::test::HeadlessShell {
  std::shared_ptr<marovia::AppState> state = std::make_shared<marovia::AppState>();

  Shell() {
    auto ctx = std::make_shared<st::SettingsContext>();
    // The aliasing constructor points at a member of state but shares state's ownership, so the
    // context's flags are the same Locked objects that tests read and poison through s.state.
    ctx->auto_start = std::shared_ptr<support::Locked<bool>>(state, &state->auto_start);
    ctx->keep_running = std::shared_ptr<support::Locked<bool>>(state, &state->keep_running);
    // Settings changes then retitle the tray menu through the tray manager's own function, which
    // menu_texts checks.
    ctx->retitle_menu = tm_::update_autostart_menu_titles;
    build([&](kerno::Builder& b) {
      kerno::TrayOptions tray;
      tray.menu = tm_::build_tray_menu(false);
      b.tray(std::move(tray))
          .manage(state)
          .manage(ctx)
          .manage(std::make_shared<wm::MainWindowFactory>())
          .on_tray_event(tm_::handle_tray_event);
    });
    start();
    desk->settle();
  }
  ~Shell() {
    // Lets delayed work scheduled during the test run before the app is torn down.
    desk->advance(1000ms);
    desk->settle();
  }
  // Creates a window and settles so that its creation has been handled before the test uses it; a
  // failed creation throws with kerno's error text and ends the test.
  kerno::Window window(const std::string& label, bool visible = true) {
    kerno::WindowOptions o;
    o.label = label;
    o.visible = visible;
    auto w = app.create_window(o);
    if (!w) throw std::runtime_error(w.error());
    desk->settle();
    return *w;
  }
  // Runs the queued work, then moves the clock on by a second so that delayed tasks fire, then
  // runs whatever those tasks queued.
  void settle() {
    desk->settle();
    desk->advance(1000ms);
    desk->settle();
  }
  // The launch-at-login items' texts as the menu shows them.
  std::pair<std::string, std::string> menu_texts() const {
    // The first menu entry must be a submenu whose first two children are the enable and disable
    // items; at() throws if the menu has another shape, which fails the test.
    auto tray = desk->tray();
    const auto& sub = tray->menu.at(0).children;
    return {sub.at(0).text, sub.at(1).text};
  }
  // Keeps the events delivered to one window that have the given name, in the order they were
  // delivered.
  std::vector<kerno::PageEvent> events(const std::string& label, const std::string& name) const {
    std::vector<kerno::PageEvent> out;
    for (auto& e : desk->delivered_events(label))
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Needs an exact match with one whole captured line; captured lines carry the "out: " or "err: "
  // prefix seen in the tests.
  bool printed(const std::string& line) const {
    auto lines = console.all_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool visible(const std::string& label) const { return desk->window(label).visible; }
};

// Expected (enable, disable) item texts. The two pairs use the same two prefixes but swap which
// item gets which one.
const std::pair<std::string, std::string> kOnTexts = {"\xE2\x9C\x93 开启", "\xE3\x80\x80关闭"};
const std::pair<std::string, std::string> kOffTexts = {"\xE3\x80\x80开启", "\xE2\x9C\x93 关闭"};

// ---- tray -------------------------------------------------------------------

TEST(TrayEvents, LeftClickTogglesMainAndKeepsItsState) {
  // With no main window yet, a left click only prints its line.
  Shell s;
  s.desk->tray_click(kerno::TrayEvent::Kind::LeftClick);
  s.settle();
  EXPECT_TRUE(s.printed("out: 托盘左键点击"));  // no main: only the line

  auto main = s.window("main");
  // Main is moved and maximized before the hide and show cycle, so the test can check that the
  // toggle keeps both.
  ASSERT_TRUE(main.set_position(kerno::PhysicalPosition{120, 80}));
  ASSERT_TRUE(main.maximize());
  s.settle();
  const auto placed = s.desk->window("main").position;
  s.desk->tray_click(kerno::TrayEvent::Kind::LeftClick);
  s.settle();
  EXPECT_FALSE(s.visible("main"));
  s.desk->tray_click(kerno::TrayEvent::Kind::LeftClick);
  s.settle();
  EXPECT_TRUE(s.visible("main"));
  EXPECT_TRUE(s.desk->window("main").maximized);
  EXPECT_EQ(s.desk->window("main").position, placed);

  // A visibility question that fails shows it.
  s.desk->tray_click(kerno::TrayEvent::Kind::LeftClick);
  s.settle();
  // Main must be hidden first, so that seeing it afterwards shows the failed query led to showing
  // it.
  ASSERT_FALSE(s.visible("main"));
  s.desk->fail_next("is_visible", "no answer");
  s.desk->tray_click(kerno::TrayEvent::Kind::LeftClick);
  s.settle();
  EXPECT_TRUE(s.visible("main"));
}

// set_autostart changes the simulated login entry and not AppState; the right click must read the
// entry and retitle the menu to kOnTexts.
TEST(TrayEvents, RightClickRetitlesFromTheEntry) {
  Shell s;
  s.desk->set_autostart(true);
  s.desk->tray_click(kerno::TrayEvent::Kind::RightClick);
  s.settle();
  EXPECT_TRUE(s.logs.has(kerno::log::Level::Info, "Marovia", "[DEBUG] 系统托盘右键点击，更新菜单状态"));
  EXPECT_TRUE(s.logs.has(kerno::log::Level::Info, "Marovia", "[DEBUG] 当前自启动状态: true"));
  EXPECT_EQ(s.menu_texts(), kOnTexts);
  EXPECT_TRUE(s.logs.has(kerno::log::Level::Info, tm_::kLogTarget,
                         "[DEBUG] 已更新菜单项文本 - 开启: \xE2\x9C\x93 开启, 关闭: \xE3\x80\x80关闭"));
}

// toggled means the handler printed its state line after switching and retitled the menu. Enabling
// when already on prints neither. In the failing row the write fails, the entry stays off, and
// toggled is still true, so the line reports false and the menu shows kOffTexts.
TEST(TrayEvents, MenuItemsSwitchLaunchAtLogin) {
  struct Case {
    const char* item;
    bool before;
    const char* failing;  // headless operation made to fail, or null
    bool after;
    bool toggled;
  };
  const Case cases[] = {
      {"autostart_enable", false, nullptr, true, true},
      {"autostart_enable", true, nullptr, true, false},
      {"autostart_disable", true, nullptr, false, true},
      {"autostart_disable", false, nullptr, false, false},
      {"autostart_enable", false, "enable_autostart", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.item) + (c.before ? " when on" : " when off") + (c.failing ? " failing" : ""));
    Shell s;
    s.desk->set_autostart(c.before);
    if (c.failing) s.desk->fail_next(c.failing, "entry not writable");
    ASSERT_TRUE(s.desk->tray_menu_click(c.item));
    s.settle();
    EXPECT_EQ(s.desk->autostart(), c.after);
    EXPECT_TRUE(s.printed(std::string("out: ") +
                          (std::string(c.item) == "autostart_enable" ? "启用开机自启" : "禁用开机自启")));
    // Comparing with c.toggled also checks that the line is absent when nothing was switched.
    EXPECT_EQ(s.printed(std::string("out: 切换后实际自启动状态: ") + (c.after ? "true" : "false")), c.toggled);
    if (c.toggled) {
      EXPECT_EQ(s.menu_texts(), c.after ? kOnTexts : kOffTexts);
    }
  }
}

// keep_running is set first, and the quit item must still exit with code 0. A double click and an
// unknown item id must not stop the quit that follows; tray_menu_click returns false for an id the
// menu lacks.
TEST(TrayEvents, QuitExitsWithZeroAndOtherItemsDoNothing) {
  Shell s;
  ASSERT_TRUE(s.state->keep_running.set(true));
  s.desk->tray_click(kerno::TrayEvent::Kind::DoubleClick);
  EXPECT_FALSE(s.desk->tray_menu_click("no_such_item"));
  ASSERT_TRUE(s.desk->tray_menu_click("quit"));
  s.settle();
  EXPECT_TRUE(s.desk->quit_called());
  EXPECT_EQ(s.desk->exit_code(), std::optional<int>(0));
  EXPECT_TRUE(s.printed("out: 退出应用"));
  EXPECT_TRUE(s.logs.has(kerno::log::Level::Warn, tm_::kLogTarget, "托盘菜单「退出应用」：将 app.exit(0)"));
}

// ---- settings addresses -------------------------------------------------------

json updated(bool auto_start, bool keep_running) {
  // The setting_updated payload: exactly two booleans named auto_start and keep_running.
  return json{{"auto_start", auto_start}, {"keep_running", keep_running}};
}

// For both entry states, main gets a script that passes the entry's value to updateSetting. The
// one setting_updated event still carries (false, false), because its payload follows the AppState
// flags, which the entry never sets.
TEST(SettingsUrl, SettingGetCallsThePageThenTellsEveryPage) {
  for (bool on : {true, false}) {
    Shell s;
    s.window("main");
    s.desk->set_autostart(on);
    st::spawn_handle_setting_url(s.app, "myapp://setting.get");
    s.settle();
    auto scripts = s.desk->scripts("main");
    const std::string call =
        std::string("window.systemSettingsAPI && window.systemSettingsAPI.updateSetting('autoStart',") +
        (on ? "true" : "false") + ")";
    EXPECT_NE(std::find(scripts.begin(), scripts.end(), call), scripts.end());
    auto ev = s.events("main", "setting_updated");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, updated(false, false));
  }
  Shell without_main;
  // Called directly rather than spawned, so the warning is checked without settling.
  st::handle_setting_url(without_main.app, "myapp://setting.get");
  EXPECT_TRUE(without_main.logs.has(kerno::log::Level::Warn, st::kLogTarget, "未找到主窗口，无法调用 JS 方法"));

  Shell failing;
  failing.window("main");
  // The next page evaluation fails, and its reason is added to the logged error.
  failing.desk->fail_next("eval", "page gone");
  st::handle_setting_url(failing.app, "myapp://setting.get");
  failing.settle();
  EXPECT_TRUE(failing.logs.has(kerno::log::Level::Error, st::kLogTarget, "调用主窗口 JS 方法失败: page gone"));
}

// Only the exact text "true" turns a flag on: keepRunning=1 and autoStart=TRUE leave both off.
// xautoStart=true still turns the entry on because the key is found inside a longer name. Without
// elevation, autoStart=true raises admin_required and logs a warning, yet the entry is still
// written. The hotkey walk runs whenever the URL has a query, even one with only theme=dark.
TEST(SettingsUrl, QueryValuesSetTheFlags) {
  struct Case {
    const char* url;
    bool elevated;
    bool auto_start;
    bool keep_running;
    bool admin_required;
  };
  const Case cases[] = {
      {"myapp://setting?keepRunning=1", true, false, false, false},
      {"myapp://setting?keepRunning=true", true, false, true, false},
      {"myapp://setting?autoStart=true&keepRunning=true", false, true, true, true},
      {"myapp://setting?autoStart=TRUE", true, false, false, false},
      {"myapp://setting?xautoStart=true", true, true, false, false},
      {"myapp://setting", true, false, false, false},
      {"myapp://setting?theme=dark", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Shell s;
    s.window("main");
    s.desk->set_elevated(c.elevated);
    st::spawn_handle_setting_url(s.app, c.url);
    s.settle();
    EXPECT_EQ(s.desk->autostart(), c.auto_start);
    EXPECT_EQ(s.events("main", "admin_required").size(), c.admin_required ? 1u : 0u);
    if (c.admin_required) {
      EXPECT_EQ(s.events("main", "admin_required")[0].payload, json("设置自启动需要管理员权限"));
      EXPECT_TRUE(s.logs.has(kerno::log::Level::Warn, st::kLogTarget, "没有管理员权限，可能无法设置自启动！"));
    }
    auto ev = s.events("main", "setting_updated");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, updated(c.auto_start, c.keep_running));
    const bool has_query = std::string(c.url).find('?') != std::string::npos;
    EXPECT_EQ(s.logs.has("快捷键注册完成"), has_query);
  }
}

// A failed enable logs the error with its reason, and the event that follows still reports both
// flags off.
TEST(SettingsUrl, FailuresAndPoisonedFlags) {
  Shell s;
  s.window("main");
  s.desk->fail_next("enable_autostart", "entry not writable");
  st::handle_setting_url(s.app, "myapp://setting?autoStart=true");
  s.settle();
  EXPECT_TRUE(s.logs.has(kerno::log::Level::Error, st::kLogTarget, "设置自启动失败: entry not writable"));
  EXPECT_EQ(s.events("main", "setting_updated").back().payload, updated(false, false));

  // A poisoned flag reads as off, like the close paths read it.
  ASSERT_TRUE(s.state->keep_running.set(true));
  // keep_running was set true just before, so reading false here comes from the poisoning and not
  // from the default.
  s.state->keep_running.poison_for_test();
  s.state->auto_start.poison_for_test();
  st::emit_setting_updated(s.app);
  s.settle();
  EXPECT_EQ(s.events("main", "setting_updated").back().payload, updated(false, false));

  // An address that is no URL: only the line.
  st::handle_setting_url(s.app, "myapp://setting:99999?autoStart=true");
  // The port is above 65535, so parsing fails and nothing besides the printed line happens.
  EXPECT_TRUE(s.printed("out: Invalid URL: invalid port number"));
}

// Both addresses are spawned before any of them runs. They are handled in order, and the second
// walk replaces the first walk's set entirely, leaving only Ctrl+Alt+C while both still emit
// setting_updated.
TEST(SettingsUrl, AddressesRunOneAtATimeInOrder) {
  Shell s;
  s.window("main");
  st::spawn_handle_setting_url(s.app, "myapp://setting?mainWindow=ctrl+alt+a&tray=ctrl+alt+b");
  st::spawn_handle_setting_url(s.app, "myapp://setting?mainWindow=ctrl+alt+c");
  s.settle();
  EXPECT_EQ(s.desk->registered_shortcuts(), (std::vector<std::string>{"Ctrl+Alt+C"}));
  EXPECT_EQ(s.events("main", "setting_updated").size(), 2u);
}

// ---- accelerators -------------------------------------------------------------

TEST(Shortcuts, NormalizeAccelerator) {
  // Tokens are split on '+', spaces or a decoded %2B, and are trimmed. Lowercase ctrl or control
  // becomes Ctrl and command becomes CmdOrCtrl. A single-letter key is uppercased, but f1 and the
  // all-caps CTRL stay as written. A token that decodes to a space or '+' is dropped, so
  // "Ctrl+%2B" gives "Ctrl". The %E4%BD case and the empty input come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+shift+m", "Ctrl+Shift+M"},
      {"control shift m", "Ctrl+Shift+M"},
      {"command+alt+f1", "CmdOrCtrl+Alt+f1"},
      {"  ctrl + shift + m ", "Ctrl+Shift+M"},
      {"CTRL+a", "CTRL+A"},
      {"%E4%BD", "%E4%BD"},
      {"ctrl+shift+%20", "Ctrl+Shift"},
      {"", ""},
      {"Ctrl+%2B", "Ctrl"},
      {"ctrl%2Bshift%2Bd", "Ctrl+Shift+D"},
  };
  for (auto [raw, want] : cases) EXPECT_EQ(sm::normalize_accelerator(raw), want) << raw;
}

TEST(Shortcuts, QueryValue) {
  // The first match wins, and a key is also found at the end of a longer name, so "xtray=a"
  // answers for tray. A key with an empty value gives "", while a missing key gives nullopt.
  EXPECT_EQ(sm::query_value("tray=a&tray=b", "tray"), "a");
  EXPECT_EQ(sm::query_value("xtray=a&tray=b", "tray"), "a");
  EXPECT_EQ(sm::query_value("a=1&tray=&b=2", "tray"), "");
  EXPECT_EQ(sm::query_value("a=1", "tray"), std::nullopt);
}

// ---- walks --------------------------------------------------------------------

struct WalkShell : Shell {
  // Each walk starts with main open and one shortcut already held, so tests can see whether a walk
  // replaced the set or kept it.
  WalkShell() {
    window("main");
    (void)app.shortcuts().register_shortcut("CommandOrControl+Shift+D", [](kerno::App&, const std::string&) {});
  }
};

TEST(Shortcuts, WalkReplacesTheWholeSet) {
  WalkShell s;
  // A walk removes every held shortcut before registering the new ones, so the preregistered one
  // is gone. On success, main's last script dispatches shortcut_success with the accelerator and
  // action as JSON.
  ASSERT_TRUE(sm::apply_hotkey_config(s.app, "mainWindow=ctrl+shift+m"));
  EXPECT_EQ(s.desk->registered_shortcuts(), (std::vector<std::string>{"Ctrl+Shift+M"}));
  auto scripts = s.desk->scripts("main");
  EXPECT_EQ(scripts.back(),
            "try { window.dispatchEvent(new CustomEvent('shortcut_success', { detail: "
            "{\"accelerator\":\"Ctrl+Shift+M\",\"action\":\"mainWindow\"} })); } catch (e) { "
            "console.error('dispatch shortcut_success failed', e); }");

  // An empty value registers nothing, so the set ends empty.
  ASSERT_TRUE(sm::apply_hotkey_config(s.app, "tray="));
  EXPECT_TRUE(s.desk->registered_shortcuts().empty());
  // No shortcut key: the set stays.
  ASSERT_TRUE(sm::apply_hotkey_config(s.app, "mainWindow_x"));
}

TEST(Shortcuts, ConflictsEndTheWalk) {
  struct Case {
    const char* query;
    const char* answer;
    const char* accelerator;
    const char* action;
    const char* reason;
    std::vector<std::string> held;
  };
  // ctrl+alt+t is taken by another program in every case. The walk stops at the first conflict:
  // shortcuts registered earlier stay held, and later ones such as wallpaper are never tried.
  // CmdOrCtrl+Alt+M clashes with Ctrl+Alt+M because both spellings name one combination. The
  // invalid-key reason is not fixed, so its reason field is null and not checked.
  const Case cases[] = {
      {"mainWindow=ctrl+alt+m&tray=ctrl+alt+t&wallpaper=ctrl+alt+w",
       "hotkey 'Ctrl+Alt+T' unavailable: taken by another program",
       "Ctrl+Alt+T",
       "tray",
       "taken by another program",
       {"Ctrl+Alt+M"}},
      {"mainWindow=ctrl+alt+m&tray=ctrl+alt+m",
       "hotkey 'Ctrl+Alt+M' unavailable: already used by mainWindow",
       "Ctrl+Alt+M",
       "tray",
       "already used by mainWindow",
       {"Ctrl+Alt+M"}},
      {"mainWindow=ctrl+alt+m&tray=CmdOrCtrl+alt+m",
       "hotkey 'CmdOrCtrl+Alt+M' unavailable: already used by mainWindow",
       "CmdOrCtrl+Alt+M",
       "tray",
       "already used by mainWindow",
       {"Ctrl+Alt+M"}},
      {"mainWindow=ctrl+alt+nokey",
       "hotkey 'Ctrl+Alt+nokey' unavailable: invalid accelerator \"Ctrl+Alt+nokey\": ",
       "Ctrl+Alt+nokey",
       "mainWindow",
       nullptr,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    WalkShell s;
    s.window("other");
    s.desk->take_shortcut("ctrl+alt+t", "taken by another program");
    auto st = sm::apply_hotkey_config(s.app, c.query);
    ASSERT_FALSE(st);
    // rfind at position 0 tests only that the error starts with answer, so the tail of the
    // invalid-accelerator message is not pinned.
    EXPECT_EQ(st.error().rfind(c.answer, 0), 0u) << st.error();
    EXPECT_EQ(s.desk->registered_shortcuts(), c.held);
    // Every open page, not just main, must get the conflict event and the dispatch script.
    for (const char* label : {"main", "other"}) {
      auto ev = s.events(label, "shortcut_conflict");
      ASSERT_EQ(ev.size(), 1u) << label;
      EXPECT_EQ(ev[0].payload["accelerator"], c.accelerator);
      EXPECT_EQ(ev[0].payload["action"], c.action);
      if (c.reason) {
        EXPECT_EQ(ev[0].payload["reason"], c.reason);
      }
      auto scripts = s.desk->scripts(label);
      EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(), [](const std::string& x) {
        return x.rfind("try { window.dispatchEvent(new CustomEvent('shortcut_conflict', { detail: {", 0) == 0;
      })) << label;
    }
  }
}

TEST(Shortcuts, RegistrationFailures) {
  {
    WalkShell s;
    // When unregistering fails, the walk stops before registering anything, so the old shortcut is
    // still held.
    s.desk->fail_next("shortcut_unregister", "bus gone");
    auto st = sm::apply_hotkey_config(s.app, "mainWindow=ctrl+alt+m");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "unregister all hotkeys failed: bus gone");
    EXPECT_EQ(s.desk->registered_shortcuts(), (std::vector<std::string>{"CommandOrControl+Shift+D"}));
  }
  {
    // The test binding passes, the final one fails: its error, and the pages
    // hear nothing.
    WalkShell s;
    s.window("other");
    // Counted after other is created, so any script the failed walk sends would raise the count.
    const auto scripts_before = s.desk->scripts("other").size();
    // The first registration succeeds and the next one fails, so the walk ends with an empty set.
    s.desk->fail_after("shortcut_register", 1, "grab lost");
    auto st = sm::apply_hotkey_config(s.app, "mainWindow=ctrl+alt+m&tray=ctrl+alt+t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "register hotkey 'Ctrl+Alt+M' failed: grab lost");
    EXPECT_TRUE(s.desk->registered_shortcuts().empty());
    EXPECT_EQ(s.desk->scripts("other").size(), scripts_before);
    EXPECT_TRUE(s.events("other", "shortcut_conflict").empty());
    EXPECT_TRUE(
        s.logs.has(kerno::log::Level::Error, sm::kLogTarget, "快捷键注册失败: Ctrl+Alt+M (mainWindow) -> grab lost"));
  }
}

// ---- pressed shortcuts --------------------------------------------------------

TEST(Shortcuts, PressedMainWindowAndCardShortcuts) {
  WalkShell s;
  ASSERT_TRUE(sm::apply_hotkey_config(s.app, "mainWindow=ctrl+alt+m&wallpaper=ctrl+alt+w"));
  // Different spellings of the same combination reach the handler. The first press hides main,
  // which was visible, and the second shows it.
  ASSERT_TRUE(s.desk->press_shortcut("Control+Alt+m"));
  s.settle();
  EXPECT_FALSE(s.visible("main"));
  ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+m"));
  s.settle();
  EXPECT_TRUE(s.visible("main"));

  // A failing visibility query: its line, then main is activated.
  ASSERT_TRUE(s.app.window("main")->hide());
  s.desk->fail_next("is_visible", "no answer");
  ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+m"));
  s.settle();
  EXPECT_TRUE(s.printed("err: Failed to read main window visibility: no answer"));
  EXPECT_TRUE(s.visible("main"));
  // Without main: it is built again.
  s.app.state<wm::MainWindowFactory>()->entry_url = "https://portal.example/release/keltwin/?version=1";
  ASSERT_TRUE(s.app.window("main")->destroy());
  s.settle();
  ASSERT_FALSE(s.app.window("main"));
  ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+m"));
  s.settle();
  ASSERT_TRUE(s.app.window("main"));
  EXPECT_TRUE(s.visible("main"));

  ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+w"));
  s.settle();
  // With no wallpaper window, the press only prints an error line.
  EXPECT_TRUE(s.printed("err: wallpaper window not found"));
  {
    // The card's window does not take the focus when shown.
    kerno::WindowOptions o;
    o.label = "wallpaper";
    o.focus = false;
    // Created visible and without focus, so the first press hides it.
    ASSERT_TRUE(s.app.create_window(o));
    s.desk->settle();
  }
  ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+w"));
  s.settle();
  EXPECT_FALSE(s.visible("wallpaper"));
  // Main gets the focus first, so the check below shows that showing the wallpaper window left the
  // focus where it was.
  ASSERT_TRUE(s.app.window("main")->set_focus());
  ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+w"));
  s.settle();
  EXPECT_TRUE(s.visible("wallpaper"));
  EXPECT_FALSE(s.desk->window("wallpaper").focused);
}

TEST(Shortcuts, PressedTrayShortcutNeverWaitsOnTheTrayLock) {
  WalkShell s;
  ASSERT_TRUE(sm::apply_hotkey_config(s.app, "tray=ctrl+alt+t"));
  {
    // Another task holds tray_visible: the press only spawns the toggle.
    auto held = s.state->tray_visible.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(s.desk->press_shortcut("ctrl+alt+t"));
    s.desk->pump();
  }
  s.settle();
  EXPECT_TRUE(s.visible("main"));
}

TEST(KernoShortcuts, OneCombinationIsHeldOnceWhateverItsSpelling) {
  Shell s;
  auto sc = s.app.shortcuts();
  // Registered combinations are compared in canonical form, so a second spelling is refused with
  // an error naming the first one, and is_registered and unregister accept any spelling.
  ASSERT_TRUE(sc.register_shortcut("CommandOrControl+Shift+D", [](kerno::App&, const std::string&) {}));
  auto other = sc.register_shortcut("ctrl+shift+d", [](kerno::App&, const std::string&) {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "already registered as CommandOrControl+Shift+D");
  EXPECT_TRUE(sc.is_registered("Control+Shift+D"));
  EXPECT_EQ(kerno::Shortcuts::canonical("CmdOrCtrl+shift+d"), "Ctrl+Shift+D");
  ASSERT_TRUE(sc.unregister("Ctrl+Shift+D"));
  EXPECT_FALSE(sc.is_registered("CommandOrControl+Shift+D"));
}

}  // namespace
