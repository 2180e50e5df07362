// The GTK 3 + WebKitGTK 4.1 backend: one GtkWindow with one WebKitWebView per
// label, custom URI schemes, the page bridge's message handler, tray, global
// shortcuts through keybinder and the desktop operations of X11 sessions.
//
// Every callback from GTK into the host goes through `guard`, so that no C++
// exception unwinds into GTK.
#include <gtk/gtk.h>
#include <keybinder.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kerno/gtk/gtk.hpp"
#include "kerno/gtk/tray.hpp"
#include "kerno/panic.hpp"
#include "support/json.hpp"

namespace kerno::gtk {

namespace {

constexpr const char* kAssetScheme = "kerno";

template <class F>
void guard(const char* where, F&& fn) {
  catch_panic(where, std::function<void()>(std::forward<F>(fn)));
}

std::string take_error(GError* err, const char* fallback = "unknown error") {
  if (!err) return fallback;
  std::string msg = err->message ? err->message : fallback;
  g_error_free(err);
  return msg;
}

GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  return mon;
}

Monitor to_monitor(GdkMonitor* mon, int index) {
  Monitor m;
  const char* model = gdk_monitor_get_model(mon);
  m.name = model && *model ? model : fmt::format("monitor-{}", index);
  int s = gdk_monitor_get_scale_factor(mon);
  m.scale_factor = s;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(mon, &g);
  gdk_monitor_get_workarea(mon, &wa);
  m.position = {g.x * s, g.y * s};
  m.size = {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)};
  m.work_area_position = {wa.x * s, wa.y * s};
  m.work_area_size = {static_cast<std::uint32_t>(wa.width * s), static_cast<std::uint32_t>(wa.height * s)};
  return m;
}

int monitor_index(GdkMonitor* mon) {
  GdkDisplay* display = gdk_monitor_get_display(mon);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == mon) return i;
  return 0;
}

LogicalSize logical_size(const Size& size, double scale) {
  if (auto* l = std::get_if<LogicalSize>(&size)) return *l;
  const auto& p = std::get<PhysicalSize>(size);
  return {p.width / scale, p.height / scale};
}

LogicalPosition logical_position(const Position& pos, double scale) {
  if (auto* l = std::get_if<LogicalPosition>(&pos)) return *l;
  const auto& p = std::get<PhysicalPosition>(pos);
  return {p.x / scale, p.y / scale};
}

int px(double v) { return x11_px(v); }

std::string program_name() {
  const char* prg = g_get_prgname();
  if (prg && *prg) return prg;
  return "kerno";
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

// Writes `text` to `path` through a temporary file in the same folder.
Status write_file_atomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
    out << text;
    out.flush();
    if (!out) return fail(fmt::format("cannot write {}", tmp));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = std::strerror(errno);
    std::remove(tmp.c_str());
    return fail(fmt::format("cannot write {}: {}", path, msg));
  }
  return ok();
}

}  // namespace

class GtkBackend;

struct Win {
  GtkBackend* backend = nullptr;
  std::string label;
  WindowOptions opts;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string committed_uri;

  bool have_geometry = false;
  PhysicalPosition last_position;
  PhysicalSize last_size;
  int last_scale = 1;
  bool focused = false;
  bool minimized = false;
  bool fullscreen = false;
  bool above = false;
  bool below = false;
  bool resizable = true;

  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<double> aspect;
  std::uint32_t resize_border = 0;
  bool edge_cursor = false;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override {
    mark_closed();
    // The host goes with us: windows close without telling it.
    auto windows = std::move(windows_);
    for (auto& [label, w] : windows) {
      g_signal_handlers_disconnect_by_data(w->view, w.get());
      g_signal_handlers_disconnect_by_data(w->ucm, w.get());
      g_signal_handlers_disconnect_by_data(w->window, w.get());
      gtk_widget_destroy(GTK_WIDGET(w->window));
      g_object_unref(w->ucm);
    }
    for (auto& [accel, b] : shortcuts_) keybinder_unbind(b->keys.c_str(), &GtkBackend::on_keybinding);
    shortcuts_.clear();
    tray_.reset();
  }

  const char* name() const override { return "gtk"; }

  // ---- loop -------------------------------------------------------------

  Status init(BackendHost& host, const std::vector<std::string>& schemes) override {
    if (host_) return fail("the GTK backend is initialised already");
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the X11 display (is DISPLAY set?)");
    keybinder_init();
    // Grab keys by their plain keysym and modifiers: the cooked form folds
    // Shift into the keysym ("D") and then never matches Ctrl+Shift+d.
    keybinder_set_use_cooked_accelerators(FALSE);

    context_ = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    std::vector<std::string> all{kAssetScheme};
    for (const auto& s : schemes)
      if (s != kAssetScheme) all.push_back(s);
    for (const auto& s : all) {
      auto* reg = new SchemeReg{this, s};
      webkit_web_context_register_uri_scheme(context_, s.c_str(), &GtkBackend::on_scheme_request, reg,
                                             [](gpointer p) { delete static_cast<SchemeReg*>(p); });
      webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    return ok();
  }

  void run(std::function<void()> on_ready) override {
    if (quit_requested_) {
      mark_closed();
      return;
    }
    if (on_ready) (void)post(std::move(on_ready));
    gtk_main();
    mark_closed();
  }

  void quit() override {
    if (gtk_main_level() > 0) gtk_main_quit();
    else quit_requested_ = true;
  }

  // Tasks wait in our own queue, drained by one idle source, so that those
  // still queued when the loop ends are dropped (their waiters get an error)
  // instead of staying in GLib's queue forever.
  Status post(std::function<void()> fn) override {
    std::lock_guard lk(post_mu_);
    if (closed_) return fail("the main loop has ended");
    tasks_.push_back(std::move(fn));
    if (!drain_source_) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain_tasks, this, nullptr);
    return ok();
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // ---- windows ----------------------------------------------------------

  Status create_window(const BackendWindowSpec& spec) override {
    const WindowOptions& o = spec.options;
    if (o.label.empty()) return fail("a window needs a label");
    if (windows_.count(o.label)) return fail(fmt::format("a window labelled \"{}\" exists already", o.label));

    auto owned = std::make_unique<Win>();
    Win* w = owned.get();
    w->backend = this;
    w->label = o.label;
    w->opts = o;
    w->opts.on_navigation = nullptr;
    w->opts.on_window_event = nullptr;
    w->above = o.always_on_top;
    w->below = o.always_on_bottom;
    w->resizable = o.resizable;
    w->min_size = o.min_inner_size;
    w->max_size = o.max_inner_size;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GTK_WINDOW(window);
    GtkWindow* gw = w->window;
    gtk_window_set_title(gw, o.title.c_str());
    gtk_window_set_decorated(gw, o.decorations);
    gtk_window_set_resizable(gw, o.resizable);
    gtk_window_set_deletable(gw, o.closable);
    gtk_window_set_keep_above(gw, o.always_on_top);
    gtk_window_set_keep_below(gw, o.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gw, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, o.skip_taskbar);
    gtk_window_set_focus_on_map(gw, o.focus);

    bool transparent = false;
    if (o.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
      if (rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        transparent = true;
      }
    }

    LogicalSize size = o.inner_size.value_or(LogicalSize{800, 600});
    gtk_window_set_default_size(gw, std::max(1, px(size.width)), std::max(1, px(size.height)));
    if (!o.resizable) gtk_widget_set_size_request(window, std::max(1, px(size.width)), std::max(1, px(size.height)));

    // Web view with its own content manager: the bridge first, then the
    // window's initialization scripts, all at document start in the top frame.
    w->ucm = webkit_user_content_manager_new();
    add_user_script(w->ucm, spec.bridge_script);
    for (const auto& s : o.initialization_scripts) add_user_script(w->ucm, s);
    g_signal_connect(w->ucm, "script-message-received::kerno", G_CALLBACK(&GtkBackend::on_script_message), w);
    webkit_user_content_manager_register_script_message_handler(w->ucm, "kerno");

    WebKitSettings* settings = webkit_settings_new();
    if (o.user_agent) webkit_settings_set_user_agent(settings, o.user_agent->c_str());
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                           w->ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    if (transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), w);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), w);
    gtk_widget_add_events(GTK_WIDGET(w->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&GtkBackend::on_motion), w);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkBackend::on_button_press), w);

    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkBackend::on_configure), w);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), w);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), w);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), w);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), w);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), w);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkBackend::on_scale_changed), w);

    apply_geometry_hints(*w);

    gtk_widget_realize(window);
    apply_functions(*w);
    if (o.position && !o.center) {
      gtk_window_move(gw, px(o.position->x), px(o.position->y));
    } else {
      center_window(*w, size);
    }
    w->last_scale = gtk_widget_get_scale_factor(window);

    windows_.emplace(o.label, std::move(owned));
    gtk_widget_show(GTK_WIDGET(w->view));
    if (o.visible) gtk_widget_show(window);
    webkit_web_view_load_uri(w->view, spec.start_url.c_str());
    return ok();
  }

  Status destroy_window(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return ok();
  }

  Status request_close(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    user_close(w);
    return ok();
  }

  Result<PhysicalSize> inner_size(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return inner_size_of(*w);
  }

  Result<PhysicalSize> outer_size(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    int s = scale_of(*w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      return PhysicalSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
    }
    return inner_size_of(*w);
  }

  Result<PhysicalPosition> outer_position(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return outer_position_of(*w);
  }

  Result<PhysicalPosition> inner_position(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    int s = scale_of(*w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      return PhysicalPosition{x * s, y * s};
    }
    return outer_position_of(*w);
  }

  Result<double> scale_factor(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return static_cast<double>(scale_of(*w));
  }

  Result<bool> is_visible(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
  }
  Result<bool> is_minimized(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return w->minimized;
  }
  Result<bool> is_maximized(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return static_cast<bool>(gtk_window_is_maximized(w->window));
  }
  Result<bool> is_fullscreen(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return w->fullscreen;
  }
  Result<bool> is_focused(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return static_cast<bool>(gtk_window_is_active(w->window));
  }
  Result<bool> is_always_on_top(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    return w->above;
  }

  Result<std::optional<Monitor>> current_monitor(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* mon = gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_gdk_monitor();
    if (!mon) return std::optional<Monitor>{};
    return std::optional<Monitor>{to_monitor(mon, monitor_index(mon))};
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    GdkMonitor* mon = primary_gdk_monitor();
    if (!mon) return std::optional<Monitor>{};
    return std::optional<Monitor>{to_monitor(mon, monitor_index(mon))};
  }

  Result<std::vector<Monitor>> available_monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
    return out;
  }

  Result<std::string> url(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    if (!w->committed_uri.empty()) return w->committed_uri;
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  }

  Result<std::string> title(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    const char* t = gtk_window_get_title(w->window);
    return std::string(t ? t : "");
  }

  Status show(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show(GTK_WIDGET(w->window));
    return ok();
  }
  Status hide(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(GTK_WIDGET(w->window));
    return ok();
  }
  Status set_focus(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_present_with_time(w->window, GDK_CURRENT_TIME);
    return ok();
  }
  Status minimize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_iconify(w->window);
    return ok();
  }
  Status unminimize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(w->window);
    return ok();
  }
  Status maximize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_maximize(w->window);
    return ok();
  }
  Status unmaximize(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_unmaximize(w->window);
    return ok();
  }
  Status center(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    center_window(*w, LogicalSize{static_cast<double>(width), static_cast<double>(height)});
    return ok();
  }

  Status set_size(const std::string& label, const Size& size) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    LogicalSize l = logical_size(size, scale_of(*w));
    int width = std::max(1, px(l.width)), height = std::max(1, px(l.height));
    if (!w->resizable) gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    gtk_window_resize(w->window, width, height);
    return ok();
  }

  Status set_position(const std::string& label, const Position& pos) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    LogicalPosition l = logical_position(pos, scale_of(*w));
    gtk_window_move(w->window, px(l.x), px(l.y));
    return ok();
  }

  Status set_min_size(const std::string& label, const std::optional<Size>& size) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->min_size.reset();
    if (size) w->min_size = logical_size(*size, scale_of(*w));
    apply_geometry_hints(*w);
    return ok();
  }

  Status set_max_size(const std::string& label, const std::optional<Size>& size) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->max_size.reset();
    if (size) w->max_size = logical_size(*size, scale_of(*w));
    apply_geometry_hints(*w);
    return ok();
  }

  Status set_resizable(const std::string& label, bool on) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->resizable = on;
    if (on) {
      gtk_widget_set_size_request(GTK_WIDGET(w->window), -1, -1);
    } else {
      int width = 0, height = 0;
      gtk_window_get_size(w->window, &width, &height);
      gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    }
    gtk_window_set_resizable(w->window, on);
    w->opts.resizable = on;
    apply_functions(*w);
    return ok();
  }

  Status set_always_on_top(const std::string& label, bool on) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->above = on;
    if (on) w->below = false;
    gtk_window_set_keep_above(w->window, on);
    return ok();
  }

  Status set_always_on_bottom(const std::string& label, bool on) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->below = on;
    if (on) w->above = false;
    gtk_window_set_keep_below(w->window, on);
    return ok();
  }

  Status set_skip_taskbar(const std::string& label, bool on) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_skip_taskbar_hint(w->window, on);
    gtk_window_set_skip_pager_hint(w->window, on);
    return ok();
  }

  Status set_title(const std::string& label, const std::string& title) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    gtk_window_set_title(w->window, title.c_str());
    return ok();
  }

  Status set_aspect_ratio(const std::string& label, std::optional<double> ratio) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    if (ratio && !(*ratio > 0 && std::isfinite(*ratio))) return fail(fmt::format("invalid aspect ratio {}", *ratio));
    w->aspect = ratio;
    apply_geometry_hints(*w);
    return ok();
  }

  Status set_resize_border(const std::string& label, std::uint32_t border) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->resize_border = border;
    return ok();
  }

  // Window shadows belong to the window manager or compositor on X11.
  Status set_shadow(const std::string& label, bool) override {
    if (!find(label)) return no_window(label);
    return ok();
  }

  Status start_dragging(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint32 time = gtk_get_current_event_time();
    gtk_window_begin_move_drag(w->window, 1, x, y, time ? time : GDK_CURRENT_TIME);
    return ok();
  }

  Status open_devtools(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(w->view));
    return ok();
  }

  Status navigate(const std::string& label, const std::string& url) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    webkit_web_view_load_uri(w->view, url.c_str());
    return ok();
  }

  // Desktop layer of X11 sessions: below every other window, on every
  // workspace, outside the taskbar and pager. The window keeps its input.
  Status embed_in_desktop(const std::string& label) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    w->below = true;
    w->above = false;
    gtk_window_set_keep_above(w->window, FALSE);
    gtk_window_set_keep_below(w->window, TRUE);
    gtk_window_stick(w->window);
    gtk_window_set_skip_taskbar_hint(w->window, TRUE);
    gtk_window_set_skip_pager_hint(w->window, TRUE);
    return ok();
  }

  // The visible region of the view in physical pixels, un-premultiplied to
  // RGBA; answered on the main thread when WebKit delivers it, or after 10 s
  // with a time-out error (a late snapshot is then thrown away).
  void capture_async(const std::string& label, std::function<void(Result<Image>)> done) override {
    Win* w = find(label);
    if (!w) {
      done(no_window(label));
      return;
    }
    struct Pending {
      std::string label;
      std::function<void(Result<Image>)> done;
      guint timeout = 0;
      bool answered = false;
      void answer(Result<Image> picture) {
        if (answered) return;
        answered = true;
        auto fn = std::move(done);
        fn(std::move(picture));
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->label = label;
    pending->done = std::move(done);
    using Holder = std::shared_ptr<Pending>;
    pending->timeout = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 10,
        [](gpointer data) -> gboolean {
          auto& p = *static_cast<Holder*>(data);
          p->timeout = 0;
          p->answer(fail(fmt::format("capture of window \"{}\" timed out", p->label)));
          return G_SOURCE_REMOVE;
        },
        new Holder(pending), [](gpointer data) { delete static_cast<Holder*>(data); });
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
          auto& p = **holder;
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (p.timeout) {
            g_source_remove(p.timeout);
            p.timeout = 0;
          }
          if (!surface) {
            p.answer(fail(fmt::format("capture of window \"{}\" failed: {}", p.label,
                                      take_error(err, "snapshot failed"))));
            return;
          }
          if (!p.answered) p.answer(surface_to_image(surface));
          cairo_surface_destroy(surface);
        },
        new Holder(pending));
  }

  // On the main thread itself: the same capture, waited for in a nested loop.
  Result<Image> capture(const std::string& label) override {
    struct Wait {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      std::optional<Result<Image>> picture;
    };
    auto wait = std::make_shared<Wait>();
    capture_async(label, [wait](Result<Image> picture) {
      wait->picture = std::move(picture);
      g_main_loop_quit(wait->loop);
    });
    if (!wait->picture) g_main_loop_run(wait->loop);
    g_main_loop_unref(wait->loop);
    return std::move(*wait->picture);
  }

  // ---- scripts ----------------------------------------------------------

  Status eval(const std::string& label, const std::string& script, std::function<void(Result<json>)> done) override {
    Win* w = find(label);
    if (!w) return no_window(label);
    if (!done) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return ok();
    }
    auto* ctx = new std::function<void(Result<json>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(Result<json>)>> cb(static_cast<std::function<void(Result<json>)>*>(data));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          Result<json> out = json(nullptr);
          if (!value) {
            out = fail(take_error(err, "script failed"));
          } else {
            if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
              char* text = jsc_value_to_json(value, 0);
              if (text) {
                json parsed = json::parse(text, nullptr, false);
                g_free(text);
                if (parsed.is_discarded()) out = fail("the script's value is not JSON");
                else out = std::move(parsed);
              }
            }
            g_object_unref(value);
          }
          guard("kerno::gtk::eval", [&] { (*cb)(std::move(out)); });
        },
        ctx);
    return ok();
  }

  Status deliver_event(const std::string& label, const PageEvent& event) override {
    json ev = {{"name", event.name}, {"payload", event.payload}};
    ev["source"] = event.source ? json(*event.source) : json(nullptr);
    return eval(label, "window.__KERNO__&&window.__KERNO__.__dispatch(" + support::js_literal(ev) + ")", nullptr);
  }

  // ---- tray -------------------------------------------------------------

  Status tray_create(const TrayOptions& options) override {
    if (tray_) return fail("the tray icon exists already");
    tray_ = std::make_unique<TrayIcon>([this](const TrayEvent& ev) { host_->on_tray_event(ev); });
    auto st = tray_->create(options);
    if (!st) tray_.reset();
    return st;
  }
  Status tray_set_menu(const Menu& menu) override {
    if (!tray_) return fail("no tray icon");
    return tray_->set_menu(menu);
  }
  Status tray_set_icon(const Image& icon) override {
    if (!tray_) return fail("no tray icon");
    return tray_->set_icon(icon);
  }
  Status tray_set_tooltip(const std::string& text) override {
    if (!tray_) return fail("no tray icon");
    return tray_->set_tooltip(text);
  }
  Status tray_set_visible(bool visible) override {
    if (!tray_) return fail("no tray icon");
    return tray_->set_visible(visible);
  }

  // ---- global shortcuts ---------------------------------------------------

  Status shortcut_register(const std::string& accelerator) override {
    auto keys = to_gtk_accelerator(accelerator);
    if (!keys) return fail(keys.error());
    if (shortcuts_.count(accelerator)) return fail(fmt::format("the shortcut {} is registered already", accelerator));
    auto binding = std::make_unique<Binding>(Binding{this, accelerator, *keys});
    if (!keybinder_bind(keys->c_str(), &GtkBackend::on_keybinding, binding.get()))
      return fail(fmt::format("the shortcut {} is already taken by another program", accelerator));
    shortcuts_.emplace(accelerator, std::move(binding));
    return ok();
  }

  Status shortcut_unregister(const std::string& accelerator) override {
    auto it = shortcuts_.find(accelerator);
    if (it == shortcuts_.end()) return fail(fmt::format("the shortcut {} is not registered", accelerator));
    keybinder_unbind(it->second->keys.c_str(), &GtkBackend::on_keybinding);
    shortcuts_.erase(it);
    return ok();
  }

  // ---- desktop ------------------------------------------------------------

  Status message_box(const std::string& title, const std::string& text, MessageKind kind) override {
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return ok();
  }

  Result<std::string> wallpaper() override {
    auto settings = background_settings();
    if (!settings) return fail(settings.error());
    gchar* uri = g_settings_get_string(*settings, "picture-uri");
    g_object_unref(*settings);
    std::string value = uri ? uri : "";
    g_free(uri);
    if (value.empty()) return fail("no desktop wallpaper is set");
    gchar* path = g_filename_from_uri(value.c_str(), nullptr, nullptr);
    if (!path) return value;  // not a file address: handed back as it is
    std::string out = path;
    g_free(path);
    return out;
  }

  Status set_wallpaper(const std::string& path) override {
    auto settings = background_settings();
    if (!settings) return fail(settings.error());
    GError* err = nullptr;
    gchar* abs = g_canonicalize_filename(path.c_str(), nullptr);
    gchar* uri = g_filename_to_uri(abs, nullptr, &err);
    g_free(abs);
    if (!uri) {
      g_object_unref(*settings);
      return fail(fmt::format("cannot set the wallpaper to {}: {}", path, take_error(err)));
    }
    bool done = g_settings_set_string(*settings, "picture-uri", uri);
    GSettingsSchema* schema = nullptr;
    g_object_get(*settings, "settings-schema", &schema, nullptr);
    if (done && schema && g_settings_schema_has_key(schema, "picture-uri-dark"))
      g_settings_set_string(*settings, "picture-uri-dark", uri);
    if (schema) g_settings_schema_unref(schema);
    g_settings_sync();
    g_free(uri);
    g_object_unref(*settings);
    if (!done) return fail(fmt::format("cannot set the wallpaper to {}: the setting is read-only", path));
    return ok();
  }

  Result<bool> autostart_enabled() override {
    std::string file = autostart_file();
    gchar* text = nullptr;
    if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return false;
    std::string content = text;
    g_free(text);
    return content.find("\nHidden=true") == std::string::npos &&
           content.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
  }

  Status enable_autostart() override {
    std::string dir = autostart_dir();
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
      return fail(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
    std::vector<std::string> argv{options_.exec.empty() ? self_exe() : options_.exec};
    if (argv[0].empty()) return fail("cannot find this program's path");
    argv.insert(argv.end(), options_.exec_args.begin(), options_.exec_args.end());
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name() +
                       "\nExec=" + desktop_exec_line(argv) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return write_file_atomic(autostart_file(), text);
  }

  Status disable_autostart() override {
    std::string file = autostart_file();
    if (std::remove(file.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("cannot remove {}: {}", file, std::strerror(errno)));
    return ok();
  }

  bool is_elevated() override { return geteuid() == 0; }

  Status open_external(const std::string& url) override {
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
      return fail(fmt::format("cannot open \"{}\": not an absolute address", url));
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
      return fail(fmt::format("cannot open {}: {}", url, take_error(err)));
    return ok();
  }

  Result<PhysicalPosition> cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* mon = gdk_display_get_monitor_at_point(display, x, y);
    int s = mon ? gdk_monitor_get_scale_factor(mon) : 1;
    return PhysicalPosition{x * s, y * s};
  }

 private:
  struct SchemeReg {
    GtkBackend* backend;
    std::string scheme;
  };
  struct Binding {
    GtkBackend* backend;
    std::string accelerator;
    std::string keys;
  };

  Win* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  Win* find_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }
  static std::unexpected<std::string> no_window(const std::string& label) {
    return fail(fmt::format("no window labelled \"{}\"", label));
  }

  // Ends posting and drops the queued tasks, outside the lock: dropping one
  // may run code that posts.
  void mark_closed() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(post_mu_);
      closed_ = true;
      dropped.swap(tasks_);
      if (drain_source_) g_source_remove(drain_source_);
      drain_source_ = 0;
    }
  }

  // Runs the tasks queued so far, one at a time; a task may end the backend.
  static gboolean drain_tasks(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    std::weak_ptr<void> alive = self->alive_;
    std::size_t count;
    {
      std::lock_guard lk(self->post_mu_);
      count = self->tasks_.size();
    }
    for (; count > 0; --count) {
      std::function<void()> fn;
      {
        std::lock_guard lk(self->post_mu_);
        if (self->tasks_.empty()) break;
        fn = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      if (fn) guard("kerno::gtk::post", fn);
      fn = nullptr;
      if (alive.expired()) return G_SOURCE_REMOVE;
    }
    std::lock_guard lk(self->post_mu_);
    if (self->tasks_.empty()) {
      self->drain_source_ = 0;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;  // posted meanwhile: run them at the next turn
  }

  static void add_user_script(WebKitUserContentManager* ucm, const std::string& source) {
    if (source.empty()) return;
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }

  static int scale_of(const Win& w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }

  static PhysicalSize inner_size_of(const Win& w) {
    int s = scale_of(w);
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return {static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
  }

  static PhysicalPosition outer_position_of(const Win& w) {
    int s = scale_of(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      return {r.x * s, r.y * s};
    }
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    return {x * s, y * s};
  }

  static void center_window(Win& w, LogicalSize size) {
    GdkMonitor* mon = primary_gdk_monitor();
    if (!mon) return;
    GdkRectangle wa;
    gdk_monitor_get_workarea(mon, &wa);
    gtk_window_move(w.window, wa.x + (wa.width - px(size.width)) / 2, wa.y + (wa.height - px(size.height)) / 2);
  }

  static void apply_geometry_hints(Win& w) {
    GdkGeometry geom{};
    int mask = 0;
    if (w.min_size) {
      geom.min_width = std::max(1, px(w.min_size->width));
      geom.min_height = std::max(1, px(w.min_size->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_size) {
      geom.max_width = std::max(1, px(w.max_size->width));
      geom.max_height = std::max(1, px(w.max_size->height));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (w.aspect) {
      geom.min_aspect = geom.max_aspect = *w.aspect;
      mask |= GDK_HINT_ASPECT;
    }
    gtk_window_set_geometry_hints(w.window, nullptr, mask ? &geom : nullptr, static_cast<GdkWindowHints>(mask));
  }

  // Window-manager functions: only restricted when an option asks for it.
  static void apply_functions(Win& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (!gdk) return;
    const auto& o = w.opts;
    if (o.maximizable && o.minimizable && o.closable && o.resizable) {
      gdk_window_set_functions(gdk, GDK_FUNC_ALL);
      return;
    }
    int f = GDK_FUNC_MOVE;
    if (o.resizable) f |= GDK_FUNC_RESIZE;
    if (o.minimizable) f |= GDK_FUNC_MINIMIZE;
    if (o.maximizable && o.resizable) f |= GDK_FUNC_MAXIMIZE;
    if (o.closable) f |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(f));
  }

  static Image surface_to_image(cairo_surface_t* surface) {
    cairo_surface_t* img = surface;
    bool converted = false;
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
         cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24)) {
      double x1, y1, x2, y2;
      cairo_t* probe = cairo_create(surface);
      cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
      cairo_destroy(probe);
      img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
      cairo_t* cr = cairo_create(img);
      cairo_set_source_surface(cr, surface, -x1, -y1);
      cairo_paint(cr);
      cairo_destroy(cr);
      converted = true;
    }
    cairo_surface_flush(img);
    Image out = image_from_argb32(cairo_image_surface_get_data(img), cairo_image_surface_get_width(img),
                                  cairo_image_surface_get_height(img), cairo_image_surface_get_stride(img),
                                  cairo_image_surface_get_format(img) == CAIRO_FORMAT_ARGB32);
    if (converted) cairo_surface_destroy(img);
    return out;
  }

  Result<GSettings*> background_settings() {
    constexpr const char* kSchema = "org.gnome.desktop.background";
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (!schema) return fail(fmt::format("the desktop wallpaper setting is not available: GSettings schema {} is not installed", kSchema));
    bool has_key = g_settings_schema_has_key(schema, "picture-uri");
    g_settings_schema_unref(schema);
    if (!has_key) return fail(fmt::format("the desktop wallpaper setting is not available: {} has no key picture-uri", kSchema));
    return g_settings_new(kSchema);
  }

  std::string app_name() const { return options_.app_name.empty() ? program_name() : options_.app_name; }

  static std::string autostart_dir() { return std::string(g_get_user_config_dir()) + "/autostart"; }
  std::string autostart_file() const {
    std::string name = app_name();
    for (char& c : name)
      if (c == '/' || c == '\0') c = '_';
    return autostart_dir() + "/" + name + ".desktop";
  }

  // The user's close (title-bar button, or request_close): CloseRequested
  // first; unless it was prevented the window goes, and with the last one
  // the host hears that the user closed the last window.
  void user_close(Win* w) {
    std::string label = w->label;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    ev.label = label;
    guard("kerno::gtk::close_requested", [&] { host_->on_window_event(ev); });
    if (ev.is_close_prevented()) return;
    Win* still = find(label);
    if (still != w) return;  // the handler destroyed it already
    gtk_widget_destroy(GTK_WIDGET(w->window));
    if (windows_.empty()) guard("kerno::gtk::last_window_closed", [&] { host_->on_last_window_closed(); });
  }

  // ---- GTK and WebKit callbacks -----------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* reg = static_cast<SchemeReg*>(data);
    GtkBackend* self = reg->backend;
    SchemeRequest req;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    req.uri = uri ? uri : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method && *method ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) {
            static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
          },
          &req);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      char buf[16384];
      gssize n;
      while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) req.body.append(buf, n);
      g_object_unref(body);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
      if (Win* w = self->find_view(view)) req.label = w->label;

    SchemeResponse resp;
    bool answered = false;
    guard("kerno::gtk::scheme", [&] {
      resp = self->host_->on_scheme_request(reg->scheme, req);
      answered = true;
    });
    if (!answered) {
      resp = SchemeResponse{};
      resp.status = 500;
      resp.body = "internal error";
    }

    GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
    std::string mime = resp.content_type.substr(0, resp.content_type.find(';'));
    while (!mime.empty() && mime.back() == ' ') mime.pop_back();
    webkit_uri_scheme_response_set_content_type(response, mime.empty() ? "application/octet-stream" : mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    bool has_type = false;
    for (const auto& [name, value] : resp.headers) {
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) has_type = true;
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (!has_type && !resp.content_type.empty())
      soup_message_headers_append(headers, "Content-Type", resp.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* target = request ? webkit_uri_request_get_uri(request) : nullptr;
    NavigationRequest nav{w->label, target ? target : "", w->committed_uri};
    bool allow = true;
    GtkBackend* self = w->backend;
    guard("kerno::gtk::navigation", [&] { allow = self->host_->on_navigation(nav); });
    // Pages never open windows of their own; the navigation hook sees the
    // address and may open one.
    if (!allow || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkBackend* self = w->backend;
    const char* uri = webkit_web_view_get_uri(view);
    std::string label = w->label, address = uri ? uri : "";
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->committed_uri = address;
      guard("kerno::gtk::load_started", [&] { self->host_->on_page_load_started(label, address); });
    } else if (event == WEBKIT_LOAD_FINISHED) {
      guard("kerno::gtk::loaded", [&] { self->host_->on_page_loaded(label, address); });
    }
  }

  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Win*>(data);
    std::fprintf(stderr, "[kerno] the web process of window \"%s\" ended (%s)\n", w->label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    return FALSE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Win*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    } else {
      char* s = jsc_value_to_json(value, 0);
      text = s ? s : "";
      g_free(s);
    }
    GtkBackend* self = w->backend;
    std::string label = w->label, address = w->committed_uri;
    guard("kerno::gtk::page_message", [&] { self->host_->on_page_message(label, address, text); });
  }

  static void on_keybinding(const char*, void* data) {
    auto* b = static_cast<Binding*>(data);
    std::string accelerator = b->accelerator;
    GtkBackend* self = b->backend;
    guard("kerno::gtk::shortcut", [&] { self->host_->on_shortcut(accelerator); });
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkBackend* self = w->backend;
    std::string label = w->label;
    guard("kerno::gtk::configure", [&] {
      PhysicalPosition pos = outer_position_of(*w);
      PhysicalSize size = inner_size_of(*w);
      bool first = !w->have_geometry;
      w->have_geometry = true;
      bool moved = first || pos != w->last_position;
      bool resized = first || size != w->last_size;
      w->last_position = pos;
      w->last_size = size;
      if (moved) {
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::Moved;
        ev.label = label;
        ev.position = pos;
        self->host_->on_window_event(ev);
      }
      if (resized && self->find(label)) {
        WindowEvent ev;
        ev.kind = WindowEvent::Kind::Resized;
        ev.label = label;
        ev.size = size;
        self->host_->on_window_event(ev);
      }
    });
    return FALSE;
  }

  static void focus_changed(Win* w, bool focused) {
    if (w->focused == focused) return;
    w->focused = focused;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Focused;
    ev.label = w->label;
    ev.focused = focused;
    GtkBackend* self = w->backend;
    guard("kerno::gtk::focus", [&] { self->host_->on_window_event(ev); });
  }
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    focus_changed(static_cast<Win*>(data), true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    focus_changed(static_cast<Win*>(data), false);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->backend->user_close(w);
    return TRUE;  // user_close destroys the window itself when it may go
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkBackend* self = w->backend;
    std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_object_unref(w->ucm);
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.get() == w) self->windows_.erase(it);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Destroyed;
    ev.label = label;
    guard("kerno::gtk::destroyed", [&] { self->host_->on_window_event(ev); });
  }

  static void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    int s = scale_of(*w);
    if (s == w->last_scale) return;
    w->last_scale = s;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::ScaleFactorChanged;
    ev.label = w->label;
    ev.scale_factor = s;
    GtkBackend* self = w->backend;
    guard("kerno::gtk::scale", [&] { self->host_->on_window_event(ev); });
  }

  // The resize band of frameless windows: which edge the pointer is on.
  static std::optional<GdkWindowEdge> edge_at(const Win& w, double x, double y) {
    if (w.resize_border == 0 || w.opts.decorations || !w.resizable) return std::nullopt;
    if (gtk_window_is_maximized(w.window)) return std::nullopt;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
    double b = w.resize_border;
    bool left = x < b, right = x >= width - b, top = y < b, bottom = y >= height - b;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
  }

  static const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
      case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
      case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
      case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
      case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
      case GDK_WINDOW_EDGE_NORTH: return "n-resize";
      case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
      case GDK_WINDOW_EDGE_WEST: return "w-resize";
      case GDK_WINDOW_EDGE_EAST: return "e-resize";
    }
    return "default";
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
    auto* w = static_cast<Win*>(data);
    auto edge = edge_at(*w, ev->x, ev->y);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return FALSE;
    if (edge) {
      GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
      gdk_window_set_cursor(gdk, cursor);
      if (cursor) g_object_unref(cursor);
      w->edge_cursor = true;
      return TRUE;  // the page does not see motion inside the band
    }
    if (w->edge_cursor) {
      gdk_window_set_cursor(gdk, nullptr);
      w->edge_cursor = false;
    }
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
    auto edge = edge_at(*w, ev->x, ev->y);
    if (!edge) return FALSE;
    gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                 static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }

  GtkOptions options_;
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::map<std::string, std::unique_ptr<Binding>> shortcuts_;
  std::unique_ptr<TrayIcon> tray_;
  std::mutex post_mu_;
  bool closed_ = false;
  std::deque<std::function<void()>> tasks_;  // under post_mu_
  guint drain_source_ = 0;                   // under post_mu_
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);  // gone with the backend
  bool quit_requested_ = false;
};

std::unique_ptr<Backend> make_backend(GtkOptions options) { return std::make_unique<GtkBackend>(std::move(options)); }

}  // namespace kerno::gtk
