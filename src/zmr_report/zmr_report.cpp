/*
 * Implements the report queue service. init_report_queue makes one service per application on
 * first use and fills it with records from queue.tmp, else queue.json, else queue.json.bak.
 * zmr_custom_report builds a record, appends it under the queue lock and persists a snapshot
 * through the writer; once the page has signalled ready, it also starts a send off the main
 * thread. send_next_report copies the first due record, evaluates the delivery script in window
 * `main` and waits for the result. On success the record is removed; on failure it is rescheduled
 * with a larger retry count; persisting follows both. persist_report_queue takes persist_lock
 * before the queue lock.
 */
#include "zmr_report/zmr_report.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "kerno/managed.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"

namespace marovia::zmr_report {
namespace {

// Each thread seeds its own generator once, so concurrent producers share no generator state; the
// value only makes record ids distinct.
std::uint32_t random_u32() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

std::string payload_text(const json& payload) { return support::dump_json(payload); }

// Whether the caller runs on the main thread of the service's application.
bool on_main_thread(const ZmrQueueService& s) {
  // When the application is gone, the caller counts as off the main thread, so work runs inline
  // instead of being spawned.
  auto app = s.app_handle.lock();
  return app && app->on_main_thread();
}

}  // namespace

ZmrQueueService::ZmrQueueService(const kerno::App& app, QueueConfig config, std::deque<QueueItem> items)
    : app_handle(app.downgrade()), queue(std::move(items)), writer(config.folder, app), config_(std::move(config)) {
  folder = config_.folder;
  queue_path = folder / "queue.json";
  tmp_path = folder / "queue.tmp";
  bak_path = folder / "queue.json.bak";
}

std::uint64_t ZmrQueueService::now_ms() const {
  const support::Clock* clock = config_.clock;
  auto app = app_handle.lock();
  // The configured clock comes first, then the application runtime's clock, then the system clock
  // when no application is left.
  if (!clock) clock = app ? &app->runtime().clock() : &support::system_clock();
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_wall().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which is clamped to 0 and not wrapped into a
  // huge unsigned value.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// ---- creation -------------------------------------------------------------

namespace {

// Whether the entry's attributes can be read.
bool attributes_readable(const std::filesystem::path& p) {
  struct stat st{};
  // Any entry whose stat succeeds counts, whatever its kind; a name that exists but cannot be
  // parsed is reported by the load's error instead.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::deque<QueueItem> recover_queue(const std::filesystem::path& folder) {
  const auto tmp = folder / "queue.tmp";
  const auto main = folder / "queue.json";
  const auto bak = folder / "queue.json.bak";
  // The cap holds for what is read too: reading stops at the cap, so a huge
  // file costs no more than a full queue, and its first records are kept.
  auto take = [](QueueSnapshot s) {
    return std::deque<QueueItem>(std::make_move_iterator(s.events.begin()), std::make_move_iterator(s.events.end()));
  };
  auto load = [](const std::filesystem::path& p) { return load_report_queue_file(p, kMaxQueueLen); };
  if (attributes_readable(tmp)) {
    auto s = load(tmp);
    if (s) return take(std::move(*s));
    support::err_line(fmt::format("从 tmp 恢复失败，尝试回退 queue.json: {}", s.error()));
  }
  if (attributes_readable(main)) {
    auto s = load(main);
    if (s) return take(std::move(*s));
    // Without a backup the fallback ends here, so the stderr line says the queue was downgraded to
    // empty, not that the backup will be tried.
    if (!attributes_readable(bak)) {
      support::err_line(fmt::format("从 queue.json 恢复失败，降级为空队列: {}", s.error()));
      return {};
    }
    support::err_line(fmt::format("从 queue.json 恢复失败，尝试回退 queue.json.bak: {}", s.error()));
  }
  // A persist that stopped between its renames leaves the last complete
  // snapshot only in the backup.
  if (attributes_readable(bak)) {
    auto s = load(bak);
    if (s) return take(std::move(*s));
    support::err_line(fmt::format("从 queue.json.bak 恢复失败，降级为空队列: {}", s.error()));
  }
  return {};
}

namespace {

// The application's service and what it is made with.
struct ServiceSlot {
  // Guards both fields below; init_report_queue holds it for the whole creation, so concurrent
  // first calls make only one service.
  std::mutex mutex;
  std::shared_ptr<ZmrQueueService> service;
  QueueConfig config;
};

// The slot of `app`; none without an application to keep it.
std::shared_ptr<ServiceSlot> slot_of(const kerno::App& app) {
  if (!app) return nullptr;
  return kerno::managed_state<ServiceSlot>(app);
}

}  // namespace

void configure_report_queue(const kerno::App& app, QueueConfig config) {
  auto slot = slot_of(app);
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  slot->config = std::move(config);
}

Result<std::shared_ptr<ZmrQueueService>> init_report_queue(kerno::App& app) {
  // Without an application there is nowhere to keep the service.
  auto slot = slot_of(app);
  if (!slot) return support::fail("初始化 ZMR 服务失败");
  std::lock_guard lock(slot->mutex);
  // Later calls return the same service; a configuration set after this point is never used.
  if (slot->service) return slot->service;

  // A copy, so the default folder is filled in only for this service and the slot keeps the
  // configuration as it was set.
  QueueConfig config = slot->config;
  if (config.folder.empty()) {
    auto base = support::app_data_dir();
    if (!base) return support::fail("无法获取 app_data_dir，无法初始化 ZMR 队列");
    config.folder = *base / "zmr";
  }
  std::error_code ec;
  std::filesystem::create_directories(config.folder, ec);
  if (ec) return support::fail(fmt::format("创建 ZMR 目录失败: {}", support::os_error_text(ec.value())));
  if (auto own = support::make_own_dir(config.folder); !own)
    return support::fail(fmt::format("创建 ZMR 目录失败: {}", own.error()));

  auto items = recover_queue(config.folder);
  slot->service = std::make_shared<ZmrQueueService>(app, std::move(config), std::move(items));
  if (!slot->service) return support::fail("初始化 ZMR 服务失败");
  return slot->service;
}

// ---- persisting -----------------------------------------------------------

Status persist_report_queue(ZmrQueueService& s) {
  // The writer's number for this snapshot; write_through waits for it or a later one to reach
  // disk.
  std::uint64_t gen = 0;
  {
    // Held from the snapshot to its post, so that generations follow the
    // order of the snapshots.
    auto persist = s.persist_lock.lock();
    if (!persist) return support::fail(kQueueLockText);

    // The copy taken under the lock is each record's file form: made once per
    // record (and again after it changed), shared afterwards.
    std::vector<std::shared_ptr<const std::string>> records;
    {
      auto q = s.queue.lock();
      if (!q) return support::fail(kQueueLockText);
      records.reserve((*q)->size());
      std::string failed;
      for (const auto& item : **q) {
        // The cached form is reused while the item is unchanged; send_next_report resets it after
        // changing a record.
        if (!item.file_form) {
          try {
            item.file_form = std::make_shared<const std::string>(serialize_item(item));
          } catch (const std::exception& e) {
            // One record that fails to serialize fails the whole persist; forms cached before it
            // stay cached.
            failed = e.what();
            break;
          }
        }
        records.push_back(item.file_form);
      }
      if (!failed.empty()) return support::fail(fmt::format("序列化 ZMR 队列失败: {}", failed));
    }
    // Posting while persist_lock is still held means a later snapshot always gets a later
    // generation.
    gen = s.writer.post(snapshot_text(1, records));
  }
  // A durable write never waits on the main thread.
  if (on_main_thread(s)) {
    // On the main thread the caller gets success at once, and a later write failure only reaches
    // stderr.
    s.writer.write_later();
    return support::ok();
  }
  return s.writer.write_through(gen);
}

void flush_report_queue_writes(const kerno::App& app) {
  auto slot = app.state<ServiceSlot>();
  if (!slot) return;
  std::shared_ptr<ZmrQueueService> service;
  {
    std::lock_guard lock(slot->mutex);
    // The pointer is copied out so the flush, which can take a while, runs without holding the
    // slot mutex.
    service = slot->service;
  }
  if (service) service->writer.flush();
}

// ---- sending --------------------------------------------------------------

std::string delivery_script(const std::string& payload_json) {
  std::string script;
  script += "(function(){\n";
  // The argument is inserted verbatim, so it must already be a valid JS expression.
  script += "                const payload = " + payload_json + ";\n";
  // Throwing makes the page's evaluation fail, which deliver reports as a failed delivery.
  script += "                if (!window.__zmr__ || typeof window.__zmr__.custom !== \"function\") {\n";
  script += "                    throw new Error(\"window.__zmr__.custom 不可用\");\n";
  script += "                }\n";
  script += "                window.__zmr__.custom(payload);\n";
  script += "            })();";
  return script;
}

std::uint64_t retry_delay_ms(std::uint32_t retry_count) {
  // The exponent is capped at 10 so the shift cannot overflow; for example count 0 gives 1000 ms,
  // 3 gives 8000 ms, and 6 gives 64000, capped to 60000.
  std::uint32_t exp = std::min<std::uint32_t>(retry_count, 10);
  return std::min<std::uint64_t>((std::uint64_t{1} << exp) * 1000, 60000);
}

namespace {

// Hands the record to the page and waits for the evaluation's result: a
// missing SDK or a throw in the page is a failed delivery.
std::optional<std::string> deliver(ZmrQueueService& s, const QueueItem& item) {
  // Before ready, each attempt still counts as a failure and raises the record's retry delay.
  if (!s.ready.load()) return std::string("ZMR SDK 尚未就绪，等待前端 zmr_mark_ready 信号");
  std::optional<kerno::Window> main;
  if (auto app = s.app_handle.lock()) main = app->window("main");
  if (!main) return std::string("main 窗口不存在，暂不可上报 ZMR");

  std::string literal;
  try {
    literal = support::js_literal(item.payload);
  } catch (const std::exception& e) {
    return fmt::format("序列化 payload 失败: {}", e.what());
  }

  auto result = std::make_shared<std::promise<Result<kerno::json>>>();
  // The flag makes sure set_value runs only once, even if the callback fires twice; the shared
  // pointers keep the promise alive when the callback runs after a timeout has already returned.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = result->get_future();
  auto handed = main->eval_with_result(delivery_script(literal), [result, answered](Result<kerno::json> r) {
    if (!answered->exchange(true)) result->set_value(std::move(r));
  });
  if (!handed) return fmt::format("执行 ZMR 上报脚本失败: {}", handed.error());
  // After a timeout the record stays queued for a retry; if the page still ran the script, the
  // record may reach the page twice.
  if (future.wait_for(s.config().eval_timeout) != std::future_status::ready)
    return std::string("执行 ZMR 上报脚本失败: 等待页面结果超时");
  auto outcome = future.get();
  if (!outcome) return fmt::format("执行 ZMR 上报脚本失败: {}", outcome.error());
  return std::nullopt;
}

}  // namespace

Result<bool> send_next_report(ZmrQueueService& s) {
  // The page's answer arrives on the main thread, so waiting for it there could not finish.
  if (on_main_thread(s)) return support::fail("send_next_report 不能在主线程等待页面结果");
  // One delivery at a time, so two sends never pick the same due record.
  auto send = s.send_lock.lock();
  if (!send) return support::fail("ZMR 发送锁异常");

  std::uint64_t now = s.now_ms();
  QueueItem item;
  {
    auto q = s.queue.lock();
    if (!q) return false;
    auto& list = **q;
    // The first due record in queue order; a record waiting out its delay does not hold back the
    // ones behind it.
    auto due = std::find_if(list.begin(), list.end(), [now](const QueueItem& i) { return now >= i.next_retry_at_ms; });
    if (due == list.end()) return false;
    // A copy, so the page is called without holding the queue lock and producers can keep
    // appending.
    item = *due;
  }

  const std::string shown = payload_text(item.payload);
  support::out_line(fmt::format("[ZMR] 准备调用 webview custom: id={}, retry_count={}, payload={}", item.id,
                                item.retry_count, shown));

  auto error = deliver(s, item);
  if (!error) {
    support::out_line(fmt::format("[ZMR] 调用 webview custom 成功: id={}, payload={}", item.id, shown));
    {
      auto q = s.queue.lock();
      if (!q) return support::fail(kQueueLockText);
      auto& list = **q;
      // The record is checked by id because it may have moved or been dropped by the cap while the
      // lock was released; if it is gone, nothing is erased.
      if (!list.empty() && list.front().id == item.id) {
        list.pop_front();
      } else if (auto at = find_queue_item_index(list, item.id)) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*at));
      }
    }
    if (auto st = persist_report_queue(s); !st) return support::fail(st.error());
    return true;
  }

  support::err_line(fmt::format("[ZMR] 调用 webview custom 失败: id={}, error={}, payload={}", item.id, *error, shown));
  std::uint64_t failed_at = s.now_ms();
  {
    auto q = s.queue.lock();
    if (!q) return support::fail(kQueueLockText);
    auto& list = **q;
    if (auto at = find_queue_item_index(list, item.id)) {
      QueueItem& queued = list[*at];
      // The count saturates instead of wrapping to 0, which would reset the delay.
      if (queued.retry_count < UINT32_MAX) ++queued.retry_count;
      queued.last_error = *error;
      // For example, a failure at 10000 ms that raises the count to 3 makes the record due again
      // at 18000 ms.
      queued.next_retry_at_ms = failed_at + retry_delay_ms(queued.retry_count);
      queued.file_form.reset();
    }
  }
  if (auto st = persist_report_queue(s); !st) return support::fail(st.error());
  return false;
}

// ---- entries --------------------------------------------------------------

namespace {

// Sends wait for the page's answer, which arrives on the main thread; from
// there they run as a task.
void run_off_main(ZmrQueueService& s, std::string name, std::function<void()> fn) {
  if (auto app = s.app_handle.lock(); app && app->on_main_thread()) {
    // On the main thread the work becomes a task; anywhere else the caller waits for it to finish.
    app->spawn(std::move(name), std::move(fn));
  } else {
    fn();
  }
}

void flush_ready(const std::shared_ptr<ZmrQueueService>& service) {
  // Stops at the first empty, failed or erroring attempt, and after 1000 sends at most.
  for (int i = 0; i < 1000; ++i) {
    auto sent = send_next_report(*service);
    if (!sent || !*sent) break;
  }
}

}  // namespace

Result<std::string> zmr_custom_report(kerno::App& app, const json& payload) {
  auto service = init_report_queue(app);
  if (!service) return support::fail(service.error());
  auto& s = **service;
  if (!payload.is_object()) return support::fail(kBadPayloadText);

  json record = json::object();
  // Only these three keys are kept; a missing key becomes null and any other key is dropped.
  for (const char* key : {"type", "code", "msg"}) {
    auto it = payload.find(key);
    record[key] = it != payload.end() ? *it : json(nullptr);
  }
  std::uint64_t now = s.now_ms();
  QueueItem item;
  // Made from the creation millisecond plus a random suffix, so records made in the same
  // millisecond still differ.
  item.id = fmt::format("zmr-{}-{}", now, random_u32());
  item.payload = std::move(record);
  item.created_at_ms = now;
  item.next_retry_at_ms = now;
  // A record that cannot be written would make every later persist fail.
  try {
    // Serializing before enqueueing means a record that cannot be written is refused here.
    item.file_form = std::make_shared<const std::string>(serialize_item(item));
  } catch (const std::exception& e) {
    return support::fail(fmt::format("序列化 ZMR 队列失败: {}", e.what()));
  }
  {
    auto q = s.queue.lock();
    if (!q) return support::fail(kQueueLockText);
    auto& list = **q;
    list.push_back(std::move(item));
    // When the queue is over the cap, the oldest record is dropped to make room for the new one.
    if (list.size() > kMaxQueueLen) list.pop_front();
  }
  if (auto st = persist_report_queue(s); !st) return support::fail(st.error());
  // Before ready, the record waits in the queue until zmr_mark_ready starts a flush.
  if (s.ready.load()) {
    // The task holds its own reference to the service so it cannot outlive it.
    auto keep = *service;
    run_off_main(s, "zmr_send", [keep] { (void)send_next_report(*keep); });
  }
  return std::string(kQueuedText);
}

Result<std::uint64_t> zmr_queue_size(kerno::App& app) {
  auto service = init_report_queue(app);
  if (!service) return support::fail(service.error());
  auto q = (*service)->queue.lock();
  // A poisoned lock is reported as an empty queue, not as an error.
  if (!q) return 0;
  return static_cast<std::uint64_t>((*q)->size());
}

Result<std::string> zmr_mark_ready(kerno::App& app) {
  auto service = init_report_queue(app);
  if (!service) return support::fail(service.error());
  auto& s = **service;
  // Only the first ready signal starts a flush; later ones just get the same answer.
  if (!s.ready.exchange(true)) {
    support::out_line("[ZMR] 收到前端就绪信号，开始补发队列");
    auto keep = *service;
    run_off_main(s, "zmr_flush", [keep] { flush_ready(keep); });
  }
  return std::string(kReadyText);
}

}  // namespace marovia::zmr_report
