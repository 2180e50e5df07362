// One Marovia-style shell window on the GTK backend: Builder, the `kerno`
// asset scheme served from memory, the page command channel answering the
// page's `ping` / `pong`. Prints the time from process start to the first
// page loaded of its window (and, separately, when the page's round trip
// through the command channel came back). Runs until SIGTERM or `--seconds N`.
//
// The public shell interface has no page-loaded hook, so the GTK backend is
// wrapped in a forwarding backend whose host taps on_page_loaded on its way
// to the core.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "kerno/app.hpp"
#include "kerno/backend.hpp"
#include "kerno/gtk/gtk.hpp"
#include "shell_bench.hpp"

namespace {

using namespace kerno;

class LoadedTap final : public BackendHost {
 public:
  BackendHost* host = nullptr;
  bool reported = false;

  bool on_navigation(const NavigationRequest& r) override { return host->on_navigation(r); }
  void on_page_load_started(const std::string& l, const std::string& u) override { host->on_page_load_started(l, u); }
  void on_page_loaded(const std::string& l, const std::string& u) override {
    if (!reported && l == "main") {
      reported = true;
      shell_bench::report_loaded("shell");
    }
    host->on_page_loaded(l, u);
  }
  void on_page_message(const std::string& l, const std::string& u, const std::string& m) override {
    host->on_page_message(l, u, m);
  }
  void on_window_event(const WindowEvent& e) override { host->on_window_event(e); }
  SchemeResponse on_scheme_request(const std::string& s, const SchemeRequest& r) override {
    return host->on_scheme_request(s, r);
  }
  void on_tray_event(const TrayEvent& e) override { host->on_tray_event(e); }
  void on_shortcut(const std::string& a) override { host->on_shortcut(a); }
  void on_last_window_closed() override { host->on_last_window_closed(); }
};

// Forwards every call to the GTK backend; only init() differs (the tap
// stands between the backend and the core).
class TapBackend final : public Backend {
 public:
  explicit TapBackend(std::unique_ptr<Backend> inner) : b_(std::move(inner)) {}
  using L = const std::string&;

  const char* name() const override { return b_->name(); }
  Status init(BackendHost& host, const std::vector<std::string>& schemes) override {
    tap_.host = &host;
    return b_->init(tap_, schemes);
  }
  void attach_runtime(Runtime& r) override { b_->attach_runtime(r); }
  void run(std::function<void()> on_ready) override { b_->run(std::move(on_ready)); }
  void quit() override { b_->quit(); }
  Status post(std::function<void()> fn) override { return b_->post(std::move(fn)); }
  bool on_main_thread() const override { return b_->on_main_thread(); }

  Status create_window(const BackendWindowSpec& s) override { return b_->create_window(s); }
  Status destroy_window(L l) override { return b_->destroy_window(l); }
  Status request_close(L l) override { return b_->request_close(l); }
  Result<PhysicalSize> inner_size(L l) override { return b_->inner_size(l); }
  Result<PhysicalSize> outer_size(L l) override { return b_->outer_size(l); }
  Result<PhysicalPosition> outer_position(L l) override { return b_->outer_position(l); }
  Result<PhysicalPosition> inner_position(L l) override { return b_->inner_position(l); }
  Result<double> scale_factor(L l) override { return b_->scale_factor(l); }
  Result<bool> is_visible(L l) override { return b_->is_visible(l); }
  Result<bool> is_minimized(L l) override { return b_->is_minimized(l); }
  Result<bool> is_maximized(L l) override { return b_->is_maximized(l); }
  Result<bool> is_fullscreen(L l) override { return b_->is_fullscreen(l); }
  Result<bool> is_focused(L l) override { return b_->is_focused(l); }
  Result<bool> is_always_on_top(L l) override { return b_->is_always_on_top(l); }
  Result<std::optional<Monitor>> current_monitor(L l) override { return b_->current_monitor(l); }
  Result<std::optional<Monitor>> primary_monitor() override { return b_->primary_monitor(); }
  Result<std::vector<Monitor>> available_monitors() override { return b_->available_monitors(); }
  Result<std::string> url(L l) override { return b_->url(l); }
  Result<std::string> title(L l) override { return b_->title(l); }

  Status show(L l) override { return b_->show(l); }
  Status hide(L l) override { return b_->hide(l); }
  Status set_focus(L l) override { return b_->set_focus(l); }
  Status minimize(L l) override { return b_->minimize(l); }
  Status unminimize(L l) override { return b_->unminimize(l); }
  Status maximize(L l) override { return b_->maximize(l); }
  Status unmaximize(L l) override { return b_->unmaximize(l); }
  Status center(L l) override { return b_->center(l); }
  Status set_size(L l, const Size& s) override { return b_->set_size(l, s); }
  Status set_position(L l, const Position& p) override { return b_->set_position(l, p); }
  Status set_min_size(L l, const std::optional<Size>& s) override { return b_->set_min_size(l, s); }
  Status set_max_size(L l, const std::optional<Size>& s) override { return b_->set_max_size(l, s); }
  Status set_resizable(L l, bool on) override { return b_->set_resizable(l, on); }
  Status set_always_on_top(L l, bool on) override { return b_->set_always_on_top(l, on); }
  Status set_always_on_bottom(L l, bool on) override { return b_->set_always_on_bottom(l, on); }
  Status set_skip_taskbar(L l, bool on) override { return b_->set_skip_taskbar(l, on); }
  Status set_title(L l, L t) override { return b_->set_title(l, t); }
  Status set_aspect_ratio(L l, std::optional<double> r) override { return b_->set_aspect_ratio(l, r); }
  Status set_resize_border(L l, std::uint32_t px) override { return b_->set_resize_border(l, px); }
  Status set_shadow(L l, bool on) override { return b_->set_shadow(l, on); }
  Status start_dragging(L l) override { return b_->start_dragging(l); }
  Status open_devtools(L l) override { return b_->open_devtools(l); }
  Status navigate(L l, L u) override { return b_->navigate(l, u); }
  Status embed_in_desktop(L l) override { return b_->embed_in_desktop(l); }
  Result<Image> capture(L l) override { return b_->capture(l); }

  Status eval(L l, L script, std::function<void(Result<json>)> done) override {
    return b_->eval(l, script, std::move(done));
  }
  Status deliver_event(L l, const PageEvent& e) override { return b_->deliver_event(l, e); }

  Status tray_create(const TrayOptions& o) override { return b_->tray_create(o); }
  Status tray_set_menu(const Menu& m) override { return b_->tray_set_menu(m); }
  Status tray_set_icon(const Image& i) override { return b_->tray_set_icon(i); }
  Status tray_set_tooltip(L t) override { return b_->tray_set_tooltip(t); }
  Status tray_set_visible(bool v) override { return b_->tray_set_visible(v); }
  Status shortcut_register(L a) override { return b_->shortcut_register(a); }
  Status shortcut_unregister(L a) override { return b_->shortcut_unregister(a); }

  Status message_box(L t, L x, MessageKind k) override { return b_->message_box(t, x, k); }
  Result<std::string> wallpaper() override { return b_->wallpaper(); }
  Status set_wallpaper(L p) override { return b_->set_wallpaper(p); }
  Result<bool> autostart_enabled() override { return b_->autostart_enabled(); }
  Status enable_autostart() override { return b_->enable_autostart(); }
  Status disable_autostart() override { return b_->disable_autostart(); }
  bool is_elevated() override { return b_->is_elevated(); }
  Status open_external(L u) override { return b_->open_external(u); }
  Result<PhysicalPosition> cursor_position() override { return b_->cursor_position(); }

 private:
  std::unique_ptr<Backend> b_;
  LoadedTap tap_;
};

gboolean quit(gpointer data) {
  static_cast<App*>(data)->exit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  shell_bench::report_stage("main");
  unsigned seconds = shell_bench::seconds_arg(argc, argv);

  Builder builder(std::make_unique<TapBackend>(gtk::make_backend()));
  builder.assets([](App&, const SchemeRequest& req) {
    SchemeResponse resp;
    if (req.uri != shell_bench::kPageUrl) {
      resp.status = 404;
      resp.body = "not found";
      return resp;
    }
    resp.content_type = "text/html";
    resp.body = shell_bench::kPage;
    return resp;
  });
  builder.invoke_handler([](Invoke call) {
    if (call.command == "ping") return call.resolve(json{{"pong", call.args.value("n", 0)}});
    if (call.command == "pong") {
      std::printf("channel_ms %.1f\n", shell_bench::ms_since_start());
      std::fflush(stdout);
      return call.resolve(json(nullptr));
    }
    call.reject(json("unknown command " + call.command));
  });
  builder.setup([](App& app) -> Status {
    WindowOptions o;
    o.label = "main";
    o.title = "bench";
    o.url = WindowUrl::app("index.html");
    auto w = app.create_window(std::move(o));
    if (!w) return fail(w.error());
    return ok();
  });

  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "cannot build the shell: %s\n", app.error().c_str());
    return 1;
  }
  shell_bench::report_stage("window");
  App handle = *app;
  g_unix_signal_add(SIGTERM, quit, &handle);
  g_unix_signal_add(SIGINT, quit, &handle);
  g_timeout_add_seconds(seconds, quit, &handle);
  return handle.run([](App&, const RunEvent&) {});
}
