#pragma once
// The shell's run time: spawned tasks on a worker pool, delayed tasks, a
// separate pool for blocking work, and sleeps on the runtime's clock.
//
// Two kinds: `threaded()` for the program (real clock), and `manual()` for
// tests: tasks still run on worker threads, but every sleep and delay waits on
// a virtual clock that only `advance()` moves, and `run_until_idle()` returns
// once every task is finished or asleep and the main-thread queue is empty.
//
// An exception escaping a task is a panic: it is reported through
// kerno::report_panic and the worker goes on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/clock.hpp"

namespace kerno {

using Millis = std::chrono::milliseconds;

// What a one-shot signal (kerno/signal.hpp) shares between its two ends.
struct SignalState {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  // Set by a manual runtime while a task waits: wakes that task.
  std::function<void()> waker;

  void fire() {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (fired) return;
      fired = true;
      wake = std::move(waker);
      waker = nullptr;
    }
    cv.notify_all();
    if (wake) wake();
  }
  bool is_fired() {
    std::lock_guard<std::mutex> lock(mutex);
    return fired;
  }
};

// A worker pool's bounds: at most `max_threads` workers (jobs beyond them
// wait their turn), each ending after `idle_keep` without work.
struct PoolLimits {
  std::size_t max_threads = 64;
  Millis idle_keep{10'000};
};
struct RuntimeLimits {
  PoolLimits tasks;     // spawn / spawn_after
  PoolLimits blocking;  // spawn_blocking
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  static std::shared_ptr<Runtime> threaded(RuntimeLimits limits = {});
  static std::shared_ptr<Runtime> manual();

  // Runs `task` on the worker pool. `name` appears in panic reports.
  virtual void spawn(std::string name, std::function<void()> task) = 0;
  // Runs `task` after `delay` on the runtime's clock.
  virtual void spawn_after(Millis delay, std::string name, std::function<void()> task) = 0;
  // Runs `task` on the pool for blocking work (captures, file and network I/O).
  virtual void spawn_blocking(std::string name, std::function<void()> task) = 0;
  // Waits `delay` on the runtime's clock; called from inside a task.
  virtual void sleep_for(Millis delay) = 0;
  virtual const support::Clock& clock() const = 0;
  // Waits, from inside a task, until `signal` fires or `timeout` passes on
  // the runtime's clock (none: no limit). True when it fired.
  virtual bool wait_signal(const std::shared_ptr<SignalState>& signal, std::optional<Millis> timeout) = 0;

  virtual bool is_manual() const { return false; }

  // Manual mode only (no-ops otherwise).
  // Moves virtual time forward by `delta`, waking sleepers in deadline order
  // and settling after each, then settles once more.
  virtual void advance(Millis /*delta*/) {}
  // Pumps the main-thread queue and waits until no task is running.
  virtual void run_until_idle() {}
  // The main-thread pump run_until_idle drives: runs queued main-thread work,
  // returns true when it ran anything. Set by the headless backend.
  virtual void set_main_pump(std::function<bool()> /*pump*/) {}
  // Called on the advancing thread before each step of virtual time (before
  // advance() wakes the next sleeper or delayed task); true when it changed
  // anything. Set by the headless backend for its late geometry.
  virtual void set_clock_step(std::function<bool()> /*step*/) {}
  // Wakes run_until_idle when work is queued for the main thread.
  virtual void notify_main_work() {}
  // Work outside the runtime whose end comes back as a task (a transfer on
  // the HTTP client's thread): run_until_idle waits for it as for a task.
  virtual void begin_outside_work() {}
  virtual void end_outside_work() {}
};

}  // namespace kerno
