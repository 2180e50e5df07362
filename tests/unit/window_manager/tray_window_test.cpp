// The taskbar price window: its address and height, creation, refresh and
// closing by action URLs with their records, placement in the corner of
// main's monitor, the focus gate, the page's requests and the hotkey toggle.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kerno/log.hpp"
#include "support/console.hpp"
#include "support/fake_clock.hpp"
#include "support/json.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"
#include "zmr_report/zmr_report.hpp"

namespace wmtest {
namespace {

namespace tw = marovia::window_manager::managers;
using Pos = kerno::PhysicalPosition;

// The context start-up registers, with the state's tray_visible.
std::shared_ptr<tw::TrayWindowContext> manage_context(
    const kerno::App& app, const std::shared_ptr<marovia::window_manager::WindowManagerState>& state) {
  auto context = std::make_shared<tw::TrayWindowContext>();
  context->intermediate_url = "https://gold.qelt.com/release/keltwin/mutilIntermediate";
  context->package_version = "1.0.29";
  // The aliasing shared_ptr constructor: it points at the state's tray_visible but shares
  // ownership of the whole state, which stays alive as long as the context holds it.
  context->tray_visible = std::shared_ptr<support::Locked<bool>>(state, &state->tray_visible);
  // Trusted means exactly the host or a path under it. Requiring the slash keeps out a host whose
  // name only begins with the same letters.
  context->is_trusted_document = [](const std::string& url) {
    return url == "https://gold.qelt.com" || url.rfind("https://gold.qelt.com/", 0) == 0;
  };
  app.manage(context);
  return context;
}

// A hidden stand-in `new-window` of the given logical size.
kerno::Window plain_tray_window(const kerno::App& app, double w, double h) {
  kerno::WindowOptions o;
  o.label = tw::kTrayWindowLabel;
  o.url = kerno::WindowUrl::external("https://gold.qelt.com/release/keltwin/mutilIntermediate/");
  // Built hidden, so the placement and toggle tests start from an unshown window with no action
  // run.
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
  // The corner is x = right edge − 360 and y = bottom edge − height − 75. On 1920 x 1080 that is
  // (1560, 695). With the inner size unreadable, the 85 passed in is the height: 1080 − 85 − 75 =
  // 920. On monitor b it is (−1280 + 1280 − 360, −200 + 1024 − 310 − 75) = (−360, 439).
  const Case cases[] = {
      {"inner 340x310 on 1920x1080",
       single,
       1.0,
       true,
       {},
       {1560, 695},
       {"托盘窗口定位 - 监视器位置: (0, 0), 屏幕尺寸: 1920x1080, 窗口位置: (1560, 695)"}},
      {"unreadable inner size: 360 and the caller's height",
       single,
       1.0,
       true,
       {"inner_size"},
       {1560, 920},
       {"托盘窗口定位 - 监视器位置: (0, 0), 屏幕尺寸: 1920x1080, 窗口位置: (1560, 920)"}},
      {"no main", single, 1.0, false, {}, {-1, -1}, {}},
      {"no monitor", single, 1.0, true, {"current_monitor", "primary_monitor"}, {-1, -1}, {}},
      {"main's monitor is not the primary",
       second,
       1.0,
       true,
       {},
       {-360, 439},
       {"托盘窗口定位 - 监视器位置: (-1280, -200), 屏幕尺寸: 1280x1024, 窗口位置: (-360, 439)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(c.monitors);
    if (c.with_main) {
      auto main = shell.main(false);
      // (−1000, 0) lies inside monitor b, which spans x −1280 to 0, so the corner must come from
      // b, not the primary.
      if (c.monitors.size() > 1) {
        ASSERT_TRUE(main.set_position(Pos{-1000, 0}));
      }
    }
    auto tray = plain_tray_window(shell.app, 340, 310);
    // Starting at (−1, −1) shows whether the placement moved the window at all.
    ASSERT_TRUE(tray.set_position(Pos{-1, -1}));
    shell.desk->settle();
    // fail_always rather than fail_next, so every read of the operation fails while placement
    // runs.
    for (const auto& op : c.failing) shell.desk->fail_always(op, "unavailable");
    support::ConsoleCapture capture;
    // True even in the no-main and no-monitor rows. There the window stays where it is and nothing
    // is printed, without an error.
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
  // A refused move is reported as the error, with the shell's text prefixed.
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
  // The state line is printed before the lookup. With no window, the toggle only says so and
  // builds none.
  EXPECT_EQ(
      capture.out_lines(),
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
  // Shown, focused and put in the corner placement computes, (1560, 695).
  EXPECT_EQ(w.position, (Pos{1560, 695}));

  shell.desk->fail_next("hide", "busy");
  tw::spawn_toggle_tray_window_task(shell.app);
  shell.desk->settle();
  // A refused hide leaves the window shown, so the next press hides it.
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
  auto state = std::make_shared<marovia::window_manager::WindowManagerState>();
  // A threaded runtime instead of the simulated one, so the two presses can truly run at the same
  // time.
  auto built = kerno::Builder(hl::make_backend(desk), kerno::Runtime::threaded()).manage(state).build();
  ASSERT_TRUE(built);
  kerno::App app = *built;
  manage_context(app, state);
  plain_tray_window(app, 340, 310);

  support::ConsoleCapture capture;
  auto finished = [&] {
    int n = 0;
    // A press is finished once it has printed its shown or hidden line; two such lines end the
    // wait.
    for (const auto& line : capture.out_lines()) n += line == "new-window shown" || line == "new-window hidden";
    return n == 2;
  };
  std::atomic<bool> timed_out{false};
  const int code = app.run([&](kerno::App& a, const kerno::RunEvent& event) {
    if (event.kind != kerno::RunEvent::Kind::Ready) return;
    tw::spawn_toggle_tray_window_task(a);
    tw::spawn_toggle_tray_window_task(a);
    // The watcher polls from its own task and calls exit(0) either way. The 20 s deadline turns a
    // hang into a failed check instead of a stuck test.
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
  // The second state line reports the window visible, so the second press read the state only
  // after the first had shown it. The presses ran in turn, and the second one hid the window.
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
  // Called straight from the test's thread, not from a task. A release build hands the work to a
  // task, and the window still gets shown.
  tw::toggle_tray_window(shell.app, shell.state->tray_visible);
  shell.desk->settle();
  EXPECT_TRUE(shell.win(tw::kTrayWindowLabel).visible);  // done by the task it handed over to
#else
  // gtest's threadsafe style re-runs the binary for the death check, which is the style it advises
  // when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(tw::toggle_tray_window(shell.app, shell.state->tray_visible), "must run in a task");
#endif
}

}  // namespace
}  // namespace wmtest

namespace wmtest {
namespace {

namespace tw = marovia::window_manager::managers;
namespace zmr = marovia::zmr_report;
using Pos = kerno::PhysicalPosition;
using Size = kerno::PhysicalSize;
using Lines = std::vector<std::string>;

constexpr const char* kBase = "https://gold.qelt.com/release/keltwin/mutilIntermediate";

// ---- address and height ----------------------------------------------------

TEST(TrayAddress, HeightFromTheQuery) {
  // With no usable array the height is 150. "true" for hasChooseDealModel or hasChooseContentModel
  // adds 50 each, as the rows giving 200 and 250 show. The array then adds an amount fixed row by
  // row.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"https://h/p?selectedOptions=%5B%5D", 150},
      {"https://h/p?selectedOptions=%5B1%2C2%5D&hasChooseDealModel=true&hasChooseContentModel=true", 310},
      {"https://h/p?selectedOptions=[1,2,3]&hasChooseDealModel=true", 220},
      {"https://h/p?selectedOptions=%5B1,2,3%5D&hasChooseDealModel=false", 170},
      {"https://h/p?selectedOptions=%5B1,2,3,4,5%5D&hasChooseContentModel=true", 280},
      // Only the exact text "true" counts.
      {"https://h/p?selectedOptions=%5B1,2%5D&hasChooseDealModel=TRUE&hasChooseContentModel=1", 210},
      {"https://h/p?selectedOptions=%5B1,2%5D&hasChooseDealModel=true%20", 210},
      // n is 0 when the value is not an array, does not decode or parse, or is missing.
      {"https://h/p?selectedOptions=%7B%22a%22%3A1%7D&hasChooseDealModel=true", 200},
      {"https://h/p?selectedOptions=%FF%FE", 150},
      {"https://h/p?selectedOptions=%5B1,", 150},
      {"https://h/p?hasChooseDealModel=true&hasChooseContentModel=true", 250},
      {"https://h/p", 150},
      {"https://h/p?", 150},
      {"not a url", 150},
  };
  for (const auto& [url, height] : cases) EXPECT_EQ(tw::tray_window_height(url), height) << url;
}

TEST(TrayAddress, OptionsInOrderPastedAsTheyAreAndTheVersionAppended) {
  using O = std::optional<std::string>;
  struct Case {
    O sel, deal, content, watch, display;
    std::string url;     // tray page address
    std::string loaded;  // "" when it does not parse
  };
  const std::string b = kBase;
  // The first row shows that a missing selectedOptions gives an empty address, even with every
  // other option present.
  const Case cases[] = {
      {std::nullopt, "true", "true", "w", "d", "", ""},
      {"%5B1%5D", "true", "false", "gold", "x",
       b + "/?selectedOptions=%5B1%5D&hasChooseDealModel=true"
           "&hasChooseContentModel=false&watchMode=gold&displayOptions=x",
       b + "/?selectedOptions=%5B1%5D&hasChooseDealModel=true&hasChooseContentModel=false&watchMode=gold"
           "&displayOptions=x&version=1.0.29"},
      {"[1]", std::nullopt, "true", std::nullopt, "x",
       b + "/?selectedOptions=[1]&hasChooseContentModel=true&displayOptions=x",
       b + "/?selectedOptions=[1]&hasChooseContentModel=true&displayOptions=x&version=1.0.29"},
      // The serialiser encodes a quote in the query and keeps a backslash.
      {"a'b c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, b + "/?selectedOptions=a'b c",
       b + "/?selectedOptions=a%27b%20c&version=1.0.29"},
      {"a\\b\\u0027c\\", std::nullopt, std::nullopt, std::nullopt, std::nullopt, b + "/?selectedOptions=a\\b\\u0027c\\",
       b + "/?selectedOptions=a\\b\\u0027c\\&version=1.0.29"},
  };
  for (const auto& c : cases) {
    // Options go in a fixed order: selectedOptions, hasChooseDealModel, hasChooseContentModel,
    // watchMode, displayOptions. Each is pasted without encoding and left out when absent.
    const std::string url = tw::tray_window_url(kBase, c.sel, c.deal, c.content, c.watch, c.display);
    EXPECT_EQ(url, c.url);
    // The tray address parsed and serialised again, with version appended last. An empty address
    // does not parse.
    auto loaded = tw::tray_loaded_address(url, "1.0.29");
    if (c.loaded.empty()) {
      EXPECT_FALSE(loaded) << url;
    } else {
      ASSERT_TRUE(loaded) << url;
      EXPECT_EQ(loaded->href(), c.loaded);
    }
  }
}

TEST(TrayRequests, SizeValuesAreUnsigned32BitDecimals) {
  using O = std::optional<std::uint32_t>;
  // Accepted: digits with at most one leading '+', leading zeros allowed, up to 4294967295.
  // Overflow, empty text, a sign alone, '-', a second '+', spaces, fractions and percent escapes
  // are refused.
  const std::pair<const char*, O> cases[] = {
      {"300", 300},       {"+300", 300},       {"0", 0},    {"007", 7}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999", {}}, {"", {}},    {"+", {}},  {"-", {}},
      {"-1", {}},         {"++1", {}},         {"abc", {}}, {"1a", {}}, {" 1", {}},
      {"1.5", {}},        {"%31", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(tw::read_u32_decimal(text), value) << '"' << text << '"';
}

// ---- the window on a simulated desktop --------------------------------------

// A desktop with main, the taskbar window's context and a queue folder of
// its own for the records.
struct TrayShell {
  std::filesystem::path folder;
  std::unique_ptr<Shell> shell;
  std::shared_ptr<tw::TrayWindowContext> context;

  explicit TrayShell(std::vector<kerno::Monitor> monitors = {}, bool with_main = true) {
    // mkdtemp replaces the X's in place, giving each TrayShell its own folder.
    char tmpl[] = "/tmp/marovia-tray-XXXXXX";
    folder = mkdtemp(tmpl);
    shell = std::make_unique<Shell>(std::move(monitors));
    zmr::QueueConfig config;
    config.folder = folder / "zmr";
    // The report queue writes under this folder, so records from one test never reach another.
    zmr::configure_report_queue(shell->app, config);
    context = manage_context(shell->app, shell->state);
    if (with_main) shell->main(false);
  }
  // The shell goes first, then the folder. The error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~TrayShell() {
    shell.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  hl::Desktop& desk() { return *shell->desk; }
  bool has_tray() { return desk().has_window(tw::kTrayWindowLabel); }
  hl::SimWindow tray() { return desk().window(tw::kTrayWindowLabel); }

  // One action URL through its task, as the router starts it; time is moved
  // past the task's 1 ms wait.
  void action(const std::string& switch_value, std::optional<std::string> sel = "%5B1%2C2%5D",
              std::optional<std::string> watch = "gold", std::optional<std::string> deal = "true",
              std::optional<std::string> content = "true") {
    tw::TrayActionInputs in;
    // The URL always carries the given text, even "<absent>". Only switch_value is left empty for
    // that sentinel, so the two disagree on purpose.
    in.action_url = "myapp://action?switchValue=" + switch_value;
    in.selected_options = std::move(sel);
    in.has_choose_deal_model = std::move(deal);
    in.has_choose_content_model = std::move(content);
    in.switch_value = switch_value == "<absent>" ? std::nullopt : std::optional<std::string>(switch_value);
    in.watch_mode = std::move(watch);
    tw::spawn_update_tray_window_task(shell->app, in);
    shell->settle_after(1ms);
  }
  void after(kerno::Millis ms) { shell->settle_after(ms); }

  // The records queued so far, as JSON texts.
  Lines records() {
    // Fetched through init_report_queue. If that fails, its error becomes the single line
    // returned, which no expected list matches.
    auto service = zmr::init_report_queue(shell->app);
    if (!service) return {"no queue: " + service.error()};
    Lines out;
    auto items = (*service)->queue.lock_anyway();
    for (const auto& item : *items) out.push_back(item.payload.dump());
    return out;
  }
};

std::string success_record(const std::string& mode) {
  return R"({"type":3,"code":"pc_taskbar_dingpan_create_success","msg":"任务栏托盘窗口创建成功, os=win, mode=)" + mode +
         R"("})";
}
std::string error_record(const std::string& msg) {
  return R"({"type":1,"code":"pc_taskbar_dingpan_create_error","msg":")" + msg + R"("})";
}

// The address loaded for the default action: the options in order, then version. It has no
// displayOptions because the action passes none.
const std::string kLoaded = std::string(kBase) +
                            "/?selectedOptions=%5B1%2C2%5D&hasChooseDealModel=true&hasChooseContentModel=true"
                            "&watchMode=gold&version=1.0.29";

TEST(TrayUpdate, TrueBuildsTheWindowHiddenPlacesAndShowsIt) {
  TrayShell t;
  support::ConsoleCapture capture;
  // The default action: two options with deal and content true gives height 310, hence the 340 x
  // 310 size below.
  t.action("true");
  ASSERT_TRUE(t.has_tray());
  const auto w = t.tray();
  EXPECT_EQ(w.url, kLoaded);
  EXPECT_EQ(w.title, "黄金盯盘");
  EXPECT_EQ(w.size, (Size{340, 310}));
  EXPECT_EQ(w.position, (Pos{1560, 695}));
  EXPECT_TRUE(w.visible);
  // options.visible is the creation option and visible is the present state: hidden at build,
  // shown after placement.
  EXPECT_FALSE(w.options.visible);  // built hidden, shown after placement
  EXPECT_FALSE(w.options.resizable);
  EXPECT_FALSE(w.options.minimizable);
  EXPECT_TRUE(w.options.transparent);
  EXPECT_FALSE(w.options.decorations);
  EXPECT_TRUE(w.options.skip_taskbar);
  // A remote page: a web process of its own, drawn without the GPU compositor.
  EXPECT_EQ(w.options.web_process_group, "");
  EXPECT_FALSE(w.options.hardware_acceleration);
  Lines out;  // without the focus hook's line (showing focuses the window by default)
  for (const auto& line : capture.out_lines())
    if (line.rfind("托盘窗口焦点状态更新", 0) != 0) out.push_back(line);
  EXPECT_EQ(
      out, (Lines{"external_url: " + std::string(kBase) +
                      "/?selectedOptions=%5B1%2C2%5D&hasChooseDealModel=true&hasChooseContentModel=true&watchMode=gold",
                  "创建新的窗口", "托盘窗口定位 - 监视器位置: (0, 0), 屏幕尺寸: 1920x1080, 窗口位置: (1560, 695)",
                  "托盘窗口已创建完成"}));
  // Exactly one success record, carrying the watch mode.
  EXPECT_EQ(t.records(), (Lines{success_record("gold")}));
}

TEST(TrayUpdate, RecordsOfEveryOutcome) {
  struct Case {
    const char* name;
    std::optional<std::string> sel;
    std::optional<std::string> watch;
    std::vector<std::pair<std::string, std::string>> failing;  // backend operation, its error
    bool built;
    bool visible;
    Lines records;
    Lines err;
  };
  // A missing address, a refused build and a refused placement each give one error record. A
  // refused show still records success, leaves the window hidden and only logs a warning. A
  // missing watchMode is recorded as unknown.
  const Case cases[] = {
      {"no selectedOptions: the address is empty",
       std::nullopt,
       "gold",
       {},
       false,
       false,
       {error_record("任务栏托盘窗口URL解析失败, os=win, url=")},
       {}},
      {"no watchMode: mode unknown", "%5B%5D", std::nullopt, {}, true, true, {success_record("unknown")}, {}},
      {"build fails",
       "%5B%5D",
       "gold",
       {{"create_window", "no display"}},
       false,
       false,
       {error_record("任务栏托盘窗口创建失败, os=win, error=创建托盘窗口失败: no display")},
       {"Failed to create new window: 创建托盘窗口失败: no display"}},
      {"placement fails: built and left hidden",
       "%5B%5D",
       "gold",
       {{"set_position", "gone"}},
       true,
       false,
       {error_record("任务栏托盘窗口创建失败, os=win, error=Failed to set window position: gone")},
       {"Failed to create new window: Failed to set window position: gone"}},
      {"show fails: only a warning",
       "%5B%5D",
       "gold",
       {{"show", "not ready"}},
       true,
       false,
       {success_record("gold")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayShell t;
    support::ConsoleCapture capture;
    std::vector<std::string> warnings;
    // Collects warnings only. The logger is cleared right after the action, before the `warnings`
    // it writes into goes out of scope.
    kerno::log::set_logger(
        [&warnings](const kerno::log::Record& r) {
          if (r.level == kerno::log::Level::Warn) warnings.push_back(std::string(r.target) + " " + r.message);
        },
        kerno::log::Level::Info);
    // Each failure is queued for the next call to that backend operation.
    for (const auto& [op, error] : c.failing) t.desk().fail_next(op, error);
    t.action("true", c.sel, c.watch);
    kerno::log::clear_logger();
    EXPECT_EQ(t.has_tray(), c.built);
    if (t.has_tray()) {
      EXPECT_EQ(t.tray().visible, c.visible);
    }
    EXPECT_EQ(t.records(), c.records);
    EXPECT_EQ(capture.err_lines(), c.err);
    // Only the show-failure row expects a warning, with the logger's target in front of the
    // message.
    const bool show_failed = !c.failing.empty() && c.failing[0].first == "show";
    EXPECT_EQ(warnings, show_failed ? Lines{"Marovia::window_manager::managers::tray_window_manager "
                                            "托盘窗口 show() 失败（可能 WebView 尚未就绪）: not ready"}
                                    : Lines{});
  }
}

TEST(TrayUpdate, NotAnActionUrlOnlyPrintsTheAddress) {
  TrayShell t;
  support::ConsoleCapture capture;
  tw::TrayActionInputs in;
  // Differs from the action URL only by the capital A, and that is enough for nothing to be built
  // or recorded.
  in.action_url = "myapp://Action?switchValue=true";
  in.selected_options = "%5B%5D";
  in.switch_value = "true";
  // Called directly rather than through the spawned task. Time then moves a full second, so a late
  // build would still be seen.
  tw::update_tray_window(t.shell->app, in);
  t.after(1000ms);
  EXPECT_FALSE(t.has_tray());
  EXPECT_EQ(capture.out_lines(), (Lines{"external_url: " + std::string(kBase) + "/?selectedOptions=%5B%5D"}));
  EXPECT_EQ(t.records(), Lines{});
}

TEST(TrayUpdate, AnyOtherSwitchValueClosesTheWindow500msLater) {
  // Only the exact text "true" builds or refreshes. An absent value, a different case, "1" and
  // "false" all close.
  for (const std::string value : {"<absent>", "TRUE", "1", "false"}) {
    SCOPED_TRACE(value);
    TrayShell t;
    t.action("true");
    ASSERT_TRUE(t.has_tray());
    support::ConsoleCapture capture;
    t.action(value);
    // At 499 ms the window is still there; the close lands at 500.
    t.after(499ms);
    EXPECT_TRUE(t.has_tray());
    t.after(1ms);
    EXPECT_FALSE(t.has_tray());
    EXPECT_EQ(capture.out_lines().back(), "托盘窗口已关闭");
    EXPECT_EQ(t.records(), (Lines{success_record("gold")}));  // closing sends none
  }
}

TEST(TrayUpdate, ClosingWithoutAWindowSaysSo) {
  TrayShell t;
  support::ConsoleCapture capture;
  t.action("false");
  t.after(500ms);
  EXPECT_EQ(capture.out_lines().back(), "close_tary_window");
  // With nothing to close, the attempt still runs at 500 ms and reports the missing window on
  // stderr.
  EXPECT_EQ(capture.err_lines(), (Lines{"Failed to close tray window: Window not found"}));
}

TEST(TrayUpdate, ALaterActionCancelsAPendingClose) {
  TrayShell t;
  support::ConsoleCapture capture;
  t.action("false");
  t.after(200ms);
  // An action 200 ms into the wait cancels the close. The window survives well past the 500 ms
  // mark, and a line says the close was superseded.
  t.action("true");
  ASSERT_TRUE(t.has_tray());
  t.after(1000ms);
  EXPECT_TRUE(t.has_tray());
  EXPECT_TRUE(t.tray().visible);
  EXPECT_EQ(capture.out_lines().back(), "托盘窗口关闭已被后续请求取代");
  EXPECT_EQ(capture.err_lines(), Lines{});

  // With no later action the close goes ahead.
  t.action("false");
  t.after(500ms);
  EXPECT_FALSE(t.has_tray());
}

TEST(TrayRefresh, SizeInPhysicalPixelsTruncatedAndTheAddressAsALiteral) {
  struct Case {
    double scale;
    bool first_big;  // the refresh asks 310 after 150, or 150 after 310
    Size expected;
    const char* dpi;
  };
  // Sizes are physical pixels, truncated: 340 × 1.5 = 510 and 310 × 1.5 = 465; 340 × 1.25 = 425
  // and 150 × 1.25 = 187.5, cut to 187. The DPI text is the shortest form, "1" for 1.0.
  const Case cases[] = {
      {1.5, false, {510, 465}, "1.5"}, {1.25, true, {425, 187}, "1.25"}, {1.0, false, {340, 310}, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    TrayShell t({hl::monitor("m", {0, 0}, {2880, 1620}, c.scale)});
    if (c.first_big) {
      t.action("true");
    } else {
      t.action("true", "%5B%5D", "gold", std::nullopt, std::nullopt);
    }
    support::ConsoleCapture capture;
    // Counted before the refresh. Exactly one new script shows the refresh navigated by script
    // instead of rebuilding the window.
    const auto scripts_before = t.tray().scripts.size();
    if (c.first_big) {
      t.action("true", "%5B%5D", "gold", std::nullopt, std::nullopt);
    } else {
      t.action("true");
    }
    const std::uint64_t h = c.first_big ? 150 : 310;
    EXPECT_EQ(t.tray().size, c.expected);
    const auto out = capture.out_lines();
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[1], "窗口已存在，复用现有窗口");
    EXPECT_EQ(out[2], "更新窗口高度为: " + std::to_string(h));
    EXPECT_EQ(out[3], "窗口尺寸已更新 - 宽度: " + std::to_string(c.expected.width) +
                          " 物理像素, 高度: " + std::to_string(c.expected.height) + " 物理像素 (DPI: " + c.dpi + ")");
    const auto scripts = t.tray().scripts;
    ASSERT_EQ(scripts.size(), scripts_before + 1);
    // The address goes in as a double-quoted literal after the assignment.
    EXPECT_EQ(scripts.back().rfind("window.location.href = \"", 0), 0u) << scripts.back();
    EXPECT_TRUE(t.tray().visible);
  }
}

// With geometry applied late, as X applies it: the placement goes by the
// height the window is being given, never by the one it still reports.
TEST(TrayRefresh, PlacedByTheHeightItIsBeingGivenWhenGeometryIsLate) {
  TrayShell t;
  t.desk().set_late_geometry(true);
  struct Step {
    bool big;  // two options, deal and content: 310; none: 150
    Size size;
    Pos position;
  };
  // y = 1080 − 150 − 75 = 855 and 1080 − 310 − 75 = 695. Going back to 150 checks that the
  // position follows a shrink too.
  for (const Step& step : {Step{false, {340, 150}, {1560, 855}}, Step{true, {340, 310}, {1560, 695}},
                           Step{false, {340, 150}, {1560, 855}}}) {
    SCOPED_TRACE(step.size.height);
    if (step.big) {
      t.action("true");
    } else {
      t.action("true", "%5B%5D", "gold", std::nullopt, std::nullopt);
    }
    // Applies the pending geometry; only now do the reported size and position change.
    t.desk().configure();
    EXPECT_EQ(t.tray().size, step.size);
    EXPECT_EQ(t.tray().position, step.position);
  }
}

// Moved by the user, hidden and shown by the hotkey: back in its corner,
// with geometry applied late.
TEST(TrayToggle, AMovedWindowComesBackToItsCorner) {
  TrayShell t;
  t.desk().set_late_geometry(true);
  t.action("true");
  t.desk().configure();
  // user_move stands for a drag by the user, away from the corner.
  t.desk().user_move(tw::kTrayWindowLabel, Pos{100, 100});
  ASSERT_EQ(t.tray().position, (Pos{100, 100}));
  tw::spawn_toggle_tray_window_task(t.shell->app);
  t.after(1ms);
  ASSERT_FALSE(t.tray().visible);
  support::ConsoleCapture capture;
  tw::spawn_toggle_tray_window_task(t.shell->app);
  t.after(1ms);
  t.desk().configure();
  EXPECT_TRUE(t.tray().visible);
  // Showing runs the placement again, so the window is back at (1560, 695), computed from its 310
  // height although geometry applies late.
  EXPECT_EQ(t.tray().position, (Pos{1560, 695}));
  // Index 0 is the toggle's state line, so placement is the next thing printed.
  EXPECT_EQ(capture.out_lines().at(1), "托盘窗口定位 - 监视器位置: (0, 0), 屏幕尺寸: 1920x1080, 窗口位置: (1560, 695)");
}

TEST(TrayRefresh, TheNavigatedAddressKeepsEveryBackslash) {
  TrayShell t;
  t.action("true", "%5B%5D");
  const std::string sel = "a\\b\\u0027c\\";
  // Options holding backslashes and an escape sequence, which must reach the page exactly as
  // typed.
  t.action("true", sel);
  const std::string script = t.tray().scripts.back();
  const std::string prefix = "window.location.href = ";
  ASSERT_EQ(script.rfind(prefix, 0), 0u);
  // Parsing the right-hand side as JSON undoes the literal's escaping, so any lost or doubled
  // backslash shows in the comparison.
  auto literal = support::parse_json(script.substr(prefix.size()));
  ASSERT_TRUE(literal) << script;
  EXPECT_EQ(literal->get<std::string>(),
            std::string(kBase) +
                "/?selectedOptions=a\\b\\u0027c\\&hasChooseDealModel=true&hasChooseContentModel=true"
                "&watchMode=gold&version=1.0.29");
}

TEST(TrayRefresh, FailuresArePrintedAndTheRefreshStillSucceeds) {
  TrayShell t;
  t.action("true");
  support::ConsoleCapture capture;
  // Four failures are queued for the refresh's steps; none of them stops it.
  t.desk().fail_next("scale_factor", "unknown");
  t.desk().fail_next("set_size", "refused");
  t.desk().fail_next("eval", "no page");
  t.desk().fail_next("set_position", "moved away");
  t.action("true", "%5B%5D");
  const auto out = capture.out_lines();
  for (const char* line : {"更新窗口尺寸失败: refused", "更新窗口URL失败: no page",
                           "重新定位托盘窗口失败: Failed to set window position: moved away", "托盘窗口已创建完成"}) {
    EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line;
  }
  // The refresh records a second success, just as a first build does.
  EXPECT_EQ(t.records(), (Lines{success_record("gold"), success_record("gold")}));

  // An unreadable scale factor counts as 1.
  t.desk().fail_next("scale_factor", "unknown");
  t.action("true", "%5B1%2C2%2C3%5D", "gold", "false", "false");
  // [1,2,3] with both flags false gives 170 in the height table. With the scale read as 1, the
  // physical size is 340 x 170.
  EXPECT_EQ(t.tray().size, (Size{340, 170}));
}

// ---- focus gate ------------------------------------------------------------

TEST(TrayFocusGate, MainOnlyAfterTheWindowHeldTheFocus300ms) {
  TrayShell t;
  t.action("true");
  auto main_visible = [&] { return t.desk().window("main").visible; };
  ASSERT_FALSE(main_visible());
  // Showing focused the window, so the blur makes the test start from an unfocused one.
  t.desk().user_blur();
  support::ConsoleCapture capture;

  // False means the navigation is blocked. The request is handled afterwards, so time must move
  // before checking main.
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://main"));
  t.after(0ms);
  EXPECT_FALSE(main_visible());

  t.desk().user_focus(tw::kTrayWindowLabel);
  // 299 ms after the focus is just short of the 300 ms the gate needs.
  t.after(299ms);
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://main"));
  t.after(0ms);
  EXPECT_FALSE(main_visible());
  t.after(1ms);
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://main"));
  t.after(0ms);
  EXPECT_TRUE(main_visible());

  Lines gate;
  for (const auto& line : capture.out_lines())
    if (line.rfind("托盘窗口", 0) == 0 || line.rfind("拦截协议", 0) == 0) gate.push_back(line);
  // gate[0..1] is the unfocused refusal, gate[2] the focus record, gate[3..4] the 299 ms refusal
  // and gate[5..6] the 300 ms pass. Further lines come from the focus moving to main.
  ASSERT_GE(gate.size(), 7u);  // then the focus leaves for main
  EXPECT_EQ(gate[0], "拦截协议: myapp://main");
  EXPECT_EQ(gate[1], "托盘窗口未获得焦点，跳过激活主窗口");
  EXPECT_EQ(gate[2].rfind("托盘窗口焦点状态更新: true, 时间戳: ", 0), 0u) << gate[2];
  EXPECT_EQ(gate[4], "托盘窗口刚刚获得焦点（299ms前），可能是用户点击导致的，跳过激活主窗口");
  EXPECT_EQ(gate[6], "托盘窗口已获得焦点一段时间（300ms前），执行激活主窗口");
}

TEST(TrayFocusGate, FocusRecordFollowsGainsAndLossesAndAClockGoneBackIsZero) {
  TrayShell t;
  auto focus = std::make_shared<support::Locked<tw::TrayFocusState>>();
  support::FakeClock clock;
  const std::uint64_t start_ms = 1704067200000;  // the fake clock's start
  support::ConsoleCapture capture;
  kerno::WindowEvent gained;
  gained.kind = kerno::WindowEvent::Kind::Focused;
  gained.focused = true;
  kerno::WindowEvent lost = gained;
  lost.focused = false;
  kerno::WindowEvent moved;
  moved.kind = kerno::WindowEvent::Kind::Moved;

  // The record is driven by the window event and the clock passed in, not by the runtime's clock.
  tw::on_tray_window_focus(*focus, clock, gained);
  EXPECT_EQ(focus->get_or({}).focused_at_ms, start_ms);
  tw::on_tray_window_focus(*focus, clock, moved);  // ignored
  clock.advance(5ms);
  tw::on_tray_window_focus(*focus, clock, lost);
  EXPECT_FALSE(focus->get_or({}).focused);
  // Losing focus, 5 ms later, clears the flag and zeroes the time.
  EXPECT_EQ(focus->get_or({}).focused_at_ms, 0u);
  EXPECT_EQ(capture.out_lines(), (Lines{"托盘窗口焦点状态更新: true, 时间戳: 1704067200000",
                                        "托盘窗口焦点状态更新: false, 时间戳: 1704067200005"}));

  // The focus was gained "later" than now: elapsed counts as 0.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.shell->rt->clock().now_wall().time_since_epoch())
          .count());
  // A focus time one minute past the runtime's wall clock.
  ASSERT_TRUE(focus->set(tw::TrayFocusState{true, now + 60'000}));
  capture.clear();
  kerno::NavigationRequest request{tw::kTrayWindowLabel, "myapp://main", kLoaded};
  request.from_trusted_document = true;
  // The elapsed time would be negative, so it counts as 0 ms. The gate treats the focus as just
  // gained and refuses.
  EXPECT_FALSE(tw::handle_tray_navigation(t.shell->app, focus, request));
  EXPECT_EQ(capture.out_lines(),
            (Lines{"拦截协议: myapp://main", "托盘窗口刚刚获得焦点（0ms前），可能是用户点击导致的，跳过激活主窗口"}));

  // A poisoned record: nothing more.
  focus->poison_for_test();
  capture.clear();
  // With the record poisoned, the gate stops after the intercept line and refuses without a
  // message.
  EXPECT_FALSE(tw::handle_tray_navigation(t.shell->app, focus, request));
  EXPECT_EQ(capture.out_lines(), (Lines{"拦截协议: myapp://main"}));
}

TEST(TrayFocusGate, ARefreshKeepsTheFirstFocusRecord) {
  TrayShell t;
  t.action("true");
  t.desk().user_focus(tw::kTrayWindowLabel);
  t.after(400ms);
  // A refresh 400 ms after the focus must not restart the focus time.
  t.action("true", "%5B%5D");  // refresh
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://main"));
  t.after(0ms);
  // Main is shown at once, since the 400 ms counted from the first focus still passes the gate.
  EXPECT_TRUE(t.desk().window("main").visible);
}

// ---- the page's requests ---------------------------------------------------

TEST(TrayRequests, EachRequestActsOnTheWindow) {
  struct Case {
    const char* url;
    Size size;           // inner size after the request (starts 340 x 310)
    bool always_on_top;  // starts true
    int drags;
    Lines out;  // lines after "拦截协议: ..."
    Lines err;
  };
  // setAlwaysOnTop: only enable=true gives true; any other value, even empty or "TRUE", gives
  // false; no enable leaves the window as it was. The size requests read each side as an unsigned
  // 32-bit decimal: an unreadable side keeps its current value, width 4294967295 becomes 32767,
  // height 0 becomes 1, and an unchanged size is skipped. Other names, or other letter case, only
  // print the intercept line.
  const Case cases[] = {
      {"myapp://setAlwaysOnTop?enable=true",
       {340, 310},
       true,
       0,
       {"设置托盘窗口置顶请求: myapp://setAlwaysOnTop?enable=true"},
       {}},
      {"myapp://setAlwaysOnTop?enable=TRUE",
       {340, 310},
       false,
       0,
       {"设置托盘窗口置顶请求: myapp://setAlwaysOnTop?enable=TRUE"},
       {}},
      {"myapp://setAlwaysOnTop?enable=",
       {340, 310},
       false,
       0,
       {"设置托盘窗口置顶请求: myapp://setAlwaysOnTop?enable="},
       {}},
      {"myapp://setAlwaysOnTop", {340, 310}, true, 0, {"设置托盘窗口置顶请求: myapp://setAlwaysOnTop"}, {}},
      {"myapp://setAlwaysOnTop?on=false",
       {340, 310},
       true,
       0,
       {"设置托盘窗口置顶请求: myapp://setAlwaysOnTop?on=false"},
       {}},
      {"myapp://startDragging", {340, 310}, true, 1, {"开始拖动托盘窗口请求: myapp://startDragging"}, {}},
      {"myapp://setWindowSize?width=+300&height=abc",
       {300, 310},
       true,
       0,
       {"调整托盘窗口大小请求: myapp://setWindowSize?width=+300&height=abc",
        "调整窗口大小: 目标 300x310 (当前 340x310)", "窗口尺寸已更新为: 300x310"},
       {}},
      {"myapp://setWindowHeight?height=200",
       {340, 200},
       true,
       0,
       {"调整托盘窗口大小请求: myapp://setWindowHeight?height=200", "调整窗口大小: 目标 340x200 (当前 340x310)",
        "窗口尺寸已更新为: 340x200"},
       {}},
      {"myapp://setWindowWidth?width=340&height=310",
       {340, 310},
       true,
       0,
       {"调整托盘窗口大小请求: myapp://setWindowWidth?width=340&height=310",
        "调整窗口大小: 目标 340x310 (当前 340x310)", "窗口尺寸未变化，忽略设置"},
       {}},
      {"myapp://setWindowSize?width=4294967295&height=0",
       {32767, 1},
       true,
       0,
       {"调整托盘窗口大小请求: myapp://setWindowSize?width=4294967295&height=0",
        "调整窗口大小: 目标 32767x1 (当前 340x310)", "窗口尺寸已更新为: 32767x1"},
       {}},
      {"myapp://setWindowSize?width=4294967296",
       {340, 310},
       true,
       0,
       {"调整托盘窗口大小请求: myapp://setWindowSize?width=4294967296", "调整窗口大小: 目标 340x310 (当前 340x310)",
        "窗口尺寸未变化，忽略设置"},
       {}},
      {"myapp://other", {340, 310}, true, 0, {}, {}},
      {"myapp://SETWINDOWSIZE?width=10", {340, 310}, true, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TrayShell t;
    t.action("true");
    auto tray = t.shell->app.window(tw::kTrayWindowLabel);
    // Starting topmost makes the rows expecting false show a real change.
    ASSERT_TRUE(tray && tray->set_always_on_top(true));
    t.after(0ms);
    support::ConsoleCapture capture;
    // Every myapp address is blocked, so the loaded document stays.
    EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, c.url));
    t.after(0ms);
    const auto w = t.tray();
    EXPECT_EQ(w.size, c.size);
    EXPECT_EQ(w.always_on_top, c.always_on_top);
    EXPECT_EQ(w.drag_count, c.drags);
    EXPECT_EQ(w.url, kLoaded);  // blocked: the document stays
    Lines expected{std::string("拦截协议: ") + c.url};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(capture.out_lines(), expected);
    EXPECT_EQ(capture.err_lines(), c.err);
  }
}

TEST(TrayRequests, CloseRemovesTheWindowAfterTheHookAndTheToggleFindsNone) {
  TrayShell t;
  t.action("true");
  // The close request is blocked like any other; the window goes only after time moves.
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://closeTrayWindow"));
  t.after(0ms);
  EXPECT_FALSE(t.has_tray());
  support::ConsoleCapture capture;
  tw::spawn_toggle_tray_window_task(t.shell->app);
  t.after(0ms);
  // The toggle never rebuilds a closed window.
  EXPECT_EQ(capture.out_lines().back(), "new-window not found");
  EXPECT_FALSE(t.has_tray());
  // The next action builds a new window.
  t.action("true");
  EXPECT_TRUE(t.has_tray());
}

TEST(TrayRequests, ADocumentOnAnotherHostIsBlockedAndIgnored) {
  TrayShell t;
  t.action("true");
  // True: loading another host's page is allowed.
  ASSERT_TRUE(t.desk().user_navigate(tw::kTrayWindowLabel, "https://elsewhere.example/page"));
  support::ConsoleCapture capture;
  for (const char* url : {"myapp://closeTrayWindow", "myapp://setWindowHeight?height=100", "myapp://main"}) {
    // Trust follows the current document, now on another host. Every request is ignored, with a
    // stderr line naming that document.
    EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, url)) << url;
  }
  t.desk().user_focus(tw::kTrayWindowLabel);
  // Even with the focus held a full second, main stays hidden.
  t.after(1000ms);
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://main"));
  t.after(0ms);
  ASSERT_TRUE(t.has_tray());
  EXPECT_EQ(t.tray().size, (Size{340, 310}));
  EXPECT_FALSE(t.desk().window("main").visible);
  const std::string ignored =
      "托盘窗口请求已忽略（发起请求的页面不受信任，当前页面: https://elsewhere.example/page）: ";
  // Three requests, then the second main request made after the focus.
  EXPECT_EQ(capture.err_lines(),
            (Lines{ignored + "myapp://closeTrayWindow", ignored + "myapp://setWindowHeight?height=100",
                   ignored + "myapp://main", ignored + "myapp://main"}));
}

// A frame of another host inside the taskbar page navigates the top window
// to the page's requests: they are ignored, while the same requests from the
// page itself act.
TEST(TrayRequests, AFrameOfAnotherHostSpeaksForItsHostOnly) {
  TrayShell t;
  t.action("true");
  const std::string page = t.desk().window(tw::kTrayWindowLabel).url;
  support::ConsoleCapture capture;
  // A referrer on another host and an empty one both count as not being the page itself.
  for (const char* referrer : {"https://ads.example.net/", ""}) {
    EXPECT_FALSE(
        t.desk().navigate_top_from(tw::kTrayWindowLabel, "myapp://setWindowSize?width=333&height=222", referrer));
    EXPECT_FALSE(t.desk().navigate_top_from(tw::kTrayWindowLabel, "myapp://closeTrayWindow", referrer));
    t.after(0ms);
  }
  ASSERT_TRUE(t.has_tray());
  EXPECT_EQ(t.tray().size, (Size{340, 310}));
  EXPECT_EQ(t.desk().window(tw::kTrayWindowLabel).url, page);
  // Two requests for each of two referrers, each ignored with a stderr line.
  EXPECT_EQ(capture.err_lines().size(), 4u);
  // The page's own: the size is applied.
  EXPECT_FALSE(t.desk().user_navigate(tw::kTrayWindowLabel, "myapp://setWindowSize?width=333&height=222"));
  t.after(0ms);
  // The same size request made by the page itself is applied.
  EXPECT_EQ(t.tray().size, (Size{333, 222}));
}

// A crashed taskbar page comes back on the window's own address: the one it
// was built with, then the one its last refresh loaded.
TEST(TrayRecovery, ACrashedPageReloadsTheLastLoadedAddress) {
  TrayShell t;
  t.action("true");
  // Moves to another page on the trusted host, so recovery must return to the window's own
  // address, not the page it was on.
  ASSERT_TRUE(t.desk().user_navigate(tw::kTrayWindowLabel, "https://gold.qelt.com/elsewhere"));
  t.desk().end_web_process(tw::kTrayWindowLabel);
  t.after(1ms);
  // Reloaded on the address the window was built with.
  EXPECT_EQ(t.tray().url, kLoaded);
  t.action("true", "%5B%5D");
  ASSERT_TRUE(t.desk().user_navigate(tw::kTrayWindowLabel, "https://gold.qelt.com/elsewhere"));
  // A refresh changed the address. A memory-limit end still reloads, now on the refreshed address.
  t.desk().end_web_process(tw::kTrayWindowLabel, kerno::WebProcessEnd::ExceededMemory);
  t.after(1ms);
  EXPECT_EQ(t.tray().url, std::string(kBase) +
                              "/?selectedOptions=%5B%5D&hasChooseDealModel=true&hasChooseContentModel=true"
                              "&watchMode=gold&version=1.0.29");
}

}  // namespace
}  // namespace wmtest
