// The baseline for bench_child_window: a plain GTK 3 + WebKitGTK 4.1 program
// whose first window shows the page, then opens a second window with its own
// web view on the same page. Prints the same lines as bench_child_window.
#include <cstdio>

#include "bare_gtk.hpp"
#include "child_bench.hpp"

namespace {

struct Run {
  child_bench::ChildMeasure measure;
  WebKitWebContext* context = nullptr;
  std::string child_url;
  bool main_seen = false;
};

void on_child_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Run*>(data)->measure.loaded();
}

gboolean open_child(gpointer data) {
  auto* r = static_cast<Run*>(data);
  r->measure.opening();
  bare_gtk::open_window(r->context, "child", G_CALLBACK(on_child_load), r, r->child_url.c_str());
  return G_SOURCE_REMOVE;
}

void on_main_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* r = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || r->main_seen) return;
  r->main_seen = true;
  g_timeout_add(r->measure.args.settle_ms, open_child, r);
}

}  // namespace

int main(int argc, char** argv) {
  Run r;
  r.measure.args = child_bench::parse(argc, argv);
  r.measure.quit = [] { gtk_main_quit(); };
  child_bench::PageServer pages(r.measure.args.busy);
  r.child_url = pages.child_url;

  if (!bare_gtk::init()) return 1;
  r.context = webkit_web_context_get_default();
  bare_gtk::open_window(r.context, "bench", G_CALLBACK(on_main_load), &r, pages.page_url.c_str());
  gtk_main();
  return 0;
}
