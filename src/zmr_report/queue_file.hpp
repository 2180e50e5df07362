#pragma once
// The queue file: one compact JSON object {"version":1,"events":[...]} in
// UTF-8, and its strict reader.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace marovia::zmr_report {

using json = nlohmann::ordered_json;
template <class T>
using Result = support::Result<T>;
using Status = support::Status;

// One queued monitoring report.
struct QueueItem {
  std::string id;
  json payload;
  std::uint64_t created_at_ms = 0;
  std::uint32_t retry_count = 0;
  std::uint64_t next_retry_at_ms = 0;
  std::optional<std::string> last_error;
  bool operator==(const QueueItem&) const = default;
};

// The content of a queue file.
struct QueueSnapshot {
  std::uint8_t version = 1;
  std::vector<QueueItem> events;
};

// A field-wise copy of a record.
QueueItem clone_queue_item(const QueueItem& item);

// Position of the first record with `id`, front to back.
std::optional<std::size_t> find_queue_item_index(const std::deque<QueueItem>& queue, std::string_view id);

// The file form of `snapshot` (compact, non-ASCII kept as is). Throws
// nlohmann::json::exception on text that is not UTF-8.
std::string serialize_snapshot(const QueueSnapshot& snapshot);

// Reads the file form. Accepts the top value as an object or as the array
// [version, events]; each record as an object or an array of its six fields.
// Unknown keys are skipped; missing or repeated known keys, numbers out of
// range and bytes after the top value reject the whole text.
Result<QueueSnapshot> parse_snapshot(std::string_view text);

// Reads a whole file: "读取队列文件失败: ..." (also for text that is not
// UTF-8) or "解析队列文件失败: ...".
Result<QueueSnapshot> load_report_queue_file(const std::filesystem::path& path);

}  // namespace marovia::zmr_report
