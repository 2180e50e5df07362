// A handle drag on the price card, on the GTK backend: the page sends
// resize_wallpaper_realtime every 4 ms without waiting. For 10 s each, side
// by side in one-second turns: the command on a registered card, and a bare
// task that reads and sets the same window's size as often. Prints the answer times (from the
// spawn to the task's end), median and p95, their ratio, and the threads.
//   xvfb-run -a bench_wallpaper_drag [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "window_manager/managers/win_wallpaper.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace wm = marovia::window_manager;
namespace wp = marovia::window_manager::managers;

// Reads this process's thread count from the "Threads:" line of /proc/self/status; substr(8) drops
// the label, and stoi skips the whitespace after it. Returns -1 if the line is missing.
int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Shared between drive's loop and the spawned tasks. ms is guarded by the mutex because tasks
// finish on other threads. pending counts the tasks spawned but not yet finished.
struct Series {
  std::mutex mutex;
  std::vector<double> ms;
  std::atomic<int> pending{0};
  void add(double v) {
    std::lock_guard<std::mutex> lock(mutex);
    ms.push_back(v);
  }
};

// Nearest rank at round(p*(n-1)). With 20 samples, p=0.95 gives 18.55, so index 18, the nineteenth
// smallest. An empty series gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Spawns `step(i)` every 4 ms for `seconds`, then waits for the stragglers.
template <class Step>
void drive(const kerno::App& app, Series& series, int seconds, Step step, int& peak_threads) {
  // Ticks come from a fixed schedule, with next advanced 4 ms at a time and slept until. A slow
  // spawn shortens the next sleep instead of shifting the cadence, so calls go out without
  // waiting, as the page sends them.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next = Clock::now();
  for (int i = 0; Clock::now() < end; ++i) {
    const auto sent = Clock::now();
    // Counted before the spawn, so the final wait can never see zero before this task has
    // finished.
    ++series.pending;
    // Time runs from sent, taken before the spawn, so queueing in the runtime counts. step is
    // copied into the task. series is captured by reference, which holds because drive waits for
    // pending to reach zero before it returns.
    app.spawn("bench_step", [&series, sent, step, i] {
      step(i);
      series.add(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      --series.pending;
    });
    // Sampled after every spawn, so peak_threads keeps the most threads seen at any tick across
    // all blocks of a series.
    peak_threads = std::max(peak_threads, thread_count());
    next += std::chrono::milliseconds(4);
    std::this_thread::sleep_until(next);
  }
  while (series.pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  // Number of one-second blocks for each series; with 10, the loop runs 20 blocks, taking turns.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto field = std::make_shared<wm::RegistryField>();
  kerno::Builder builder(kerno::gtk::make_backend(), kerno::Runtime::threaded());
  builder.assets([](kerno::App&, const kerno::SchemeRequest&) {
    kerno::SchemeResponse r;
    r.status = 200;
    r.content_type = "text/html";
    r.body = "<!doctype html><body style='margin:0;background:#fa0'>card</body>";
    return r;
  });
  auto built = builder.build();
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().c_str());
    return 1;
  }
  kerno::App app = *built;
  auto context = std::make_shared<wp::WallpaperContext>();
  // The same field is used again by the registry calls once the card exists.
  context->registry = field;
  app.manage(context);

  int rc = 0;
  app.run([&](kerno::App& a, const kerno::RunEvent& e) {
    // Only Ready starts the work. It runs on a detached thread, so the main thread stays free for
    // GTK's loop.
    if (e.kind != kerno::RunEvent::Kind::Ready) return;
    std::thread([&, a] {
      kerno::WindowOptions main;
      main.label = "main";
      main.inner_size = kerno::LogicalSize{800, 600};
      (void)a.create_window(main);
      // The card is created and registered under kWallpaperLabel before any timing starts; the 500
      // ms sleep lets it show.
      auto manager = wp::new_wallpaper_manager(a, 0);
      auto config = manager->config();
      auto card = manager->create_window(config);
      if (!card) {
        std::fprintf(stderr, "card: %s\n", card.error().c_str());
        rc = 1;
        a.exit(1);
        return;
      }
      (void)wm::registry::create(a, *field);
      (void)wm::registry::put(a, *field, wp::kWallpaperLabel, std::move(manager));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));

      // One call after another, for the time a call takes alone.
      {
        std::vector<double> alone;
        const auto until = Clock::now() + std::chrono::seconds(2);
        for (int i = 0; Clock::now() < until; ++i) {
          const auto t0 = Clock::now();
          (void)wp::resize_wallpaper_realtime(a, i % 2 ? -1 : 1, 0, "e");
          alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::fprintf(stderr, "one call alone: %zu calls, median %.3f ms, p95 %.3f ms\n", alone.size(),
                     percentile(alone, 0.5), percentile(alone, 0.95));
      }
      Series command, bare;
      int command_threads = 0, bare_threads = 0;
      // Side by side: one-second blocks of each, taking turns.
      for (int block = 0; block < 2 * seconds; ++block) {
        // Even blocks run the command and odd blocks the bare task, so both series see the same
        // conditions second by second.
        if (block % 2 == 0) {
          drive(
              a, command, 1, [a](int i) { (void)wp::resize_wallpaper_realtime(a, i % 2 ? -1 : 1, 0, "e"); },
              command_threads);
        } else {
          drive(
              a, bare, 1,
              [a](int i) {
                // The inner size is divided by the scale factor, so the set gets a logical size
                // one pixel wider or narrower. A missing window or size skips the set, but the
                // task is still timed.
                auto w = a.window(wp::kWallpaperLabel);
                if (!w) return;
                auto size = w->inner_size();
                auto scale = w->scale_factor().value_or(1.0);
                if (size)
                  (void)w->set_size(kerno::LogicalSize{size->width / scale + (i % 2 ? -1 : 1), size->height / scale});
              },
              bare_threads);
        }
      }

      // Each ratio is printed as 0 when the bare series' value is 0, as for an empty series.
      const double cm = percentile(command.ms, 0.5), cp = percentile(command.ms, 0.95);
      const double bm = percentile(bare.ms, 0.5), bp = percentile(bare.ms, 0.95);
      std::fprintf(stderr,
                   "resize_wallpaper_realtime: %zu calls, median %.3f ms, p95 %.3f ms, peak threads %d\n"
                   "bare read-and-set task:    %zu calls, median %.3f ms, p95 %.3f ms, peak threads %d\n"
                   "ratio: median %.2fx, p95 %.2fx (goal: within 1.5x)\n",
                   command.ms.size(), cm, cp, command_threads, bare.ms.size(), bm, bp, bare_threads,
                   bm > 0 ? cm / bm : 0, bp > 0 ? cp / bp : 0);
      // Reached only after the timing, when rc is still 0; the card failure path set rc to 1 and
      // exited earlier.
      a.exit(rc);
    }).detach();
  });
  // Returns after run ends; on the card failure path the thread set rc to 1 before it asked the
  // app to exit.
  return rc;
}
