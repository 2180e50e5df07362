/*
 * Writes the quotes for an outside widget and produces sample quotes. update_widgets serialises
 * the list first, then resolves the data folder and creates it level by level. It writes
 * stock_data.json, and only after that rewrites the trigger file with a UTC timestamp, so a change
 * to the trigger follows the new data. The first failing step ends the call with its error text
 * and leaves the later files untouched. fetch_stock_data takes its sleep and random draws as
 * arguments; the argument-free overloads supply the real clock, data folder, sleep and a
 * per-thread generator.
 */
#include "window_manager/stock_widget.hpp"

#include <cerrno>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/paths.hpp"

namespace marovia::window_manager {

namespace fs = std::filesystem;

namespace {

// mkdir -p, with the system's error text for the step that failed.
kerno::Status make_folders(const fs::path& dir) {
  // Creates each prefix of `dir` in turn, such as "/", "/a", "/a/b". A prefix that already exists
  // as a directory is passed over, and one that exists as anything else fails with the EEXIST
  // text. An empty path creates nothing and succeeds.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) == 0) continue;
    // errno is copied at once, before stat can overwrite it.
    const int err = errno;
    if (err == EEXIST) {
      struct stat st{};
      if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    return kerno::fail(support::os_error_text(err));
  }
  return kerno::ok();
}

// Replaces `path` whole; the error text is the system's (or what was wrong
// with the file at the name). The widget's files need not survive a crash.
kerno::Status replace_file(const fs::path& path, const std::string& bytes) {
  // Only the cause text of the write error is passed on; the caller adds its own prefix.
  if (auto written = support::write_file(path, bytes, support::Durability::Plain); !written)
    return kerno::fail(written.error().cause);
  return kerno::ok();
}

// The 64-bit draws as an engine for the standard distributions.
struct SourceEngine {
  using result_type = std::uint64_t;
  // Not owned: the RandomSource must outlive the engine, as it does in fetch_stock_data, where
  // both are local.
  const RandomSource* source;
  // result_type, min and max let the standard distributions use this type as a uniform random bit
  // generator.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return (*source)(); }
};

}  // namespace

const support::RecordReader<StockData>& StockData::json_reader() {
  // Built once on first use and shared by every later call.
  static const support::RecordReader<StockData> reader = [] {
    support::RecordReader<StockData> r("StockData");
    r.text("symbol", &StockData::symbol).number("price", &StockData::price).number("change", &StockData::change);
    return r;
  }();
  return reader;
}

kerno::json StockData::to_json() const { return kerno::json{{"symbol", symbol}, {"price", price}, {"change", change}}; }

std::string refresh_trigger_text(support::Clock::WallTime t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates towards zero, so before the epoch the remainder is negative; it is moved
  // into [0, 1e9) by borrowing a second. For example, -1.5 s gives secs -2 and ns 500000000,
  // printed as 1969-12-31 23:59:58.500.
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string text = fmt::format("refresh:{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that shows ns exactly: 500000000 gives ".500", 1500000
  // gives ".001500" and 1 gives ".000000001".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      text += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      text += fmt::format(".{:06}", ns / 1'000);
    } else {
      text += fmt::format(".{:09}", ns);
    }
  }
  return text + " UTC";
}

kerno::Result<kerno::json> update_widgets(const std::vector<StockData>& stocks, const DataDirResolver& data_dir,
                                          const support::Clock& clock) {
  std::string data;
  // Serialising before touching the disk means a dump failure writes no file.
  try {
    kerno::json list = kerno::json::array();
    for (const auto& s : stocks) list.push_back(s.to_json());
    data = list.dump();
  } catch (const std::exception& e) {
    return kerno::fail(std::string("序列化数据失败: ") + e.what());
  }
  // An unset resolver is treated like one that cannot resolve a folder.
  auto base = data_dir ? data_dir() : std::nullopt;
  if (!base) return kerno::fail("无法获取应用数据目录");
  const fs::path dir = *base / kStockWidgetFolder;
  if (auto made = make_folders(dir); !made) return kerno::fail("创建数据目录失败: " + made.error());
  if (auto written = replace_file(dir / kStockDataFile, data); !written) {
    return kerno::fail("写入数据文件失败: " + written.error());
  }
  // The trigger is written after the data file, so a widget watching the trigger finds the new
  // quotes already in place.
  if (auto written = replace_file(dir / kRefreshTriggerFile, refresh_trigger_text(clock.now_wall())); !written) {
    return kerno::fail("创建刷新触发文件失败: " + written.error());
  }
  // Success answers JSON null.
  return kerno::json(nullptr);
}

kerno::Result<kerno::json> update_widgets(const std::vector<StockData>& stocks) {
  return update_widgets(stocks, support::app_local_data_dir, support::system_clock());
}

std::vector<StockData> fetch_stock_data(const Sleeper& sleep, const RandomSource& random) {
  // The sleep happens before any draw.
  sleep(std::chrono::milliseconds(500));
  SourceEngine engine{&random};
  std::uniform_real_distribution<double> draw(1.0, 5.0);
  double x = draw(engine);
  // The distribution can round up to its upper bound for the largest draws.
  while (!(x < 5.0)) x = draw(engine);
  return {
      {"上证指数", 3021.34 + x, 0.87},
      {"深证成指", 10345.67 + x, -0.32},
      {"创业板指", 2598.76 + x, 1.25},
      {"恒生指数", 18432.21 + x, -0.78},
  };
}

std::vector<StockData> fetch_stock_data() {
  // One generator per thread, seeded once from random_device on that thread's first call. The
  // lambda can read it without a capture because it has thread storage duration.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const RandomSource source = [] { return generator(); };
  return fetch_stock_data([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, source);
}

}  // namespace marovia::window_manager
