#pragma once
// The persistent monitoring-report queue. Records are written to disk before
// the producer gets its answer and are handed, one per send, to the portal
// page of `main` through `window.__zmr__.custom`. A record leaves the queue
// only when the page's evaluation succeeded; a failed delivery is retried
// after a growing delay, at the next send.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "kerno/app.hpp"
#include "support/clock.hpp"
#include "support/locked.hpp"
#include "zmr_report/queue_file.hpp"
#include "zmr_report/queue_writer.hpp"

namespace marovia::zmr_report {

inline constexpr std::size_t kMaxQueueLen = 1000;
inline constexpr const char* kQueuedText = "ZMR 事件已入队";
inline constexpr const char* kReadyText = "ZMR 已标记就绪";
inline constexpr const char* kBadPayloadText = "payload 必须为对象，且包含 type/code/msg 字段";
inline constexpr const char* kQueueLockText = "ZMR 队列锁异常";

// Where the service lives and what it uses; every member has a default.
struct QueueConfig {
  std::filesystem::path folder;                   // empty: the application-data folder / "zmr"
  const support::Clock* clock = nullptr;          // null: the app runtime's clock (system clock without an app)
  std::chrono::milliseconds eval_timeout{10000};  // longest wait for the page's evaluation result
};

class ZmrQueueService {
 public:
  ZmrQueueService(const kerno::App& app, QueueConfig config, std::deque<QueueItem> items);

  // The shell's application, through which `main` is found. Held weakly:
  // the application keeps the service.
  kerno::WeakApp app_handle;
  std::filesystem::path folder;
  std::filesystem::path queue_path;  // queue.json
  std::filesystem::path tmp_path;    // queue.tmp (read at start only: left by an older version)
  std::filesystem::path bak_path;    // queue.json.bak (likewise)
  support::Locked<std::deque<QueueItem>> queue;
  support::Locked<std::monostate> send_lock;
  support::Locked<std::monostate> persist_lock;
  std::atomic<bool> ready{false};
  QueueWriter writer;

  const QueueConfig& config() const { return config_; }
  // Wall-clock milliseconds since the Unix epoch (0 before 1970).
  std::uint64_t now_ms() const;

 private:
  QueueConfig config_;
};

// Recovers the list from the queue folder: queue.tmp, else queue.json, else
// queue.json.bak; each failure is one stderr line. Changes no file.
std::deque<QueueItem> recover_queue(const std::filesystem::path& folder);

// The application's service, created at the first call and kept by the
// application (one per process: the program has one application).
Result<std::shared_ptr<ZmrQueueService>> init_report_queue(kerno::App& app);

// Tests and benches: the configuration the application's service is created
// with; set before its first use, it changes no service already made.
void configure_report_queue(const kerno::App& app, QueueConfig config);

// Writes the whole queue to queue.json, durably. Off the main thread the
// answer comes once the snapshot (or a later one) is on disk; on the main
// thread the snapshot goes to the service's writer thread and the answer is
// at once (a failure there is a stderr line).
Status persist_report_queue(ZmrQueueService& service);

// Waits until every snapshot handed to the application's writer thread is on
// disk (the program calls it once its event loop has ended).
void flush_report_queue_writes(const kerno::App& app);

// One delivery attempt: true when a record was delivered and removed; false
// when nothing was due, the attempt failed or the queue lock was poisoned at
// the first look; an error when a lock was poisoned later or persisting
// failed. Waits for the page's result, so it must run off the main thread.
Result<bool> send_next_report(ZmrQueueService& service);

// The script that hands `payload_json` (a JS literal) to the page's SDK.
std::string delivery_script(const std::string& payload_json);

// Delay before the next try after `retry_count` failures (the new count).
std::uint64_t retry_delay_ms(std::uint32_t retry_count);

// Page commands (also called directly by producers).
Result<std::string> zmr_custom_report(kerno::App& app, const json& payload);
Result<std::uint64_t> zmr_queue_size(kerno::App& app);
Result<std::string> zmr_mark_ready(kerno::App& app);

}  // namespace marovia::zmr_report
