// Memory of the shell's surfaces on GTK, against a bare WebKitGTK program
// opening as many plain views on the same pages. Prints PSS per process (with
// the windows it shows) and in total, and the tree's resident pages counted
// once (bench_tree_pages). Two sets of windows:
//   local: a main window on the start page and the four windows of the
//     shell's own pages (price card, notification card, local notification
//     card, update window);
//   every surface, with a stand-in portal's base address (node
//     tests/fixtures/portal/server.js): main on the portal's main page, the
//     taskbar price window on its intermediate page, the price card and its
//     relay (the hidden interval window), one notification card, one child
//     window on the portal and the update window.
// Run under an X server:
//   bench_local_pages shell <mode> [portal-base]
//     mode 0: a web process per window, all with the GPU compositor (the
//     shell before its own pages shared a process); 2: the shell's own pages
//     share one, the portal's windows each their own; 1: as the shell opens
//     them now, 2 with the taskbar window and the relay drawn without the
//     compositor; 3: 1 with the portal's windows as related views of one
//     process (measured only: WebKit keeps a related view in that process
//     when it goes to another site)
//   bench_local_pages bare <related 0|1> [portal-base]
//     related: the own pages are related views of one, the portal's views
//     related views of the first portal view
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "config/local_surface.hpp"
#include "gui_scenario.hpp"
#include "kerno/assets.hpp"
#include "kerno/gtk/gtk.hpp"
#include "process_memory.hpp"

namespace {

using namespace std::chrono_literals;

struct Surface {
  std::string label;
  std::string path;  // a page of the shell's own, or with `remote` one of the portal
  bool remote = false;
  double width = 447, height = 294;
  bool visible = true;
};

const std::vector<Surface> kLocalPages = {
    {"main", "index.html"},
    {"wallpaper", "wallpaper"},
    {"notification-window", "notification?title=T&body=B&duration=0"},
    {"local-notification-window", "local_notification?title=T&body=B&duration=0"},
    {"updater-window", "updater"},
};

const std::vector<Surface> kEverySurface = {
    {"main", "release/keltwin/?app=1&version=1.0.29", true, 1600, 880},
    {"new-window", "release/keltwin/mutilIntermediate/?selectedOptions=%5B%5D&watchMode=1&version=1.0.29", true, 340,
     150},
    {"wallpaper", "wallpaper"},
    {"interval-window", "release/keltwin/interval", true, 1, 1, false},
    {"notification-window", "notification?title=T&body=B&duration=0", false, 360, 155},
    {"web-window", "release/keltwin/child", true, 1280, 720},
    {"updater-window", "updater", false, 360, 400},
};

std::string portal;  // the stand-in portal's base address, with a slash at the end; empty: local pages only

std::vector<Surface> chosen;  // the windows to open: one of the two sets, or its first few

const std::vector<Surface>& surfaces() { return chosen; }

std::string address(const Surface& s) { return s.remote ? portal + s.path : "kerno://localhost/" + s.path; }

// The windows each web process shows, in the order they were opened.
std::map<int, std::string> shown_by;

// Notes the web process that appeared since `before` as showing `label`, or
// the label beside the others of the process it joined.
void note_process(const std::vector<int>& before, const std::string& label) {
  for (int pid : process_memory::web_processes()) {
    bool known = false;
    for (int b : before) known = known || b == pid;
    if (!known) {
      shown_by[pid] = label;
      return;
    }
  }
  shown_by[0] += (shown_by[0].empty() ? "" : ",") + label;
}

void report(const std::string& what) {
  if (!shown_by[0].empty()) std::printf("%s joined an open process: %s\n", what.c_str(), shown_by[0].c_str());
  process_memory::report(what, [](int pid) {
    auto it = shown_by.find(pid);
    return it == shown_by.end() ? std::string() : it->second;
  });
}

int run_shell(int mode) {
  kerno::App app;
  kerno::Builder builder(kerno::gtk::make_backend());
  builder.assets(kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy()));
  builder.invoke_handler([](kerno::Invoke inv) {
    if (inv.command == "get_window_size" || inv.command == "scale_size")
      inv.resolve(kerno::json{{"width", 447}, {"height", 294}, {"scale_factor", 1}});
    else
      inv.resolve(nullptr);
  });
  return gui::run_scenario("local_pages", builder, app, [&] {
    std::vector<kerno::Window> windows;
    // One at a time, each loaded before the next, so that each new web
    // process is known by the window that started it.
    for (const auto& s : surfaces()) {
      const auto before = process_memory::web_processes();
      const auto url = s.remote ? kerno::WindowUrl::external(address(s)) : kerno::WindowUrl::app(s.path);
      auto w = gui::open(app, s.label, url, s.width, s.height, [&](kerno::WindowOptions& o) {
        o.visible = s.visible;
        o.transparent = s.label != "main" && !s.remote;
        if (mode == 0)
          o.web_process_group = "";
        else if (!s.remote && s.label != "main")
          marovia::config::as_local_surface(o);
        else if (mode == 3)
          o.web_process_group = "portal";
        // As the program opens them: the taskbar window and the relay
        // draw without the GPU compositor.
        if (mode != 0 && mode != 2 && (s.label == "new-window" || s.label == "interval-window"))
          o.hardware_acceleration = false;
      });
      if (s.visible)
        gui::wait_painted(w, address(s));
      else
        gui::wait_for(w,
                      "location.href === " + kerno::json(address(s)).dump() + " && document.readyState === 'complete'");
      note_process(before, s.label);
      windows.push_back(w);
    }
    std::this_thread::sleep_for(3s);
    const char* names[] = {"own", "now", "local-grouped", "portal-grouped"};
    report(fmt::format("shell-{}", names[std::clamp(mode, 0, 3)]));
  });
}

struct Bare {
  kerno::App app;
  kerno::SchemeHandler assets =
      kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy());
  bool related = false;
  std::size_t next = 0;
  std::vector<int> before;
  WebKitWebView* first_local = nullptr;
  WebKitWebView* first_remote = nullptr;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  kerno::SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  auto resp = bare->assets(bare->app, req);
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(resp.body.size()), resp.content_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void open_next(Bare* bare);

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  // The first load of each view counts; a page that loads again later does not.
  if (event != WEBKIT_LOAD_FINISHED || g_object_get_data(G_OBJECT(view), "bench-loaded")) return;
  g_object_set_data(G_OBJECT(view), "bench-loaded", view);
  note_process(bare->before, surfaces()[bare->next - 1].label);
  if (bare->next < surfaces().size()) {
    open_next(bare);
    return;
  }
  g_timeout_add_seconds(
      3,
      [](gpointer d) -> gboolean {
        report(static_cast<Bare*>(d)->related ? "bare-related" : "bare-separate");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      data);
}

// A plain window and view for the next surface, loaded once the one before it is.
void open_next(Bare* bare) {
  const Surface& s = surfaces()[bare->next++];
  bare->before = process_memory::web_processes();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(s.width), static_cast<int>(s.height));
  const bool local = !s.remote && s.label != "main";
  WebKitWebView*& first = local ? bare->first_local : s.remote ? bare->first_remote : bare->first_local;
  WebKitWebView* view = bare->related && first && (local || s.remote)
                            ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(first))
                            : WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webkit_web_context_get_default()));
  if ((local || s.remote) && !first) first = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), bare);
  if (s.visible)
    gtk_widget_show_all(window);
  else
    gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, address(s).c_str());
}

int run_bare(bool related) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  Bare bare;
  bare.related = related;
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "kerno", serve, &bare, nullptr);
  open_next(&bare);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_local_pages shell <0|1|2> [portal-base [count]] | bare <0|1> [portal-base [count]]\n");
    return 2;
  }
  const int mode = std::atoi(argv[2]);
  if (argc > 3 && *argv[3]) {
    portal = argv[3];
    if (!portal.ends_with('/')) portal += '/';
  }
  chosen = portal.empty() ? kLocalPages : kEverySurface;
  if (argc > 4 && std::atoi(argv[4]) > 0) chosen.resize(std::min<std::size_t>(chosen.size(), std::atoi(argv[4])));
  return std::string(argv[1]) == "bare" ? run_bare(mode != 0) : run_shell(mode);
}
