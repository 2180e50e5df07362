#pragma once
// Shared by bench_shell_window and bench_bare_webkit: the page both serve,
// the clock both measure with, and the small command line both take.
#include <glib-unix.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace shell_bench {

// The page, byte for byte the same in both programs. Its script only talks to
// the shell when the shell's bridge is there; in the bare program it does
// nothing but set a flag.
inline constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>bench</title>
<style>
  html, body { margin: 0; height: 100%; font: 15px/1.4 sans-serif; background: #f4f5f7; color: #1d2330; }
  header { padding: 16px 24px; background: #2f5bd3; color: #fff; font-size: 18px; }
  main { padding: 24px; display: grid; grid-template-columns: repeat(3, 1fr); gap: 16px; }
  .card { background: #fff; border-radius: 8px; padding: 16px; box-shadow: 0 1px 3px rgba(0,0,0,.15); }
  .card h2 { margin: 0 0 8px; font-size: 16px; }
</style>
</head>
<body>
<header>Benchmark page</header>
<main>
  <div class="card"><h2>One</h2><p>A small page served from memory.</p></div>
  <div class="card"><h2>Two</h2><p>Same bytes in both programs.</p></div>
  <div class="card"><h2>Three</h2><p id="status">waiting</p></div>
</main>
<script>
  (function () {
    var status = document.getElementById('status');
    window.__benchScript = true;
    if (!window.__KERNO__) { status.textContent = 'no bridge'; return; }
    window.__KERNO__.invoke('ping', { n: 1 }).then(function (answer) {
      status.textContent = 'bridge answered';
      return window.__KERNO__.invoke('pong', { answer: answer });
    });
  })();
</script>
</body>
</html>
)HTML";

inline constexpr const char* kPageUrl = "kerno://localhost/index.html";

// Wall-clock milliseconds since this process started. The runner passes the
// moment just before exec as BENCH_START_US (microseconds since the epoch);
// without it, the kernel's start time of the process (10 ms steps) is used.
inline double ms_since_start() {
  if (const char* env = std::getenv("BENCH_START_US"); env && *env) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    double now_us = now.tv_sec * 1e6 + now.tv_nsec / 1e3;
    return (now_us - std::strtod(env, nullptr)) / 1e3;
  }
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at ") ".
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  double now_ms = boot.tv_sec * 1e3 + boot.tv_nsec / 1e6;
  return now_ms - start_ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `--seconds N`: exit by itself after N seconds (default 60); SIGTERM ends it sooner.
inline unsigned seconds_arg(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) return static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  return 60;
}

// Runs `quit` on the main loop at SIGTERM or SIGINT, or after `seconds`.
inline void quit_on_signal_or_after(unsigned seconds, GSourceFunc quit, gpointer data) {
  g_unix_signal_add(SIGTERM, quit, data);
  g_unix_signal_add(SIGINT, quit, data);
  g_timeout_add_seconds(seconds, quit, data);
}

// CPU time (user + system) this process has used so far, all its threads.
inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// "stage_ms <name> <wall ms since start> <CPU ms>": how far start-up got when.
inline void report_stage(const char* name) {
  double wall = ms_since_start();
  std::printf("stage_ms %s %.1f %.1f\n", name, wall, cpu_ms());
  std::fflush(stdout);
}

// "loaded_ms <wall ms since start> cpu_ms <this process's CPU ms> <who>"
inline void report_loaded(const char* what) {
  double wall = ms_since_start();
  std::printf("loaded_ms %.1f cpu_ms %.1f %s\n", wall, cpu_ms(), what);
  std::fflush(stdout);
}

}  // namespace shell_bench
