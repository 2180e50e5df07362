#include "zmr_report/queue_writer.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/files.hpp"
#include "support/signal_stack.hpp"

namespace marovia::zmr_report {

namespace {

// The persist text of a failed step.
std::string step_text(const support::WriteError& e) {
  switch (e.step) {
    case support::WriteStep::Create: return fmt::format("创建临时队列文件失败: {}", e.cause);
    case support::WriteStep::Write: return fmt::format("写入临时队列文件失败: {}", e.cause);
    case support::WriteStep::Sync: return fmt::format("临时队列文件落盘失败: {}", e.cause);
    case support::WriteStep::SyncFolder: return fmt::format("队列目录落盘失败: {}", e.cause);
    case support::WriteStep::Check:
    case support::WriteStep::Rename: break;
  }
  return fmt::format("替换队列文件失败: {}", e.cause);
}

}  // namespace

QueueWriter::QueueWriter(std::filesystem::path folder, const kerno::App& app)
    : folder_(std::move(folder)), runtime_(app ? &app.runtime() : nullptr) {}

QueueWriter::~QueueWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t QueueWriter::post(std::string text) {
  std::lock_guard lock(mutex_);
  pending_ = Job{++posted_gen_, std::move(text)};
  return posted_gen_;
}

support::Status QueueWriter::write(const std::string& text) {
  // queue.tmp and queue.json.bak are what an older version's persist left
  // when it stopped half-way; recovery read them at start. A stale queue.tmp
  // would win over every later queue.json, so it goes before the first
  // write, whose folder fsync makes the removal durable too. The backup is
  // read only without a good queue.json: it goes once one is on disk.
  if (!cleared_) (void)::unlink((folder_ / "queue.tmp").c_str());
  const auto target = folder_ / "queue.json";
  auto written = support::write_file(target, text, support::Durability::Durable);
  if (!written) return support::fail(step_text(written.error()));
  if (!cleared_) {
    (void)::unlink((folder_ / "queue.json.bak").c_str());
    cleared_ = true;
  }
  return support::ok();
}

// Takes the latest posted snapshot, if any, and writes it; the status of
// that write, none when nothing was posted.
std::optional<support::Status> QueueWriter::write_pending() {
  std::lock_guard one_at_a_time(write_mutex_);
  std::optional<Job> job;
  {
    std::lock_guard lock(mutex_);
    job.swap(pending_);
  }
  if (!job) return std::nullopt;
  auto finish = [&](support::Status status) {
    std::lock_guard lock(mutex_);
    if (job->gen > written_gen_) written_gen_ = job->gen;
    written_status_ = status;
    changed_.notify_all();
  };
  support::Status status = support::ok();
  try {
    status = write(job->text);
  } catch (...) {
    // Waiters for this generation must not wait for ever.
    finish(support::fail("写入队列文件时出现异常"));
    throw;
  }
  finish(status);
  return status;
}

support::Status QueueWriter::write_through(std::uint64_t gen) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (written_gen_ >= gen) return written_status_;
    }
    // Either writes `gen` (or a later one), or waits for whoever took it.
    (void)write_pending();
  }
}

void QueueWriter::write_later() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
    if (!busy_) {
      busy_ = true;
      if (runtime_) runtime_->begin_outside_work();
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void QueueWriter::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void QueueWriter::run() {
  support::ensure_signal_stack();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return wake_ || stopping_; });
    if (!wake_) return;
    wake_ = false;
    lock.unlock();
    // Nobody waits for these writes: a failure is told on standard error.
    try {
      if (auto status = write_pending(); status && !*status) support::err_line("[ZMR] " + status->error());
    } catch (const std::exception& e) {
      support::err_line(fmt::format("[ZMR] 写入队列文件时出现异常: {}", e.what()));
    } catch (...) {
      support::err_line("[ZMR] 写入队列文件时出现异常");
    }
    lock.lock();
    if (!wake_) {
      busy_ = false;
      if (runtime_) runtime_->end_outside_work();
      changed_.notify_all();
    }
  }
}

}  // namespace marovia::zmr_report
