// A child web window of the Marovia shell: `main` shows a page, then a
// `web-window` is opened on the same page through the child-window engine.
// Prints the time from asking for the child to its page loaded and the PSS
// the child added to the process tree; with --busy the child shows a busy
// page (with --nav-bar also the navigation bar) and the CPU its web process
// used over --cpu-seconds is printed. Pages come over loopback HTTP.
#include <cstdio>
#include <memory>

#include "child_bench.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "web_window/page_scripts.hpp"
#include "web_window/web_window.hpp"

namespace {

using namespace kerno;
namespace ww = marovia::web_window;

struct Run {
  child_bench::ChildMeasure measure;
  App app;
  std::string child_url;
  bool main_seen = false;
};

gboolean open_child(gpointer data) {
  auto* r = static_cast<Run*>(data);
  r->measure.opening();
  auto o = ww::new_web_window_options("web-window", r->child_url);
  o.size = ww::PixelsSize{800, 600};
  if (r->measure.args.nav_bar) o.init_scripts.push_back(ww::standard_nav_bar_script("bench", r->child_url));
  r->app.spawn("open", [r, o] {
    if (auto opened = ww::open_web_window(r->app, o); !opened)
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Run r;
  r.measure.args = child_bench::parse(argc, argv);
  r.measure.quit = [&r] { r.app.exit(0); };
  child_bench::PageServer pages(r.measure.args.busy);
  r.child_url = pages.child_url;

  Builder builder(gtk::make_backend());
  builder.manage(std::make_shared<ww::ChildWindowEnv>(ww::ChildWindowEnv{""}));
  builder.setup([&r, &pages](App& app) -> Status {
    app.on_page_loaded([&r](Window& w, const std::string&) {
      if (w.label() == "main" && !r.main_seen) {
        r.main_seen = true;
        g_timeout_add(r.measure.args.settle_ms, open_child, &r);
      } else if (w.label() == "web-window") {
        r.measure.loaded();
      }
    });
    WindowOptions o;
    o.label = "main";
    o.title = "bench";
    o.url = WindowUrl::external(pages.page_url);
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
  return r.app.run([](App&, const RunEvent&) {});
}
