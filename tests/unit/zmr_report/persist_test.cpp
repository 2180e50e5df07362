// Queuing, the queue file after each change, recovery at start, and a persist
// whose every step can fail.
#include <gtest/gtest.h>

#include <thread>

#include "support/files.hpp"

#include "queue_fixture.hpp"

namespace marovia::zmr_report {
namespace {

using namespace testing;

using QueueTest = QueueFixture;

TEST_F(QueueTest, RefusesPayloadsThatAreNotObjects) {
  for (const char* text : {"[1,2]", "\"text\"", "12", "null", "true"}) {
    SCOPED_TRACE(text);
    auto got = zmr_custom_report(app, json::parse(text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "payload 必须为对象，且包含 type/code/msg 字段");
  }
  EXPECT_EQ(*zmr_queue_size(app), 0u);
  EXPECT_FALSE(std::filesystem::exists(file("queue.json")));
}

TEST_F(QueueTest, QueuesExactlyTypeCodeMsgAndPersistsBeforeAnswering) {
  auto got = zmr_custom_report(app, json::parse(R"({"extra":true,"code":"only_code"})"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "ZMR 事件已入队");

  auto list = in_memory();
  ASSERT_EQ(list.size(), 1u);
  const QueueItem& item = list[0];
  EXPECT_EQ(item.payload.dump(), R"({"type":null,"code":"only_code","msg":null})");
  EXPECT_EQ(item.retry_count, 0u);
  EXPECT_EQ(item.created_at_ms, item.next_retry_at_ms);
  EXPECT_FALSE(item.last_error);
  // id: "zmr-" + creation ms + "-" + a u32.
  const std::string prefix = "zmr-" + std::to_string(item.created_at_ms) + "-";
  ASSERT_EQ(item.id.rfind(prefix, 0), 0u) << item.id;
  const std::string r = item.id.substr(prefix.size());
  ASSERT_FALSE(r.empty());
  EXPECT_LE(std::stoull(r), 4294967295ull);

  // On disk before the answer, and only queue.json is left.
  auto file_form = load_report_queue_file(file("queue.json"));
  ASSERT_TRUE(file_form) << file_form.error();
  ASSERT_EQ(file_form->events.size(), 1u);
  EXPECT_EQ(file_form->events[0], item);
  EXPECT_FALSE(std::filesystem::exists(file("queue.tmp")));
  EXPECT_FALSE(std::filesystem::exists(file("queue.json.bak")));
  EXPECT_EQ(*zmr_queue_size(app), 1u);
}

// Text that is not UTF-8 cannot be written: such a record is refused rather
// than queued, where it would make every later persist fail.
TEST_F(QueueTest, UnwritableRecordIsRefusedAndTheQueueStaysWritable) {
  auto bad = zmr_custom_report(app, record(1, "c", std::string("torn \xE4\xB8")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("序列化 ZMR 队列失败: ", 0), 0u) << bad.error();
  EXPECT_EQ(*zmr_queue_size(app), 0u);
  EXPECT_TRUE(zmr_custom_report(app, record(1, "c", "fine")));
  EXPECT_EQ(msgs(recover_queue(dir.path)), std::vector<std::string>{"fine"});
}

TEST_F(QueueTest, The1001stRecordDropsTheOldest) {
  QueueSnapshot full;
  for (int i = 1; i <= 1000; ++i) {
    QueueItem item;
    item.id = "zmr-1-" + std::to_string(i);
    item.payload = record(3, "n", std::to_string(i));
    full.events.push_back(item);
  }
  write_text(file("queue.json"), serialize_snapshot(full));
  open();
  EXPECT_EQ(*zmr_queue_size(app), 1000u);
  ASSERT_TRUE(zmr_custom_report(app, record(3, "n", "1001")));
  auto on_disk = recover_queue(dir.path);
  ASSERT_EQ(on_disk.size(), 1000u);
  EXPECT_EQ(on_disk.front().payload["msg"], "2");
  EXPECT_EQ(on_disk.back().payload["msg"], "1001");
  EXPECT_EQ(*zmr_queue_size(app), 1000u);
}

// Producers on several threads: persists never interleave their file steps
// and the snapshot written last is the latest one.
TEST_F(QueueTest, ConcurrentProducersLeaveTheLatestSnapshot) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto got = zmr_custom_report(app, record(3, "c", std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(got) << got.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto on_disk = recover_queue(dir.path);
  EXPECT_EQ(on_disk.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(on_disk, in_memory());
  EXPECT_FALSE(std::filesystem::exists(file("queue.tmp")));
}

TEST_F(QueueTest, PoisonedQueueLockRefusesWithItsText) {
  ASSERT_TRUE(zmr_custom_report(app, record(3, "a", "1")));
  service()->queue.poison_for_test();
  auto got = zmr_custom_report(app, record(3, "b", "2"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ZMR 队列锁异常");
  EXPECT_EQ(*zmr_queue_size(app), 0u);  // a poisoned lock counts 0
  EXPECT_EQ(msgs(recover_queue(dir.path)), std::vector<std::string>{"1"});
}

// ---- recovery ---------------------------------------------------------------

std::string snapshot_of(std::initializer_list<const char*> messages) {
  QueueSnapshot s;
  int n = 0;
  for (const char* m : messages) {
    QueueItem i;
    i.id = "zmr-1-" + std::to_string(++n);
    i.payload = record(3, "c", m);
    s.events.push_back(i);
  }
  return serialize_snapshot(s);
}

TEST_F(QueueTest, RecoveryOrder) {
  const std::string torn = snapshot_of({"x", "y"}).substr(0, 30);
  struct Case {
    const char* name;
    std::optional<std::string> tmp, main, bak;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"tmp_wins_over_json", snapshot_of({"t"}), snapshot_of({"j"}), std::nullopt, {"t"}},
      {"invalid_tmp_falls_back_to_json", torn, snapshot_of({"j"}), std::nullopt, {"j"}},
      {"empty_tmp_falls_back_to_json", std::string(), snapshot_of({"j"}), std::nullopt, {"j"}},
      {"nothing_gives_empty", std::nullopt, std::nullopt, std::nullopt, {}},
      {"invalid_json_without_backup_gives_empty", std::nullopt, "{", std::nullopt, {}},
      // A persist stopped between its renames: only the backup is complete.
      {"torn_tmp_no_json_uses_backup", torn, std::nullopt, snapshot_of({"b1", "b2"}), {"b1", "b2"}},
      {"no_tmp_no_json_uses_backup", std::nullopt, std::nullopt, snapshot_of({"b"}), {"b"}},
      {"invalid_json_uses_backup", std::nullopt, "[1", snapshot_of({"b"}), {"b"}},
      {"valid_json_wins_over_backup", std::nullopt, snapshot_of({"j"}), snapshot_of({"b"}), {"j"}},
      {"all_invalid_gives_empty", torn, "{", "x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.tmp, c.main, c.bak);
    EXPECT_EQ(msgs(in_memory()), c.expect);
    // Creation changes no file.
    EXPECT_EQ(std::filesystem::exists(file("queue.tmp")), c.tmp.has_value());
    if (c.tmp) {
      EXPECT_EQ(read_text(file("queue.tmp")), *c.tmp);
    }
    EXPECT_EQ(std::filesystem::exists(file("queue.json")), c.main.has_value());
    EXPECT_EQ(std::filesystem::exists(file("queue.json.bak")), c.bak.has_value());
  }
}

TEST_F(QueueTest, CreationErrors) {
  // The queue folder cannot be created (a file is in the way); the next call tries again.
  const auto blocked = dir.path / "blocked";
  write_text(blocked, "");
  QueueConfig config;
  config.folder = blocked / "zmr";
  configure_report_queue(app, config);
  auto got = zmr_custom_report(app, record(3, "a", "1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("创建 ZMR 目录失败: ", 0), 0u) << got.error();
  ASSERT_FALSE(zmr_queue_size(app));
  ASSERT_FALSE(zmr_mark_ready(app));

  std::filesystem::remove(blocked);
  EXPECT_TRUE(zmr_custom_report(app, record(3, "a", "1")));
}

// The service is its application's: a new start makes its own from the
// files, the service of an application that ended is gone with it, and
// without an application there is none.
TEST_F(QueueTest, EachStartHasItsOwnServiceThatEndsWithIt) {
  ASSERT_TRUE(zmr_custom_report(app, record(3, "a", "1")));
  const std::weak_ptr<ZmrQueueService> first = service();
  open();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(msgs(in_memory()), std::vector<std::string>{"1"});

  kerno::App none;
  auto got = zmr_custom_report(none, record(3, "a", "2"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "初始化 ZMR 服务失败");
}

// ---- persist steps fail one at a time ------------------------------------------

// Process death at a chosen file step.
struct Crash {};

// The steps of every write of queue.json, in order (check, create, write,
// fsync, rename, fsync folder), with one of them armed to fail (an error
// answer) or to stop the process there (throw Crash).
class FaultyWrites {
 public:
  enum class Mode { Fail, FailFromThenOn, Crash };
  int armed = 0;  // 1-based index of the step to hit; 0: none
  Mode mode = Mode::Fail;
  int seen = 0;
  std::vector<std::string> log;

  FaultyWrites() {
    support::set_write_fault_hook([this](support::WriteStep step, const std::filesystem::path& path) {
      return path.filename() == "queue.json" ? hit(support::write_step_name(step)) : std::nullopt;
    });
  }
  ~FaultyWrites() { support::set_write_fault_hook(nullptr); }

  void arm(int at, Mode how) {
    seen = 0;
    log.clear();
    armed = at;
    mode = how;
  }

 private:
  std::optional<std::string> hit(std::string name) {
    const int next = ++seen;
    log.push_back(name);
    if (!armed || !(next == armed || (mode == Mode::FailFromThenOn && next > armed))) return std::nullopt;
    if (mode == Mode::Crash) throw Crash{};
    return "injected failure at " + name;
  }
};

constexpr int kWriteSteps = 6;

// After a failed or interrupted persist, a new start finds the records that
// were acknowledged, or those plus the one in flight, never anything else.
TEST_F(QueueTest, EveryPersistStepFailingKeepsAWholeQueue) {
  FaultyWrites faults;
  for (auto mode : {FaultyWrites::Mode::Fail, FaultyWrites::Mode::FailFromThenOn, FaultyWrites::Mode::Crash}) {
    for (int at = 1; at <= kWriteSteps; ++at) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " step " << at);
      for (const char* f : {"queue.tmp", "queue.json", "queue.json.bak"}) std::filesystem::remove(file(f));
      faults.arm(0, mode);
      open();
      ASSERT_TRUE(zmr_custom_report(app, record(3, "c", "1")));
      ASSERT_TRUE(zmr_custom_report(app, record(3, "c", "2")));
      faults.arm(at, mode);

      bool answered_ok = false;
      try {
        auto got = zmr_custom_report(app, record(3, "c", "3"));
        answered_ok = got.has_value();
        EXPECT_FALSE(answered_ok);
        if (!got) {
          EXPECT_NE(got.error().find("injected failure"), std::string::npos) << got.error();
        }
      } catch (const Crash&) {
      }
      if (mode == FaultyWrites::Mode::Fail && at == 1) {
        EXPECT_EQ(faults.log.front(), "check");
      }

      // A new start.
      faults.arm(0, mode);
      open();
      auto recovered = msgs(in_memory());
      const std::vector<std::string> acked = {"1", "2"}, with_flight = {"1", "2", "3"};
      if (answered_ok) {
        EXPECT_EQ(recovered, with_flight);
      } else {
        EXPECT_TRUE(recovered == acked || recovered == with_flight) << ::testing::PrintToString(recovered);
      }

      // That start goes on queuing normally.
      ASSERT_TRUE(zmr_custom_report(app, record(3, "c", "4")));
      open();
      auto after = msgs(in_memory());
      EXPECT_EQ(after.back(), "4");
      EXPECT_GE(after.size(), 3u);
    }
  }
}

TEST_F(QueueTest, StepsOfAPersistAndTheirTexts) {
  FaultyWrites faults;
  open();
  ASSERT_TRUE(zmr_custom_report(app, record(3, "c", "1")));
  EXPECT_EQ(faults.log, (std::vector<std::string>{"check", "create", "write", "fsync", "rename", "fsync folder"}));

  struct Case {
    int step;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{{1, "替换队列文件失败: "},
                                         {2, "创建临时队列文件失败: "},
                                         {3, "写入临时队列文件失败: "},
                                         {4, "临时队列文件落盘失败: "},
                                         {5, "替换队列文件失败: "},
                                         {6, "队列目录落盘失败: "}}) {
    SCOPED_TRACE(c.prefix);
    faults.arm(c.step, FaultyWrites::Mode::Fail);
    auto got = zmr_custom_report(app, record(3, "c", "x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind(c.prefix, 0), 0u) << got.error();
    faults.arm(0, FaultyWrites::Mode::Fail);
  }
  // The list in memory kept every change.
  EXPECT_EQ(in_memory().size(), 7u);
}

// What an older version's persist left when it stopped half-way (its
// snapshot in queue.tmp, the one before in queue.json or only in the backup)
// is recovered, and the first persist leaves queue.json alone: a stale
// queue.tmp would otherwise win over every later queue.json.
TEST_F(QueueTest, FilesAnInterruptedOlderPersistLeftAreRecoveredThenCleared) {
  const std::string torn = snapshot_of({"x", "y"}).substr(0, 30);
  struct Case {
    const char* name;
    std::optional<std::string> tmp, main, bak;
    std::vector<std::string> recovered;
  };
  for (const Case& c : std::vector<Case>{
           {"tmp_and_json", snapshot_of({"1", "2", "3"}), snapshot_of({"1", "2"}), std::nullopt, {"1", "2", "3"}},
           {"tmp_and_backup", snapshot_of({"1", "2", "3"}), std::nullopt, snapshot_of({"1", "2"}), {"1", "2", "3"}},
           {"torn_tmp_and_backup", torn, std::nullopt, snapshot_of({"1", "2"}), {"1", "2"}},
       }) {
    SCOPED_TRACE(c.name);
    start_with(c.tmp, c.main, c.bak);
    EXPECT_EQ(msgs(in_memory()), c.recovered);

    ASSERT_TRUE(zmr_custom_report(app, record(3, "c", "new")));
    EXPECT_FALSE(std::filesystem::exists(file("queue.tmp")));
    EXPECT_FALSE(std::filesystem::exists(file("queue.json.bak")));
    open();
    auto expected = c.recovered;
    expected.push_back("new");
    EXPECT_EQ(msgs(in_memory()), expected);
  }
}

}  // namespace
}  // namespace marovia::zmr_report
