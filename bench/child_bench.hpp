#pragma once
// Shared by bench_child_window and bench_bare_child: the pages both serve over
// loopback HTTP, the memory of a process tree, what both measure around the
// child window, and the small command line.
#include <dirent.h>
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <httplib.h>

#include "shell_bench.hpp"
#include "test_common/loopback_server.hpp"

namespace child_bench {

// A busy page: 2 000 elements and a ticker that rewrites one of them every 50 ms.
inline std::string busy_page() {
  std::string divs;
  for (int i = 0; i < 2000; ++i)
    divs += "<div class=\"row\" id=\"r" + std::to_string(i) + "\">row " + std::to_string(i) + "</div>";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>busy</title>"
         "<style>.row{font:12px sans-serif;padding:1px 4px}</style></head><body><div id=\"rows\">" +
         divs +
         "</div><script>var n = 0; setInterval(function () { n++;"
         " var el = document.getElementById('r' + (n % 2000)); el.textContent = 'tick ' + n;"
         " var add = document.createElement('span'); add.textContent = n; document.body.appendChild(add);"
         " if (document.body.childNodes.length > 60) document.body.removeChild(add.previousSibling); }, 50);"
         "</script></body></html>";
}

struct Args {
  bool busy = false;     // the child shows the busy page and the web process CPU is measured
  bool nav_bar = false;  // the child gets the navigation bar (bench_child_window only)
  unsigned settle_ms = 1500;
  unsigned cpu_seconds = 20;
};

inline Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--busy"))
      a.busy = true;
    else if (!std::strcmp(argv[i], "--nav-bar"))
      a.nav_bar = true;
    else if (!std::strcmp(argv[i], "--settle-ms") && i + 1 < argc)
      a.settle_ms = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--cpu-seconds") && i + 1 < argc)
      a.cpu_seconds = std::strtoul(argv[++i], nullptr, 10);
  }
  return a;
}

inline std::set<pid_t> tree(pid_t root) {
  std::set<pid_t> in{root};
  bool changed = true;
  while (changed) {
    changed = false;
    DIR* d = opendir("/proc");
    if (!d) break;
    while (dirent* e = readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || in.count(pid)) continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (in.count(ppid)) {
        in.insert(pid);
        changed = true;
      }
    }
    closedir(d);
  }
  return in;
}

// PSS of this process and every process under it, kB.
inline long tree_pss_kb() {
  long total = 0;
  for (pid_t pid : tree(getpid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return total;
}

inline std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// User + system CPU of `pid`, ms.
inline double cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Web processes under this process that are not in `before`.
inline std::set<pid_t> new_web_processes(const std::set<pid_t>& before) {
  std::set<pid_t> out;
  for (pid_t pid : tree(getpid()))
    if (!before.count(pid) && comm(pid).find("WebProc") != std::string::npos) out.insert(pid);
  return out;
}

// The bench page and the busy page over HTTP on an ephemeral 127.0.0.1 port,
// served from a thread of their own for as long as this lives.
class PageServer {
 public:
  explicit PageServer(bool busy) : busy_(busy_page()) {
    server_.http.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(shell_bench::kPage, "text/html");
    });
    server_.http.Get("/busy.html",
                     [this](const httplib::Request&, httplib::Response& res) { res.set_content(busy_, "text/html"); });
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.start());
    page_url = base + "/index.html";
    child_url = base + (busy ? "/busy.html" : "/index.html");
  }

  std::string page_url;   // the first window's page
  std::string child_url;  // the child's: the bench page, or with --busy the busy page

 private:
  const std::string busy_;
  test::LoopbackServer server_;
};

// What both programs measure around the child window, on the main loop:
// `opening()` right before the child is asked for, `loaded()` at its first
// page loaded. After --settle-ms it prints the PSS the child added to the
// process tree and, with --busy, the CPU the new web processes use over
// --cpu-seconds; then it calls `quit`.
struct ChildMeasure {
  Args args;
  std::function<void()> quit;
  bool child_seen = false;
  std::set<pid_t> before;
  long pss0 = 0;
  double t0 = 0;
  std::set<pid_t> webs;
  double cpu0 = 0;

  void opening() {
    before = tree(getpid());
    pss0 = tree_pss_kb();
    t0 = shell_bench::ms_since_start();
  }

  void loaded() {
    if (child_seen) return;
    child_seen = true;
    std::printf("child_ms %.1f\n", shell_bench::ms_since_start() - t0);
    std::fflush(stdout);
    g_timeout_add(args.settle_ms, measure, this);
  }

 private:
  double web_cpu() const {
    double total = 0;
    for (pid_t p : webs) total += cpu_ms(p);
    return total;
  }

  static gboolean measure(gpointer data) {
    auto* m = static_cast<ChildMeasure*>(data);
    std::printf("child_pss_kb %ld\n", tree_pss_kb() - m->pss0);
    std::fflush(stdout);
    if (!m->args.busy) {
      m->quit();
      return G_SOURCE_REMOVE;
    }
    m->webs = new_web_processes(m->before);
    m->cpu0 = m->web_cpu();
    g_timeout_add_seconds(m->args.cpu_seconds, finish_cpu, m);
    return G_SOURCE_REMOVE;
  }

  static gboolean finish_cpu(gpointer data) {
    auto* m = static_cast<ChildMeasure*>(data);
    std::printf("web_cpu_ms %.1f over %u s (%zu web processes)\n", m->web_cpu() - m->cpu0, m->args.cpu_seconds,
                m->webs.size());
    std::fflush(stdout);
    m->quit();
    return G_SOURCE_REMOVE;
  }
};

}  // namespace child_bench
