// support::write_file against a bare open / write / (fsync) / rename /
// (fsync of the folder) of the same bytes to a fixed temporary name, durable
// and plain, for a geometry-file size (70 bytes) and a full queue's (200 KB);
// and the monitoring queue's start (recovery from queue.json) with 100 000
// records on disk against an empty queue. Run in a folder on the disk that
// matters: BENCH_DIR (default: the temp folder).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_dir.hpp"
#include "support/files.hpp"
#include "test_common/headless_shell.hpp"
#include "zmr_report/zmr_report.hpp"

namespace {

namespace fs = std::filesystem;

std::string bytes_of(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), 'x');
  for (std::size_t i = 0; i < s.size(); i += 61) s[i] = '\n';
  return s;
}

void BM_WriteFile(benchmark::State& state, support::Durability durability) {
  const fs::path dir = bench_dir("marovia-bench-write");
  const std::string bytes = bytes_of(state.range(0));
  const fs::path target = dir / "state.json";
  for (auto _ : state) {
    if (auto written = support::write_file(target, bytes, durability); !written)
      state.SkipWithError(written.error().message(target).c_str());
  }
  fs::remove_all(dir);
}

void BM_Bare(benchmark::State& state, bool durable) {
  const fs::path dir = bench_dir("marovia-bench-bare");
  const std::string bytes = bytes_of(state.range(0));
  const fs::path tmp = dir / "state.json.tmp", target = dir / "state.json";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        (durable && ::fsync(fd) != 0))
      state.SkipWithError("write failed");
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
    if (durable) {
      const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0 || ::fsync(d) != 0) state.SkipWithError("folder fsync failed");
      ::close(d);
    }
  }
  fs::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_WriteFile, durable, support::Durability::Durable)
    ->Arg(70)
    ->Arg(200000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bare, durable, true)->Arg(70)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteFile, plain, support::Durability::Plain)->Arg(70)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Bare, plain, false)->Arg(70)->Arg(200000)->Unit(benchmark::kMicrosecond);

// The queue's start: the service is made and its list recovered from the
// folder, which holds `records` records in queue.json (0: no file).
void BM_QueueStart(benchmark::State& state) {
  using namespace marovia::zmr_report;
  const fs::path dir = bench_dir("marovia-bench-queue-start");
  const auto records = state.range(0);
  if (records > 0) {
    std::ofstream out(dir / "queue.json", std::ios::binary);
    out << R"({"version":1,"events":[)";
    for (std::int64_t i = 0; i < records; ++i) {
      if (i) out << ',';
      out << R"({"id":"zmr-1765870000000-)" << 3000000000u + i
          << R"(","payload":{"type":1,"code":"pc_white_screen_detected","msg":"trigger=tab_switch|tab=home|whiteRatio=0.98"},)"
          << R"("created_at_ms":1765870000000,"retry_count":0,"next_retry_at_ms":1765870000000,"last_error":null})";
    }
    out << "]}";
  }
  QueueConfig config;
  config.folder = dir;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    // Each start is a new application (its making is not measured).
    state.PauseTiming();
    kerno::App app = test::app_off_main();
    configure_report_queue(app, config);
    state.ResumeTiming();
    auto service = init_report_queue(app);
    if (!service) {
      state.SkipWithError(service.error().c_str());
      break;
    }
    kept = (*service)->queue.lock_anyway()->size();
    state.PauseTiming();
    service->reset();
    app = kerno::App();
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(records ? fs::file_size(dir / "queue.json") : 0) + " bytes, " + std::to_string(kept) +
                 " kept");
  fs::remove_all(dir);
}

BENCHMARK(BM_QueueStart)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
