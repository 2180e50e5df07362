// The page command on the simulated desktop: the answer, the log records and
// the queued monitoring record; the busy flag; every failure, each followed by
// a check that runs.
#ifdef MAROVIA_HAVE_HEADLESS
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "images.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/log.hpp"
#include "kerno/plugins/log.hpp"
#include "program/bridge/commands.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "test_common/temp_dir.hpp"
#include "white_screen_check/white_screen_check.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::white_screen_check {
namespace {

namespace fs = std::filesystem;
using namespace white_screen_test;
using namespace std::chrono_literals;

using test::TempDir;

// One captured log record; the defaulted == lets whole vectors of entries be compared, and
// operator<< prints them in failure messages.
struct LogEntry {
  kerno::log::Level level;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  return os << kerno::log::level_name(e.level) << " " << e.message;
}

// A manual runtime with a clock of the test's own, that may also lose every
// blocking job unrun, as a pool that shut down does.
class TestRuntime final : public kerno::Runtime {
 public:
  // Passes every call to its own manual runtime except two: the clock, which comes from fake_clock
  // so a test can move time, and blocking jobs when drop_blocking is set.
  explicit TestRuntime(bool drop_blocking) : drop_blocking_(drop_blocking) {}
  support::FakeClock fake_clock;

  void spawn(std::string name, std::function<void()> task) override { inner_->spawn(std::move(name), std::move(task)); }
  void spawn_after(kerno::Millis d, std::string name, std::function<void()> task) override {
    inner_->spawn_after(d, std::move(name), std::move(task));
  }
  void spawn_blocking(std::string name, std::function<void()> task) override {
    if (drop_blocking_) return;  // the job is destroyed here, unrun
    inner_->spawn_blocking(std::move(name), std::move(task));
  }
  void sleep_for(kerno::Millis d) override { inner_->sleep_for(d); }
  // The check measures its duration on this clock, so only fake_clock.advance changes
  // check_duration_ms.
  const support::Clock& clock() const override { return fake_clock; }
  bool is_manual() const override { return true; }
  void advance(kerno::Millis d) override { inner_->advance(d); }
  void run_until_idle() override { inner_->run_until_idle(); }
  void set_main_pump(std::function<bool()> pump) override { inner_->set_main_pump(std::move(pump)); }
  void notify_main_work() override { inner_->notify_main_work(); }
  bool wait_signal(const std::shared_ptr<kerno::SignalState>& s, std::optional<kerno::Millis> t) override {
    return inner_->wait_signal(s, t);
  }

 private:
  std::shared_ptr<kerno::Runtime> inner_ = kerno::Runtime::manual();
  bool drop_blocking_;
};

class CheckFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(kerno::Runtime::manual()); }

  // The order matters: the backend gets the desktop and runtime, the command handler is
  // registered, the queue is pointed at the temp folder, the logger is set, and only then is the
  // desktop started and the main window opened.
  void build(std::shared_ptr<kerno::Runtime> runtime, std::optional<kerno::plugins::LogOptions> log_options = {}) {
    rt = std::move(runtime);
    desk = std::make_shared<kerno::headless::Desktop>();
    kerno::Builder builder(kerno::headless::make_backend(desk), rt);
    builder.invoke_handler(program::dispatch_command);
    // With log options given, the log plugin writes the records to its files and the capturing
    // logger below is not installed, so logs() stays empty.
    if (log_options) builder.plugin(kerno::plugins::log_plugin(*log_options));
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    app = *built;
    zmr_report::QueueConfig config;
    config.folder = queue_folder();
    zmr_report::configure_report_queue(app, config);
    // The capturing logger keeps only records whose target is kLogTarget, with Info as the level
    // given, so other modules' lines do not break the expected lists.
    if (!log_options)
      kerno::log::set_logger(
          [this](const kerno::log::Record& r) {
            // Records can arrive from a thread other than the test's, so both this logger and
            // logs() take log_mutex.
            std::lock_guard lock(log_mutex);
            if (r.target == kLogTarget) logged.push_back({r.level, r.message});
          },
          kerno::log::Level::Info);
    desk->start(app);
    desk->settle();
    window = open("main");
  }

  void TearDown() override {
    // Settling first lets pending jobs finish and log while the logger still points at this
    // fixture.
    desk->settle();
    kerno::log::clear_logger();
  }

  // A new start of the shell, on an empty queue folder.
  void start_again() {
    // Clearing the folder keeps records from an earlier case out of queued(); build does not clear
    // `logged`, so callers clear it themselves.
    fs::remove_all(queue_folder());
    build(kerno::Runtime::manual());
  }

  // Windows default to an 800 x 600 inner size, and the default capture is a white picture of that
  // size, which is why unconfigured checks come out as hits.
  kerno::Window open(const std::string& label, kerno::LogicalSize size = {800, 600}) {
    kerno::WindowOptions options;
    options.label = label;
    options.url = kerno::WindowUrl::app("index.html");
    options.inner_size = size;
    auto w = app.create_window(options);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    desk->settle();
    return *w;
  }

  fs::path queue_folder() const { return dir.path / "zmr"; }
  std::vector<json> queued() const {
    std::vector<json> out;
    // Reads back the records stored in the queue folder and returns only their payloads.
    for (const auto& item : zmr_report::recover_queue(queue_folder())) out.push_back(item.payload);
    return out;
  }
  std::vector<LogEntry> logs() {
    std::lock_guard lock(log_mutex);
    return logged;
  }

  // settle runs the command to its end, so a missing answer afterwards means the command never
  // answered, and that is thrown as an error.
  kerno::headless::PageAnswer call(const json& args, const std::string& label = "main") {
    auto c = desk->page_invoke(label, "check_white_screen", args);
    desk->settle();
    auto a = desk->page_answer(label, c);
    if (!a) throw std::runtime_error("no answer");
    return *a;
  }

  // The body called in a task, as its catalogue row does.
  kerno::Result<WhiteScreenReport> run_check(const kerno::Window& w, const CheckOptions& options = {}) {
    std::optional<kerno::Result<WhiteScreenReport>> got;
    app.spawn("check_white_screen_task", [&] { got = check_white_screen(w, "t", "home", options); });
    desk->settle();
    if (!got) throw std::runtime_error("the check did not end");
    return *got;
  }

  TempDir dir;
  std::shared_ptr<kerno::Runtime> rt;
  std::shared_ptr<kerno::headless::Desktop> desk;
  kerno::App app;
  kerno::Window window;
  std::mutex log_mutex;
  std::vector<LogEntry> logged;
};

using CheckCommand = CheckFixture;

// 160 x 120 pictures: 10 x 10 pixel blocks.
kerno::Image blocks_image(const std::function<bool(std::uint32_t bx, std::uint32_t by)>& white) {
  // The callback receives block coordinates: pixel (x, y) lies in block (x / 10, y / 10).
  return image(160, 120, [&](std::uint32_t x, std::uint32_t y) { return white(x / 10, y / 10) ? kWhite : kDark; });
}

TEST_F(CheckCommand, PicturesAnsweredLoggedAndQueued) {
  struct Case {
    std::string name;
    kerno::Image picture;
    std::string answer;  // without trigger, tab and the path
    LogEntry log;
    std::optional<std::string> record;  // msg of the queued record
  };
  // Every answer ends with the trigger and tab as sent, and saved_capture_path is null.
  const std::string tail = R"(,"trigger":"a|b","tab":"home","saved_capture_path":null})";
  const std::vector<Case> cases = {
      {"white 1600 x 880",
       uniform(1600, 880, 255),
       R"({"is_white_screen":true,"white_ratio":1.0,"blank_block_width":16,"image_width":1600,"image_height":880,"check_duration_ms":0)",
       {kerno::log::Level::Warn,
        "[白屏检测] 命中: trigger=a|b, tab=home, whiteRatio=1, blockW=16, size=1600x880, 耗时=0ms"},
       "trigger=a|b|tab=home|whiteRatio=1.00|blockW=16|size=1600x880|duration=0ms"},
      {"bottom row dark in columns 0-9",
       blocks_image([](auto bx, auto by) { return !(by == 11 && bx < 10); }),
       R"({"is_white_screen":true,"white_ratio":0.95,"blank_block_width":16,"image_width":160,"image_height":120,"check_duration_ms":0)",
       {kerno::log::Level::Warn,
        "[白屏检测] 命中: trigger=a|b, tab=home, whiteRatio=0.95, blockW=16, size=160x120, 耗时=0ms"},
       "trigger=a|b|tab=home|whiteRatio=0.95|blockW=16|size=160x120|duration=0ms"},
      {"columns 0-1 white",
       blocks_image([](auto bx, auto) { return bx < 2; }),
       R"({"is_white_screen":true,"white_ratio":0.13,"blank_block_width":2,"image_width":160,"image_height":120,"check_duration_ms":0)",
       {kerno::log::Level::Warn,
        "[白屏检测] 命中: trigger=a|b, tab=home, whiteRatio=0.13, blockW=2, size=160x120, 耗时=0ms"},
       "trigger=a|b|tab=home|whiteRatio=0.13|blockW=2|size=160x120|duration=0ms"},
      {"rows 0-5 white",
       blocks_image([](auto, auto by) { return by < 6; }),
       R"({"is_white_screen":false,"white_ratio":0.5,"blank_block_width":0,"image_width":160,"image_height":120,"check_duration_ms":0)",
       {kerno::log::Level::Info, "[白屏检测] 正常: trigger=a|b, tab=home, whiteRatio=0.50, blockW=0, 耗时=0ms"},
       std::nullopt},
      {"dark",
       uniform(160, 120, 0),
       R"({"is_white_screen":false,"white_ratio":0.0,"blank_block_width":0,"image_width":160,"image_height":120,"check_duration_ms":0)",
       {kerno::log::Level::Info, "[白屏检测] 正常: trigger=a|b, tab=home, whiteRatio=0.00, blockW=0, 耗时=0ms"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new shell on an empty queue, so only that case's record can be found.
    start_again();
    {
      std::lock_guard lock(log_mutex);
      logged.clear();
    }
    desk->set_capture("main", c.picture);
    auto a = call({{"trigger", "a|b"}, {"tab", "home"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.dump(), c.answer + tail);
    // Each check writes exactly one line: Warn with the shortest ratio for a hit, Info with two
    // decimals otherwise; the bottom-row case has 182/192 = 0.948, which shows as 0.95 with width
    // still 16.
    EXPECT_EQ(logs(), std::vector<LogEntry>{c.log});
    std::vector<json> expected;
    // Only hits queue a record; its msg joins the fields with `|` and always uses two decimals.
    if (c.record) expected.push_back(json({{"type", 1}, {"code", "pc_white_screen_detected"}, {"msg", *c.record}}));
    EXPECT_EQ(queued(), expected);
  }
}

class TimedCheck : public CheckFixture {
 protected:
  void SetUp() override {
    // The runtime is kept so the test can reach its fake_clock; here blocking jobs run normally.
    runtime = std::make_shared<TestRuntime>(false);
    build(runtime);
  }
  std::shared_ptr<TestRuntime> runtime;
};

TEST_F(TimedCheck, DurationComesFromTheRuntimeClockTruncated) {
  CheckOptions slow;
  slow.analyze = [this](const kerno::Image& picture) {
    // The clock moves 1234.999 ms while the analysis runs, and the report shows 1234, so whole
    // milliseconds are kept and the fraction is dropped.
    runtime->fake_clock.advance(1234ms + 999us);
    return analyze_white_screen(picture);
  };
  auto r = run_check(window, slow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->check_duration_ms, 1234u);
  EXPECT_EQ(r->image_width, 800u);  // the default capture: white, the inner size
  EXPECT_EQ(r->image_height, 600u);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0]["msg"], "trigger=t|tab=home|whiteRatio=1.00|blockW=16|size=800x600|duration=1234ms");
}

TEST_F(CheckCommand, QueueFailureIsLoggedAndTheReportStillAnswered) {
  // A plain file named blocker makes creating the zmr folder beneath it fail.
  std::ofstream(dir.path / "blocker") << "a file where the folder should be";
  zmr_report::QueueConfig config;
  config.folder = dir.path / "blocker" / "zmr";
  // The queue is pointed at the blocked path after build, replacing the folder set there.
  zmr_report::configure_report_queue(app, config);

  auto a = call({{"trigger", "a"}, {"tab", "b"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["is_white_screen"], true);
  auto entries = logs();
  // A queue failure adds an Error line after the hit's Warn line, yet the page still gets its
  // report.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, kerno::log::Level::Warn);
  EXPECT_EQ(entries[1].level, kerno::log::Level::Error);
  EXPECT_TRUE(entries[1].message.starts_with("[白屏检测] ZMR 上报失败: 创建 ZMR 目录失败: ")) << entries[1].message;
}

TEST_F(CheckCommand, DispatcherRejectsMissingOrWrongArguments) {
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"tab", "home"}},
       "invalid args `trigger` for command `check_white_screen`: command check_white_screen missing required key "
       "trigger"},
      {{{"trigger", "a"}},
       "invalid args `tab` for command `check_white_screen`: command check_white_screen missing required key tab"},
      {{{"trigger", 5}, {"tab", "home"}},
       "invalid args `trigger` for command `check_white_screen`: invalid type: integer `5`, expected a string"},
  };
  // The dispatcher rejects these before the check runs, so nothing is logged or queued.
  for (const auto& c : cases) {
    auto a = call(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error) << c.args.dump();
  }
  EXPECT_TRUE(logs().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(CheckCommand, SecondCallWhileOneRunsIsTurnedAwayAtOnce) {
  // page_invoke without settle starts the first check without waiting for it to end.
  auto first = desk->page_invoke("main", "check_white_screen", {{"trigger", "one"}, {"tab", "a"}});
  // The first check now waits for the main thread (the window's size).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!check_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(check_running());
  auto second = desk->page_invoke("main", "check_white_screen", {{"trigger", "two"}, {"tab", "b|c"}});
  // Settling now ends both calls; the second was turned away with its texts unescaped.
  desk->settle();

  auto a2 = desk->page_answer("main", second);
  ASSERT_TRUE(a2);
  EXPECT_FALSE(a2->ok);
  EXPECT_EQ(a2->value, "[白屏检测] 已有检测在进行中,跳过本次: trigger=two, tab=b|c");
  auto a1 = desk->page_answer("main", first);
  ASSERT_TRUE(a1);
  EXPECT_TRUE(a1->ok) << a1->value.dump();
  EXPECT_EQ(a1->value["trigger"], "one");
  // Only the check that ran wrote a line.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].message.starts_with("[白屏检测] 命中: trigger=one,")) << logs()[0];
  // The flag is cleared once the first check has ended.
  EXPECT_FALSE(check_running());
}

TEST_F(CheckCommand, FailuresAnswerTheirTextAndLeaveTheNextCheckFree) {
  struct Case {
    std::string name;
    std::function<kerno::Result<WhiteScreenReport>()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"capture fails",
       [&] {
         // Only the next capture fails, with this text, which the check returns unchanged.
         desk->fail_next("capture", "capture of window \"main\" failed: boom");
         return run_check(window);
       },
       "capture of window \"main\" failed: boom"},
      {"the analysis throws",
       [&] {
         CheckOptions throwing;
         // A throwing analyze is turned into an error carrying the prefix and the exception's
         // message.
         throwing.analyze = [](const kerno::Image&) -> WhiteScreenAnalysis {
           throw std::runtime_error("analysis blew up");
         };
         return run_check(window, throwing);
       },
       "白屏检测任务失败: analysis blew up"},
      {"the window is gone",
       [&] {
         // The window is destroyed before the check, so looking it up fails.
         auto gone = open("x");
         EXPECT_TRUE(gone.destroy());
         desk->settle();
         return run_check(gone);
       },
       "获取 HWND 失败: window `x` not found"},
      {"an empty client area is never captured",
       [&] {
         auto empty = open("empty");
         desk->user_resize("empty", {0, 0});
         // If the check tried to capture, the error would be this text, so the expected size error
         // shows it stops before capturing.
         desk->fail_always("capture", "no capture expected");
         auto r = run_check(empty);
         // The failure is cleared before returning so the next check can capture again.
         desk->clear_failure("capture");
         return r;
       },
       "窗口客户区尺寸异常: 0x0"},
      {"the picture is short of its size",
       [&] {
         kerno::Image short_picture = uniform(10, 10, 255);
         // A 10 x 10 picture needs 400 bytes; 399 makes the picture check fail.
         short_picture.rgba.resize(399);
         desk->set_capture("main", short_picture);
         auto r = run_check(window);
         // A usable capture is restored so the follow-up check succeeds.
         desk->set_capture("main", uniform(10, 10, 255));
         return r;
       },
       "像素数据转换为 RgbaImage 失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mutex);
      logged.clear();
    }
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(check_running());
    // A failed check writes no line and sends no record.
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(queued().empty());
    // The next check runs.
    auto next = run_check(window);
    ASSERT_TRUE(next) << next.error();
    start_again();
  }
}

TEST_F(CheckCommand, AThrowInsideTheCheckLeavesTheFlagClear) {
  // The queue's write throws.
  support::set_write_fault_hook([](support::WriteStep, const fs::path&) -> std::optional<std::string> {
    throw std::runtime_error("disk on fire");
  });
  auto a = call({{"trigger", "a"}, {"tab", "b"}});
  // The hook is removed before the checks so later writes are not affected.
  support::set_write_fault_hook(nullptr);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "command check_white_screen panicked: disk on fire");
  EXPECT_FALSE(check_running());

  // The flag was cleared despite the throw, so the next call runs.
  EXPECT_TRUE(call({{"trigger", "a"}, {"tab", "b"}}).ok);
}

class DroppedJob : public CheckFixture {
 protected:
  // This runtime drops every blocking job unrun, so the check's job never runs and the command
  // answers "cancelled".
  void SetUp() override { build(std::make_shared<TestRuntime>(true)); }
};

TEST_F(DroppedJob, AJobNeverRunAnswersCancelled) {
  auto a = call({{"trigger", "a"}, {"tab", "b"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "白屏检测任务失败: cancelled");
  EXPECT_FALSE(check_running());
  EXPECT_TRUE(logs().empty());
}

class LogInjection : public CheckFixture {
 protected:
  void SetUp() override {
    kerno::plugins::LogOptions o;
    // Logs go only to a file in the temp folder, and the test reads that file back.
    o.folder = [this]() -> kerno::Result<fs::path> { return dir.path / "logs"; };
    o.to_stdout = false;
    o.to_webview = false;
    build(kerno::Runtime::manual(), o);
  }
};

TEST_F(LogInjection, APageCannotForgeALogLine) {
  // The trigger holds a newline followed by text laid out like a log header.
  const std::string forged = "x\n[2024-01-01][INFO][Marovia] fake";
  auto a = call({{"trigger", forged}, {"tab", "t\r\u2028"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The answer and the record keep the texts raw; only the log line escapes them.
  EXPECT_EQ(a.value["trigger"], forged);
  EXPECT_EQ(a.value["tab"], "t\r\u2028");
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0]["msg"],
            "trigger=" + forged + "|tab=t\r\u2028|whiteRatio=1.00|blockW=16|size=800x600|duration=0ms");

  // Binary mode keeps any \r or line break in the file exactly as written.
  std::ifstream in(dir.path / "logs" / "Marovia.log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // regex_match must cover the whole file: one WARN line in which \n, \r and U+2028 appear as
  // escapes, so the fake header stays inside it.
  const std::regex one_line(
      R"(\[[0-9-]+\]\[[0-9:]+\]\[WARN\]\[Marovia::white_screen_check\] \[白屏检测\] 命中: )"
      R"(trigger=x\\n\[2024-01-01\]\[INFO\]\[Marovia\] fake, tab=t\\r\\u\{2028\}, whiteRatio=1, blockW=16, )"
      R"(size=800x600, 耗时=0ms\n)");
  EXPECT_TRUE(std::regex_match(text, one_line)) << text;
}

}  // namespace
}  // namespace marovia::white_screen_check
#endif
