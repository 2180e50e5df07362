// Run log, crash log, the panic hook and the report of the previous crash,
// with HOME and XDG_DATA_HOME pointed at a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include "crash_report/crash_report.hpp"
#include "kerno/log.hpp"
#include "kerno/runtime.hpp"
#include "support/json.hpp"
#include "support/signal_stack.hpp"
#include "support/utf8.hpp"
#include "test_common/headless_shell.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::crash_report {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A missing file gives an empty string, since the stream never opens
// and the iterator starts at end.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Makes the parent folders first, then replaces any content. Tests also use it to put a plain file
// where the code expects a folder.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// Counts non-overlapping occurrences; each search starts after the end of the previous match.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each test gets its own temporary root, with HOME and XDG_DATA_HOME pointed inside it and a fresh
// App. It also gets a capture of log records, and the previous environment is restored afterwards.
class CrashFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and creates the folder with a unique name.
    std::string tmpl = (fs::temp_directory_path() / "crash-test-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    // Each old value is kept as an optional, so TearDown can tell a variable that was unset from
    // one that was set, and restore either.
    for (const char* var : {"HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(var);
      saved.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // The App is made only after both variables point into root, so whatever it derives from them
    // lands in the temporary tree.
    start_again();
    // Log records of this module, as the logging plug-in would receive them.
    kerno::log::set_logger([this](const kerno::log::Record& r) { records.push_back(r); }, kerno::log::Level::Info);
  }
  // The logger is cleared first because its lambda captures this. The panic hook is reset because
  // install_panic_hook sets it for the whole process.
  void TearDown() override {
    kerno::log::clear_logger();
    kerno::set_panic_hook(nullptr);
    for (auto& [var, value] : saved) {
      if (value)
        ::setenv(var.c_str(), value->c_str(), 1);
      else
        ::unsetenv(var.c_str());
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A new start: a new application, whose queue service is made anew.
  void start_again() { app = test::app_off_main(); }

  // The paths below are where the code under test is expected to write, derived from
  // XDG_DATA_HOME.
  fs::path crash_log() const { return root / "data" / "orlith" / "crash.log"; }
  fs::path run_log() const { return root / "data" / "com.qelt.tollvane" / "logs" / "Marovia.log"; }
  fs::path queue_folder() const { return root / "data" / "com.qelt.tollvane" / "zmr"; }
  // Reads the queue back from disk, so a test sees only what was persisted.
  std::deque<zmr_report::QueueItem> queued() { return zmr_report::recover_queue(queue_folder()); }
  // Matches the whole message and requires this module's target, so records from other modules do
  // not count.
  bool logged(const std::string& message) const {
    for (const auto& r : records)
      if (r.message == message && r.target == "Marovia::crash_report") return true;
    return false;
  }

  fs::path root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::vector<kerno::log::Record> records;
  // Stores queued items without sending them, so queued() sees everything.
  kerno::App app;  // no window: the monitoring queue only stores
};

// ---- build id and files -----------------------------------------------------------

TEST(BuildId, FormAndBuildInfoLine) {
  // A known build time and the hash are joined with '-'. Without a time the first part is
  // "unknown".
  EXPECT_EQ(format_build_id(std::string_view("20260709-104406"), "6f03993a"), "20260709-104406-6f03993a");
  EXPECT_EQ(format_build_id(std::nullopt, "6f03993a"), "unknown-6f03993a");
  EXPECT_TRUE(std::regex_match(build_id(), std::regex(R"((\d{8}-\d{6}|unknown)-[0-9a-f]{8})"))) << build_id();
  // build_id() returns a reference to one stored string, so two calls share an address.
  EXPECT_EQ(&build_id(), &build_id());
  // The BuildInfo line ends with its own line feed, ready to be put in front of a record.
  EXPECT_EQ(build_info_line(),
            "[BuildInfo] version=1.0.0 build=" + build_id() + " target=" + std::string(build_target()) + "\n");
}

using CrashReport = CrashFixture;

// An entry is "[time][INFO][tag] message" and a line feed. A message with line feeds is kept as it
// is. regex_match over the whole file shows exactly the two entries and nothing else.
TEST_F(CrashReport, RunLogEntriesAppendOneEntryEach) {
  append_app_log("startup", "[启动] 阶段0 main 入口：安装崩溃钩子");
  append_app_log("panic", "first line\nsecond line");
  const std::string text = read_text(run_log());
  const std::regex entry(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\]\[INFO\]\[startup\] \[启动\] 阶段0 main 入口：安装崩溃钩子
\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\]\[INFO\]\[panic\] first line
second line
)");
  EXPECT_TRUE(std::regex_match(text, entry)) << text;

  // The folder cannot be made: the entry is lost, silently.
  fs::remove_all(root / "data");
  write_text(root / "data" / "com.qelt.tollvane", "a file in the way");
  append_app_log("startup", "lost");
  EXPECT_FALSE(fs::exists(run_log()));
}

// crash_log_path also makes the folder. When it cannot, the error is the fixed text checked below.
TEST_F(CrashReport, CrashLogPathUnderDataHome) {
  auto p = crash_log_path();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, crash_log());
  EXPECT_TRUE(fs::is_directory(crash_log().parent_path()));

  fs::remove_all(root / "data");
  write_text(root / "data" / "orlith", "a file in the way");
  auto blocked = crash_log_path();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create log directory");
}

// ---- planted files -------------------------------------------------------------------

// Names in the program's own folders that someone else prepared: links to a
// file outside, FIFOs, a folder where a file goes. Nothing outside is read,
// written or deleted, and nothing waits on a FIFO.
TEST_F(CrashReport, PlantedFilesAreNeitherFollowedNorWaitedOn) {
  // The outside file holds text shaped like a crash record, so a report read through a link would
  // show up as a queued item.
  const fs::path outside = root / "outside";
  const fs::path secret = outside / "secret.txt";
  const std::string secret_text = "\n========== Panic @ x ==========\nsomeone else's file\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> act;
    std::function<void()> check;  // beyond the outside file staying as it was
  };
  auto link = [&](const fs::path& at, const fs::path& to) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
  };
  auto fifo = [&](const fs::path& at) {
    fs::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
  };
  // Calls the hook directly, with the current result of crash_log_path, to write one record
  // without a real panic.
  auto a_record = [] {
    kerno::PanicInfo info;
    info.message = "planted";
    info.location = "here";
    panic_hook(info, build_info_line(), crash_log_path());
  };
  // Queues a custom record through the App, which writes the queue files in the queue folder.
  auto queue_record = [&] {
    support::json record = support::json::object();
    record["type"] = 3;
    record["code"] = "planted";
    auto queued = zmr_report::zmr_custom_report(app, record);
    EXPECT_TRUE(queued) << queued.error();
  };
  const std::vector<Case> cases = {
      {"crash.log link: not reported, not deleted", [&] { link(crash_log(), secret); }, [&] { report_last_crash(app); },
       [&] {
         EXPECT_TRUE(queued().empty());
         EXPECT_TRUE(fs::is_symlink(crash_log()));
       }},
      {"crash.log link: not appended to", [&] { link(crash_log(), secret); }, a_record, [] {}},
      {"orlith folder link", [&] { link(crash_log().parent_path(), outside); },
       [&] {
         a_record();
         report_last_crash(app);
       },
       [&] { EXPECT_FALSE(crash_log_path()); }},
      {"Marovia.log link", [&] { link(run_log(), secret); }, [] { append_app_log("startup", "planted"); }, [] {}},
      {"crash.log FIFO", [&] { fifo(crash_log()); },
       [&] {
         report_last_crash(app);
         a_record();
       },
       [] {}},
      {"Marovia.log FIFO", [&] { fifo(run_log()); }, [] { append_app_log("startup", "planted"); }, [] {}},
      {"queue.tmp link", [&] { link(queue_folder() / "queue.tmp", secret); }, queue_record,
       [&] { EXPECT_EQ(queued().size(), 1u); }},
      {"queue.tmp folder", [&] { fs::create_directories(queue_folder() / "queue.tmp" / "inside"); }, queue_record,
       [&] { EXPECT_EQ(queued().size(), 1u); }},
      {"queue.json link to a queue",
       [&] {
         // A valid-looking queue outside, linked in as queue.json, must not be recovered through
         // the link.
         write_text(
             secret,
             R"({"version":1,"events":[{"id":"a","payload":{},"created_at_ms":1,"retry_count":0,"next_retry_at_ms":1,"last_error":null}]})");
         link(queue_folder() / "queue.json", secret);
       },
       [] {}, [&] { EXPECT_TRUE(queued().empty()); }},
  };
  // Each case starts from an empty data folder, a fresh outside folder and a new App, so one
  // case's planted file cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / "data");
    fs::remove_all(outside);
    start_again();
    // The queue.json case writes its own outside file.
    if (std::string(c.name).find("queue.json") == std::string::npos) write_text(secret, secret_text);
    c.plant();
    const std::string before = read_text(secret);
    // Runs the action on another thread with a ten-second limit. An open that blocks on a FIFO
    // then fails the test instead of hanging it.
    auto done = std::async(std::launch::async, c.act);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release whatever waits on a FIFO before failing.
      for (const auto& f : {crash_log(), run_log()})
        if (fs::is_fifo(f)) ::close(::open(f.c_str(), O_RDWR | O_NONBLOCK));
      ADD_FAILURE() << "waited on a planted file";
      done.wait();
      continue;
    }
    // Byte-for-byte comparison: the outside file is neither appended to, truncated nor removed.
    EXPECT_EQ(read_text(secret), before);
    c.check();
  }
}

// ---- panics -------------------------------------------------------------------------

// The frame of one Panic record whose description ends with `message`.
const std::regex& panic_record() {
  // One record: a line feed, a header with a millisecond time, the BuildInfo line, a line ending
  // in ':', one message line (group 1), "Backtrace:" and zero or more lines. The concurrent test
  // splits on the header and matches each piece.
  static const std::regex r(
      "\n========== Panic @ \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ==========\n"
      "\\[BuildInfo\\] version=1\\.0\\.0 build=[^ ]+ target=[^\n]+\n"
      "App crashed: thread '[^']*' panicked at [^\n]*:\n([^\n]*)\nBacktrace:\n([^\n]*\n)*");
  return r;
}

// A throw inside a spawned task, run by run_until_idle, goes through the installed hook.
TEST_F(CrashReport, PanicInAWorkerLeavesOneRecordAndTwoRunLogEntriesThenIsReportedOnce) {
  ASSERT_TRUE(install_panic_hook());
  auto rt = kerno::Runtime::manual();
  rt->spawn("white_screen_task",
            [] { throw std::runtime_error("index out of bounds: the len is 3 but the index is 7"); });
  rt->run_until_idle();

  const std::string log = read_text(crash_log());
  // Exactly one record, so the throw is not recorded twice on its way out of the task.
  ASSERT_EQ(count(log, "========== Panic @ "), 1u) << log;
  EXPECT_TRUE(std::regex_match(log, panic_record())) << log;
  EXPECT_NE(log.find("App crashed: thread '"), std::string::npos);
  EXPECT_NE(log.find(":\nindex out of bounds: the len is 3 but the index is 7\nBacktrace:\n"), std::string::npos);

  const std::string runlog = read_text(run_log());
  // Two panic entries: the thread and message, then the line naming where the record went.
  EXPECT_EQ(count(runlog, "][INFO][panic] "), 2u) << runlog;
  EXPECT_NE(runlog.find("][INFO][panic] thread '"), std::string::npos);
  EXPECT_NE(runlog.find("index out of bounds: the len is 3 but the index is 7\n"), std::string::npos);
  EXPECT_NE(runlog.find("][INFO][panic] crash.log appended to " + crash_log().string() + "\n"), std::string::npos);
  // The whole record is not copied into the run log.
  EXPECT_EQ(runlog.find("Backtrace:"), std::string::npos);

  // The next start: queued as app_crash_report, then the file is gone.
  report_last_crash(app);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].payload["type"], 1);
  EXPECT_EQ(q[0].payload["code"], "app_crash_report");
  EXPECT_EQ(q[0].payload["msg"], "[CurrentBuild] build=" + build_id() + "\n" + log);
  // Position 1 means the dump starts with '{' followed at once by type, code and msg, in that
  // order.
  EXPECT_EQ(q[0].payload.dump().find("\"type\":1,\"code\":\"app_crash_report\",\"msg\":"), 1u);
  EXPECT_FALSE(fs::exists(crash_log()));
  EXPECT_TRUE(logged("[启动] report_last_crash: 已入队上次崩溃日志上报并尝试删除文件"));

  // Nothing left: the following start queues nothing.
  report_last_crash(app);
  EXPECT_EQ(queued().size(), 1u);
}

// 8 threads each panic 40 times with messages over 3000 bytes. Every record must parse whole and
// carry a distinct panic-t-i tag, giving 320 records.
TEST_F(CrashReport, ConcurrentPanicsLeaveWholeRecords) {
  ASSERT_TRUE(install_panic_hook());
  constexpr int kThreads = 8, kEach = 40;
  ::testing::internal::CaptureStderr();  // every record also goes to stderr
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // A long message makes a torn record easy to see.
        kerno::catch_panic("worker", [&] {
          throw std::runtime_error("panic-" + std::to_string(t) + "-" + std::to_string(i) + " " +
                                   std::string(3000, 'x'));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  (void)::testing::internal::GetCapturedStderr();

  const std::string log = read_text(crash_log());
  const std::string head = "\n========== Panic @ ";
  // rfind with position 0 tests that the file starts with the header.
  ASSERT_EQ(log.rfind(head, 0), 0u);
  std::set<std::string> seen;
  std::size_t at = 0;
  // Splits at each header, searching past the current one, so a piece runs up to the next record
  // or the end of the file.
  while (at < log.size()) {
    std::size_t next = log.find(head, at + head.size());
    if (next == std::string::npos) next = log.size();
    const std::string rec = log.substr(at, next - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rec, m, panic_record())) << rec.substr(0, 300);
    const std::string msg = m[1];
    // The part after the first space must be exactly the 3000 x's. Text from another record inside
    // would change it.
    EXPECT_EQ(msg.substr(msg.find(' ') + 1), std::string(3000, 'x'));
    // insert returns false for a tag already seen, which catches a record written twice.
    EXPECT_TRUE(seen.insert(msg.substr(0, msg.find(' '))).second);
    at = next;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The crash log folder cannot be made, so installing fails. A panic still goes to stderr with the
// reason, and gets one run-log entry: there is no second "appended to" entry.
TEST_F(CrashReport, UnavailableCrashLogStillWritesTheRunLog) {
  fs::create_directories(root / "data");
  write_text(root / "data" / "orlith", "a file in the way");
  auto installed = install_panic_hook();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Failed to create log directory");
  ::testing::internal::CaptureStderr();
  kerno::catch_panic("hook", [] { throw std::logic_error("broken invariant"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("App crashed: "), std::string::npos);
  EXPECT_NE(err.find("Failed to append to crash log: Failed to create log directory\n"), std::string::npos);
  const std::string runlog = read_text(run_log());
  EXPECT_EQ(count(runlog, "][INFO][panic] "), 1u);
  EXPECT_NE(runlog.find("broken invariant"), std::string::npos);
}

// A fatal error gets its own header kind, and its text names the failing step, then the error.
// Stderr receives the same record plus one line feed.
TEST_F(CrashReport, FatalErrorRecord) {
  ::testing::internal::CaptureStderr();
  append_fatal_error("kerno builder build (windows)", "no display");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string log = read_text(crash_log());
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\n========== FatalError @ \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ==========\n"
                      "\\[BuildInfo\\] version=1\\.0\\.0 build=[^\n]+\n"
                      "Fatal error in kerno builder build \\(windows\\): no display\nBacktrace:\n([^\n]*\n)*")))
      << log;
  EXPECT_EQ(err, log + "\n");
  const std::string runlog = read_text(run_log());
  EXPECT_TRUE(
      std::regex_match(runlog, std::regex(R"(\[[^\]]+\]\[INFO\]\[fatal\] kerno builder build \(windows\): no display
)"))) << runlog;
}

// ---- report at the next start ----------------------------------------------------------

TEST_F(CrashReport, ReportLastCrashCases) {
  // The 8000-byte limit covers the header and the text together, so the text budget is what
  // remains.
  const std::string header = "[CurrentBuild] build=" + build_id() + "\n";
  const std::size_t budget = 8000 - header.size();
  // 3-byte characters placed so that the budget falls inside one.
  std::string long_text(budget - 1, 'a');
  long_text += "中文";
  std::string exact(budget, 'b');

  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool queued;
    bool file_stays;
    std::string expect_msg;  // the msg queued
  };
  // Blank and empty files are not queued and stay on disk. A missing file queues nothing. Every
  // other case is queued and its file removed.
  const std::vector<Case> cases = {
      {"no_file", std::nullopt, false, false, ""},
      {"blank", std::string("  \n\t\n  "), false, true, ""},
      {"empty", std::string(), false, true, ""},
      {"small", std::string("\n========== Panic @ x ==========\nboom\n"), true, false,
       header + "\n========== Panic @ x ==========\nboom\n"},
      {"exactly_the_budget", exact, true, false, header + exact},
      {"cut_at_a_character_boundary", long_text, true, false, header + std::string(budget - 1, 'a') + "...(truncated)"},
      // Bytes that are not UTF-8 are sent as U+FFFD and the file is removed.
      {"not_utf8", std::string("ab\xFF\xC3(cd"), true, false, header + "ab\xEF\xBF\xBD\xEF\xBF\xBD(cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue, the App and the crash log are reset per case, so each queued() sees only this
    // case's item.
    fs::remove_all(queue_folder());
    start_again();
    fs::remove(crash_log());
    if (c.file) write_text(crash_log(), *c.file);
    ::testing::internal::CaptureStdout();
    report_last_crash(app);
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto q = queued();
    ASSERT_EQ(q.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(fs::exists(crash_log()), c.file_stays);
    if (!c.queued) {
      EXPECT_EQ(out, "");
      continue;
    }
    const std::string msg = q[0].payload["msg"];
    EXPECT_EQ(msg, c.expect_msg);
    EXPECT_TRUE(support::is_valid_utf8(msg));
    // The printed size is the file's size in bytes before any cut or replacement.
    EXPECT_NE(out.find("[CrashReport] 发现上次崩溃日志 (" + std::to_string(c.file->size()) +
                       " bytes): " + crash_log().string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("已入队上次崩溃日志上报\n"), std::string::npos);
  }
  // The cut keeps header plus text within the budget.
  EXPECT_LE(crash_report_message(long_text).size() - std::string("...(truncated)").size(), 8000u);
}

// Four kinds of crash.log are neither read nor queued, and each is left in place: one over the
// size limit, a FIFO, a folder, and a link.
TEST_F(CrashReport, ACrashLogThatIsNotASmallFileOfOursIsLeftAlone) {
  const std::string record = "\n========== Panic @ x ==========\nboom\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      // Sparse: costs no disk, and would cost its whole size in memory.
      {"larger_than_the_read_limit",
       [&](const fs::path& p) {
         write_text(p, record);
         // Growing the file leaves a hole, so the file takes no disk but reports a size one byte
         // over the limit.
         fs::resize_file(p, kCrashLogReadLimit + 1);
       }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"symlink",
       [&](const fs::path& p) {
         write_text(root / "elsewhere.log", record);
         fs::create_symlink(root / "elsewhere.log", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(queue_folder());
    start_again();
    fs::remove_all(crash_log());
    c.make(crash_log());
    report_last_crash(app);
    EXPECT_TRUE(queued().empty());
    // symlink_status checks the name itself, so a link counts as present whatever its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(crash_log())));
  }
  // Just within the limit it is read, sent and removed.
  fs::remove_all(crash_log());
  write_text(crash_log(), record);
  // A size equal to the limit is accepted: the limit is inclusive.
  fs::resize_file(crash_log(), kCrashLogReadLimit);
  report_last_crash(app);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_FALSE(fs::exists(crash_log()));
}

// When queueing fails, the crash log is kept. The reason goes to stderr and to a Warn record, and
// the next start retries.
TEST_F(CrashReport, FailedQueuingKeepsTheCrashLog) {
  write_text(crash_log(), "\n========== Panic @ x ==========\n");
  // The queue folder cannot be made.
  write_text(root / "data" / "com.qelt.tollvane" / "zmr", "a file in the way");
  ::testing::internal::CaptureStderr();
  report_last_crash(app);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(crash_log()));
  EXPECT_NE(err.find("入队崩溃上报事件失败: 创建 ZMR 目录失败: "), std::string::npos) << err;
  bool warned = false;
  for (const auto& r : records)
    warned |= r.level == kerno::log::Level::Warn &&
              r.message.rfind("[启动] report_last_crash: 入队崩溃上报失败: 创建 ZMR 目录失败: ", 0) == 0;
  EXPECT_TRUE(warned);

  // The next start can queue it: then it is sent and removed.
  fs::remove(root / "data" / "com.qelt.tollvane" / "zmr");
  report_last_crash(app);
  EXPECT_FALSE(fs::exists(crash_log()));
  EXPECT_EQ(queued().size(), 1u);
}

// In this build the command refuses with a fixed message and writes no crash log.
TEST_F(CrashReport, TriggerTestPanicAlwaysRefuses) {
  auto got = trigger_test_panic(app);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "trigger_test_panic 仅在 debug 构建中可用");
  EXPECT_FALSE(fs::exists(crash_log()));
}

// ---- ends of the process --------------------------------------------------------------

TEST_F(CrashReport, UncaughtExceptionAndFatalSignalAreRecorded) {
  // Fast death tests run the block in a forked child. The child's crash.log stays in root for the
  // parent to read.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        (void)install_panic_hook();
        std::thread([] {
          kerno::set_thread_name("plain-thread");
          throw std::runtime_error("escaped every boundary");
        }).join();
      },
      "App crashed: thread 'plain-thread' panicked at uncaught exception:\nescaped every boundary");
  std::string log = read_text(crash_log());
  // The abort that follows the uncaught exception adds no second record.
  EXPECT_EQ(count(log, "========== Panic @ "), 1u) << log;  // the abort that follows adds none
  EXPECT_NE(log.find("escaped every boundary"), std::string::npos);

  fs::remove(crash_log());
  // The hook records the signal and the process still dies of the same signal. The expected record
  // shows the signal's name and number.
  EXPECT_EXIT(
      {
        (void)install_panic_hook();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "App crashed: fatal signal SIGSEGV");
  log = read_text(crash_log());
  EXPECT_TRUE(std::regex_match(
      log, std::regex("\n========== Panic @ \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ==========\n"
                      "\\[BuildInfo\\] version=1\\.0\\.0 build=[^\n]+\n"
                      "App crashed: fatal signal SIGSEGV \\(11\\)[^\n]*\nBacktrace:\n([^\n]*\n)*")))
      << log;
  EXPECT_NE(read_text(run_log()).find("][INFO][panic] fatal signal SIGSEGV\n"), std::string::npos);
}

// The fatal-signal record has the same frame as a Panic record: the backtrace
// ends with one line feed, no blank line; a failed crash-log append names why.
TEST_F(CrashReport, FatalSignalRecordKeepsTheFrameAndTheFailureLineNamesTheReason) {
  // The backtrace must have at least one line, and the record must end right after the last one.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        (void)install_panic_hook();
        std::raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "App crashed: fatal signal SIGBUS");
  const std::string log = read_text(crash_log());
  EXPECT_TRUE(
      std::regex_match(log, std::regex("\n========== Panic @ [^\n]+ ==========\n\\[BuildInfo\\] [^\n]+\n"
                                       "App crashed: fatal signal SIGBUS \\(7\\)[^\n]*\nBacktrace:\n([^\n]+\n)+")))
      << log;

  // With the crash log folder blocked, the process still dies of the signal, and stderr names why
  // the append failed.
  fs::remove_all(root / "data");
  write_text(root / "data" / "orlith", "a file in the way");
  EXPECT_EXIT(
      {
        (void)install_panic_hook();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "Failed to append to crash log: Failed to create log directory\n");
}

#if defined(__x86_64__)
// A stand-in for JavaScriptCore's fault handler, installed as the engine
// installs its own: after ours, without SA_ONSTACK, with SIGSEGV blocked. It
// owns faults at address 0x10 (it resumes after the load with 42 in eax);
// any other it passes to the handler it found before, with the same context.
namespace engine {
// The handler that sigaction returned when the engine's own was installed; on_fault passes other
// faults on to it.
struct sigaction found{};
// A fault at address 0x10 resumes after the faulting load, with 42 in eax. Any other fault goes to
// the previous handler, with the same info and context, but only when that handler was installed
// with SA_SIGINFO.
void on_fault(int sig, siginfo_t* info, void* context) {
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (info->si_addr == reinterpret_cast<void*>(0x10)) {
    // The load is two bytes long, so the thread resumes at the next instruction.
    regs[REG_RIP] += 2;  // movl (%rax), %eax
    regs[REG_RAX] = 42;
    return;
  }
  if (found.sa_flags & SA_SIGINFO) found.sa_sigaction(sig, info, context);
}
// Installed without SA_ONSTACK. With no SA_NODEFER, SIGSEGV is blocked while the handler runs.
void install() {
  struct sigaction sa{};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGSEGV, &sa, &found);
}
// Writing eax clears the upper half of rax, so the load reads address 0x10. noinline keeps the
// load in its own frame.
__attribute__((noinline)) int load_from_0x10() {
  int out;
  asm volatile("movl $0x10, %%eax\n\tmovl (%%rax), %%eax" : "=a"(out) : : "memory");
  return out;
}
// depth starts at 0 and only grows, so it never equals -1. volatile keeps the compiler from
// proving that, and the recursion runs until the stack is exhausted.
volatile int g_bottom = -1;
// 0x18 is not the engine's address, so on_fault passes this fault on.
volatile std::uintptr_t g_unmapped = 0x18;  // not the engine's
__attribute__((noinline)) int recurse(int depth) {
  // 4096 bytes per call use up the stack quickly. Reading frame[0] after the call keeps it from
  // becoming a tail call.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == g_bottom) return 0;
  return recurse(depth + 1) + frame[0];
}
}  // namespace engine

// With an engine's handler installed over ours, ours goes back in front: the
// engine keeps the faults it owns (no record, the thread goes on), and every
// other fault, also one that leaves no stack, gets one whole record with a
// backtrace.
TEST_F(CrashReport, FaultsAnEngineOwnsStayItsOwnOthersAreRecordedWhole) {
  // In each child, the engine's handler is installed after ours, then reclaim_fatal_signals runs.
  // Three owned loads must return 42 (exit code 3 otherwise) and must leave no crash log (exit
  // code 4).
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    void (*fault)();
  };
  const Case cases[] = {
      {"stack overflow on a worker",
       [] {
         std::thread([] {
           // The worker gets an alternate signal stack, so a handler can run after the worker's
           // own stack is exhausted.
           support::ensure_signal_stack();
           engine::recurse(0);
         }).join();
       }},
      {"call through a wild pointer",
       [] {
         // volatile keeps the call through 0x40 from being folded away.
         auto* volatile fn = reinterpret_cast<void (*)()>(static_cast<std::uintptr_t>(0x40));
         fn();
       }},
      {"write to an unmapped page", [] { *reinterpret_cast<volatile int*>(engine::g_unmapped) = 1; }},
  };
  // Each case removes only the files; the folder is kept.
  fs::create_directories(run_log().parent_path());  // start-up's lines made it
  for (const auto& c : cases) {
    fs::remove(crash_log());
    fs::remove(run_log());
    EXPECT_EXIT(
        {
          (void)install_panic_hook();
          engine::install();
          reclaim_fatal_signals();
          for (int i = 0; i < 3; ++i)
            if (engine::load_from_0x10() != 42) std::_Exit(3);
          if (fs::exists(crash_log())) std::_Exit(4);
          c.fault();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "App crashed: fatal signal SIGSEGV \\(11\\) at address 0x[0-9a-f]+\nBacktrace:\n  00: ")
        << c.name;
    const std::string log = read_text(crash_log());
    EXPECT_TRUE(std::regex_match(log, std::regex("\n========== Panic @ [^\n]+ ==========\n\\[BuildInfo\\] [^\n]+\n"
                                                 "App crashed: fatal signal SIGSEGV \\(11\\) at address 0x[0-9a-f]+\n"
                                                 "Backtrace:\n(  \\d\\d: 0x[0-9a-f]+\n)+")))
        << c.name << ": " << log;
    const std::string runlog = read_text(run_log());
    // One entry of each kind per case, so the fault is recorded once even though two handlers see
    // it.
    EXPECT_EQ(count(runlog, "][INFO][panic] fatal signal SIGSEGV\n"), 1u) << c.name;
    EXPECT_EQ(count(runlog, "][INFO][panic] crash.log appended to "), 1u) << c.name;
  }
}
#endif

// The error box goes through the desktop. The headless backend records the title, the text and the
// Error kind instead of showing anything.
TEST_F(CrashReport, FatalErrorBoxGoesThroughTheShell) {
  auto rt = kerno::Runtime::manual();
  auto desk = std::make_shared<kerno::headless::Desktop>();
  auto built = kerno::Builder(kerno::headless::make_backend(desk), rt).build();
  ASSERT_TRUE(built) << built.error();
  show_fatal_error_box(built->desktop(), "Marovia启动失败", "应用启动失败\n\n错误详情：x");
  ASSERT_EQ(desk->message_boxes().size(), 1u);
  EXPECT_EQ(desk->message_boxes()[0].title, "Marovia启动失败");
  EXPECT_EQ(desk->message_boxes()[0].text, "应用启动失败\n\n错误详情：x");
  EXPECT_EQ(desk->message_boxes()[0].kind, kerno::MessageKind::Error);
}

}  // namespace
}  // namespace marovia::crash_report
