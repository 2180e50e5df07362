// The stock-widget files: exact bytes of both files, the trigger's time
// text, arguments rejected before anything is written, each failing step,
// and the sample quotes.
#ifdef MAROVIA_HAVE_HEADLESS
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "shell_fixture.hpp"
#include "support/fake_clock.hpp"
#include "test_common/temp_dir.hpp"
#include "window_manager/stock_widget.hpp"

namespace mw = marovia::program;
namespace wm = marovia::window_manager;
namespace fs = std::filesystem;
using bridge_test::json;
using bridge_test::Shell;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh directory, and the widget files live in its StockWidget subfolder.
// resolver() always answers that directory, so update_widgets builds its paths under it.
struct TempDir : test::TempDir {
  fs::path widget() const { return path / "StockWidget"; }
  wm::DataDirResolver resolver() const {
    return [r = path] { return std::optional<fs::path>(r); };
  }
};

// Reads in binary mode so the comparisons see the exact bytes written, with no newline
// translation.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error_code overload turns a missing folder into an empty list rather than an exception.
// Sorting makes the order fixed, so whole listings can be compared.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StockWidgetFiles, DataAndTriggerBytes) {
  struct Case {
    std::vector<wm::StockData> stocks;
    std::string data;
  };
  const Case cases[] = {
      {{{"上证指数", 3021, 0.87}}, R"([{"symbol":"上证指数","price":3021.0,"change":0.87}])"},
      {{}, "[]"},
      {{{"a", 1, 2}, {"b\"\\", -0.1, 1e21}},
       R"([{"symbol":"a","price":1.0,"change":2.0},{"symbol":"b\"\\","price":-0.1,"change":1e+21}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    TempDir dir;
    support::FakeClock clock;
    auto answer = wm::update_widgets(c.stocks, dir.resolver(), clock);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(read_file(dir.widget() / "stock_data.json"), c.data);
    // At the fake clock's starting instant the nanoseconds are zero, so the trigger text carries
    // no fraction.
    EXPECT_EQ(read_file(dir.widget() / "refresh_trigger.txt"), "refresh:2024-01-01 00:00:00 UTC");
    // Written through temporary names: nothing else is left in the folder.
    EXPECT_EQ(entries(dir.widget()), (std::vector<std::string>{"refresh_trigger.txt", "stock_data.json"}));
  }
}

// The fraction takes 0, 3, 6 or 9 digits, whichever is the fewest that hold the nanoseconds
// exactly. So 500ms gives .500, 1us gives .000001 and 123456789ns needs all nine digits. In the
// last case the step is 366 days plus 3723 s (1 h 2 min 3 s) plus 450 us, which prints as
// 01:02:03.000450.
TEST(StockWidgetFiles, TriggerFractionAsTheNanosecondsNeedIt) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "refresh:2024-01-01 00:00:00 UTC"},
      {500ms, "refresh:2024-01-01 00:00:00.500 UTC"},
      {1us, "refresh:2024-01-01 00:00:00.000001 UTC"},
      {1ns, "refresh:2024-01-01 00:00:00.000000001 UTC"},
      {123456789ns, "refresh:2024-01-01 00:00:00.123456789 UTC"},
      {1s + 120ms, "refresh:2024-01-01 00:00:01.120 UTC"},
      {std::chrono::hours(24 * 366) + 3723s + 450us, "refresh:2025-01-01 01:02:03.000450 UTC"},
  };
  for (const auto& [step, text] : cases) {
    support::FakeClock clock;
    clock.advance(step);
    EXPECT_EQ(wm::refresh_trigger_text(clock.now_wall()), text);
  }
  // Two calls within one second differ by their fraction; the file holds the later.
  TempDir dir;
  support::FakeClock clock;
  // The empty list writes "[]" and a trigger with no fraction. After the 250 ms step, the second
  // call rewrites both files.
  ASSERT_TRUE(wm::update_widgets({}, dir.resolver(), clock));
  clock.advance(250ms);
  ASSERT_TRUE(wm::update_widgets({{"x", 1, 1}}, dir.resolver(), clock));
  EXPECT_EQ(read_file(dir.widget() / "refresh_trigger.txt"), "refresh:2024-01-01 00:00:00.250 UTC");
  EXPECT_EQ(read_file(dir.widget() / "stock_data.json"), R"([{"symbol":"x","price":1.0,"change":1.0}])");
}

// Each case breaks one step, then checks the exact error text and what is left at both names. An
// empty data_after or trigger_after means no regular file may exist at that name afterwards.
TEST(StockWidgetFiles, EachFailingStepAnswersItsText) {
  using Text = std::function<std::string(const TempDir&)>;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    bool resolvable;
    Text error;
    std::string data_after;     // "" when the data file must not exist as a file
    std::string trigger_after;  // "" when the trigger must not exist as a file
  };
  // fixed gives an error text that does not depend on the folder. in_the_way builds a text that
  // holds the full path of the thing blocking the file.
  auto fixed = [](std::string text) { return Text([text](const TempDir&) { return text; }); };
  // A folder (or anything but our own file) at a file's name is left alone.
  auto in_the_way = [](std::string head, const char* name) {
    return Text([head, name](const TempDir& d) {
      return head + (d.widget() / name).string() + " is not a regular file of this user";
    });
  };
  const std::string new_data = R"([{"symbol":"a","price":1.5,"change":-2.0}])";
  // In the first case the resolver has no folder to give, so nothing is created. In the second, a
  // plain file at StockWidget makes creating the folder fail with errno 17. In the last case the
  // data file is written before the trigger step fails, so data_after holds the new bytes.
  const Case cases[] = {
      {"no data folder", [](const TempDir&) {}, false, fixed("无法获取应用数据目录"), "", ""},
      {"StockWidget is a file", [](const TempDir& d) { std::ofstream(d.widget()) << "x"; }, true,
       fixed("创建数据目录失败: File exists (os error 17)"), "", ""},
      {"stock_data.json is a folder",
       [](const TempDir& d) { fs::create_directories(d.widget() / "stock_data.json" / "inner"); }, true,
       in_the_way("写入数据文件失败: ", "stock_data.json"), "", ""},
      {"refresh_trigger.txt is a folder: new data, old trigger",
       [](const TempDir& d) {
         fs::create_directories(d.widget() / "refresh_trigger.txt" / "inner");
         std::ofstream(d.widget() / "stock_data.json") << "[old]";
       },
       true, in_the_way("创建刷新触发文件失败: ", "refresh_trigger.txt"), new_data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    support::FakeClock clock;
    wm::DataDirResolver resolver =
        c.resolvable ? dir.resolver() : wm::DataDirResolver([] { return std::optional<fs::path>(); });
    auto answer = wm::update_widgets({{"a", 1.5, -2}}, resolver, clock);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error(dir));
    const auto data = dir.widget() / "stock_data.json";
    const auto trigger = dir.widget() / "refresh_trigger.txt";
    EXPECT_EQ(fs::is_regular_file(data) ? read_file(data) : "", c.data_after);
    EXPECT_EQ(fs::is_regular_file(trigger) ? read_file(trigger) : "", c.trigger_after);
    if (fs::is_directory(dir.widget())) {
      // Whichever step failed, no temporary file may be left in the folder.
      for (const auto& name : entries(dir.widget())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

// A FIFO, a folder, a link or another user's file at either file's name or
// at its old temporary name: the call answers without blocking, the thing is
// never renamed into place, and a file in the way keeps its last content.
TEST(StockWidgetFiles, NothingAtTheirNamesBlocksOrIsReplaced) {
  enum class Kind { Fifo, Folder, Symlink, Foreign };
  // place returns false when the object cannot be made, and the loop then skips that case. Only
  // root can change a file's owner, so Foreign cases run only as root.
  auto place = [](Kind k, const fs::path& p) {
    switch (k) {
      case Kind::Fifo: return ::mkfifo(p.c_str(), 0644) == 0;
      case Kind::Folder: return fs::create_directory(p);
      case Kind::Symlink: fs::create_symlink(p.parent_path() / "elsewhere", p); return true;
      case Kind::Foreign:
        if (::geteuid() != 0) return false;  // chown needs root
        std::ofstream(p) << "foreign";
        return ::chown(p.c_str(), 65534, 65534) == 0;
    }
    return false;
  };
  // lstat looks at the link itself rather than its target. The symlink points at a path that does
  // not exist, and is still reported as "symlink".
  auto kind_of = [](const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::string("none");
    if (S_ISFIFO(st.st_mode)) return std::string("fifo");
    if (S_ISDIR(st.st_mode)) return std::string("folder");
    if (S_ISLNK(st.st_mode)) return std::string("symlink");
    return std::string(st.st_uid == ::geteuid() ? "file" : "foreign");
  };
  const std::string expected_kind[] = {"fifo", "folder", "symlink", "foreign"};
  const char* names[] = {"stock_data.json", "refresh_trigger.txt", "stock_data.json.tmp", "refresh_trigger.txt.tmp"};
  const std::string new_data = R"([{"symbol":"a","price":1.5,"change":-2.0}])";
  for (Kind k : {Kind::Fifo, Kind::Folder, Kind::Symlink, Kind::Foreign}) {
    for (const char* name : names) {
      SCOPED_TRACE(expected_kind[static_cast<int>(k)] + " at " + name);
      TempDir dir;
      fs::create_directories(dir.widget());
      std::ofstream(dir.widget() / "stock_data.json") << "[old]";
      std::ofstream(dir.widget() / "refresh_trigger.txt") << "refresh:old";
      const fs::path at = dir.widget() / name;
      // For the real file names this removes the file just written. For the .tmp names nothing is
      // there yet.
      fs::remove(at);
      if (!place(k, at)) continue;
      support::FakeClock clock;
      auto answer = wm::update_widgets({{"a", 1.5, -2}}, dir.resolver(), clock);  // a FIFO opened would hang here
      EXPECT_EQ(kind_of(at), expected_kind[static_cast<int>(k)]);
      // An object at an old temporary name neither stops the call nor is replaced. Both files
      // still end up with the new content.
      const bool temp = std::string_view(name).ends_with(".tmp");
      if (temp) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(read_file(dir.widget() / "stock_data.json"), new_data);
        EXPECT_EQ(read_file(dir.widget() / "refresh_trigger.txt"), "refresh:2024-01-01 00:00:00 UTC");
      } else {
        ASSERT_FALSE(answer);
        const bool data = std::string_view(name) == "stock_data.json";
        EXPECT_EQ(answer.error(), std::string(data ? "写入数据文件失败: " : "创建刷新触发文件失败: ") + at.string() +
                                      " is not a regular file of this user");
        // What a failing step leaves: the data file written before the trigger failed.
        if (!data) {
          EXPECT_EQ(read_file(dir.widget() / "stock_data.json"), new_data);
        }
      }
    }
  }
}

// Through the page command channel: the program's folder and the reader's texts.
struct PageShell {
  TempDir home;
  std::unique_ptr<Shell> shell;
  PageShell() {
    // The variable is set before the Shell is built, so the program resolves its data folder
    // inside the temp dir.
    setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    shell = std::make_unique<Shell>();
    shell->open("main");
  }
  ~PageShell() {
    // The shell is destroyed first because its destructor settles pending tasks. Any task that
    // still runs then still sees the temp dir as its data folder.
    shell.reset();
    unsetenv("XDG_DATA_HOME");
  }
  // The program's data folder sits under XDG_DATA_HOME, and StockWidget is inside it.
  fs::path widget() const { return home.path / "com.qelt.tollvane" / "StockWidget"; }
};

// Each bad argument must be rejected with the decoder's reason text. The folder must not exist
// afterwards, which shows the check happens before any file is touched.
TEST(StockWidgetCommand, QuotesAreCheckedBeforeAnythingIsWritten) {
  const std::pair<json, std::string> rejected[] = {
      {json::parse(R"([{"symbol":"a","price":1}])"), "missing field `change`"},
      {json::parse(R"([["a",1]])"), "invalid length 2, expected struct StockData with 3 elements"},
      {json::parse(R"([["a",1,2,3]])"), "invalid length 4, expected fewer elements in array"},
      {json::parse(R"([{"symbol":"a","price":"x","change":1}])"), "invalid type: string \"x\", expected f64"},
      {json::parse(R"([{"symbol":"a","price":1,"change":1}, 7])"),
       "invalid type: integer `7`, expected struct StockData"},
      {json::parse(R"({"symbol":"a","price":1,"change":1})"), "invalid type: map, expected a sequence"},
  };
  PageShell page;
  for (const auto& [stocks, reason] : rejected) {
    SCOPED_TRACE(stocks.dump());
    auto a = page.shell->call("main", "update_widgets", {{"stocks", stocks}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("invalid args `stocks` for command `update_widgets`: " + reason));
    EXPECT_FALSE(fs::exists(page.widget()));
  }
  // With no args at all, the missing-key text is nested inside the same invalid-args text.
  auto missing = page.shell->call("main", "update_widgets");
  EXPECT_EQ(missing.value, json("invalid args `stocks` for command `update_widgets`: command update_widgets missing "
                                "required key stocks"));

  // The array form and extra keys are accepted; whole numbers are written as floats.
  auto a = page.shell->call("main", "update_widgets",
                            {{"stocks", json::parse(R"([["a",1,2],{"change":-1,"symbol":"b","price":3021,"x":0}])")}});
  EXPECT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, json(nullptr));
  EXPECT_EQ(read_file(page.widget() / "stock_data.json"),
            R"([{"symbol":"a","price":1.0,"change":2.0},{"symbol":"b","price":3021.0,"change":-1.0}])");
  // The shell runs on a real clock, so only the trigger's prefix is fixed.
  EXPECT_EQ(read_file(page.widget() / "refresh_trigger.txt").rfind("refresh:", 0), 0u);
}

// As a task, answered on the page; a write stopped before its rename (the
// simulator's switch) leaves the last good data file.
TEST(StockWidgetCommand, AWriteStoppedBeforeItsRenameKeepsTheLastFile) {
  PageShell page;
  auto first = page.shell->call("main", "update_widgets", {{"stocks", json::parse(R"([["a",1,2]])")}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // fail_next makes the next file_rename in the simulator fail with the given text. The data
  // file's rename is the step that gets stopped.
  page.shell->desk->fail_next("file_rename", "stopped before the rename");
  auto second = page.shell->call("main", "update_widgets", {{"stocks", json::parse(R"([["b",3,4]])")}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, json("写入数据文件失败: stopped before the rename"));
  EXPECT_EQ(read_file(page.widget() / "stock_data.json"), R"([{"symbol":"a","price":1.0,"change":2.0}])");
  // The failed write removed its temporary file. The trigger from the first call is still present,
  // since the trigger step never ran.
  EXPECT_EQ(entries(page.widget()), (std::vector<std::string>{"refresh_trigger.txt", "stock_data.json"}));
}

// ---- sample quotes ---------------------------------------------------------

TEST(StockWidgetSample, FourQuotesOneOffsetStrictlyBelowFive) {
  // Converted to double, kMax rounds to 2^64, which would put the offset at exactly 5.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> draws;  // the source's draws, in order
    double lo, hi;                     // where x must lie
  };
  // The draw maps to x = 1 + 4 * draw / 2^64. Draw 0 gives 1.0 and 2^63 gives 3.0. The largest
  // draw gives 5 and is drawn again, twice here, before 0 gives 1.0. kMax - 2^50 lands just below
  // 5.
  const Case cases[] = {
      {"smallest draw", {0}, 1.0, 1.0},
      {"largest draw rounds to 5: drawn again", {kMax, kMax, 0}, 1.0, 1.0},
      {"near the largest", {kMax - (1ull << 50)}, 4.999, 5.0},
      {"middle", {1ull << 63}, 3.0, 3.0},
  };
  const std::pair<const char*, std::pair<double, double>> rows[] = {
      {"上证指数", {3021.34, 0.87}},
      {"深证成指", {10345.67, -0.32}},
      {"创业板指", {2598.76, 1.25}},
      {"恒生指数", {18432.21, -0.78}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::milliseconds> slept;
    std::size_t next = 0;
    // The sleep callback only records its argument, so no real time passes. The draw callback
    // hands out the case's draws in order, and at() throws if more are asked for than the case
    // supplies.
    auto quotes = wm::fetch_stock_data([&](std::chrono::milliseconds d) { slept.push_back(d); },
                                       [&] { return c.draws.at(next++); });
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{500ms}));
    // The draws consumed must match the case exactly: one per rejected value plus the one that is
    // kept.
    EXPECT_EQ(next, c.draws.size());
    ASSERT_EQ(quotes.size(), std::size(rows));
    // The offset is read from the first quote. Each quote must add that same x to its base price,
    // and its change must stay fixed.
    const double x = quotes[0].price - rows[0].second.first;
    EXPECT_GE(x, c.lo);
    EXPECT_LE(x, c.hi);
    EXPECT_LT(x, 5.0);
    for (std::size_t i = 0; i < quotes.size(); ++i) {
      EXPECT_EQ(quotes[i].symbol, rows[i].first);
      EXPECT_NEAR(quotes[i].price - rows[i].second.first, x, 1e-9);
      EXPECT_EQ(quotes[i].change, rows[i].second.second);
    }
  }
}

}  // namespace
#endif
