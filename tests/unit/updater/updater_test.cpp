// The update flow on the simulated desktop, with a scripted updater engine:
// the check address, what each updater event does in the pages, the update
// window with its centring and overlay on virtual time, and the requests the
// shell refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "config/config.hpp"
#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/log.hpp"
#include "support/console.hpp"
#include "test_common/headless_shell.hpp"
#include "updater/update.hpp"
#include "updater/updater_window_manager.hpp"

namespace {

using namespace std::chrono_literals;
using namespace marovia::updater;
using kerno::json;
using kerno::updater::UpdateInfo;

// The external page that the main window opens; it also appears in the text of the refused
// relaunch in the last test.
constexpr const char* kPortalPage = "https://gold.qelt.com/portal";

// An engine whose answers the test sets.
class ScriptedEngine final : public kerno::updater::Engine {
 public:
  // One progress call: the bytes in this chunk and the announced total, or nullopt when the total
  // is unknown.
  struct Chunk {
    std::uint64_t length;
    std::optional<std::uint64_t> total;
  };
  // Guards the scripted fields and counters. `check` and `install` run on spawned tasks while the
  // test thread changes the answers.
  std::mutex mutex;
  // By default the check succeeds with no update, which means the application is up to date.
  kerno::Result<std::optional<UpdateInfo>> check_result = std::optional<UpdateInfo>();
  std::vector<Chunk> chunks;
  // Left at its default value, the install succeeds, as the DONE status in the update page test
  // shows.
  kerno::Status install_result;
  int checks = 0;
  int installs = 0;

  kerno::Result<std::optional<UpdateInfo>> check() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++checks;
    return check_result;
  }
  kerno::Status install(const UpdateInfo&, const kerno::updater::ProgressFn& progress,
                        const std::function<void()>& downloaded) override {
    // The script is copied under the lock and replayed after it is released, so the lock is not
    // held while the shell's callbacks run.
    std::vector<Chunk> script;
    kerno::Status result;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++installs;
      script = chunks;
      result = install_result;
    }
    // Each chunk's own length is passed, not a running total. The progress test expects 1000000
    // after chunks of 400000 and 600000, so the summing happens in the shell.
    for (const auto& c : script) progress(c.length, c.total);
    // `downloaded` is called only when the install succeeds, and after every chunk has been
    // reported.
    if (result) downloaded();
    return result;
  }
  void offer(const std::string& version, std::optional<std::string> pub_date = std::nullopt,
             std::optional<std::string> name = std::nullopt) {
    UpdateInfo info;
    info.version = version;
    info.pub_date = std::move(pub_date);
    info.name = std::move(name);
    // Every offer carries the notes "notes", which the update page test expects in its payload.
    info.notes = "notes";
    std::lock_guard<std::mutex> lock(mutex);
    check_result = std::optional<UpdateInfo>(info);
  }
  void up_to_date() {
    std::lock_guard<std::mutex> lock(mutex);
    check_result = std::optional<UpdateInfo>();
  }
  void failing(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    check_result = std::unexpected(error);
  }
};

// Installs a process-wide logger at Debug level for as long as the capture lives, and removes it
// on destruction. The records sit behind a shared_ptr that the logger lambda holds.
struct LogCapture {
  struct State {
    std::mutex mutex;
    std::vector<kerno::log::Record> records;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  LogCapture() {
    kerno::log::set_logger(
        [s = state](const kerno::log::Record& r) {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->records.push_back(r);
        },
        kerno::log::Level::Debug);
  }
  ~LogCapture() { kerno::log::clear_logger(); }
  // Returns the messages at exactly the given level, and only those logged under the updater's
  // target.
  std::vector<std::string> lines(kerno::log::Level level) {
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<std::string> out;
    for (const auto& r : state->records)
      if (r.level == level && r.target == kLogTarget) out.push_back(r.message);
    return out;
  }
};

// The setup order matters. The builder registers the engine, then the script evaluator is set,
// then the run loop starts, then main is created. After the desk settles, the scripts recorded so
// far are cleared, so each test sees only what it causes.
struct Shell : ::test::HeadlessShell {
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  // Scripts evaluated in main, with the virtual time (ms) they ran at.
  std::shared_ptr<std::vector<std::pair<std::int64_t, std::string>>> main_scripts =
      std::make_shared<std::vector<std::pair<std::int64_t, std::string>>>();
  // Virtual monotonic time at start-up; recorded script times are milliseconds from this point.
  std::chrono::steady_clock::time_point t0;

  explicit Shell(bool with_main = true, std::vector<kerno::Monitor> monitors = {})
      : HeadlessShell(std::move(monitors)) {
    build([this](kerno::Builder& builder) {
      // The updater is registered with the scripted engine and the update window's label. The
      // package version set here is what `plugin:app|version` answers.
      builder.updater(engine, kUpdaterWindowLabel)
          .package_version("1.0.29")
          .command_screen(marovia::config::command_screen());
    });
    t0 = rt->clock().now_mono();
    // Each script evaluated in main is recorded with its virtual time and answered with null, so
    // page calls into main never fail.
    desk->set_script_evaluator("main", [this](const std::string& script) -> kerno::Result<json> {
      main_scripts->emplace_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(rt->clock().now_mono() - t0).count(), script);
      return json(nullptr);
    });
    start([](kerno::App& a, const kerno::RunEvent& ev) {
      // The only run events handled are updater events that carry a payload; they go to the
      // shell's own handler.
      if (ev.kind == kerno::RunEvent::Kind::Updater && ev.updater) handle_updater_event(a, *ev.updater);
    });
    if (with_main) {
      kerno::WindowOptions o;
      o.label = "main";
      o.url = kerno::WindowUrl::external(kPortalPage);
      o.decorations = false;
      // Main is 1600×880 logical at (100, 100); the centring numbers in the later tests are
      // derived from this.
      o.inner_size = kerno::LogicalSize{1600, 880};
      o.position = kerno::LogicalPosition{100, 100};
      if (!app.create_window(o)) throw std::runtime_error("main");
    }
    desk->settle();
    main_scripts->clear();
  }

  std::vector<std::string> scripts_in_main() const {
    std::vector<std::string> out;
    for (auto& [t, s] : *main_scripts) out.push_back(s);
    return out;
  }
  int count_in_main(const std::string& script) const {
    int n = 0;
    for (auto& [t, s] : *main_scripts) n += (s == script);
    return n;
  }
  // Runs the shell's check as the router's task does, and lets its events arrive.
  void check(const std::string& url = "myapp://update") {
    // The app handle is copied into the task. `settle` then runs the desk until it is quiet, so
    // the check's events and their effects have all arrived when this returns.
    app.spawn("check", [a = app, url]() mutable { check_auto_update(a, url); });
    desk->settle();
  }
  void install() {
    // The install's result is ignored; tests observe what happened through the delivered events.
    app.spawn("install", [a = app] { (void)a.updater().install(); });
    desk->settle();
  }
  // Payloads of the events with this name that were delivered to the window, in order of delivery.
  std::vector<json> events(const std::string& label, const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : desk->delivered_events(label))
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
};

TEST(CheckAddress, OnlyCheckFlagFromTheFirstPair) {
  struct Case {
    const char* url;
    bool flag;
  };
  // Only the first `onlyCheck` pair counts. `yes`, `1` and `true` are accepted in any case, and
  // `%31` decodes to `1`. `+1` decodes to ` 1`, which is not accepted. The name itself is
  // case-sensitive.
  const Case cases[] = {
      {"myapp://update?onlyCheck=YES", true},
      {"myapp://update?onlyCheck=1", true},
      {"myapp://update?onlyCheck=true", true},
      {"myapp://update?onlyCheck=TRUE", true},
      {"myapp://update?onlyCheck=%31", true},
      {"myapp://update?onlyCheck=1&onlyCheck=0", true},
      {"myapp://update?onlyCheck=0", false},
      {"myapp://update?onlyCheck=", false},
      {"myapp://update", false},
      {"myapp://update?onlyCheck=+1", false},
      {"myapp://update?onlycheck=1", false},
      {"myapp://update?a=1&onlyCheck=yes", true},
  };
  Shell shell;
  shell.engine->failing("offline");  // an error event leaves the flag as the check set it
  for (const auto& c : cases) {
    // Each address is tried with the flag first cleared and then set, which shows that the check
    // overwrites the flag in both directions.
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(c.url) + (before ? " (flag was set)" : ""));
      update_flow_state(shell.app).only_check = before;
      shell.check(c.url);
      EXPECT_EQ(update_flow_state(shell.app).only_check.load(), c.flag);
    }
  }

  // An address the parser refuses: one line, the flag untouched, no check.
  support::ConsoleCapture console;
  // Port 99999 makes the parse fail before the engine is asked, so the check count must stay the
  // same.
  const int checks = shell.engine->checks;
  for (bool before : {false, true}) {
    update_flow_state(shell.app).only_check = before;
    shell.check("myapp://update:99999");
    EXPECT_EQ(update_flow_state(shell.app).only_check.load(), before);
  }
  // One console line for each refused address, carrying the parser's error text.
  EXPECT_EQ(console.out_lines(),
            (std::vector<std::string>{"Invalid URL: invalid port number", "Invalid URL: invalid port number"}));
  EXPECT_EQ(shell.engine->checks, checks);
}

TEST(UpdaterEvents, DownloadProgressToEveryWindow) {
  Shell shell;
  ASSERT_TRUE(shell.app.create_window([] {
    kerno::WindowOptions o;
    o.label = "wallpaper";
    return o;
  }()));
  shell.engine->offer("1.0.30");
  update_flow_state(shell.app).only_check = true;  // no window for this test
  shell.check("myapp://update?onlyCheck=1");

  struct Run {
    std::vector<ScriptedEngine::Chunk> chunks;
    std::vector<json> expected;
  };
  // `downloaded` is the running sum, and percent is downloaded/total×100, capped at 100: 400000 of
  // 1000000 gives 40.0. An unknown total is reported as 0 with percent 0.0. The sum restarts at
  // zero for each install.
  const Run runs[] = {
      {{{400000, 1000000}, {600000, 1000000}},
       {{{"downloaded", 400000}, {"total", 1000000}, {"percent", 40.0}},
        {{"downloaded", 1000000}, {"total", 1000000}, {"percent", 100.0}}}},
      // A retry in the same run counts again from zero.
      {{{250000, 1000000}}, {{{"downloaded", 250000}, {"total", 1000000}, {"percent", 25.0}}}},
      {{{500, std::nullopt}, {700, std::nullopt}},
       {{{"downloaded", 500}, {"total", 0}, {"percent", 0.0}}, {{"downloaded", 1200}, {"total", 0}, {"percent", 0.0}}}},
      // Past the announced length the percentage stays at 100.
      {{{900, 1000}, {300, 1000}},
       {{{"downloaded", 900}, {"total", 1000}, {"percent", 90.0}},
        {{"downloaded", 1200}, {"total", 1000}, {"percent", 100.0}}}},
  };
  // Events pile up across installs, so `seen` marks where each run's new events begin.
  std::size_t seen = 0;
  for (const auto& run : runs) {
    shell.engine->chunks = run.chunks;
    shell.install();
    for (const char* label : {"main", "wallpaper"}) {
      SCOPED_TRACE(label);
      auto got = shell.events(label, "updater-progress");
      ASSERT_EQ(got.size(), seen + run.expected.size());
      for (std::size_t i = 0; i < run.expected.size(); ++i) EXPECT_EQ(got[seen + i], run.expected[i]);
      // Keys in the documented order.
      EXPECT_EQ(got.back().dump().substr(0, 13), "{\"downloaded\"");
    }
    seen += run.expected.size();
  }
}

// The flow's values belong to one application: what a shell leaves set is
// not seen by the next one.
TEST(UpdaterEvents, EachApplicationStartsWithItsOwnFlowState) {
  {
    // The first shell is destroyed at the end of this block, before the next one is built.
    Shell first;
    first.engine->failing("offline");  // the error leaves the flag as the check set it
    first.check("myapp://update?onlyCheck=1");
    ASSERT_TRUE(update_flow_state(first.app).only_check.load());
  }
  Shell next;
  EXPECT_FALSE(update_flow_state(next.app).only_check.load());
  // The download counter also starts at zero in the new application.
  EXPECT_EQ(update_flow_state(next.app).downloaded_bytes.load(), 0u);
}

TEST(UpdaterEvents, OnlyCheckUpToDateAndErrors) {
  LogCapture logs;
  support::ConsoleCapture console;
  {
    // Only-check with an update: the main page is told, no window, flag cleared.
    Shell shell;
    shell.engine->offer("1.0.30", "2026-03-01T08:00:00+08:00");
    shell.check("myapp://update?onlyCheck=true");
    // Exactly one script reaches main, `window.updateVersion()`, and no update window is opened.
    EXPECT_EQ(shell.scripts_in_main(), std::vector<std::string>{"window.updateVersion()"});
    EXPECT_FALSE(shell.desk->has_window(kUpdaterWindowLabel));
    EXPECT_FALSE(update_flow_state(shell.app).only_check.load());
    EXPECT_EQ(logs.lines(kerno::log::Level::Info),
              std::vector<std::string>{"UpdaterEvent::UpdateAvailable v1.0.30 (2026-03-01T08:00:00+08:00)"});
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"Update available: v1.0.30 (2026-03-01T08:00:00+08:00)"});
  }
  {
    // Without main the flag is cleared all the same; an unknown date is said so.
    Shell shell(false);
    shell.engine->offer("1.0.30");
    console.clear();
    shell.check("myapp://update?onlyCheck=1");
    EXPECT_FALSE(update_flow_state(shell.app).only_check.load());
    EXPECT_FALSE(shell.desk->has_window(kUpdaterWindowLabel));
    EXPECT_EQ(console.out_lines(), std::vector<std::string>{"Update available: v1.0.30 (Unknown date)"});
  }
  {
    Shell shell;
    shell.engine->up_to_date();
    shell.check("myapp://update");
    // A plain check that finds no update shows a toast in main. An only-check that finds none
    // shows nothing and still clears the flag.
    EXPECT_EQ(shell.scripts_in_main(), std::vector<std::string>{"window.toast('已经是最新版本')"});
    shell.main_scripts->clear();
    shell.check("myapp://update?onlyCheck=yes");
    EXPECT_TRUE(shell.scripts_in_main().empty());
    EXPECT_FALSE(update_flow_state(shell.app).only_check.load());
  }
  {
    // An error: a warning with its text, nothing in the pages, the flag kept.
    Shell shell;
    shell.engine->failing("signature verification failed");
    shell.check("myapp://update?onlyCheck=1");
    EXPECT_TRUE(update_flow_state(shell.app).only_check.load());
    EXPECT_TRUE(shell.scripts_in_main().empty());
    EXPECT_EQ(logs.lines(kerno::log::Level::Warn),
              std::vector<std::string>{"updater-error, signature verification failed"});
  }
}

TEST(UpdateWindow, BuiltOwnedCentredAndOnlyOnce) {
  Shell shell;
  shell.engine->offer("1.0.30");
  shell.check();
  ASSERT_TRUE(shell.desk->has_window(kUpdaterWindowLabel));
  auto w = shell.desk->window(kUpdaterWindowLabel);
  // The window loads the shell's own local updater page.
  EXPECT_EQ(w.url, "kerno://localhost/updater");
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.size, (kerno::PhysicalSize{360, 400}));
  EXPECT_FALSE(w.options.resizable);
  EXPECT_TRUE(w.options.transparent);
  EXPECT_FALSE(w.options.decorations);
  EXPECT_FALSE(w.options.always_on_top);
  // One of the shell's own pages: in their shared web process, drawn
  // without the GPU compositor.
  EXPECT_EQ(w.options.web_process_group, "local-pages");
  EXPECT_FALSE(w.options.hardware_acceleration);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.owner, "main");
  // Centring is delayed: at 59 ms the window has not moved, and at 60 ms it has.
  const auto before = w.position;

  shell.desk->advance(59ms);
  EXPECT_EQ(shell.desk->window(kUpdaterWindowLabel).position, before);
  shell.desk->advance(1ms);
  // Worked through: x = 100 + (1600 − 360) / 2 = 720, and y = 100 + (880 − 400) / 2 = 340.
  EXPECT_EQ(shell.desk->window(kUpdaterWindowLabel).position, (kerno::PhysicalPosition{720, 340}));

  // Kept centred when main moves.
  shell.desk->user_move("main", {300, 200});
  shell.desk->settle();
  // Main moved to (300, 200): 300 + 620 = 920, and 200 + 240 = 440.
  EXPECT_EQ(shell.desk->window(kUpdaterWindowLabel).position, (kerno::PhysicalPosition{920, 440}));

  // A second offer while it is open changes nothing: one window, one overlay loop.
  shell.check();
  shell.desk->advance(5000ms);
  // 29 shows, one every 100 ms from 100 to 2900, as in the overlay test. The second check started
  // no second loop and opened no second window.
  EXPECT_EQ(shell.count_in_main(kShowOverlayScript), 29);
  EXPECT_EQ(shell.desk->labels(), (std::vector<std::string>{"main", kUpdaterWindowLabel}));
}

TEST(UpdateWindow, CentringCases) {
  struct Case {
    const char* name;
    double scale;
    kerno::PhysicalPosition main_at;
    kerno::PhysicalSize main_size;
    kerno::PhysicalPosition expected;
  };
  // With main at 301×200, x = (301 − 360) / 2 = −29.5, which comes out as −29, and y = (200 − 400)
  // / 2 = −100. At scale 2 the window is 720×800 physical, so x = 100 + (1600 − 720) / 2 = 540 and
  // y = 100 + (880 − 800) / 2 = 140.
  const Case cases[] = {
      {"centred", 1.0, {100, 100}, {1600, 880}, {720, 340}},
      {"wider than main", 1.0, {0, 0}, {301, 200}, {-29, -100}},
      {"scale 2", 2.0, {100, 100}, {1600, 880}, {540, 140}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(true, {kerno::headless::monitor("only", {0, 0}, {3840, 2160}, c.scale)});
    auto main = *shell.app.window("main");
    ASSERT_TRUE(main.set_size(c.main_size));
    ASSERT_TRUE(main.set_position(c.main_at));
    ASSERT_TRUE(shell.app.create_window(update_window_options()));
    // Called directly rather than through the delayed timer, so the position can be checked at
    // once.
    center_updater_window(shell.app);
    EXPECT_EQ(shell.desk->window(kUpdaterWindowLabel).position, c.expected);
  }

  // A failed read or a missing window: no move.
  for (const char* op : {"outer_position", "outer_size", "inner_size"}) {
    SCOPED_TRACE(op);
    Shell shell;
    ASSERT_TRUE(shell.app.create_window(update_window_options()));
    const auto before = shell.desk->window(kUpdaterWindowLabel).position;
    shell.desk->fail_next(op, "cannot read");
    center_updater_window(shell.app);
    EXPECT_EQ(shell.desk->window(kUpdaterWindowLabel).position, before);
  }
  // Without a main window there is nothing to centre on, so the window does not move.
  Shell no_main(false);
  ASSERT_TRUE(no_main.app.create_window(update_window_options()));
  const auto before = no_main.desk->window(kUpdaterWindowLabel).position;
  center_updater_window(no_main.app);
  EXPECT_EQ(no_main.desk->window(kUpdaterWindowLabel).position, before);
}

TEST(UpdateWindow, OverlayOnVirtualTime) {
  {
    Shell shell;
    shell.engine->offer("1.0.30");
    shell.check();
    // After 5 s the shows number 29, one every 100 ms from 100 to 2900, and no hide has been sent
    // while the window is open.
    shell.desk->advance(5000ms);
    std::vector<std::int64_t> shows;
    for (auto& [t, s] : *shell.main_scripts)
      if (s == kShowOverlayScript) shows.push_back(t);
    std::vector<std::int64_t> expected;
    for (int t = 100; t <= 2900; t += 100) expected.push_back(t);
    EXPECT_EQ(shows, expected);
    EXPECT_EQ(shell.count_in_main(kHideOverlayScript), 0);
    // Closed later: the hide comes at once, the show loop having ended.
    ASSERT_TRUE(shell.desk->user_close(kUpdaterWindowLabel));
    shell.desk->settle();
    EXPECT_EQ(shell.scripts_in_main().back(), kHideOverlayScript);
  }
  {
    // Closed at 1 s: the hide follows the last show, and no show follows it.
    Shell shell;
    shell.engine->offer("1.0.30");
    shell.check();
    // Closed at 1 s: ten shows (100 to 1000 ms), then exactly one hide, and no show in the
    // following 5 s.
    shell.desk->advance(1000ms);
    ASSERT_TRUE(shell.desk->user_close(kUpdaterWindowLabel));
    shell.desk->settle();
    shell.desk->advance(5000ms);
    auto scripts = shell.scripts_in_main();
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(), kHideOverlayScript);
    EXPECT_EQ(shell.count_in_main(kHideOverlayScript), 1);
    EXPECT_EQ(shell.count_in_main(kShowOverlayScript), 10);
  }
  {
    // A second destroy event finds both slots empty: hide at once.
    Shell shell;
    // Fresh slots are both empty, as they are once a first destroy has emptied them.
    auto slots = std::make_shared<OverlaySlots>();
    kerno::WindowEvent destroyed;
    destroyed.kind = kerno::WindowEvent::Kind::Destroyed;
    destroyed.label = kUpdaterWindowLabel;
    hide_overlay_on_updater_event(shell.app, slots, destroyed);
    EXPECT_EQ(shell.scripts_in_main(), std::vector<std::string>{kHideOverlayScript});
    // A poisoned slot counts as empty too.
    auto [tx, rx] = kerno::Signal::make();
    (void)slots->done.set(std::move(rx));
    slots->done.poison_for_test();
    hide_overlay_on_updater_event(shell.app, slots, destroyed);
    EXPECT_EQ(shell.count_in_main(kHideOverlayScript), 2);
  }
}

TEST(UpdateWindow, MainLosingFocusWhileMinimised) {
  for (bool minimised : {true, false}) {
    SCOPED_TRACE(minimised ? "minimised" : "not minimised");
    Shell shell;
    shell.engine->offer("1.0.30");
    shell.check();
    // By 3.5 s the show loop has ended. Main gets focus, may then be minimised, and then loses
    // focus: only when it was minimised does the update window close, with one hide sent.
    shell.desk->advance(3500ms);
    shell.desk->user_focus("main");
    shell.desk->settle();
    if (minimised) shell.desk->user_minimize("main");
    shell.desk->user_blur();
    shell.desk->settle();
    EXPECT_EQ(shell.desk->has_window(kUpdaterWindowLabel), !minimised);
    EXPECT_EQ(shell.count_in_main(kHideOverlayScript), minimised ? 1 : 0);
  }
}

TEST(UpdatePage, AnswersOnlyTheUpdaterWindowOnALocalPage) {
  Shell shell;
  shell.engine->offer("1.0.30", std::nullopt, "Marovia Pro");
  shell.engine->chunks = {{400000, 1000000}, {600000, 1000000}};
  ASSERT_TRUE(shell.app.create_window(update_window_options()));
  shell.desk->settle();

  // The portal page in main may emit events, but not these: each leaves a line.
  support::ConsoleCapture console;
  // Both requests come from main's external page: each is refused with its own error line and
  // never reaches the engine.
  shell.desk->page_emit("main", "kerno://update", nullptr);
  shell.desk->page_emit("main", "kerno://update-install", nullptr);
  shell.desk->settle();
  EXPECT_EQ(shell.engine->checks, 0);
  EXPECT_EQ(shell.engine->installs, 0);
  EXPECT_EQ(console.err_lines(), std::vector<std::string>(2, "[kerno] update request from window `main` ignored"));

  shell.desk->page_emit(kUpdaterWindowLabel, "kerno://update", nullptr);
  shell.desk->settle();
  // The payload holds the version, the name, the date ("Unknown date" when none was offered) and
  // the notes. Only the update window receives it.
  EXPECT_EQ(shell.events(kUpdaterWindowLabel, "kerno://update-available"),
            std::vector<json>{
                json({{"version", "1.0.30"}, {"name", "Marovia Pro"}, {"date", "Unknown date"}, {"notes", "notes"}})});
  EXPECT_TRUE(shell.events("main", "kerno://update-available").empty());

  shell.desk->page_emit(kUpdaterWindowLabel, "kerno://update-install", nullptr);
  shell.desk->settle();
  EXPECT_EQ(shell.engine->installs, 1);
  // PENDING first, then one DOWNLOADING per chunk with the running byte count, then DONE.
  EXPECT_EQ(shell.events(kUpdaterWindowLabel, "kerno://update-status"),
            (std::vector<json>{{{"status", "PENDING"}},
                               {{"status", "DOWNLOADING"}, {"data", {{"transferred", 400000}, {"total", 1000000}}}},
                               {{"status", "DOWNLOADING"}, {"data", {{"transferred", 1000000}, {"total", 1000000}}}},
                               {{"status", "DONE"}}}));

  // The same window on a page that is not the shell's own: ignored.
  ASSERT_TRUE(shell.desk->user_navigate(kUpdaterWindowLabel, "https://www.qelt.com/updater"));
  shell.desk->page_emit(kUpdaterWindowLabel, "kerno://update-install", nullptr);
  shell.desk->settle();
  // Still one install: the request from the external page was refused.
  EXPECT_EQ(shell.engine->installs, 1);

  // A failed install answers ERROR with its text.
  ASSERT_TRUE(shell.desk->user_navigate(kUpdaterWindowLabel, "kerno://localhost/updater"));
  {
    // The engine's answers are shared with install tasks, so they are changed under its lock.
    std::lock_guard<std::mutex> lock(shell.engine->mutex);
    shell.engine->install_result = kerno::fail("installer exited with status 3");
  }
  shell.desk->page_emit(kUpdaterWindowLabel, "kerno://update-install", nullptr);
  shell.desk->settle();
  EXPECT_EQ(shell.events(kUpdaterWindowLabel, "kerno://update-status").back(),
            json({{"status", "ERROR"}, {"error", "installer exited with status 3"}}));
}

TEST(UpdatePage, AppVersionAndRelaunchAreForLocalPagesOnly) {
  Shell shell;
  ASSERT_TRUE(shell.app.create_window(update_window_options()));
  shell.desk->settle();
  // `page_invoke` returns a handle; the answers can be read only after the desk has settled.
  auto version = shell.desk->page_invoke(kUpdaterWindowLabel, "plugin:app|version");
  auto remote = shell.desk->page_invoke("main", "plugin:process|relaunch");
  shell.desk->settle();
  auto v = shell.desk->page_answer(kUpdaterWindowLabel, version);
  ASSERT_TRUE(v && v->ok);
  EXPECT_EQ(v->value, "1.0.29");
  auto r = shell.desk->page_answer("main", remote);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // The refusal names the command, the window and the page address it came from.
  EXPECT_EQ(r->value,
            "command `plugin:process|relaunch` is not allowed for window `main` at `" + std::string(kPortalPage) + "`");
  // A refused relaunch neither asks for a restart nor ends the desk.
  EXPECT_FALSE(shell.app.restart_requested());
  EXPECT_FALSE(shell.desk->exit_code().has_value());

  auto local = shell.desk->page_invoke(kUpdaterWindowLabel, "plugin:process|relaunch");
  shell.desk->settle();
  EXPECT_TRUE(shell.app.restart_requested());
  // The same command from the local page asks for a restart, and the desk exits with code 0.
  EXPECT_EQ(shell.desk->exit_code(), 0);
  (void)local;
}

}  // namespace
