// The baseline for bench_child_window: a plain GTK 3 + WebKitGTK 4.1 program
// whose first window shows the page, then opens a second window with its own
// web view on the same page. Prints the same lines as bench_child_window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <set>
#include <thread>

#include <httplib.h>

#include "child_bench.hpp"

namespace {

struct Run {
  child_bench::Args args;
  WebKitWebContext* context = nullptr;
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
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean measure_child(gpointer data) {
  auto* r = static_cast<Run*>(data);
  std::printf("child_pss_kb %ld\n", child_bench::tree_pss_kb() - r->pss0);
  std::fflush(stdout);
  if (!r->args.busy) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  r->webs = child_bench::new_web_processes(r->before);
  r->cpu0 = cpu_of(r->webs);
  g_timeout_add_seconds(r->args.cpu_seconds, finish_cpu, r);
  return G_SOURCE_REMOVE;
}

void on_child_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* r = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || r->child_seen) return;
  r->child_seen = true;
  std::printf("child_ms %.1f\n", shell_bench::ms_since_start() - r->t0);
  std::fflush(stdout);
  g_timeout_add(r->args.settle_ms, measure_child, r);
}

gboolean open_child(gpointer data) {
  auto* r = static_cast<Run*>(data);
  r->before = child_bench::tree(getpid());
  r->pss0 = child_bench::tree_pss_kb();
  r->t0 = shell_bench::ms_since_start();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "child");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(r->context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_child_load), r);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), r->child_url.c_str());
  return G_SOURCE_REMOVE;
}

void on_main_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* r = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || r->main_seen) return;
  r->main_seen = true;
  g_timeout_add(r->args.settle_ms, open_child, r);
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

  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the X11 display\n");
    return 1;
  }
  r.context = webkit_web_context_get_default();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bench");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(r.context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_main_load), &r);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), r.page_url.c_str());
  gtk_main();
  server.stop();
  serving.join();
  return 0;
}
