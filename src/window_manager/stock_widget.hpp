#pragma once
// Files for an outside desktop stock widget: the quotes a page hands over go
// to `stock_data.json`, then `refresh_trigger.txt` is rewritten so that the
// widget reads them again. And four sample quotes for pages to try it with.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kerno/types.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace marovia::window_manager {

struct StockData {
  std::string symbol;
  double price = 0;
  double change = 0;

  // An object with `symbol`, `price`, `change` (others ignored) or an array
  // of exactly these three values.
  static const support::RecordReader<StockData>& json_reader();
  kerno::json to_json() const;
  bool operator==(const StockData&) const = default;
};

// The folder the widget's files go in: `StockWidget` inside the returned
// folder (the local application-data folder of the application), none when
// it cannot be resolved.
using DataDirResolver = std::function<std::optional<std::filesystem::path>()>;
// Blocks the calling thread.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Uniform 64-bit draws over the whole range.
using RandomSource = std::function<std::uint64_t()>;

inline constexpr const char* kStockWidgetFolder = "StockWidget";
inline constexpr const char* kStockDataFile = "stock_data.json";
inline constexpr const char* kRefreshTriggerFile = "refresh_trigger.txt";

// "refresh:2024-01-01 00:00:00.5 UTC" style trigger text for `t`, fraction in
// 3, 6 or 9 digits as its nanoseconds need, none when whole.
std::string refresh_trigger_text(support::Clock::WallTime t);

// Writes both files (each to a temporary name first, then renamed over the
// old one, so the widget never reads half a file). Answers null or one of
// the command's error texts.
kerno::Result<kerno::json> update_widgets(const std::vector<StockData>& stocks, const DataDirResolver& data_dir,
                                          const support::Clock& clock);
// The program's folder: support::app_local_data_dir().
kerno::Result<kerno::json> update_widgets(const std::vector<StockData>& stocks);

// Sleeps 500 ms, then answers four index quotes, each price raised by the
// same x drawn uniformly from [1, 5).
std::vector<StockData> fetch_stock_data(const Sleeper& sleep, const RandomSource& random);
// With a blocking sleep and the thread's random generator.
std::vector<StockData> fetch_stock_data();

}  // namespace marovia::window_manager
