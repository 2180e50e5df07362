#pragma once
// The queue file: one compact JSON object {"version":1,"events":[...]} in
// UTF-8, and its strict reader.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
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

  // The record's file form, kept by persisting so that an unchanged record is
  // not written out again; whoever changes a field drops it.
  mutable std::shared_ptr<const std::string> file_form;

  bool operator==(const QueueItem& o) const {
    return id == o.id && payload == o.payload && created_at_ms == o.created_at_ms && retry_count == o.retry_count &&
           next_retry_at_ms == o.next_retry_at_ms && last_error == o.last_error;
  }
};

// The content of a queue file.
struct QueueSnapshot {
  std::uint8_t version = 1;
  std::vector<QueueItem> events;
};

// Position of the first record with `id`, front to back.
std::optional<std::size_t> find_queue_item_index(const std::deque<QueueItem>& queue, std::string_view id);

// The file form of one record object, and of a whole snapshot from its
// records' forms (compact, keys in field order, non-ASCII kept as is). Throw
// nlohmann::json::exception on text that is not UTF-8.
std::string serialize_item(const QueueItem& item);
std::string serialize_snapshot(const QueueSnapshot& snapshot);
std::string snapshot_text(std::uint8_t version, const std::vector<std::shared_ptr<const std::string>>& items);

// Reads the file form. Accepts the top value as an object or as the array
// [version, events]; each record as an object or an array of its six fields.
// Unknown keys are skipped; missing or repeated known keys, numbers out of
// range and bytes after the top value reject the whole text.
Result<QueueSnapshot> parse_snapshot(std::string_view text);

// Reads a file, stopping once `max_records` records have been read (the
// rest of the file is not read at all): "读取队列文件失败: ..." (also for
// text that is not UTF-8, and for anything but a regular file of this user)
// or "解析队列文件失败: ...".
Result<QueueSnapshot> load_report_queue_file(const std::filesystem::path& path,
                                             std::size_t max_records = std::numeric_limits<std::size_t>::max());

}  // namespace marovia::zmr_report
