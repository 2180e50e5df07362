// Windows of the GTK backend: creation, geometry and state, monitors, the
// resize band of frameless windows and the window signals.
#include <fmt/format.h>

#include <cmath>

#include "kerno/gtk/gtk_backend.hpp"

namespace kerno::gtk {

namespace {

GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  return mon;
}

// Converts GDK's logical monitor geometry to physical pixels by multiplying by the monitor's
// integer scale. For example, a 1920x1080 monitor at scale 2 becomes 3840x2160, and its work area
// is scaled the same way. A monitor with no model name is called "monitor-<index>".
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

// Finds the monitor's position in its display's list. It falls back to 0 when the monitor is not
// in the list, so that case cannot be told apart from the first monitor.
int monitor_index(GdkMonitor* mon) {
  GdkDisplay* display = gdk_monitor_get_display(mon);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == mon) return i;
  return 0;
}

// A logical size passes through unchanged. A physical one is divided by the scale, so 1600x1200 at
// scale 2 gives 800x600.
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

// Maps each resize edge to a named cursor; any other edge value gets "default".
const char* cursor_name(GdkWindowEdge edge) {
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

}  // namespace

// Removes every handler whose user data is this Win from the view, the content manager and the
// window. on_destroy calls this before erasing, and the erase frees the Win, so no later signal
// can reach freed memory.
void Win::disconnect() {
  g_signal_handlers_disconnect_by_data(view, this);
  g_signal_handlers_disconnect_by_data(ucm.get(), this);
  g_signal_handlers_disconnect_by_data(window, this);
}

// Fails on an empty or already used label before any widget is built, so a failed call leaves
// nothing behind.
Status GtkBackend::create_window(const BackendWindowSpec& spec) {
  const WindowOptions& o = spec.options;
  if (o.label.empty()) return fail("a window needs a label");
  if (windows_.count(o.label)) return fail(fmt::format("a window labelled \"{}\" exists already", o.label));

  // The Win stays owned locally until it is moved into windows_. Handlers receive the raw pointer,
  // which stays valid after the move because the pointee itself does not move.
  auto owned = std::make_unique<Win>();
  Win* w = owned.get();
  w->backend = this;
  w->label = o.label;
  w->opts = o;
  // The stored copy of the options keeps no hooks; the handlers in this file report to host_
  // instead.
  w->opts.on_navigation = nullptr;
  w->opts.on_top_frame_response = nullptr;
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

  // Transparency is used only when the screen has an RGBA visual and a running compositor.
  // Otherwise create_view gets false and the view keeps its opaque background.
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

  // With no requested size, the window defaults to 800x600 logical; each side is at least 1 pixel.
  // A non-resizable window also gets a size request, which fixes its size.
  LogicalSize size = o.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(gw, std::max(1, px(size.width)), std::max(1, px(size.height)));
  if (!o.resizable) gtk_widget_set_size_request(window, std::max(1, px(size.width)), std::max(1, px(size.height)));

  // The view is created and packed before the signals are connected and the geometry hints are
  // applied.
  w->view = create_view(*w, spec, transparent);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  connect_window_signals(w);
  apply_geometry_hints(*w);

  // The window is realised first because apply_functions needs its GdkWindow and does nothing
  // without one.
  gtk_widget_realize(window);
  apply_functions(*w);
  if (o.position && !o.center) {
    ask_position(*w, px(o.position->x), px(o.position->y));
  } else {
    // Centred on the monitor holding the requested position, else the primary.
    GdkMonitor* mon = nullptr;
    if (o.position)
      mon = gdk_display_get_monitor_at_point(gtk_widget_get_display(window), px(o.position->x), px(o.position->y));
    center_window(*w, size, mon ? mon : primary_gdk_monitor());
  }
  // Seeds last_scale so that notice_scale reports only later changes, not the starting scale.
  w->last_scale = gtk_widget_get_scale_factor(window);

  // The window is registered before it is shown or loaded. on_configure ignores a Win that
  // find(label) does not return, so registering later would drop the first geometry events.
  windows_.emplace(o.label, std::move(owned));
  gtk_widget_show(GTK_WIDGET(w->view));
  if (o.visible) gtk_widget_show(window);
  webkit_web_view_load_uri(w->view, spec.start_url.c_str());
  return ok();
}

// The view needs motion and button-press events for the resize band of frameless windows. Each
// handler gets w as its data, which is what Win::disconnect matches on.
void GtkBackend::connect_window_signals(Win* w) {
  gtk_widget_add_events(GTK_WIDGET(w->view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&GtkBackend::on_motion), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkBackend::on_button_press), w);

  GtkWidget* window = GTK_WIDGET(w->window);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkBackend::on_configure), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), w);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), w);
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), w);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), w);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkBackend::on_scale_changed), w);
}

// Destroys the window directly, with no CloseRequested event. on_destroy then removes the Win and
// reports Destroyed.
Status GtkBackend::destroy_window(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return ok();
  });
}

// Takes the same path as the title-bar close button, so the host can prevent it.
Status GtkBackend::request_close(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    user_close(w);
    return ok();
  });
}

// The user's close (title-bar button, or request_close): CloseRequested
// first; unless it was prevented the window goes, and with the last one
// the host hears that the user closed the last window.
void GtkBackend::user_close(Win* w) {
  // The label is copied because the CloseRequested handler may destroy the window and free w.
  std::string label = w->label;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  ev.label = label;
  guard("kerno::gtk::close_requested", [&] { host_->on_window_event(ev); });
  if (ev.is_close_prevented()) return;
  // Compares pointers, not just the label, so a new window created under the same label by the
  // handler is not destroyed.
  Win* still = find(label);
  if (still != w) return;  // the handler destroyed it already
  gtk_widget_destroy(GTK_WIDGET(w->window));
  // The destroy signal has already run on_destroy and erased the Win, so windows_.empty() is true
  // only when this was the last window.
  if (windows_.empty()) guard("kerno::gtk::last_window_closed", [&] { host_->on_last_window_closed(); });
}

// ---- geometry and state -------------------------------------------------------

Result<PhysicalSize> GtkBackend::inner_size(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<PhysicalSize> { return inner_size_of(*w); });
}

// A mapped window's frame extents include the window-manager decorations. An unmapped window has
// none, so its inner size is returned.
Result<PhysicalSize> GtkBackend::outer_size(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<PhysicalSize> {
    int s = scale_of(*w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      return PhysicalSize{static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
    }
    return inner_size_of(*w);
  });
}

Result<PhysicalPosition> GtkBackend::outer_position(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<PhysicalPosition> { return outer_position_of(*w); });
}

// The origin of the GDK window is the client area's top-left corner in root coordinates,
// multiplied by the scale. An unmapped window falls back to its outer position.
Result<PhysicalPosition> GtkBackend::inner_position(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<PhysicalPosition> {
    int s = scale_of(*w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      return PhysicalPosition{x * s, y * s};
    }
    return outer_position_of(*w);
  });
}

// An asked size that has not been confirmed or expired yet is reported instead of GTK's current
// size. For example, an asked size of 640x480 at scale 2 reads as 1280x960 before its configure
// arrives.
Result<PhysicalSize> GtkBackend::target_inner_size(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<PhysicalSize> {
    settle_asked(*w);
    if (!w->asked_size) return inner_size_of(*w);
    const auto s = static_cast<std::uint32_t>(scale_of(*w));
    return PhysicalSize{static_cast<std::uint32_t>(w->asked_size->a) * s,
                        static_cast<std::uint32_t>(w->asked_size->b) * s};
  });
}

// Like target_inner_size: a pending asked position, multiplied by the scale, takes precedence over
// the window's current place.
Result<PhysicalPosition> GtkBackend::target_outer_position(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<PhysicalPosition> {
    settle_asked(*w);
    if (!w->asked_position) return outer_position_of(*w);
    const int s = scale_of(*w);
    return PhysicalPosition{w->asked_position->a * s, w->asked_position->b * s};
  });
}

Result<double> GtkBackend::scale_factor(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<double> { return static_cast<double>(scale_of(*w)); });
}

// Visibility, maximised and focus states are read from GTK. Minimised, fullscreen and
// always-on-top come from flags this file caches.
Result<bool> GtkBackend::is_visible(const std::string& label) {
  return with_window(
      label, [&](Win* w) -> Result<bool> { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window))); });
}
// Kept up to date by on_window_state.
Result<bool> GtkBackend::is_minimized(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<bool> { return w->minimized; });
}
Result<bool> GtkBackend::is_maximized(const std::string& label) {
  return with_window(label,
                     [&](Win* w) -> Result<bool> { return static_cast<bool>(gtk_window_is_maximized(w->window)); });
}
Result<bool> GtkBackend::is_fullscreen(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<bool> { return w->fullscreen; });
}
Result<bool> GtkBackend::is_focused(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<bool> { return static_cast<bool>(gtk_window_is_active(w->window)); });
}
// Read from the cached flag set by set_always_on_top, set_always_on_bottom and embed_in_desktop.
Result<bool> GtkBackend::is_always_on_top(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<bool> { return w->above; });
}

// A window with no GDK window yet is reported on the primary monitor. The result is empty only
// when there is no monitor at all.
Result<std::optional<Monitor>> GtkBackend::current_monitor(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* mon = gdk ? gdk_display_get_monitor_at_window(display, gdk) : primary_gdk_monitor();
    if (!mon) return std::optional<Monitor>{};
    return std::optional<Monitor>{to_monitor(mon, monitor_index(mon))};
  });
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
  GdkMonitor* mon = primary_gdk_monitor();
  if (!mon) return std::optional<Monitor>{};
  return std::optional<Monitor>{to_monitor(mon, monitor_index(mon))};
}

// Uses the display's own indices, so the "monitor-N" names match those given by current_monitor
// and primary_monitor.
Result<std::vector<Monitor>> GtkBackend::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(to_monitor(gdk_display_get_monitor(display, i), i));
  return out;
}

Result<std::string> GtkBackend::title(const std::string& label) {
  return with_window(label, [&](Win* w) -> Result<std::string> { return text_of(gtk_window_get_title(w->window)); });
}

Status GtkBackend::show(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    // Read before showing: only a window that was hidden needs its asked move sent again.
    const bool was_mapped = gtk_widget_get_mapped(GTK_WIDGET(w->window));
    gtk_widget_show(GTK_WIDGET(w->window));
    // A move asked while the window was hidden: GTK does not send it when it
    // equals the last place it asked for, though the window was moved since.
    // Asked again of the mapped window, it reaches the window manager.
    if (!was_mapped && w->asked_position) ask_position(*w, w->asked_position->a, w->asked_position->b);
    return ok();
  });
}
Status GtkBackend::hide(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_widget_hide(GTK_WIDGET(w->window));
    return ok();
  });
}
Status GtkBackend::set_focus(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_present_with_time(w->window, GDK_CURRENT_TIME);
    return ok();
  });
}
// These are requests to the window manager; the resulting minimised state reaches the cached flag
// later through on_window_state.
Status GtkBackend::minimize(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_iconify(w->window);
    return ok();
  });
}
Status GtkBackend::unminimize(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_deiconify(w->window);
    return ok();
  });
}
Status GtkBackend::maximize(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_maximize(w->window);
    return ok();
  });
}
Status GtkBackend::unmaximize(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_unmaximize(w->window);
    return ok();
  });
}
Status GtkBackend::center(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    // Centred for the size the window is being given: a resize just asked for
    // is not applied yet, and gtk_window_get_size still gives the old size.
    settle_asked(*w);
    int width = 0, height = 0;
    if (w->asked_size) {
      width = w->asked_size->a;
      height = w->asked_size->b;
    } else {
      gtk_window_get_size(w->window, &width, &height);
    }
    // Centres the window on the monitor it is on now, not on the primary monitor.
    center_window(*w, LogicalSize{static_cast<double>(width), static_cast<double>(height)}, own_monitor(*w));
    return ok();
  });
}

// A physical size is converted with the window's scale and rounded by px, with each side at least
// 1. For example, 1000x700 physical at scale 2 asks for 500x350. A non-resizable window's size
// request is updated too, because that request pins its size.
Status GtkBackend::set_size(const std::string& label, const Size& size) {
  return with_window(label, [&](Win* w) -> Status {
    LogicalSize l = logical_size(size, scale_of(*w));
    int width = std::max(1, px(l.width)), height = std::max(1, px(l.height));
    if (!w->resizable) gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    ask_size(*w, width, height);
    return ok();
  });
}

// The position is converted to logical pixels and recorded through ask_position, so
// target_outer_position reports it until it is confirmed.
Status GtkBackend::set_position(const std::string& label, const Position& pos) {
  return with_window(label, [&](Win* w) -> Status {
    LogicalPosition l = logical_position(pos, scale_of(*w));
    ask_position(*w, px(l.x), px(l.y));
    return ok();
  });
}

// Passing no size removes the limit. The limit is stored in logical units and turned into pixels
// when apply_geometry_hints rebuilds all the hints.
Status GtkBackend::set_min_size(const std::string& label, const std::optional<Size>& size) {
  return with_window(label, [&](Win* w) -> Status {
    w->min_size.reset();
    if (size) w->min_size = logical_size(*size, scale_of(*w));
    apply_geometry_hints(*w);
    return ok();
  });
}

Status GtkBackend::set_max_size(const std::string& label, const std::optional<Size>& size) {
  return with_window(label, [&](Win* w) -> Status {
    w->max_size.reset();
    if (size) w->max_size = logical_size(*size, scale_of(*w));
    apply_geometry_hints(*w);
    return ok();
  });
}

// Turning resizing off pins the size request to the current size; turning it on clears the request
// with -1, -1. opts.resizable is updated so that apply_functions recomputes the window-manager
// functions.
Status GtkBackend::set_resizable(const std::string& label, bool on) {
  return with_window(label, [&](Win* w) -> Status {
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
  });
}

// The cached above and below flags are kept exclusive: setting one clears the other.
Status GtkBackend::set_always_on_top(const std::string& label, bool on) {
  return with_window(label, [&](Win* w) -> Status {
    w->above = on;
    if (on) w->below = false;
    gtk_window_set_keep_above(w->window, on);
    return ok();
  });
}

Status GtkBackend::set_always_on_bottom(const std::string& label, bool on) {
  return with_window(label, [&](Win* w) -> Status {
    w->below = on;
    if (on) w->above = false;
    gtk_window_set_keep_below(w->window, on);
    return ok();
  });
}

Status GtkBackend::set_skip_taskbar(const std::string& label, bool on) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_set_skip_taskbar_hint(w->window, on);
    gtk_window_set_skip_pager_hint(w->window, on);
    return ok();
  });
}

Status GtkBackend::set_title(const std::string& label, const std::string& title) {
  return with_window(label, [&](Win* w) -> Status {
    gtk_window_set_title(w->window, title.c_str());
    return ok();
  });
}

// With no owner, the transient parent is cleared. An unknown owner label fails and changes
// nothing.
Status GtkBackend::set_owner(const std::string& label, const std::optional<std::string>& owner) {
  return with_window(label, [&](Win* w) -> Status {
    GtkWindow* parent = nullptr;
    if (owner) {
      Win* o = find(*owner);
      if (!o) return no_window(*owner);
      parent = o->window;
    }
    gtk_window_set_transient_for(w->window, parent);
    return ok();
  });
}

// Accepts only a positive, finite ratio; NaN fails because the comparison is false. No ratio
// removes the constraint.
Status GtkBackend::set_aspect_ratio(const std::string& label, std::optional<double> ratio) {
  return with_window(label, [&](Win* w) -> Status {
    if (ratio && !(*ratio > 0 && std::isfinite(*ratio))) return fail(fmt::format("invalid aspect ratio {}", *ratio));
    w->aspect = ratio;
    apply_geometry_hints(*w);
    return ok();
  });
}

// The border is only stored. edge_at reads it on the next pointer motion or press, and zero turns
// the resize band off.
Status GtkBackend::set_resize_border(const std::string& label, std::uint32_t border) {
  return with_window(label, [&](Win* w) -> Status {
    w->resize_border = border;
    return ok();
  });
}

// Window shadows belong to the window manager or compositor on X11.
Status GtkBackend::set_shadow(const std::string& label, bool) {
  if (!find(label)) return no_window(label);
  return ok();
}

// A move follows the pointer until its button is released. A request that
// arrives after the release (a tap, a click with no time between press and
// release) would leave the window glued to the pointer under a window
// manager, so it starts nothing: the button must still be down, as the X
// server reports it now.
Status GtkBackend::start_dragging(const std::string& label) {
  return with_window(label, [&](Win* w) -> Status {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkModifierType state{};
    // The pointer's state is queried on the root window, which gives the button mask as the server
    // has it now rather than from a past event.
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &state);
    if (!(state & GDK_BUTTON1_MASK)) return ok();
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // When there is no current event the time is 0, so GDK_CURRENT_TIME is passed in its place.
    guint32 time = gtk_get_current_event_time();
    gtk_window_begin_move_drag(w->window, 1, x, y, time ? time : GDK_CURRENT_TIME);
    return ok();
  });
}

// Desktop layer of X11 sessions: below every other window, on every
// workspace, outside the taskbar and pager. The window keeps its input.
Status GtkBackend::embed_in_desktop(const std::string& label) {
  // The cached flags are updated as well, so is_always_on_top reports false afterwards.
  return with_window(label, [&](Win* w) -> Status {
    w->below = true;
    w->above = false;
    gtk_window_set_keep_above(w->window, FALSE);
    gtk_window_set_keep_below(w->window, TRUE);
    gtk_window_stick(w->window);
    gtk_window_set_skip_taskbar_hint(w->window, TRUE);
    gtk_window_set_skip_pager_hint(w->window, TRUE);
    return ok();
  });
}

// ---- helpers --------------------------------------------------------------------

int GtkBackend::scale_of(const Win& w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window))); }

// gtk_window_get_size gives logical pixels; multiplying by the scale gives physical pixels.
PhysicalSize GtkBackend::inner_size_of(const Win& w) {
  int s = scale_of(w);
  int width = 0, height = 0;
  gtk_window_get_size(w.window, &width, &height);
  return {static_cast<std::uint32_t>(width * s), static_cast<std::uint32_t>(height * s)};
}

// A mapped window reports its frame's top-left corner, decorations included. An unmapped one
// reports the position GTK last asked for.
PhysicalPosition GtkBackend::outer_position_of(const Win& w) {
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

// The monitor the window is on: the one GDK reports for its mapped window,
// else the one holding its position.
GdkMonitor* GtkBackend::own_monitor(const Win& w) {
  // An unmapped window is matched by its centre point. For example, position (100,100) with size
  // 800x600 probes the point (500,400).
  GtkWidget* widget = GTK_WIDGET(w.window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  GdkMonitor* mon = nullptr;
  if (gdk && gtk_widget_get_mapped(widget)) {
    mon = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w.window, &x, &y);
    gtk_window_get_size(w.window, &width, &height);
    mon = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  }
  return mon ? mon : primary_gdk_monitor();
}

// Places the window in the middle of the monitor's work area. For example, a work area at x=0 with
// width 1920 and a window 800 wide gives x = 0 + (1920 - 800) / 2 = 560. With no monitor, nothing
// is moved.
void GtkBackend::center_window(Win& w, LogicalSize size, GdkMonitor* mon) {
  if (!mon) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(mon, &wa);
  ask_position(w, wa.x + (wa.width - px(size.width)) / 2, wa.y + (wa.height - px(size.height)) / 2);
}

namespace {
// Monotonic time in milliseconds, which wall-clock changes do not affect.
std::int64_t now_ms() { return g_get_monotonic_time() / 1000; }
// How long an asked geometry may wait for its configure before it counts as
// refused; generous, since a loaded machine takes its time.
constexpr std::int64_t kAskedGeometryLimitMs = 3000;
}  // namespace

// The time of asking is stored so that settle_asked can give up on a move that never arrives.
void GtkBackend::ask_position(Win& w, int x, int y) {
  w.asked_position = Win::Asked{x, y, now_ms()};
  gtk_window_move(w.window, x, y);
  // GTK sends a move only when it differs from the last one it sent: after
  // the user (or the window manager) moved the window, asking for the old
  // place again would do nothing. The GDK window is moved as well, which
  // always reaches the window manager.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(w.window))) gdk_window_move(gdk, x, y);
}

// Recorded like a position, so target_inner_size reports the new size until a configure confirms
// it.
void GtkBackend::ask_size(Win& w, int width, int height) {
  w.asked_size = Win::Asked{width, height, now_ms()};
  gtk_window_resize(w.window, width, height);
}

// Drops an asked value once the mapped window reports it, or once it is older than
// kAskedGeometryLimitMs. For example, a size asked at t=1000 ms that never matches is dropped at
// the first call after t=4000 ms.
void GtkBackend::settle_asked(Win& w) {
  const std::int64_t now = now_ms();
  // Only a mapped window has a size from X: an unmapped one answers the size
  // GTK will ask for at the map, which says nothing about X yet.
  const bool mapped = gtk_widget_get_mapped(GTK_WIDGET(w.window));
  if (w.asked_size && mapped) {
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    if ((width == w.asked_size->a && height == w.asked_size->b) || now - w.asked_size->at_ms > kAskedGeometryLimitMs)
      w.asked_size.reset();
  }
  // A hidden window keeps its asked position for the next showing.
  if (w.asked_position && mapped) {
    // The asked position is logical and outer_position_of gives physical pixels, so the asked
    // value is multiplied by the scale before they are compared.
    const int s = scale_of(w);
    const PhysicalPosition p = outer_position_of(w);
    if ((p.x == w.asked_position->a * s && p.y == w.asked_position->b * s) ||
        now - w.asked_position->at_ms > kAskedGeometryLimitMs)
      w.asked_position.reset();
  }
}

// Rebuilds every hint from the fields on each call, so clearing one field drops its hint. With an
// empty mask, a null geometry is passed.
void GtkBackend::apply_geometry_hints(Win& w) {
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
    // Equal minimum and maximum aspect values fix the ratio itself rather than a range.
    geom.min_aspect = geom.max_aspect = *w.aspect;
    mask |= GDK_HINT_ASPECT;
  }
  gtk_window_set_geometry_hints(w.window, nullptr, mask ? &geom : nullptr, static_cast<GdkWindowHints>(mask));
}

// Window-manager functions: only restricted when an option asks for it.
void GtkBackend::apply_functions(Win& w) {
  // An unrealised window has no GDK window, so nothing is set on it; create_window calls this only
  // after gtk_widget_realize.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gdk) return;
  const auto& o = w.opts;
  // Moving is always allowed. Maximising also needs the window to be resizable.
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

// ---- window signals ---------------------------------------------------------------

gboolean GtkBackend::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  // The label is copied because a hook called from here may close the window and free w.
  auto* w = static_cast<Win*>(data);
  GtkBackend* self = w->backend;
  std::string label = w->label;
  guard("kerno::gtk::configure", [&] {
    // The configure of a scale change comes before GTK's notice of the new
    // scale: the scale is told first, so that the new physical size that
    // follows is read at the scale it is of.
    notice_scale(w);
    // A notice_scale hook may have closed the window, so the Win must still be the registered one.
    if (self->find(label) != w) return;  // the hook closed it
    settle_asked(*w);
    PhysicalPosition pos = outer_position_of(*w);
    PhysicalSize size = inner_size_of(*w);
    // The first configure reports both Moved and Resized, even when nothing has changed.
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
    // The Moved hook may have closed the window, so it is looked up again before Resized is
    // reported.
    if (resized && self->find(label)) {
      WindowEvent ev;
      ev.kind = WindowEvent::Kind::Resized;
      ev.label = label;
      ev.size = size;
      self->host_->on_window_event(ev);
    }
  });
  // Returning FALSE lets GTK's own configure handling run.
  return FALSE;
}

void GtkBackend::focus_changed(Win* w, bool focused) {
  // Duplicate focus notices produce no event.
  if (w->focused == focused) return;
  w->focused = focused;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  ev.label = w->label;
  ev.focused = focused;
  GtkBackend* self = w->backend;
  guard("kerno::gtk::focus", [&] { self->host_->on_window_event(ev); });
}
gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  focus_changed(static_cast<Win*>(data), true);
  return FALSE;
}
gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  focus_changed(static_cast<Win*>(data), false);
  return FALSE;
}

// Only the minimised and fullscreen flags are cached here; maximised is read from GTK when asked.
gboolean GtkBackend::on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->minimized = ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  w->fullscreen = ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->backend->user_close(w);
  // Returning TRUE stops GTK's default destroy on delete.
  return TRUE;  // user_close destroys the window itself when it may go
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // self and the label are copied because erasing the Win from windows_ frees w.
  GtkBackend* self = w->backend;
  std::string label = w->label;
  // Disconnecting first means no signal from the dying widgets reaches this Win during teardown.
  w->disconnect();
  auto it = self->windows_.find(label);
  // The Win is erased only if it is the registered one, so a newer window under the same label is
  // kept.
  if (it != self->windows_.end() && it->second.get() == w) self->windows_.erase(it);
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  ev.label = label;
  guard("kerno::gtk::destroyed", [&] { self->host_->on_window_event(ev); });
}

void GtkBackend::on_scale_changed(GObject*, GParamSpec*, gpointer data) { notice_scale(static_cast<Win*>(data)); }

// Called both from the scale notify and from on_configure. Comparing against last_scale reports
// each change once.
void GtkBackend::notice_scale(Win* w) {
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
std::optional<GdkWindowEdge> GtkBackend::edge_at(const Win& w, double x, double y) {
  // The band exists only for frameless, resizable windows with a nonzero border, and not while
  // maximised.
  if (w.resize_border == 0 || w.opts.decorations || !w.resizable) return std::nullopt;
  if (gtk_window_is_maximized(w.window)) return std::nullopt;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
  const auto [left, right, top, bottom] = resize_bands(x, y, width, height, w.resize_border);
  // Corners are tested before sides, so a point in both a top and a side band resizes diagonally.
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

gboolean GtkBackend::on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto edge = edge_at(*w, ev->x, ev->y);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return FALSE;
  if (edge) {
    Object<GdkCursor> cursor(gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge)));
    gdk_window_set_cursor(gdk, cursor.get());
    w->edge_cursor = true;
    return TRUE;  // the page does not see motion inside the band
  }
  // The default cursor is restored once, on the first motion after leaving the band.
  if (w->edge_cursor) {
    gdk_window_set_cursor(gdk, nullptr);
    w->edge_cursor = false;
  }
  return FALSE;
}

gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Win*>(data);
  // Only a single press of button 1 counts; double and triple presses, and other buttons, go to
  // the page.
  if (ev->type != GDK_BUTTON_PRESS || ev->button != 1) return FALSE;
  auto edge = edge_at(*w, ev->x, ev->y);
  if (!edge) return FALSE;
  // The window manager is handed root coordinates and the press's own time to run the resize, and
  // the page never sees this press.
  gtk_window_begin_resize_drag(w->window, *edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                               static_cast<gint>(ev->y_root), ev->time);
  return TRUE;
}

}  // namespace kerno::gtk
