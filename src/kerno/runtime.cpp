/*
 * Implements two Runtimes behind the factories at the end. The threaded one runs tasks on two
 * growable Pools and starts a timer thread on first use, which hands due tasks to the workers. The
 * manual one runs tasks on real threads but keeps time virtual: delayed tasks and sleepers wait in
 * a map keyed by virtual due time. advance wakes them in order, and run_until_idle waits until no
 * counted task is busy. Each runtime keeps its state in a shared_ptr that its threads also hold,
 * so destroying a runtime only flags it stopped and never joins a thread.
 */
#include "kerno/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "kerno/panic.hpp"
#include "support/signal_stack.hpp"

namespace kerno {
namespace {

using Task = std::function<void()>;

// A pool that adds a worker whenever every worker is busy, up to a bound;
// beyond it jobs wait in order. A worker idle for `idle_keep` ends, so a
// burst leaves no threads behind. A handle over shared state: workers keep
// the state alive, so shutting down never waits for a task (the last owner of
// a runtime may well be one of its own tasks).
class Pool {
 public:
  explicit Pool(PoolLimits limits = {}) : state_(std::make_shared<State>()) { state_->limits = limits; }

  void submit(Task job) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return;
    state_->jobs.push_back(std::move(job));
    // A worker is added only when queued jobs outnumber idle workers and the bound, at least 1, is
    // not reached; with 2 idle and 3 queued, a third thread starts.
    if (state_->jobs.size() > state_->idle && state_->threads < std::max<std::size_t>(1, state_->limits.max_threads)) {
      // The count rises under the lock before the thread exists, so concurrent submits see it.
      ++state_->threads;
      auto state = state_;
      std::thread([state] { work(*state); }).detach();
    } else {
      state_->cv.notify_one();
    }
  }

  // Drops queued jobs; workers end after their current job.
  void shutdown() const {
    // Dropped jobs are destroyed here, after the lock is released, so their captures' destructors
    // never run under the pool mutex.
    std::deque<Task> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
      dropped.swap(state_->jobs);
    }
    // Wakes every idle worker so that each sees stop and ends.
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> jobs;
    std::size_t idle = 0;
    std::size_t threads = 0;
    PoolLimits limits;
    bool stop = false;
  };

  static void work(State& state) {
    support::ensure_signal_stack();
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
      // idle counts workers in the wait, which submit compares with the queue length.
      ++state.idle;
      const bool woken =
          state.cv.wait_for(lock, state.limits.idle_keep, [&] { return state.stop || !state.jobs.empty(); });
      --state.idle;
      // wait_for returns the predicate's value, so false means idle_keep passed with no job; stop
      // ends the worker even when jobs are queued.
      if (state.stop || !woken) {
        --state.threads;
        return;
      }
      Task job = std::move(state.jobs.front());
      state.jobs.pop_front();
      // The job runs unlocked so that other workers and submitters are not held up.
      lock.unlock();
      job();
      job = nullptr;  // drop captures outside the lock
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
};

// Runs a task as a task: named thread, panics reported, never throws.
void run_task(const std::string& name, const Task& task) {
  // The name stays on the pooled thread until its next task sets another.
  set_thread_name(name);
  catch_panic(name, task);
}

// ---- threaded ------------------------------------------------------------

class ThreadedRuntime final : public Runtime {
 public:
  explicit ThreadedRuntime(RuntimeLimits limits) : state_(std::make_shared<State>(limits)) {}

  // Pending delayed tasks are dropped and both pools stop taking work; tasks already running carry
  // on.
  ~ThreadedRuntime() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
      state_->timers = {};
    }
    // Wakes the timer thread so it sees stop.
    state_->cv.notify_all();
    state_->workers.shutdown();
    state_->blocking.shutdown();
  }

  void spawn(std::string name, std::function<void()> task) override { state_->spawn(std::move(name), std::move(task)); }

  void spawn_after(Millis delay, std::string name, std::function<void()> task) override {
    if (delay.count() <= 0) {
      spawn(std::move(name), std::move(task));
      return;
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) return;
    // seq breaks ties, so timers with the same due time fire in the order they were set.
    state_->timers.push(
        Timer{std::chrono::steady_clock::now() + delay, state_->seq++, std::move(name), std::move(task)});
    // Only one timer thread is ever started, on the first delay above zero.
    if (!state_->timer_started) {
      state_->timer_started = true;
      auto state = state_;
      std::thread([state] { state->timer_loop(); }).detach();
    }
    // The new timer may be earlier than the one the timer thread is waiting for, so it must look
    // again.
    state_->cv.notify_all();
  }

  void spawn_blocking(std::string name, std::function<void()> task) override {
    state_->blocking.submit([name = std::move(name), task = std::move(task)] { run_task(name, task); });
  }

  void sleep_for(Millis delay) override {
    if (delay.count() <= 0) return;
    // Holding its own reference keeps the mutex alive if the runtime is destroyed while this
    // thread sleeps.
    auto state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until || state->stop) {
      // A dropped runtime never wakes its sleepers.
      if (state->stop)
        state->cv.wait(lock);
      else
        state->cv.wait_until(lock, until);
    }
  }

  const support::Clock& clock() const override { return support::system_clock(); }

  bool wait_signal(const std::shared_ptr<SignalState>& signal, std::optional<Millis> timeout) override {
    std::unique_lock<std::mutex> lock(signal->mutex);
    if (!timeout) {
      signal->cv.wait(lock, [&] { return signal->fired; });
      return true;
    }
    // Returns fired as it stands when the timeout passes, so false means it did not fire in time.
    return signal->cv.wait_for(lock, *timeout, [&] { return signal->fired; });
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    std::string name;
    Task task;
    // Used through std::greater, so the queue's top is the earliest due, then the lowest seq.
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  struct State {
    explicit State(RuntimeLimits limits) : workers(limits.tasks), blocking(limits.blocking) {}
    Pool workers;
    Pool blocking;
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool timer_started = false;
    std::uint64_t seq = 0;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;

    void spawn(std::string name, Task task) {
      workers.submit([name = std::move(name), task = std::move(task)] { run_task(name, task); });
    }

    void timer_loop() {
      set_thread_name("kerno-timer");
      support::ensure_signal_stack();
      std::unique_lock<std::mutex> lock(mutex);
      while (!stop) {
        if (timers.empty()) {
          cv.wait(lock);
          continue;
        }
        auto due = timers.top().due;
        if (std::chrono::steady_clock::now() < due) {
          // Waits until the earliest due time, then looks again, since an earlier timer may have
          // been added in the meantime.
          cv.wait_until(lock, due);
          continue;
        }
        // top() gives only a const reference, so the entry is moved out just before it is popped.
        Timer t = std::move(const_cast<Timer&>(timers.top()));
        timers.pop();
        lock.unlock();
        // Submitting unlocked lets spawn_after add timers while the task is handed over.
        spawn(std::move(t.name), std::move(t.task));
        lock.lock();
      }
    }
  };

  std::shared_ptr<State> state_;
};

// ---- manual --------------------------------------------------------------

class VirtualClock final : public support::Clock {
 public:
  // Both bases are fixed here, and both clocks move only by the offset: after set_ms(1500) each
  // reads its base plus 1.5 s.
  VirtualClock() : wall0_(std::chrono::system_clock::now()), mono0_(std::chrono::steady_clock::now()) {}
  WallTime now_wall() const override {
    return wall0_ + std::chrono::duration_cast<WallTime::duration>(Millis(offset_ms_.load()));
  }
  MonoTime now_mono() const override {
    return mono0_ + std::chrono::duration_cast<MonoTime::duration>(Millis(offset_ms_.load()));
  }
  std::int64_t now_ms() const { return offset_ms_.load(); }
  void set_ms(std::int64_t ms) { offset_ms_.store(ms); }

 private:
  WallTime wall0_;
  MonoTime mono0_;
  std::atomic<std::int64_t> offset_ms_{0};
};

struct ManualState;
// Set on a pool thread while it runs a manual task, so a sleep can tell whether its caller is
// counted in that runtime's busy.
thread_local const ManualState* t_manual_task_of = nullptr;

// Tasks run on real threads; every wait is on virtual time. `busy` counts
// tasks that are queued or running and not asleep.
struct ManualState {
  // counted marks a sleeper whose task was counted in busy: busy is lowered when it sleeps and
  // raised again when it is woken.
  struct Sleeper {
    bool woken = false;
    bool counted = false;
  };
  struct Key {
    std::int64_t due;
    std::uint64_t seq;
    // Orders by due, then seq, so waits.begin() is always the next wait to fire.
    bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
  };
  struct Wait {
    std::shared_ptr<Sleeper> sleeper;  // a sleeping task, or
    std::string name;                  // a delayed task to spawn
    Task task;
  };

  VirtualClock clock;
  // Unbounded: tasks asleep on virtual time must never keep a queued one
  // from starting, or run_until_idle would wait for ever.
  Pool pool{PoolLimits{SIZE_MAX, Millis(10'000)}};
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t busy = 0;
  // Set by notify_main_work so that run_until_idle, blocked on busy, pumps again.
  bool main_work = false;
  bool stopping = false;
  std::uint64_t seq = 0;
  std::map<Key, Wait> waits;
  std::function<bool()> pump;
  // Called by clock_step before each advance step; true means it did work.
  std::function<bool()> step;
};

class ManualRuntime final : public Runtime {
 public:
  ManualRuntime() : st_(std::make_shared<ManualState>()) {}

  ~ManualRuntime() override {
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      st_->stopping = true;
      st_->waits.clear();  // sleepers stay asleep: virtual time never comes
      st_->pump = nullptr;
    }
    st_->pool.shutdown();
  }

  void spawn(std::string name, std::function<void()> task) override { spawn_on(st_, std::move(name), std::move(task)); }

  void spawn_after(Millis delay, std::string name, std::function<void()> task) override {
    if (delay.count() <= 0) {
      spawn(std::move(name), std::move(task));
      return;
    }
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (st_->stopping) return;
    ManualState::Wait w;
    w.name = std::move(name);
    w.task = std::move(task);
    st_->waits.emplace(ManualState::Key{st_->clock.now_ms() + delay.count(), st_->seq++}, std::move(w));
  }

  void spawn_blocking(std::string name, std::function<void()> task) override {
    spawn(std::move(name), std::move(task));
  }

  void sleep_for(Millis delay) override {
    if (delay.count() <= 0) return;
    auto st = st_;
    auto sleeper = std::make_shared<ManualState::Sleeper>();
    // A call from a thread that is not one of this runtime's tasks, such as the test's own thread,
    // was never counted and so is not uncounted.
    sleeper->counted = (t_manual_task_of == st.get());
    std::unique_lock<std::mutex> lock(st->mutex);
    if (!st->stopping) {
      ManualState::Wait w;
      w.sleeper = sleeper;
      st->waits.emplace(ManualState::Key{st->clock.now_ms() + delay.count(), st->seq++}, std::move(w));
    }
    // Lowering busy lets run_until_idle return while this task sleeps; advance raises it again
    // before waking the sleeper.
    if (sleeper->counted) --st->busy;
    st->cv.notify_all();
    st->cv.wait(lock, [&] { return sleeper->woken; });
  }

  const support::Clock& clock() const override { return st_->clock; }
  bool is_manual() const override { return true; }

  // The waiting task sleeps as sleep_for's do; the signal's waker (or the
  // deadline, through advance) wakes it.
  bool wait_signal(const std::shared_ptr<SignalState>& signal, std::optional<Millis> timeout) override {
    auto st = st_;
    auto sleeper = std::make_shared<ManualState::Sleeper>();
    sleeper->counted = (t_manual_task_of == st.get());
    {
      // The signal mutex is taken before the runtime's, so firing the signal and registering this
      // waker cannot interleave.
      std::unique_lock<std::mutex> sig_lock(signal->mutex);
      if (signal->fired) return true;
      // A zero or negative timeout only polls.
      if (timeout && timeout->count() <= 0) return false;
      std::lock_guard<std::mutex> lock(st->mutex);
      std::optional<ManualState::Key> key;
      // With no timeout there is no deadline entry; only the waker can wake this task.
      if (timeout && !st->stopping) {
        key = ManualState::Key{st->clock.now_ms() + timeout->count(), st->seq++};
        ManualState::Wait w;
        w.sleeper = sleeper;
        st->waits.emplace(*key, std::move(w));
      }
      std::weak_ptr<ManualState> weak = st;
      // Wakes the task when the signal fires. It erases the deadline entry so advance cannot wake
      // the task again, and skips a sleeper the deadline has already woken, so busy is raised
      // once.
      signal->waker = [weak, sleeper, key] {
        auto st = weak.lock();
        if (!st) return;
        std::lock_guard<std::mutex> lock(st->mutex);
        if (sleeper->woken) return;
        if (key) st->waits.erase(*key);
        if (sleeper->counted) ++st->busy;
        sleeper->woken = true;
        st->cv.notify_all();
      };
      if (sleeper->counted) --st->busy;
      st->cv.notify_all();
    }
    {
      std::unique_lock<std::mutex> lock(st->mutex);
      st->cv.wait(lock, [&] { return sleeper->woken; });
    }
    std::lock_guard<std::mutex> sig_lock(signal->mutex);
    // The waker is cleared so that a later fire does nothing; fired stays false when the deadline
    // woke the task.
    signal->waker = nullptr;
    return signal->fired;
  }

  void advance(Millis delta) override {
    // Lets running tasks register their sleeps first. target = now + max(0, delta): from 0 with
    // waits due at 30 and 70, advance(100) stops at 30 and then 70, runs until idle after each,
    // and ends at 100.
    run_until_idle();
    std::int64_t target = st_->clock.now_ms() + std::max<std::int64_t>(0, delta.count());
    for (;;) {
      clock_step();
      Task to_spawn;
      std::string name;
      {
        std::lock_guard<std::mutex> lock(st_->mutex);
        if (st_->waits.empty() || st_->waits.begin()->first.due > target) break;
        auto node = st_->waits.extract(st_->waits.begin());
        // The clock only moves forward.
        if (node.key().due > st_->clock.now_ms()) st_->clock.set_ms(node.key().due);
        ManualState::Wait& w = node.mapped();
        if (w.sleeper) {
          if (w.sleeper->counted) ++st_->busy;
          w.sleeper->woken = true;
          st_->cv.notify_all();
        } else {
          to_spawn = std::move(w.task);
          name = std::move(w.name);
        }
      }
      if (to_spawn) spawn(std::move(name), std::move(to_spawn));
      run_until_idle();
    }
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      if (target > st_->clock.now_ms()) st_->clock.set_ms(target);
    }
    run_until_idle();
  }

  // The pump is copied and called unlocked so that it may post more main work or replace itself.
  void run_until_idle() override {
    for (;;) {
      std::function<bool()> pump;
      {
        std::lock_guard<std::mutex> lock(st_->mutex);
        pump = st_->pump;
      }
      if (pump)
        while (pump()) {
        }
      std::unique_lock<std::mutex> lock(st_->mutex);
      // A task that posts main-thread work wakes this wait even while others are still busy.
      st_->cv.wait(lock, [&] { return st_->busy == 0 || st_->main_work; });
      if (st_->main_work) {
        st_->main_work = false;
        continue;
      }
      lock.unlock();
      // Work queued by the last tasks to finish is pumped once more; if there was any, the loop
      // repeats.
      if (pump && pump()) continue;
      return;
    }
  }

  void set_main_pump(std::function<bool()> pump) override {
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->pump = std::move(pump);
  }

  void set_clock_step(std::function<bool()> step) override {
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->step = std::move(step);
  }

  void notify_main_work() override {
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->main_work = true;
    st_->cv.notify_all();
  }

  // Lets work outside the pool hold run_until_idle back; each call must be paired with
  // end_outside_work.
  void begin_outside_work() override {
    std::lock_guard<std::mutex> lock(st_->mutex);
    ++st_->busy;
  }

  void end_outside_work() override {
    std::lock_guard<std::mutex> lock(st_->mutex);
    --st_->busy;
    st_->cv.notify_all();
  }

  void clock_step() {
    std::function<bool()> step;
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      step = st_->step;
    }
    // A step that did work may have woken tasks, so they are run until idle before the next wait
    // is taken.
    if (step && step()) run_until_idle();
  }

 private:
  static void spawn_on(const std::shared_ptr<ManualState>& st, std::string name, Task task) {
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      if (st->stopping) return;
      // busy rises before the task is queued, so run_until_idle cannot see zero between spawn and
      // start.
      ++st->busy;
    }
    std::weak_ptr<ManualState> weak = st;
    // raw is used only to compare with t_manual_task_of; the weak reference keeps a queued or
    // running task from keeping the state alive.
    st->pool.submit([raw = st.get(), weak, name = std::move(name), task = std::move(task)] {
      t_manual_task_of = raw;
      run_task(name, task);
      t_manual_task_of = nullptr;
      // If the runtime is gone there is no count left to lower.
      if (auto st = weak.lock()) {
        std::lock_guard<std::mutex> lock(st->mutex);
        --st->busy;
        st->cv.notify_all();
      }
    });
  }

  std::shared_ptr<ManualState> st_;
};

}  // namespace

std::shared_ptr<Runtime> Runtime::threaded(RuntimeLimits limits) { return std::make_shared<ThreadedRuntime>(limits); }
std::shared_ptr<Runtime> Runtime::manual() { return std::make_shared<ManualRuntime>(); }

}  // namespace kerno
