// One-shot signals between tasks on the manual runtime's virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kerno/runtime.hpp"
#include "kerno/signal.hpp"

namespace {

using namespace std::chrono_literals;
using kerno::Millis;
using kerno::Runtime;
using kerno::Signal;

// Collects the lines the spawned tasks log, under a mutex; get returns a copy, so the test reads a
// snapshot while a task may still be adding.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

// Each pass runs the same waiter, whose deadline is 500 ms, and ends its wait a different way;
// after the 200 ms advance it has 300 ms left.
TEST(Signal, WaitEndsBySendDropOrDeadlineOnVirtualTime) {
  enum class End { Send, Drop, Deadline };
  for (End end : {End::Send, End::Drop, End::Deadline}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto rt = Runtime::manual();
    auto log = std::make_shared<Log>();
    auto [tx, rx] = Signal::make();
    auto sender = std::make_shared<Signal::Sender>(std::move(tx));
    rt->spawn("waiter", [rt = rt.get(), rx = rx, log] {
      const bool came = rx.wait(*rt, Millis(500));
      log->add(came ? "came" : "timed out");
    });
    rt->run_until_idle();  // the waiter is asleep, so this returns
    EXPECT_TRUE(log->get().empty());
    rt->advance(200ms);
    EXPECT_TRUE(log->get().empty());
    if (end == End::Send) {
      rt->spawn("sender", [sender] { sender->send(); });
      rt->run_until_idle();
      EXPECT_EQ(log->get(), std::vector<std::string>{"came"});
    } else if (end == End::Drop) {
      // Assigning a default Sender over the shared one drops the original; the waiter sees this as
      // an ending and its wait returns true, so it logs came.
      rt->spawn("dropper", [sender]() mutable { *sender = Signal::Sender(); });
      rt->run_until_idle();
      EXPECT_EQ(log->get(), std::vector<std::string>{"came"});
    } else {
      // 200 + 299 = 499 ms is one short of the deadline, so nothing is logged yet; the next 1 ms
      // reaches 500 and the wait returns false.
      rt->advance(299ms);
      EXPECT_TRUE(log->get().empty());
      rt->advance(1ms);
      EXPECT_EQ(log->get(), std::vector<std::string>{"timed out"});
      sender->send();  // late: changes nothing
    }
  }
}

TEST(Signal, AlreadySentAndNoDeadline) {
  auto rt = Runtime::manual();
  auto [tx, rx] = Signal::make();
  tx.send();
  EXPECT_TRUE(rx.received());
  // A zero deadline on a signal already sent still gives true, while on the unsent rx2 it gives
  // false at once.
  EXPECT_TRUE(rx.wait(*rt, Millis(0)));
  auto [tx2, rx2] = Signal::make();
  EXPECT_FALSE(rx2.wait(*rt, Millis(0)));
  std::atomic<bool> woke{false};
  auto sender = std::make_shared<Signal::Sender>(std::move(tx2));
  rt->spawn("waiter", [rt = rt.get(), rx2 = rx2, &woke] { woke = rx2.wait(*rt); });
  // With no deadline, even 10 s of virtual time leaves the waiter blocked; only the send wakes it.
  rt->advance(10000ms);
  EXPECT_FALSE(woke);
  rt->spawn("sender", [sender] { sender->send(); });
  rt->run_until_idle();
  EXPECT_TRUE(woke);
}

// On the threaded runtime the deadline is measured in real time: the first wait spends about 20 ms
// and gives false, and the second returns true after the thread sends.
TEST(Signal, ThreadedRuntimeWaitsForRealTime) {
  auto rt = Runtime::threaded();
  auto [tx, rx] = Signal::make();
  EXPECT_FALSE(rx.wait(*rt, Millis(20)));
  std::thread t([tx = std::move(tx)]() mutable { tx.send(); });
  EXPECT_TRUE(rx.wait(*rt, Millis(60000)));
  t.join();
}

}  // namespace
