// Delivery through the portal page of `main` on the simulated desktop, with
// virtual time: the first zmr_mark_ready flush, the retry schedule, and a
// page whose monitoring script is missing or throws.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kerno/headless/headless.hpp"
#include "queue_fixture.hpp"
#include "support/files.hpp"

namespace marovia::zmr_report {
namespace {

using namespace testing;
using std::chrono::milliseconds;

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = kerno::Runtime::manual();
    desk = std::make_shared<kerno::headless::Desktop>();
    auto built = kerno::Builder(kerno::headless::make_backend(desk), rt).build();
    ASSERT_TRUE(built) << built.error();
    app = *built;
    QueueConfig config;
    config.folder = dir.path;
    configure_report_queue(app, config);
    desk->start(app);
    desk->settle();
    // The portal page: its monitoring script is there while `sdk` is set.
    desk->set_script_evaluator("main", [this](const std::string& script) -> kerno::Result<kerno::json> {
      if (script.find("window.__zmr__.custom(payload)") == std::string::npos) return kerno::json(nullptr);
      if (!sdk) return support::fail("Error: window.__zmr__.custom 不可用");
      delivered.push_back(payload_of(script));
      return kerno::json(nullptr);
    });
  }
  void TearDown() override { desk->settle(); }

  void open_main() {
    kerno::WindowOptions o;
    o.label = "main";
    o.url = kerno::WindowUrl::external("https://portal.test/index");
    ASSERT_TRUE(app.create_window(o));
    desk->settle();
  }

  static std::string payload_of(const std::string& script) {
    const std::string start = "const payload = ";
    auto a = script.find(start) + start.size();
    return script.substr(a, script.find(";\n", a) - a);
  }

  // One send, run as a task (it waits for the page's answer from the main thread).
  Result<bool> send_once() {
    auto s = init_report_queue(app);
    Result<bool> out = false;
    app.spawn("test_send", [&] { out = send_next_report(**s); });
    desk->settle();
    return out;
  }

  std::shared_ptr<ZmrQueueService> service() { return *init_report_queue(app); }
  QueueItem item(std::size_t i) { return service()->queue.lock_anyway()->at(i); }
  std::uint64_t now() { return service()->now_ms(); }
  std::size_t zmr_scripts() {
    std::size_t n = 0;
    if (!desk->has_window("main")) return 0;
    for (const auto& s : desk->scripts("main")) n += s.find("window.__zmr__.custom(payload)") != std::string::npos;
    return n;
  }

  test::TempDir dir;
  std::shared_ptr<kerno::Runtime> rt;
  std::shared_ptr<kerno::headless::Desktop> desk;
  kerno::App app;
  bool sdk = true;
  std::vector<std::string> delivered;  // payload texts the page's SDK received
};

TEST_F(SendTest, FirstMarkReadyFlushesDueRecordsOldestFirstAndStopsAtTheFirstFailure) {
  open_main();
  for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(zmr_custom_report(app, record(3, "c", m)));
  desk->settle();
  EXPECT_EQ(zmr_scripts(), 0u);  // only queued until the page is ready

  auto ready = zmr_mark_ready(app);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "ZMR 已标记就绪");
  desk->settle();
  EXPECT_EQ(delivered,
            (std::vector<std::string>{R"({"type":3,"code":"c","msg":"a"})", R"({"type":3,"code":"c","msg":"b"})",
                                      R"({"type":3,"code":"c","msg":"c"})"}));
  EXPECT_EQ(*zmr_queue_size(app), 0u);
  EXPECT_TRUE(recover_queue(dir.path).empty());

  // Once ready, each new record is sent at once; a second mark_ready sends nothing.
  ASSERT_TRUE(zmr_custom_report(app, record(1, "d", "d")));
  desk->settle();
  EXPECT_EQ(delivered.size(), 4u);
  sdk = false;
  ASSERT_TRUE(zmr_custom_report(app, record(1, "e", "e")));
  desk->settle();
  const std::size_t tried = zmr_scripts();
  EXPECT_EQ(*zmr_mark_ready(app), "ZMR 已标记就绪");
  desk->settle();
  EXPECT_EQ(zmr_scripts(), tried);
}

TEST_F(SendTest, FlushStopsAtTheFirstFailedDelivery) {
  open_main();
  for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(zmr_custom_report(app, record(3, "c", m)));
  int evals = 0;
  desk->set_script_evaluator("main", [&](const std::string& script) -> kerno::Result<kerno::json> {
    if (++evals == 2) return support::fail("Error: boom");
    delivered.push_back(payload_of(script));
    return kerno::json(nullptr);
  });
  ASSERT_TRUE(zmr_mark_ready(app));
  desk->settle();
  EXPECT_EQ(evals, 2);  // "c" is not tried after "b" failed
  ASSERT_EQ(delivered.size(), 1u);
  auto left = recover_queue(dir.path);
  EXPECT_EQ(msgs(left), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(left[0].retry_count, 1u);
  EXPECT_EQ(left[0].last_error, "执行 ZMR 上报脚本失败: Error: boom");

  // Only "c" is due now: the position in the list decides among due records.
  auto sent = send_once();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(msgs(recover_queue(dir.path)), std::vector<std::string>{"b"});
}

TEST_F(SendTest, DeliveryScriptIsTheSevenLineGuardedCall) {
  open_main();
  ASSERT_TRUE(zmr_mark_ready(app));
  ASSERT_TRUE(zmr_custom_report(app, record(3, "x", "</script>\u2028")));
  desk->settle();
  std::string script;
  for (const auto& s : desk->scripts("main"))
    if (s.find("__zmr__") != std::string::npos) script = s;
  EXPECT_EQ(script,
            "(function(){\n"
            "                const payload = {\"type\":3,\"code\":\"x\",\"msg\":\"<\\/script>\\u2028\"};\n"
            "                if (!window.__zmr__ || typeof window.__zmr__.custom !== \"function\") {\n"
            "                    throw new Error(\"window.__zmr__.custom 不可用\");\n"
            "                }\n"
            "                window.__zmr__.custom(payload);\n"
            "            })();");
}

// A page without its monitoring script (or one that throws) has not received
// the record: it stays queued with the page's error and is sent again later.
TEST_F(SendTest, PageWithoutMonitoringScriptKeepsTheRecord) {
  open_main();
  sdk = false;
  ASSERT_TRUE(zmr_mark_ready(app));
  ASSERT_TRUE(zmr_custom_report(app, record(1, "pc_white_screen_detected", "m")));
  desk->settle();
  EXPECT_EQ(zmr_scripts(), 1u);
  auto on_disk = recover_queue(dir.path);
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].retry_count, 1u);
  EXPECT_EQ(on_disk[0].last_error, "执行 ZMR 上报脚本失败: Error: window.__zmr__.custom 不可用");

  // The script arrives; once due again the record is delivered and removed
  // from queue.json before the send answers.
  sdk = true;
  desk->advance(milliseconds(2000));
  auto sent = send_once();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(recover_queue(dir.path).empty());

  // A script the web view refuses to run is a failure as well.
  desk->fail_next("eval", "web view gone");
  ASSERT_TRUE(zmr_custom_report(app, record(1, "c", "n")));
  desk->settle();
  EXPECT_EQ(item(0).last_error, "执行 ZMR 上报脚本失败: web view gone");
}

TEST_F(SendTest, RetryScheduleOnVirtualTime) {
  // No window `main`: every attempt fails, and each failure sets the next due time.
  ASSERT_TRUE(zmr_mark_ready(app));
  ASSERT_TRUE(zmr_custom_report(app, record(1, "c", "m")));
  desk->settle();
  const std::vector<std::uint64_t> delays = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::size_t k = 0; k < delays.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "failure " << k + 1);
    QueueItem it = item(0);
    ASSERT_EQ(it.retry_count, k + 1);
    EXPECT_EQ(it.last_error, "main 窗口不存在，暂不可上报 ZMR");
    const std::uint64_t failed_at = now();
    EXPECT_EQ(it.next_retry_at_ms, failed_at + delays[k]);
    // Not due one millisecond early: nothing is tried.
    desk->advance(milliseconds(delays[k] - 1));
    auto early = send_once();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    EXPECT_EQ(item(0).retry_count, k + 1);
    // Due: tried, failed again.
    desk->advance(milliseconds(1));
    auto due = send_once();
    ASSERT_TRUE(due);
    EXPECT_FALSE(*due);
  }
  EXPECT_EQ(retry_delay_ms(4294967295u), 60000u);
}

// Queuing on the main thread never waits for the disk: the durable writes
// run on the queue's writer thread, in order, and what is on disk at the end
// (also after the flush the program makes at exit) is the latest snapshot.
TEST_F(SendTest, QueuingOnTheMainThreadLeavesTheDurableWritesToTheWriterThread) {
  ASSERT_TRUE(app.on_main_thread());
  std::mutex mutex;
  std::condition_variable opened;
  bool gate_open = false;
  std::vector<std::thread::id> writers;
  support::set_write_fault_hook(
      [&](support::WriteStep, const std::filesystem::path& path) -> std::optional<std::string> {
        if (path.filename() != "queue.json") return std::nullopt;
        std::unique_lock lock(mutex);
        writers.push_back(std::this_thread::get_id());
        opened.wait(lock, [&] { return gate_open; });  // a disk that does not answer yet
        return std::nullopt;
      });
  const std::vector<std::string> sent = {"a", "b", "c", "d", "e"};
  for (const auto& m : sent) ASSERT_TRUE(zmr_custom_report(app, record(3, "c", m)));
  EXPECT_EQ(*zmr_queue_size(app), sent.size());
  EXPECT_TRUE(recover_queue(dir.path).empty());  // nothing written on this thread
  {
    std::lock_guard lock(mutex);
    gate_open = true;
  }
  opened.notify_all();
  flush_report_queue_writes(app);
  support::set_write_fault_hook(nullptr);
  EXPECT_EQ(msgs(recover_queue(dir.path)), sent);
  ASSERT_FALSE(writers.empty());
  for (auto id : writers) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(SendTest, PoisonedLocksDuringASend) {
  open_main();
  ASSERT_TRUE(zmr_custom_report(app, record(3, "c", "a")));
  service()->ready = true;
  service()->send_lock.poison_for_test();
  auto s1 = send_once();
  ASSERT_FALSE(s1);
  EXPECT_EQ(s1.error(), "ZMR 发送锁异常");
  service()->send_lock.clear_poison();
  service()->queue.poison_for_test();
  auto s2 = send_once();
  ASSERT_TRUE(s2);
  EXPECT_FALSE(*s2);  // poisoned at the first look: nothing tried
  EXPECT_EQ(zmr_scripts(), 0u);
}

}  // namespace
}  // namespace marovia::zmr_report
