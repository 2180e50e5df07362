#pragma once
// Writes queue snapshots to queue.json, durably and in the order they were
// taken. A snapshot is posted with a generation number; whoever writes takes
// the latest one posted, so an earlier snapshot is never written over a
// later one, and a snapshot replaced before its turn is simply skipped (the
// later one holds its change too). Writers off the main thread write on
// their own thread; the main thread hands its writes to a thread of the
// writer's own, never waiting for the disk.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kerno/app.hpp"
#include "support/result.hpp"

namespace marovia::zmr_report {

class QueueWriter {
 public:
  // `app` (may be empty) counts the writer thread's work as outside work of
  // its runtime, so that a manual runtime's settling waits for it. Only the
  // runtime is kept, not the application: the application keeps the service
  // that keeps the writer, and drops it before its runtime.
  QueueWriter(std::filesystem::path folder, const kerno::App& app);
  // Writes what is still posted, then ends the writer thread.
  ~QueueWriter();
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // Hands over a snapshot's text; answers its generation. Callers post in
  // the order they took their snapshots.
  std::uint64_t post(std::string text);
  // Writes on this thread until generation `gen` is on disk: the status of
  // the write that carried it (or a later snapshot).
  support::Status write_through(std::uint64_t gen);
  // Leaves the writing of what is posted to the writer thread.
  void write_later();
  // Waits until the writer thread has written everything posted to it.
  void flush();

 private:
  struct Job {
    std::uint64_t gen;
    std::string text;
  };
  std::optional<support::Status> write_pending();
  support::Status write(const std::string& text);
  void run();

  std::filesystem::path folder_;
  kerno::Runtime* runtime_ = nullptr;

  std::mutex write_mutex_;  // held through one write, from taking the job to its end
  std::mutex mutex_;        // guards the members below
  std::condition_variable changed_;
  std::optional<Job> pending_;
  std::uint64_t posted_gen_ = 0;
  std::uint64_t written_gen_ = 0;  // the latest generation a finished write carried
  support::Status written_status_ = support::ok();
  bool wake_ = false;  // work for the writer thread
  bool busy_ = false;  // from the first write_later until the thread is idle again
  bool stopping_ = false;
  bool cleared_ = false;  // queue.tmp and queue.json.bak removed (under write_mutex_)
  std::thread thread_;
};

}  // namespace marovia::zmr_report
