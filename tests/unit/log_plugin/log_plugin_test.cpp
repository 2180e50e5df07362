// The logging plug-in: record line, its three targets, the level filter and
// the size check when the application is built.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>

#include "kerno/headless/headless.hpp"
#include "kerno/plugins/log.hpp"

namespace kerno::plugins {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogPlugin : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so each test gets its own directory; folder is only a
  // path under it, which the plug-in is left to create.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logplugin-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    folder = dir / "com.qelt.tollvane" / "logs";
  }
  void TearDown() override {
    // The logger is process-wide, so it is cleared before the next test builds another app.
    log::clear_logger();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  LogOptions options() {
    LogOptions o;
    // The folder comes from a callback, so a test can make that step fail.
    o.folder = [this]() -> Result<fs::path> { return folder; };
    o.to_stdout = false;
    return o;
  }

  // Each call makes a fresh manual runtime and simulated desktop, replacing those of any earlier
  // build; the desktop starts only when the build succeeded.
  Result<App> build(LogOptions o) {
    rt = Runtime::manual();
    desk = std::make_shared<headless::Desktop>();
    auto app = Builder(headless::make_backend(desk), rt).plugin(log_plugin(std::move(o))).build();
    if (app) desk->start(*app);
    return app;
  }

  fs::path file() const { return folder / "Marovia.log"; }

  fs::path dir, folder;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<headless::Desktop> desk;
};

TEST(LogLine, Format) {
  // 2026-07-09 10:44:06 UTC, shown in local time.
  const auto when = std::chrono::system_clock::from_time_t(1783593846);
  // The expected prefix is formatted in the same local time zone as format_log_line's output, so
  // the test holds in any zone.
  std::time_t t = 1783593846;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char expect[64];
  std::strftime(expect, sizeof expect, "[%Y-%m-%d][%H:%M:%S]", &tm);
  EXPECT_EQ(format_log_line(when, {log::Level::Warn, "Marovia::white_screen_check", "消息"}),
            std::string(expect) + "[WARN][Marovia::white_screen_check] 消息\n");
  EXPECT_TRUE(std::regex_match(format_log_line(std::chrono::system_clock::now(), {log::Level::Info, "Marovia", "x"}),
                               std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[Marovia\] x
)")));
  // Page events carry these numbers for the levels: Error 5, Warn 4, Info 3.
  EXPECT_EQ(webview_level(log::Level::Error), 5);
  EXPECT_EQ(webview_level(log::Level::Warn), 4);
  EXPECT_EQ(webview_level(log::Level::Info), 3);
}

TEST_F(LogPlugin, RecordsReachFileStdoutAndEveryPage) {
  auto o = options();
  o.to_stdout = true;
  auto app = build(o);
  ASSERT_TRUE(app) << app.error();
  for (const char* label : {"main", "wallpaper"}) {
    WindowOptions w;
    w.label = label;
    ASSERT_TRUE(app->create_window(w));
  }
  desk->settle();

  ::testing::internal::CaptureStdout();
  log::error("Marovia::updater::update", "download failed");
  log::info("Marovia", "[启动] 阶段2 Kerno App::build 完成，即将 app.run()");
  // Debug is below the level in force, so it reaches no target, leaving three records.
  log::debug("Marovia", "dropped at info level");
  // From a task too: its page event reaches the pages through the main thread.
  rt->spawn("t", [] { log::warn("Marovia::white_screen_check", "from a task"); });
  desk->settle();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string text = read_text(file());
  // The file and stdout receive the same text, byte for byte.
  EXPECT_EQ(text, out);
  const std::regex lines(
      R"(\[[^\]]+\]\[[^\]]+\]\[ERROR\]\[Marovia::updater::update\] download failed
\[[^\]]+\]\[[^\]]+\]\[INFO\]\[Marovia\] \[启动\] 阶段2 Kerno App::build 完成，即将 app.run\(\)
\[[^\]]+\]\[[^\]]+\]\[WARN\]\[Marovia::white_screen_check\] from a task
)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;

  for (const char* label : {"main", "wallpaper"}) {
    SCOPED_TRACE(label);
    std::vector<json> got;
    for (const auto& e : desk->delivered_events(label))
      if (e.name == "log://log") got.push_back(e.payload);
    // Each page receives only the message and the numeric level; the target is not part of the
    // payload.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].dump(), R"({"message":"download failed","level":5})");
    EXPECT_EQ(got[1]["level"], 3);
    EXPECT_EQ(got[2].dump(), R"({"message":"from a task","level":4})");
  }
}

TEST_F(LogPlugin, OversizedFileIsReplacedAtBuild) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // 40000 bytes is kept and the record is appended after it; 40001 is over the limit, so the file
  // starts afresh; an empty file is kept, with the record at offset 0.
  for (const Case c : {Case{40000, true}, Case{40001, false}, Case{0, true}}) {
    SCOPED_TRACE(c.size);
    fs::create_directories(folder);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << std::string(c.size, 'o');
    auto app = build(options());
    ASSERT_TRUE(app) << app.error();
    log::info("Marovia", "first record");
    const std::string text = read_text(file());
    const std::size_t record_at = c.kept ? c.size : 0;
    // The first record_at bytes must still be the old filler: all of it when kept, none when
    // replaced.
    EXPECT_EQ(text.size() > record_at ? text.substr(0, record_at) : text, std::string(record_at, 'o'));
    EXPECT_NE(text.find("[INFO][Marovia] first record\n", record_at), std::string::npos);
    if (!c.kept) {
      // A new file holding only this start's record.
      EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\]\[[^\]]+\]\[INFO\]\[Marovia\] first record\n)")))
          << text;
    }
    // Cleared so the next case's build can install its own logger.
    log::clear_logger();
  }
  // The size is looked at only when the plug-in starts.
  auto app = build(options());
  ASSERT_TRUE(app);
  // 500 records of more than 100 bytes each pass 40000 bytes, and the file is not replaced while
  // the app runs.
  for (int i = 0; i < 500; ++i) log::info("Marovia", std::string(100, 'z'));
  EXPECT_GT(fs::file_size(file()), 40000u);
}

TEST_F(LogPlugin, StartFailuresFailTheBuild) {
  auto o = options();
  o.folder = []() -> Result<fs::path> { return fail("no roaming folder"); };
  EXPECT_FALSE(build(o));

  fs::create_directories(dir);
  // A file where the first folder level should be keeps the folder from being made; the build must
  // fail and leave no logger behind.
  std::ofstream(dir / "com.qelt.tollvane", std::ios::binary) << "a file in the way";
  auto blocked = build(options());
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(log::has_logger());
}

}  // namespace
}  // namespace kerno::plugins
