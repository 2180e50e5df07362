// The shell's run time: threaded pools and the manual (virtual time) mode.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "support/locked.hpp"

namespace kerno::test {
namespace {

// Waits (bounded, generously) for a condition set by other threads.
class Flag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(m_);
    ++count_;
    cv_.notify_all();
  }
  bool wait(int n = 1) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(ThreadedRuntime, PanicInATaskIsReportedAndThePoolGoesOn) {
  PanicCapture panics;
  auto rt = Runtime::threaded();
  auto after = std::make_shared<Flag>();
  rt->spawn("doomed-task", [] { throw std::runtime_error("task failed"); });
  rt->spawn("next-task", [after] { after->set(); });
  ASSERT_TRUE(after->wait());
  // The report may land just after the other task ran.
  for (int i = 0; i < 2000 && panics.panics().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto got = panics.panics();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "task failed");
  EXPECT_EQ(got[0].location, "doomed-task");
  EXPECT_EQ(got[0].thread, "doomed-task");
  // Still working after the panic, for the blocking pool as well.
  auto more = std::make_shared<Flag>();
  rt->spawn("again", [more] { more->set(); });
  rt->spawn_blocking("blocking", [more] { more->set(); });
  EXPECT_TRUE(more->wait(2));
}

TEST(ThreadedRuntime, BlockedTasksDoNotStarveOthers) {
  auto rt = Runtime::threaded();
  // Shared with the tasks, which may still be unwinding when the test ends.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    Flag started, finished;
  };
  auto gate = std::make_shared<Gate>();
  constexpr int kBlocked = 16;
  for (int i = 0; i < kBlocked; ++i)
    rt->spawn("blocked", [gate] {
      gate->started.set();
      {
        std::unique_lock<std::mutex> lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->release; });
      }
      gate->finished.set();
    });
  ASSERT_TRUE(gate->started.wait(kBlocked));
  // Every earlier task is blocked; this one still runs and frees them.
  rt->spawn("releaser", [gate] {
    std::lock_guard<std::mutex> lock(gate->m);
    gate->release = true;
    gate->cv.notify_all();
  });
  EXPECT_TRUE(gate->finished.wait(kBlocked));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A burst of blocking work: at most the bound runs at once, the rest waits
// its turn (nothing is lost), and the workers end once idle.
TEST(ThreadedRuntime, PoolsAreBoundedAndLetIdleWorkersGo) {
  // A first thread makes a sanitizer start its own background thread; count
  // after it, so only the pools' workers are measured.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  RuntimeLimits limits;
  limits.tasks = {4, Millis(200)};
  limits.blocking = {3, Millis(200)};
  auto rt = Runtime::threaded(limits);
  struct Load {
    std::atomic<int> running{0}, peak{0};
    Flag done;
  };
  struct Case {
    const char* pool;
    int bound;
  };
  for (const Case& c : {Case{"tasks", 4}, Case{"blocking", 3}}) {
    auto load = std::make_shared<Load>();
    auto job = [load] {
      const int now = ++load->running;
      for (int seen = load->peak.load(); now > seen && !load->peak.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(Millis(10));
      --load->running;
      load->done.set();
    };
    constexpr int kJobs = 60;
    for (int i = 0; i < kJobs; ++i) {
      if (std::string(c.pool) == "tasks")
        rt->spawn("burst", job);
      else
        rt->spawn_blocking("burst", job);
    }
    ASSERT_TRUE(load->done.wait(kJobs)) << c.pool;
    EXPECT_LE(load->peak.load(), c.bound) << c.pool;
    EXPECT_GE(load->peak.load(), 2) << c.pool;  // still concurrent
    // Back to the threads there were before the burst.
    bool settled = false;
    for (int i = 0; i < 400 && !settled; ++i) {
      settled = thread_count() <= before;
      if (!settled) std::this_thread::sleep_for(Millis(10));
    }
    EXPECT_TRUE(settled) << c.pool << ": " << thread_count() << " threads, " << before << " before";
  }
}

TEST(ThreadedRuntime, DelayedTasksNeverRunEarly) {
  auto rt = Runtime::threaded();
  struct Log {
    std::mutex m;
    std::vector<std::pair<Millis, Millis>> runs;  // (delay, elapsed)
    Flag done;
  };
  auto log = std::make_shared<Log>();
  const auto start = std::chrono::steady_clock::now();
  for (int delay : {40, 5, 20}) {
    rt->spawn_after(Millis(delay), "delayed", [log, delay, start] {
      auto elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
      {
        std::lock_guard<std::mutex> lock(log->m);
        log->runs.emplace_back(Millis(delay), elapsed);
      }
      log->done.set();
    });
  }
  ASSERT_TRUE(log->done.wait(3));
  std::lock_guard<std::mutex> lock(log->m);
  for (auto [delay, elapsed] : log->runs) EXPECT_GE(elapsed, delay);
}

TEST(ManualRuntime, SleepersWakeInDeadlineOrderAndSettleAfterEach) {
  auto rt = Runtime::manual();
  std::mutex m;
  std::vector<std::pair<std::string, std::int64_t>> log;
  auto now_ms = [&] { return std::chrono::duration_cast<Millis>(rt->clock().now_mono().time_since_epoch()).count(); };
  const auto t0 = now_ms();
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(m);
    log.emplace_back(std::move(what), now_ms() - t0);
  };
  rt->spawn("a", [&] {
    rt->sleep_for(Millis(300));
    note("a");
  });
  rt->spawn("b", [&] {
    rt->sleep_for(Millis(100));
    note("b");
    // Scheduled while woken at 100: falls due at 150, inside the same advance.
    rt->spawn_after(Millis(50), "c", [&] { note("c"); });
  });
  rt->run_until_idle();
  EXPECT_TRUE(log.empty());
  rt->advance(Millis(99));
  EXPECT_TRUE(log.empty());
  rt->advance(Millis(201));
  EXPECT_EQ(log, (std::vector<std::pair<std::string, std::int64_t>>{{"b", 100}, {"c", 150}, {"a", 300}}));
  EXPECT_EQ(now_ms() - t0, 300);
}

TEST(ManualRuntime, RunUntilIdlePumpsTheMainThreadForWaitingTasks) {
  Shell shell;
  Window w = shell.window(options("main"));
  std::atomic<bool> done{false};
  Result<PhysicalSize> seen = fail("not yet");
  shell.app.spawn("asks-main", [&] {
    // Off the main thread: marshalled, waits for the pump.
    seen = w.inner_size();
    done = true;
  });
  shell.desk->settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, (PhysicalSize{800, 600}));
}

TEST(ManualRuntime, PanicInAManualTaskIsReportedAndDoesNotHang) {
  PanicCapture panics;
  auto rt = Runtime::manual();
  rt->spawn("bad", [] { throw 42; });
  rt->run_until_idle();
  ASSERT_EQ(panics.panics().size(), 1u);
  EXPECT_EQ(panics.panics()[0].location, "bad");
  std::atomic<bool> ran{false};
  rt->spawn("good", [&] { ran = true; });
  rt->run_until_idle();
  EXPECT_TRUE(ran);
}

TEST(ManualRuntime, LockHeldByAPanickingTaskIsPoisoned) {
  PanicCapture panics;
  auto rt = Runtime::manual();
  auto value = std::make_shared<support::Locked<int>>(1);
  rt->spawn("writer", [value] {
    auto guard = value->lock();
    **guard = 2;
    throw std::runtime_error("failed while holding the lock");
  });
  rt->run_until_idle();
  ASSERT_EQ(panics.panics().size(), 1u);
  EXPECT_TRUE(value->is_poisoned());
  auto locked = value->lock();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "poisoned lock: another task failed inside");
  auto anyway = value->lock_anyway();
  EXPECT_TRUE(anyway.poisoned());
  EXPECT_EQ(*anyway, 2);
}

TEST(ManualRuntime, DroppedRuntimeLeavesSleepersAsleep) {
  auto rt = Runtime::manual();
  auto woke = std::make_shared<std::atomic<bool>>(false);
  rt->spawn("sleeper", [r = rt.get(), woke] {
    r->sleep_for(Millis(10));
    woke->store(true);
  });
  rt->run_until_idle();
  rt.reset();  // must not wait for the sleeper, nor wake it
  EXPECT_FALSE(woke->load());
}

}  // namespace
}  // namespace kerno::test
