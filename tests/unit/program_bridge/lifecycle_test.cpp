// Logout clean-up, theme broadcast and the analytics bridge on the simulated
// desktop; the scripts they hand to pages are run in node.
#ifdef MAROVIA_HAVE_HEADLESS
#include <algorithm>
#include <sstream>

#include "program/bridge/analytics.hpp"
#include "program/bridge/logout.hpp"
#include "shell_fixture.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"

namespace mw = marovia::program;
using bridge_test::json;
using bridge_test::run_node;
using bridge_test::Shell;

namespace {

// Splits text into lines with getline, so a final newline adds no empty last entry and empty text
// gives an empty vector; console captures are compared line by line through it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A window manager whose every mutating call adds one to a counter owned by the caller. The logout
// test expects the count to stay at zero, which shows that the registry is dropped without any
// manager being shown, hidden, closed or asked for a window. The pointed-to int must outlive the
// manager.
class FakeManager : public marovia::window_manager::WindowManager {
 public:
  explicit FakeManager(int* operations) : operations_(operations) {}
  // Counts the attempt even though it fails, so an attempt to build a window during logout would
  // also show up in the counter.
  kerno::Result<kerno::Window> create_window(marovia::window_manager::ManagedWindowConfig) override {
    (void)touch();
    return kerno::fail("not built by this stand-in");
  }
  kerno::Status show_window() override { return touch(); }
  kerno::Status hide_window() override { return touch(); }
  kerno::Status close_window() override { return touch(); }
  bool window_exists() const override { return false; }
  const std::string& label() const override { return label_; }
  bool handles_url(const std::string&) const override { return false; }
  std::any as_any() override { return {}; }

 private:
  // Shared by all mutating overrides. It always succeeds, so only the count reveals that a call
  // happened.
  kerno::Status touch() {
    ++*operations_;
    return kerno::ok();
  }
  int* operations_;
  std::string label_ = "wallpaper";
};

// Runs page scripts in node, each with a fresh stand-in window and console
// (after its prelude), and gives for each what the page saw: the posted
// messages, the console calls and the SDK calls.
std::optional<std::vector<json>> run_page_scripts(const std::vector<std::pair<std::string, std::string>>& runs) {
  // Each run becomes its own arrow function that declares local `window` and `console` objects
  // shadowing node's globals, so the page script's calls land in `seen`. The prelude comes after
  // those objects so it can replace or extend them, for example a throwing postMessage or an SDK
  // on `window`. The script is then wrapped in one more function so its own declarations cannot
  // clash with `seen`.
  std::string program = "const results = [];\n";
  for (const auto& [script, prelude] : runs) {
    program +=
        "results.push((() => {\n"
        "const seen = { posted: [], log: [], warn: [], error: [], imp: [], click: [] };\n"
        "const window = { postMessage: (m, o) => seen.posted.push([m, o]) };\n"
        "const console = { log: (...a) => seen.log.push(a.map(String)),\n"
        "                  warn: (...a) => seen.warn.push(a.map(String)),\n"
        "                  error: (...a) => seen.error.push(a.map(String)) };\n" +
        prelude + "\n(function () {\n" + script + "\n})();\nreturn seen;\n})());\n";
  }
  // A single JSON array is printed at the end, one entry per run in run order, so all runs share
  // one node process.
  program += "process.stdout.write(JSON.stringify(results));\n";
  // An empty result is passed on as nullopt, and callers treat it as node being unavailable and
  // skip.
  auto out = run_node(program);
  if (!out) return std::nullopt;
  return json::parse(*out).get<std::vector<json>>();
}

// Convenience for one run; its result is element 0 of the array.
std::optional<json> run_page_script(const std::string& script, const std::string& prelude = "") {
  auto all = run_page_scripts({{script, prelude}});
  if (!all) return std::nullopt;
  return all->at(0);
}

}  // namespace

// The kept labels must survive logout. "web-window-report" and "Web-Window" stay open while
// "web-window" is closed (see the third test), so close-list labels are matched whole and by case.
TEST(Logout, ClosesTheEightLabelsAndResetsTheLoggedInState) {
  Shell shell;
  const std::vector<std::string> kept = {"main",           "notification-window", "local-notification-window",
                                         "updater-window", "web-window-report",   "Web-Window"};
  for (const auto& label : kept) shell.open(label);
  for (auto label : mw::kLogoutCloseList) shell.open(std::string(label));

  int manager_operations = 0;
  {
    marovia::window_manager::WindowManagerRegistry registry;
    registry.managers["wallpaper"] = std::make_unique<FakeManager>(&manager_operations);
    ASSERT_TRUE(shell.state->window_managers.set(std::move(registry)));
  }
  ASSERT_TRUE(shell.state->product_id.set("p-1"));
  ASSERT_TRUE(shell.state->unique_code.set("u-1"));
  ASSERT_TRUE(shell.state->tray_visible.set(true));
  ASSERT_TRUE(shell.state->account_text.set("user"));
  ASSERT_TRUE(shell.state->cookie.set("sid=1"));

  support::ConsoleCapture console;
  // The logout command returns null on success.
  auto a = shell.call("main", "logout_and_cleanup", {{"appHandle", 1}});
  std::string out = test::text_of(console.out_lines());
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());

  for (auto label : mw::kLogoutCloseList) EXPECT_FALSE(shell.desk->has_window(std::string(label))) << label;
  for (const auto& label : kept) EXPECT_TRUE(shell.desk->has_window(label)) << label;

  // Order expected: the start line, one line per closed label in close-list order, then registry
  // cleared, state reset, tray restored and done.
  std::vector<std::string> expected = {"开始执行退出登录清理操作..."};
  for (auto label : mw::kLogoutCloseList) expected.push_back("退出登录已关闭窗口: " + std::string(label));
  for (const char* line :
       {"窗口管理器注册表已清理", "应用状态已重置", "Windows 系统托盘已恢复默认图标", "退出登录清理操作完成"})
    expected.push_back(line);
  // Lines that are not in `expected` come from elsewhere and are dropped. What is left must equal
  // `expected`, which checks both the order and that no line repeats.
  auto got = lines_of(out);
  std::vector<std::string> ours;
  std::copy_if(got.begin(), got.end(), std::back_inserter(ours),
               [&](const std::string& l) { return std::find(expected.begin(), expected.end(), l) != expected.end(); });
  EXPECT_EQ(ours, expected) << out;

  {
    // After logout the registry still exists but is empty: it is cleared, not removed.
    auto registry = shell.state->window_managers.lock();
    ASSERT_TRUE(registry && registry->get().has_value());
    EXPECT_TRUE(registry->get()->managers.empty());
  }
  EXPECT_EQ(manager_operations, 0);  // discarded, not closed through
  // product_id and unique_code become empty optionals, tray_visible becomes false and account_text
  // becomes an empty string; the fallbacks passed to get_or do not appear.
  EXPECT_EQ(shell.state->product_id.get_or("x"), std::nullopt);
  EXPECT_EQ(shell.state->unique_code.get_or("x"), std::nullopt);
  EXPECT_EQ(shell.state->tray_visible.get_or(true), false);
  EXPECT_EQ(shell.state->account_text.get_or("x"), "");
  EXPECT_EQ(shell.state->cookie.get_or(""), "sid=1");  // not one of the cleared fields

  // The tray must end up with the default icon, compared by width and raw RGBA bytes.
  auto icon = mw::load_default_tray_icon();
  ASSERT_TRUE(icon);
  auto tray = shell.desk->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->icon.width, icon->width);
  EXPECT_EQ(tray->icon.rgba, icon->rgba);
}

// With no windows and no registry there are only four lines. The registry line is written only
// when a registry exists, even an empty one.
TEST(Logout, NothingOpenNoRegistryGivesFourLines) {
  Shell shell;
  support::ConsoleCapture console;
  // The clean-up runs as a spawned task; settle lets it finish before the console is read.
  mw::spawn_logout_cleanup(shell.app);
  shell.desk->settle();
  std::string out = test::text_of(console.out_lines());
  EXPECT_EQ(lines_of(out), (std::vector<std::string>{"开始执行退出登录清理操作...", "应用状态已重置",
                                                     "Windows 系统托盘已恢复默认图标", "退出登录清理操作完成"}));
  {
    auto registry = shell.state->window_managers.lock();
    ASSERT_TRUE(registry);
    EXPECT_FALSE(registry->get().has_value());  // absent stays absent
  }

  // An empty registry that exists still gets its line.
  ASSERT_TRUE(shell.state->window_managers.set(marovia::window_manager::WindowManagerRegistry{}));
  // A fresh capture, so only the second run's output is searched.
  support::ConsoleCapture console2;
  mw::spawn_logout_cleanup(shell.app);
  shell.desk->settle();
  out = test::text_of(console2.out_lines());
  EXPECT_NE(out.find("窗口管理器注册表已清理\n"), std::string::npos);
}

// Each failing step logs to stderr and the later steps still run. The command still answers ok
// with null.
TEST(Logout, PoisonedFieldsAndRefusedRequestsDoNotStopTheRest) {
  Shell shell;
  shell.open("main");
  shell.open("new-window");
  shell.open("web-window");
  ASSERT_TRUE(shell.state->product_id.set("p"));
  ASSERT_TRUE(shell.state->account_text.set("user"));
  shell.state->unique_code.poison_for_test();
  // Only the next close request is refused, and it hits new-window. So new-window is asked before
  // web-window, and web-window still closes.
  shell.desk->fail_next("request_close", "refused by test");
  shell.desk->fail_next("tray_set_icon", "no tray here");

  support::ConsoleCapture console;
  auto a = shell.call("main", "logout_and_cleanup");
  std::string err = test::text_of(console.err_lines());
  std::string out = test::text_of(console.out_lines());
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());

  EXPECT_NE(err.find("退出登录关闭窗口 new-window 失败: "), std::string::npos) << err;
  EXPECT_NE(err.find("unique_code"), std::string::npos) << err;
  EXPECT_NE(err.find("恢复 Windows 系统托盘图标失败: "), std::string::npos) << err;
  EXPECT_TRUE(shell.desk->has_window("new-window"));   // refused
  EXPECT_FALSE(shell.desk->has_window("web-window"));  // the next label still went
  EXPECT_NE(out.find("应用状态已重置\n"), std::string::npos);
  EXPECT_NE(out.find("退出登录清理操作完成\n"), std::string::npos);
  // The other fields reset even though unique_code could not be locked, and that field stays
  // poisoned.
  EXPECT_EQ(shell.state->product_id.get_or("x"), std::nullopt);
  EXPECT_EQ(shell.state->account_text.get_or("x"), "");
  EXPECT_TRUE(shell.state->unique_code.is_poisoned());
}

// The theme holds a quote, an apostrophe, a backslash, `</script>`, a newline and U+2028/U+2029,
// any of which would break a script literal if inserted raw. Node must see it unchanged. "Main"
// differs from "main" only by case and is still reached, so the count is 3.
TEST(BroadcastTheme, ReachesEveryWindowButMainExactly) {
  Shell shell;
  for (const char* label : {"main", "Main", "web-window", "notification-window"}) shell.open(label);
  const std::string theme = "da\"rk' \\ </script>\nline\u2028sep\u2029end";

  support::ConsoleCapture console;
  auto a = shell.call("main", "broadcast_theme", {{"theme", theme}});
  std::string out = test::text_of(console.out_lines());
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_NE(out.find("[broadcast_theme] 跳过 main 窗口\n"), std::string::npos);
  EXPECT_NE(out.find("[broadcast_theme] 广播完成: 成功 3 个, 失败 0 个\n"), std::string::npos);

  const std::string script = mw::theme_script(theme);
  // main gets no theme script, and every other window gets exactly one copy of it.
  for (const auto& s : shell.desk->scripts("main")) EXPECT_NE(s, script);
  for (const char* label : {"Main", "web-window", "notification-window"}) {
    auto scripts = shell.desk->scripts(label);
    ASSERT_EQ(std::count(scripts.begin(), scripts.end(), script), 1) << label;
  }

  auto seen = run_page_script(script);
  if (!seen) GTEST_SKIP() << "node is not available";
  ASSERT_EQ((*seen)["posted"].size(), 1u);
  const json& posted = (*seen)["posted"][0];
  // The message is posted with target origin "*", and the first console.log carries the label and
  // the raw theme.
  EXPECT_EQ(posted[0], json({{"sdk", "H5Adapter"}, {"type", "H5_SET_THEME"}, {"payload", {{"theme", theme}}}}));
  EXPECT_EQ(posted[1], "*");
  EXPECT_EQ((*seen)["log"][0], json::array({"[Kerno] 广播主题切换到窗口:", theme}));

  // A page whose postMessage throws logs the failure and the window still counts as reached.
  auto thrown = run_page_script(script, "window.postMessage = () => { throw new Error('nope'); };");
  // The throwing postMessage is logged through console.error with this label as its first
  // argument.
  ASSERT_TRUE(thrown);
  EXPECT_EQ((*thrown)["error"][0][0], "[Kerno] 主题切换 postMessage 失败:");
}

// With only main open and an empty theme, the start line ends right after the colon and both
// counts are zero.
TEST(BroadcastTheme, OnlyMainAndRefusedEvaluations) {
  Shell shell;
  shell.open("main");
  support::ConsoleCapture console;
  mw::broadcast_theme(shell.app, "");
  std::string out = test::text_of(console.out_lines());
  EXPECT_EQ(lines_of(out),
            (std::vector<std::string>{"[broadcast_theme] 开始广播主题: ", "[broadcast_theme] 跳过 main 窗口",
                                      "[broadcast_theme] 广播完成: 成功 0 个, 失败 0 个"}));

  shell.open("web-window");
  shell.open("news-window");
  // The next evaluation is refused, so one of the two windows fails. Only the counts and the error
  // text are checked, not which window failed.
  shell.desk->fail_next("eval", "page gone");
  support::ConsoleCapture console2;
  mw::broadcast_theme(shell.app, "light");
  std::string err = test::text_of(console2.err_lines());
  out = test::text_of(console2.out_lines());
  EXPECT_NE(out.find("成功 1 个, 失败 1 个"), std::string::npos) << out;
  EXPECT_NE(err.find("失败: page gone"), std::string::npos) << err;
}

// Called from the wallpaper window, yet the script is evaluated in main. clstag holds quotes,
// `</script>`, U+2028 and a template literal, and spj is JSON text with escapes. All of it must
// reach the SDK as data, not as code.
TEST(VessaReport, RecordsReachTheSdkAsData) {
  Shell shell;
  shell.open("main");
  shell.open("wallpaper");
  const std::string clstag = "tvdingpan1|x\"'</script>\u2028`${1}`";
  const std::string spj = R"({"productName":"黄金\"\n","productId":"</script>"})";
  json data = {{"app", "gold_app"}, {"platform", "pc"}, {"timestamp", 0},          {"clstag", clstag},
               {"spj", spj},        {"ext", "{}"},      {"event_type", "exposure"}};

  support::ConsoleCapture console;
  auto a = shell.call("wallpaper", "vessa_report", {{"data", data}});
  std::string out = test::text_of(console.out_lines());
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, "埋点上报成功");
  // The log line embeds data.dump() exactly, so the data is logged in its serialised form.
  EXPECT_NE(out.find("准备上报埋点数据: " + data.dump() + "\n"), std::string::npos) << out;
  auto scripts = shell.desk->scripts("main");
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(), mw::vessa_report_script(data));

  // The prelude installs an SDK whose imp and click calls are recorded.
  const std::string sdk = "window.__vz__ = { imp: (o) => seen.imp.push(o), click: (o) => seen.click.push(o) };";
  auto seen = run_page_script(scripts.back(), sdk);
  if (!seen) GTEST_SKIP() << "node is not available";
  ASSERT_EQ((*seen)["imp"].size(), 1u) << seen->dump();
  // An exposure becomes one imp call: cls is the clstag, spj is parsed from its text into an
  // object, and ext "{}" becomes an empty object.
  EXPECT_EQ((*seen)["imp"][0], json({{"cls", clstag}, {"spj", json::parse(spj)}, {"ext", json::object()}}));
  EXPECT_TRUE((*seen)["click"].empty());
}

TEST(VessaReport, EventTypesDefaultsAndFailures) {
  const std::string sdk = "window.__vz__ = { imp: (o) => seen.imp.push(o), click: (o) => seen.click.push(o) };";
  // Expected per-run counts: SDK imp calls, SDK click calls, "unknown type" logs and console
  // errors.
  struct Case {
    json data;
    std::size_t imps, clicks, unknown_logs, errors;
  } cases[] = {
      {{{"event_type", "exposure"}}, 1, 0, 0, 0},
      {{{"event_type", "click"}, {"clstag", "c"}}, 0, 1, 0, 0},
      {{{"event_type", "Click"}}, 0, 0, 1, 0},
      {{{"event_type", "EXPOSURE"}}, 0, 0, 1, 0},
      {nullptr, 0, 0, 1, 0},
      {42, 0, 0, 1, 0},
      {json::array({1, "</script>"}), 0, 0, 1, 0},
      {{{"event_type", "click"}, {"spj", "not json"}}, 0, 0, 0, 1},
      {{{"event_type", "click"}, {"spj", {{"a", 1}}}}, 0, 1, 0, 0},  // an object, not a text: "{}"
  };
  // All runs go through one node process. The cases come first, then the three extra runs, all
  // read back in this order through k.
  std::vector<std::pair<std::string, std::string>> runs;
  for (const auto& c : cases) runs.emplace_back(mw::vessa_report_script(c.data), sdk);
  runs.emplace_back(mw::vessa_report_script({{"event_type", "exposure"}}), sdk);
  runs.emplace_back(mw::vessa_report_script({{"event_type", "click"}, {"spj", {{"a", 1}}}}), sdk);
  // Without a prelude there is no window.__vz__, so the script warns instead of reporting.
  runs.emplace_back(mw::vessa_report_script({{"event_type", "exposure"}}), "");
  auto results = run_page_scripts(runs);
  if (!results) GTEST_SKIP() << "node is not available";
  ASSERT_EQ(results->size(), runs.size());
  std::size_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    const json* seen = &(*results)[k++];
    EXPECT_EQ((*seen)["imp"].size(), c.imps);
    EXPECT_EQ((*seen)["click"].size(), c.clicks);
    std::size_t unknown = 0;
    // Only logs whose first argument is the unknown-type label are counted. In the cases, "Click",
    // "EXPOSURE" and non-object data (null, 42, an array) each give one such log, so event types
    // are matched exactly and by case.
    for (const auto& entry : (*seen)["log"])
      if (entry[0] == "未知类型埋点上报:") ++unknown;
    EXPECT_EQ(unknown, c.unknown_logs);
    EXPECT_EQ((*seen)["error"].size(), c.errors);
    if (c.errors) {
      // spj given as text that is not JSON ends in one error with this label and no click.
      EXPECT_EQ((*seen)["error"][0][0], "埋点上报失败:");
    }
  }
  // Only-exposure data: empty cls, empty objects.
  EXPECT_EQ((*results)[k++]["imp"][0], json({{"cls", ""}, {"spj", json::object()}, {"ext", json::object()}}));
  // The object given as spj arrives as an empty object.
  EXPECT_EQ((*results)[k++]["click"][0]["spj"], json::object());
  // Without the SDK, the warning.
  EXPECT_EQ((*results)[k++]["warn"][0][0], "window.__vz__.imp 方法不存在");

  // Command-level failures: with no main window the call fails with that message. With main open
  // but its evaluation refused, the failure text is the fixed prefix followed by the refusal
  // reason, here "view gone".
  Shell shell;
  shell.open("wallpaper");
  auto no_main = shell.call("wallpaper", "vessa_report", {{"data", nullptr}});
  EXPECT_FALSE(no_main.ok);
  EXPECT_EQ(no_main.value, "找不到main窗口");
  shell.open("main");
  shell.desk->fail_next("eval", "view gone");
  auto refused = shell.call("wallpaper", "vessa_report", {{"data", nullptr}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "执行JavaScript失败: view gone");
}

#endif  // MAROVIA_HAVE_HEADLESS
