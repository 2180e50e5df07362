// Memory of the shell's surfaces on GTK: a main window and the four windows
// of the shell's own pages (price card, notification card, local
// notification card, update window) with the built front end, against a bare
// WebKitGTK program opening five plain views on the same pages. Prints PSS
// per process and in total, and the tree's resident pages counted once
// (bench_tree_pages). Run under an X server:
//   bench_local_pages shell <grouped 0|1>   the shell; grouped: the four share a web process
//   bench_local_pages bare <related 0|1>    bare views; related: the four are related views
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kPages = {
    {"main", "index.html"},
    {"wallpaper", "wallpaper"},
    {"notification-window", "notification?title=T&body=B&duration=0"},
    {"local-notification-window", "local_notification?title=T&body=B&duration=0"},
    {"updater-window", "updater"},
};

std::vector<int> children() {
  std::vector<int> out;
  const int self = static_cast<int>(getpid());
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self && state != "Z") out.push_back(pid);
  }
  closedir(proc);
  return out;
}

long pss_kb(int pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return 0;
}

std::string comm(int pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

void report(const std::string& what) {
  std::vector<int> pids = {static_cast<int>(getpid())};
  for (int p : children()) pids.push_back(p);
  long total = 0;
  int web = 0;
  std::string list;
  for (int p : pids) {
    const long kb = pss_kb(p);
    total += kb;
    if (comm(p).rfind("WebKitWebProces", 0) == 0) ++web;
    std::printf("%s pid %d %s pss_kB %ld\n", what.c_str(), p, comm(p).c_str(), kb);
    list += " " + std::to_string(p);
  }
  const auto tree_pages = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_tree_pages";
  std::string once = "-";
  if (FILE* f = popen((tree_pages.string() + list + " 2>/dev/null").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) once = std::string(buf, std::strlen(buf) - (buf[std::strlen(buf) - 1] == '\n'));
    pclose(f);
  }
  std::printf("%s total pss_kB %ld web_processes %d once_kB %s\n", what.c_str(), total, web, once.c_str());
}

int run_shell(bool grouped) {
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
    for (const auto& [label, path] : kPages) {
      windows.push_back(gui::open(app, label, kerno::WindowUrl::app(path), 447, 294, [&](kerno::WindowOptions& o) {
        if (grouped && label != "main") marovia::config::as_local_surface(o);
      }));
    }
    for (auto& w : windows) gui::wait_painted(w);
    std::this_thread::sleep_for(3s);
    report(grouped ? "shell-grouped" : "shell-own");
  });
}

struct Bare {
  kerno::App app;
  kerno::SchemeHandler assets =
      kerno::asset_handler(marovia::config::embedded_assets(), marovia::config::content_security_policy());
  int loaded = 0;
  bool related = false;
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

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++bare->loaded == static_cast<int>(kPages.size())) {
    g_timeout_add_seconds(
        3,
        [](gpointer d) -> gboolean {
          report(static_cast<Bare*>(d)->related ? "bare-related" : "bare-separate");
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        data);
  }
}

int run_bare(bool related) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  Bare bare;
  bare.related = related;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "kerno", serve, &bare, nullptr);
  WebKitWebView* first_local = nullptr;
  for (const auto& [label, path] : kPages) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 447, 294);
    WebKitWebView* view = related && first_local ? WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(first_local))
                                                 : WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    if (label != "main" && !first_local) first_local = view;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &bare);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, ("kerno://localhost/" + path).c_str());
  }
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_local_pages shell|bare <0|1>\n");
    return 2;
  }
  const bool flag = std::atoi(argv[2]) != 0;
  return std::string(argv[1]) == "bare" ? run_bare(flag) : run_shell(flag);
}
