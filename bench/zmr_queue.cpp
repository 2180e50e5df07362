// One zmr_custom_report (record built, queued and written durably to
// queue.json, on the calling thread as off the main thread) against the
// bare cost of writing, fsyncing and renaming the same bytes, for queues of
// 1, 100 and 1000 records. Run in a folder on the disk that matters:
// BENCH_DIR (default: the temp folder).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "bench_dir.hpp"
#include "test_common/headless_shell.hpp"
#include "zmr_report/zmr_report.hpp"

namespace {

using namespace marovia::zmr_report;
namespace fs = std::filesystem;

json record(std::int64_t i) {
  json r = json::object();
  r["type"] = 1;
  r["code"] = "pc_white_screen_detected";
  r["msg"] = "trigger=tab_switch|tab=home|whiteRatio=0.98|blockW=24|size=1600x880|duration=" + std::to_string(i) + "ms";
  return r;
}

// A queue of `n` records (zmr_custom_report appends one and, at 1000, drops the oldest).
void fill(kerno::App& app, std::int64_t n) {
  for (std::int64_t i = 0; i < n - 1; ++i) (void)zmr_custom_report(app, record(i));
}

void BM_ZmrCustomReport(benchmark::State& state) {
  const fs::path dir = bench_dir("zmr-bench-queue");
  // No window, and this thread off the main thread: each record is written through.
  kerno::App app = test::app_off_main();
  QueueConfig config;
  config.folder = dir;
  configure_report_queue(app, config);
  fill(app, state.range(0));
  const auto target = state.range(0);
  std::int64_t i = 0;
  for (auto _ : state) {
    auto got = zmr_custom_report(app, record(i++));
    if (!got) state.SkipWithError(got.error().c_str());
    // Keep the queue at its size.
    if (target < 1000) {
      state.PauseTiming();
      auto s = *init_report_queue(app);
      s->queue.lock_anyway()->pop_front();
      state.ResumeTiming();
    }
  }
  state.SetLabel(std::to_string(fs::file_size(dir / "queue.json")) + " bytes");
  app = kerno::App();
  fs::remove_all(dir);
}

// The same snapshot bytes: create, write, fsync, rename over the file; with
// `sync_dir` also the fsync of the folder that makes the rename durable.
void bare(benchmark::State& state, bool sync_dir) {
  const fs::path dir = bench_dir("zmr-bench-bare");
  QueueSnapshot snapshot;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    QueueItem item;
    item.id = "zmr-1765870000000-" + std::to_string(3000000000u + i);
    item.payload = record(i);
    item.created_at_ms = item.next_retry_at_ms = 1765870000000 + i;
    snapshot.events.push_back(item);
  }
  const std::string bytes = serialize_snapshot(snapshot);
  const fs::path tmp = dir / "queue.tmp", main = dir / "queue.json";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      state.SkipWithError("write failed");
    ::close(fd);
    if (::rename(tmp.c_str(), main.c_str()) != 0) state.SkipWithError("rename failed");
    if (sync_dir) {
      int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0 || ::fsync(d) != 0) state.SkipWithError("folder fsync failed");
      ::close(d);
    }
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
  fs::remove_all(dir);
}

void BM_BareWriteFsyncRename(benchmark::State& state) { bare(state, false); }
void BM_BareWriteFsyncRenameFsyncDir(benchmark::State& state) { bare(state, true); }

BENCHMARK(BM_ZmrCustomReport)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteFsyncRename)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteFsyncRenameFsyncDir)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
