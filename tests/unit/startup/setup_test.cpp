/*
 * Tests the set-up hook made by make_setup_hook by building a kerno application on a headless
 * desktop with a manual runtime, so timed work runs only when a test advances it. The tests cover
 * the order of the stage's records and effects, which failure stops the stage and which are only
 * logged, the replacement of a stored address, the debug hotkey toggling the tray window, the
 * elapsed-time text and the router carried by `main`. Most tests end by advancing the runtime a
 * second and settling the desktop, so work the stage queued runs before the objects go away.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "program/startup/env_config.hpp"
#include "program/startup/router_owners.hpp"
#include "program/startup/setup.hpp"
#include "support/console.hpp"
#include "window_manager/main_window.hpp"

namespace wm = marovia::program;
using namespace startup_test;

namespace {

// A set-up hook whose activation service only leaves a marker (with what the
// stage had done by then) in the record list.
kerno::SetupHook hook_with_marker(Records& records, std::shared_ptr<hl::Desktop>& desk) {
  // The activation service runs inside set-up. This one records what the stage has done by then:
  // `main` hidden and minimised, the address stored, the hotkey registered. records.add puts the
  // marker in sequence with the log records.
  wm::SetupOptions options;
  // Captures records and desk by reference, so both must outlive the build in which the hook runs.
  options.start_activation_service = [&records, &desk](const kerno::App& app) {
    const auto main = desk->window("main");
    auto state = app.state<marovia::AppState>();
    records.add(fmt::format("SERVICE hidden={} minimized={} pending={} shortcut={}", !main.visible, main.minimized,
                            state->pending_external_nav_url.get_or({}).has_value(),
                            app.shortcuts().is_registered(wm::kDebugHotkey)));
  };
  return wm::make_setup_hook(std::move(options));
}

}  // namespace

TEST(SetupStage, OrderOfEffects) {
  TempHome home;
  Records records;
  auto desk = std::make_shared<hl::Desktop>();
  // With a manual runtime, timers fire only on rt->advance, which keeps the queued start record in
  // place for the size check below.
  auto rt = kerno::Runtime::manual();
  auto state = std::make_shared<marovia::AppState>();
  std::vector<std::string> login_seen_by;  // checked through the page side below
  kerno::Builder builder(hl::make_backend(desk), rt);
  builder.manage(state).manage(std::make_shared<marovia::window_manager::MainWindowFactory>());
  builder.setup(hook_with_marker(records, desk));
  auto app = builder.build();
  ASSERT_TRUE(app) << app.error();

  // The stage logs this URL's length, so the expected records are built from it.
  const std::string url = wm::online_entry_url();
  auto all = records.all();
  // The debug record is kept here (the capture takes every level).
  const std::vector<std::string> expected_head = {
      "INFO [启动] 阶段1 setup 开始",
      fmt::format("INFO [启动] 阶段1 包版本={} 线上入口 URL 长度={} 字符", wm::package_version(), url.size()),
      "INFO [启动] 阶段1 主窗口创建成功 label=main (invisible, 待 Ready 后跳转显示)",
  };
  // Records of other modules (window size, queue) may come between ours: keep ours.
  std::vector<std::string> ours;
  // Keeps stage-1 records and the service marker, and drops records of other modules that may fall
  // between them.
  for (const auto& l : all) {
    if (l.find("[启动] 阶段1") != std::string::npos || l.rfind("SERVICE", 0) == 0) ours.push_back(l);
  }
  // Asserting the count first keeps the index checks below from reading past the end.
  ASSERT_GE(ours.size(), 7u) << ::testing::PrintToString(all);
  EXPECT_EQ(ours[0], expected_head[0]);
  EXPECT_EQ(ours[1], expected_head[1]);
  EXPECT_EQ(ours[2], expected_head[2]);
  // The address is stored after the window is built and before the service starts.
  EXPECT_EQ(ours[3], fmt::format("INFO [启动] 阶段1 已登记外链 URL (len={})，将在 Ready 后导航与展示", url.size()));
  // The service starts after the window is hidden and minimised and the URL
  // stored, before the shortcut.
  EXPECT_EQ(ours[4], "SERVICE hidden=true minimized=true pending=true shortcut=false");
  // Records defaults to Trace level, so the debug record of the hotkey registration is captured.
  EXPECT_EQ(ours[5], "DEBUG [启动] 阶段1 快捷键 CommandOrControl+Shift+D 注册成功");
  // The elapsed time varies from run to run, so only the start and the end of this record are
  // checked.
  EXPECT_EQ(ours[6].rfind("INFO [启动] 阶段1 setup 完成 耗时=", 0), 0u) << ours[6];
  EXPECT_NE(ours[6].find("，即将进入 Kerno run 事件循环"), std::string::npos);
  // Exactly seven: no other stage-1 record or marker may appear.
  EXPECT_EQ(ours.size(), 7u) << ::testing::PrintToString(ours);

  // What the stage leaves behind.
  const auto main = desk->window("main");
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.minimized);
  EXPECT_FALSE(main.options.decorations);
  EXPECT_EQ(main.title, "Marovia");
  EXPECT_EQ(main.url, kerno::app_url("index.html"));
  EXPECT_EQ(main.logical_size(), (kerno::LogicalSize{1600, 880}));  // the new page version's size, fitted
  EXPECT_TRUE(main.shadow);
  EXPECT_EQ(main.resize_border, 20u);
  EXPECT_TRUE(state->is_minimized.get_or(false));
  EXPECT_EQ(state->pending_external_nav_url.get_or({}), url);
  EXPECT_EQ(desk->registered_shortcuts(), std::vector<std::string>{wm::kDebugHotkey});
  // login_success was sent from main with a null payload.
  bool sent = false;
  for (const auto& e : main.events)
    sent = sent || (e.name == "login_success" && e.payload.is_null() && e.source == "main");
  EXPECT_TRUE(sent);
  // The start record waits in the queue.
  auto size = marovia::zmr_report::zmr_queue_size(*app);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 1u);
  rt->advance(1000ms);
  desk->settle();
}

// When `main` cannot be created the build fails with that error. The service does not start, no
// hotkey is registered and no address is stored, so the stage stops at window creation.
TEST(SetupStage, FailedMainWindowStopsTheStage) {
  TempHome home;
  Records records;
  auto desk = std::make_shared<hl::Desktop>();
  desk->fail_always("create_window", "no web view");
  bool service = false;
  wm::SetupOptions options;
  options.start_activation_service = [&](const kerno::App&) { service = true; };
  kerno::Builder builder(hl::make_backend(desk), kerno::Runtime::manual());
  auto state = std::make_shared<marovia::AppState>();
  builder.manage(state).manage(std::make_shared<marovia::window_manager::MainWindowFactory>());
  builder.setup(wm::make_setup_hook(options));
  auto app = builder.build();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "主窗口创建失败: no web view");
  EXPECT_TRUE(records.has("ERROR 主窗口创建失败: no web view"));
  EXPECT_FALSE(service);
  EXPECT_TRUE(desk->registered_shortcuts().empty());
  EXPECT_FALSE(state->pending_external_nav_url.get_or({}).has_value());
  EXPECT_FALSE(records.has_prefix("INFO [启动] 阶段1 已登记外链"));
}

// Each case sets up one later failure. The stage must still start the service and log its
// completion record, and either the case's record must appear or, when it is empty, no record may
// hold 失败.
TEST(SetupStage, LaterFailuresAreRecordedAndTheStageGoesOn) {
  struct Case {
    const char* name;
    std::function<void(hl::Desktop&, marovia::AppState&)> arrange;
    bool manage_state;
    std::string record;  // expected; "" for none of the failure records
  };
  const Case cases[] = {
      {"shortcut held by another program",
       [](hl::Desktop& d, marovia::AppState&) { d.take_shortcut(wm::kDebugHotkey, "taken"); }, true,
       "WARN [启动] 阶段1 快捷键注册失败: "},
      {"pending URL lock poisoned",
       [](hl::Desktop&, marovia::AppState& s) { s.pending_external_nav_url.poison_for_test(); }, true,
       "ERROR [启动] 阶段1 URL 登记失败：锁异常"},
      {"no AppState", [](hl::Desktop&, marovia::AppState&) {}, false,
       "ERROR [启动] 阶段1 URL 登记失败：AppState 不可用"},
      {"login_success cannot be delivered",
       [](hl::Desktop& d, marovia::AppState&) { d.fail_always("deliver_event", "gone"); }, true,
       "WARN [启动] 阶段1 emit login_success 失败: "},
      {"minimise fails silently", [](hl::Desktop& d, marovia::AppState&) { d.fail_always("minimize", "no"); }, true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Records records;
    auto desk = std::make_shared<hl::Desktop>();
    auto state = std::make_shared<marovia::AppState>();
    // Arranged before the builder, so the fault is already in place when set-up runs inside
    // build().
    c.arrange(*desk, *state);
    bool service = false;
    wm::SetupOptions options;
    options.start_activation_service = [&](const kerno::App&) { service = true; };
    auto rt = kerno::Runtime::manual();
    kerno::Builder builder(hl::make_backend(desk), rt);
    // The "no AppState" case leaves the state unmanaged, so the stage cannot store the address.
    if (c.manage_state) builder.manage(state);
    builder.manage(std::make_shared<marovia::window_manager::MainWindowFactory>());
    builder.setup(wm::make_setup_hook(options));
    auto app = builder.build();
    ASSERT_TRUE(app) << app.error();
    EXPECT_TRUE(service);
    EXPECT_TRUE(records.has_prefix("INFO [启动] 阶段1 setup 完成"));
    if (!c.record.empty()) {
      EXPECT_TRUE(records.has_prefix(c.record)) << ::testing::PrintToString(records.all());
    } else {
      for (const auto& l : records.all()) EXPECT_EQ(l.find("失败"), std::string::npos) << l;
    }
    rt->advance(1000ms);
    desk->settle();
  }
}

// An address stored before set-up is overwritten with the online entry URL, not kept.
TEST(SetupStage, ReplacesAStoredAddress) {
  TempHome home;
  Records records;
  auto desk = std::make_shared<hl::Desktop>();
  auto state = std::make_shared<marovia::AppState>();
  state->pending_external_nav_url.set("https://old.example/").value();
  wm::SetupOptions options;
  options.start_activation_service = [](const kerno::App&) {};
  auto rt = kerno::Runtime::manual();
  auto app = kerno::Builder(hl::make_backend(desk), rt)
                 .manage(state)
                 .manage(std::make_shared<marovia::window_manager::MainWindowFactory>())
                 .setup(wm::make_setup_hook(options))
                 .build();
  ASSERT_TRUE(app);
  EXPECT_EQ(state->pending_external_nav_url.get_or({}), wm::online_entry_url());
  rt->advance(1000ms);
  desk->settle();
}

// The debug hotkey first reports state and finds no tray window. Once a hidden `new-window`
// exists, one press shows, focuses and places it near the bottom-right corner, and the next press
// hides it again.
TEST(SetupStage, HotkeyTogglesTheTrayWindowInATask) {
  TempHome home;
  Records records;
  auto desk = std::make_shared<hl::Desktop>();
  auto rt = kerno::Runtime::manual();
  wm::SetupOptions options;
  options.start_activation_service = [](const kerno::App&) {};
  auto app = kerno::Builder(hl::make_backend(desk), rt)
                 .manage(std::make_shared<marovia::AppState>())
                 .manage(std::make_shared<marovia::window_manager::MainWindowFactory>())
                 .setup(wm::make_setup_hook(options))
                 .build();
  ASSERT_TRUE(app);
  // Starts the run loop so the hotkey's handler can run its task; settle() lets it finish before
  // the output is read.
  desk->start(*app);
  desk->settle();
  {
    // The first press only prints the state line and the not-found line.
    support::ConsoleCapture capture;
    ASSERT_TRUE(desk->press_shortcut(wm::kDebugHotkey));
    desk->settle();
    EXPECT_EQ(capture.out_lines(),
              (std::vector<std::string>{
                  "Current state - Main window open: true, Tray visible: true, New-window visible: false",
                  "new-window not found"}));
  }
  kerno::WindowOptions tray;
  tray.label = "new-window";
  tray.url = kerno::WindowUrl::external("https://gold.qelt.com/release/keltwin/mutilIntermediate");
  tray.visible = false;
  tray.inner_size = kerno::LogicalSize{340, 310};
  ASSERT_TRUE(app->create_window(tray));
  desk->settle();
  ASSERT_TRUE(desk->press_shortcut(wm::kDebugHotkey));
  desk->settle();
  auto w = desk->window("new-window");
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(desk->focused(), "new-window");
  // 340 x 310 on the 1920 x 1080 monitor of main: 20 from the right, 75 above the bottom.
  EXPECT_EQ(w.position, (kerno::PhysicalPosition{1560, 695}));
  ASSERT_TRUE(desk->press_shortcut(wm::kDebugHotkey));
  desk->settle();
  EXPECT_FALSE(desk->window("new-window").visible);
  rt->advance(1000ms);
  desk->settle();
}

// The unit follows the magnitude: ns below 1000, µs below a million, ms below a billion, s above
// that, with trailing zeros dropped from the decimals. For example 850,500 ns gives 850.5µs, and
// 61,000,000,001 ns keeps all nine decimals as 61.000000001s.
TEST(SetupStage, ElapsedTimeFormat) {
  using std::chrono::nanoseconds;
  const std::pair<long long, const char*> cases[] = {
      {0, "0ns"},
      {7, "7ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {850'500, "850.5µs"},
      {1'000'000, "1ms"},
      {12'345'678, "12.345678ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {61'000'000'001, "61.000000001s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(wm::format_elapsed(nanoseconds(ns)), text) << ns;
}

// user_navigate returns whether a navigation went ahead. An action link is always blocked, but its
// options are stored only when the page it comes from is the shell's own page or a portal page.
// The test also checks that the page script is still in place after `main` is destroyed and
// rebuilt.
TEST(SetupStage, MainCarriesTheRouterWithTheActionRule) {
  TempHome home;
  auto desk = std::make_shared<hl::Desktop>();
  auto rt = kerno::Runtime::manual();
  auto state = std::make_shared<marovia::AppState>();
  wm::SetupOptions options;
  options.start_activation_service = [](const kerno::App&) {};
  auto app = kerno::Builder(hl::make_backend(desk), rt)
                 .manage(state)
                 .manage(std::make_shared<marovia::window_manager::MainWindowFactory>())
                 .setup(wm::make_setup_hook(options))
                 .build();
  ASSERT_TRUE(app) << app.error();
  // Lets the stage's queued work run before the navigations are tried.
  rt->advance(1000ms);
  desk->settle();
  // From the shell's own page: blocked, and the options are stored.
  EXPECT_FALSE(desk->user_navigate("main", "myapp://action?watchMode=7&switchValue=false"));
  EXPECT_EQ(state->watch_mode.get_or({}), "7");
  // From a page outside the portal's hosts: blocked, and nothing runs.
  EXPECT_TRUE(desk->user_navigate("main", "https://elsewhere.example/page"));
  EXPECT_FALSE(desk->user_navigate("main", "myapp://action?watchMode=8"));
  EXPECT_EQ(state->watch_mode.get_or({}), "7");
  // The portal's own page may.
  EXPECT_TRUE(desk->user_navigate("main", wm::online_entry_url()));
  EXPECT_FALSE(desk->user_navigate("main", "myapp://action?watchMode=9"));
  EXPECT_EQ(state->watch_mode.get_or({}), "9");
  // The page script rides along, also in a main window rebuilt later.
  EXPECT_EQ(desk->window("main").options.initialization_scripts,
            std::vector<std::string>{marovia::program::main_page_script()});
  ASSERT_TRUE(app->window("main")->destroy());
  desk->settle();
  // Rebuilding through activate_main_window must add the same initialization script as set-up did.
  ASSERT_TRUE(marovia::window_manager::activate_main_window(*app));
  desk->settle();
  EXPECT_EQ(desk->window("main").options.initialization_scripts,
            std::vector<std::string>{marovia::program::main_page_script()});
  rt->advance(1000ms);
  desk->settle();
}
