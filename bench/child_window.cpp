// A child web window of the Marovia shell: `main` shows a page, then a
// `web-window` is opened on the same page through the child-window engine.
// Prints the time from asking for the child to its page loaded and the PSS
// the child added to the process tree; with --busy the child shows a busy
// page (with --nav-bar also the navigation bar) and the CPU its web process
// used over --cpu-seconds is printed. Pages come over loopback HTTP.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>

#include <httplib.h>

#include "child_bench.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "web_window/page_scripts.hpp"
#include "web_window/web_window.hpp"

namespace {

using namespace kerno;
namespace ww = marovia::web_window;

struct Run {
  child_bench::Args args;
  App app;
  std::string page_url, child_url;
  bool main_seen = false, child_seen = false;
  std::set<pid_t> before;
  long pss0 = 0;
  double t0 = 0;
  std::set<pid_t> webs;
  double cpu0 = 0;
};

double cpu_of(const std::set<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += child_bench::cpu_ms(p);
  return total;
}

gboolean finish_cpu(gpointer data) {
  auto* r = static_cast<Run*>(data);
  std::printf("web_cpu_ms %.1f over %u s (%zu web processes)\n", cpu_of(r->webs) - r->cpu0, r->args.cpu_seconds,
              r->webs.size());
  std::fflush(stdout);
  r->app.exit(0);
  return G_SOURCE_REMOVE;
}

gboolean measure_child(gpointer data) {
  auto* r = static_cast<Run*>(data);
  std::printf("child_pss_kb %ld\n", child_bench::tree_pss_kb() - r->pss0);
  std::fflush(stdout);
  if (!r->args.busy) {
    r->app.exit(0);
    return G_SOURCE_REMOVE;
  }
  r->webs = child_bench::new_web_processes(r->before);
  r->cpu0 = cpu_of(r->webs);
  g_timeout_add_seconds(r->args.cpu_seconds, finish_cpu, r);
  return G_SOURCE_REMOVE;
}

gboolean open_child(gpointer data) {
  auto* r = static_cast<Run*>(data);
  r->before = child_bench::tree(getpid());
  r->pss0 = child_bench::tree_pss_kb();
  r->t0 = shell_bench::ms_since_start();
  auto o = ww::new_web_window_options("web-window", r->child_url);
  o.size = ww::PixelsSize{800, 600};
  if (r->args.nav_bar) o.init_scripts.push_back(ww::standard_nav_bar_script("bench", r->child_url));
  r->app.spawn("open", [r, o] {
    if (auto opened = ww::open_web_window(r->app, o); !opened) std::fprintf(stderr, "open: %s\n", opened.error().c_str());
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Run r;
  r.args = child_bench::parse(argc, argv);
  const std::string busy = child_bench::busy_page();
  httplib::Server server;
  server.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(shell_bench::kPage, "text/html");
  });
  server.Get("/busy.html", [&busy](const httplib::Request&, httplib::Response& res) { res.set_content(busy, "text/html"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  r.page_url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  r.child_url = "http://127.0.0.1:" + std::to_string(port) + (r.args.busy ? "/busy.html" : "/index.html");

  Builder builder(gtk::make_backend());
  builder.manage(std::make_shared<ww::ChildWindowEnv>(ww::ChildWindowEnv{""}));
  builder.setup([&r](App& app) -> Status {
    app.on_page_loaded([&r](Window& w, const std::string&) {
      if (w.label() == "main" && !r.main_seen) {
        r.main_seen = true;
        g_timeout_add(r.args.settle_ms, open_child, &r);
      } else if (w.label() == "web-window" && !r.child_seen) {
        r.child_seen = true;
        std::printf("child_ms %.1f\n", shell_bench::ms_since_start() - r.t0);
        std::fflush(stdout);
        g_timeout_add(r.args.settle_ms, measure_child, &r);
      }
    });
    WindowOptions o;
    o.label = "main";
    o.title = "bench";
    o.url = WindowUrl::external(r.page_url);
    o.inner_size = LogicalSize{800, 600};
    auto w = app.create_window(std::move(o));
    if (!w) return fail(w.error());
    return ok();
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "cannot build the shell: %s\n", app.error().c_str());
    return 1;
  }
  r.app = *app;
  int code = r.app.run([](App&, const RunEvent&) {});
  server.stop();
  serving.join();
  return code;
}
