/*
 * Builds the GTK backend's tray icon in one of three forms, chosen once in create: a
 * StatusNotifier item when a watcher owns its name, a GtkStatusIcon when an XEmbed tray owns its
 * selection, and otherwise an undecorated always-on-top window near the work area's bottom-right
 * corner. Impl holds whichever form exists beside one shared GtkMenu, and the setters touch only
 * the forms whose pointer is set. Clicks and menu choices from every form become TrayEvents passed
 * through fire to the host's callback. GtkBackend keeps at most one TrayIcon and drops it when
 * create fails.
 */
#include "kerno/gtk/tray.hpp"

// The backend's class first: Xlib's macros come after it.
#include "kerno/gtk/gtk_backend.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names a type "Status", as the shell does.
#undef Status

#include <cstring>

#include <fmt/format.h>

#include "kerno/gtk/sni.hpp"
#include "kerno/log.hpp"
#include "kerno/panic.hpp"

namespace kerno::gtk {

namespace {

// Only an X11 display can have an XEmbed tray, which announces itself by owning the selection
// _NET_SYSTEM_TRAY_S<screen>, so screen 0 checks "_NET_SYSTEM_TRAY_S0"; passing False interns the
// atom even if no client has yet.
bool has_xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(dpy));
  Atom atom = XInternAtom(dpy, name.c_str(), False);
  return XGetSelectionOwner(dpy, atom) != None;
}

using Pixbuf = Object<GdkPixbuf>;

// The theme's executable icon forced to size by size; when there is no theme or loading fails (the
// error is discarded), an opaque mid-grey RGBA square is built instead.
Pixbuf fallback_pixbuf(int size) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  Pixbuf pb(theme
                ? gtk_icon_theme_load_icon(theme, "application-x-executable", size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr)
                : nullptr);
  if (pb) return pb;
  // No icon theme: a plain grey square.
  pb.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  gdk_pixbuf_fill(pb.get(), 0x808080ff);
  return pb;
}

// The icon's picture; the fallback icon when it holds no whole picture.
Pixbuf pixbuf_from(const Image& icon) {
  // A whole picture needs width*height*4 bytes, computed in size_t: 16 by 16 needs 1024, so a
  // 1000-byte buffer falls back to the 22-pixel icon, while extra bytes are accepted.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < static_cast<std::size_t>(icon.width) * icon.height * 4)
    return fallback_pixbuf(22);
  // g_bytes_new copies the pixels, so the pixbuf never refers to icon.rgba; the rowstride width*4
  // matches its packed rows.
  Bytes bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  Pixbuf pb(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width) * 4));
  return pb ? std::move(pb) : fallback_pixbuf(22);
}

// Root coordinates are logical; multiplying by the root window's scale factor and truncating gives
// physical pixels, e.g. (100.6, 50) at scale 2 becomes (201, 100). Without a screen the scale is
// 1.
PhysicalPosition pointer_physical(double x_root, double y_root) {
  GdkScreen* screen = gdk_screen_get_default();
  int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  return {static_cast<std::int32_t>(x_root * scale), static_cast<std::int32_t>(y_root * scale)};
}

// Where the pointer is now, in physical pixels.
PhysicalPosition pointer_now() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // With no display, seat or pointer the position is the default-constructed one.
  if (!pointer) return {};
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return pointer_physical(x, y);
}

// A picture's pixels as straight RGBA rows without padding.
Image image_from(GdkPixbuf* pb) {
  // Either branch leaves rgba holding its own reference (a new alpha copy, opaque since no colour
  // is keyed, or an added ref), so its release never drops the caller's pb. Rows are copied one by
  // one because the rowstride may exceed width*4.
  Pixbuf rgba(gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  Image out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t row = 0; row < out.height; ++row)
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(row) * out.width * 4,
                px + static_cast<std::size_t>(row) * stride, static_cast<std::size_t>(out.width) * 4);
  return out;
}

}  // namespace

// After a successful create exactly one of item, status_icon and window is set, and kind names it.
struct TrayIcon::Impl {
  Emit emit;
  Kind kind = Kind::Window;
  TrayOptions options;
  std::unique_ptr<StatusNotifierItem> item;
  Object<GtkStatusIcon> status_icon;
  GtkWidget* window = nullptr;
  GtkWidget* image = nullptr;
  // The menu, owned (sunk) here, and destroyed before its last reference goes.
  struct DestroyMenu {
    void operator()(GtkWidget* menu) const {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  };
  std::unique_ptr<GtkWidget, DestroyMenu> menu;
  bool visible = true;

  // The item goes first, while Impl is intact, since its handlers capture this; window is a raw
  // toplevel pointer and must be destroyed by hand, taking image with it.
  ~Impl() {
    item.reset();
    if (window) gtk_widget_destroy(window);
  }

  void fire(TrayEvent ev) {
    catch_panic("kerno::gtk::tray", [&] { emit(ev); });
  }

  // Reads the id fill stored on the widget; a widget without one reports an empty id.
  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kerno-id"));
    TrayEvent ev;
    ev.kind = TrayEvent::Kind::MenuItem;
    ev.id = id ? id : "";
    self->fire(ev);
  }

  // Recurses into submenus. Separators and submenu headers get no id or handler, so only Normal
  // and Check items emit MenuItem events; sensitivity applies to every kind.
  void fill(GtkMenuShell* shell, const Menu& items) {
    for (const auto& m : items) {
      GtkWidget* w = nullptr;
      switch (m.kind) {
        case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::Check:
          w = gtk_check_menu_item_new_with_label(m.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), m.checked);
          break;
        case MenuItem::Kind::Submenu: {
          w = gtk_menu_item_new_with_label(m.text.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), m.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
          break;
        }
        case MenuItem::Kind::Normal: w = gtk_menu_item_new_with_label(m.text.c_str()); break;
      }
      gtk_widget_set_sensitive(w, m.enabled);
      if (m.kind == MenuItem::Kind::Normal || m.kind == MenuItem::Kind::Check) {
        // The widget owns its copy of the id and frees it with g_free when destroyed.
        g_object_set_data_full(G_OBJECT(w), "kerno-id", g_strdup(m.id.c_str()), g_free);
        // Connected after the check state is set, so that setting it is not a click.
        g_signal_connect(w, "activate", G_CALLBACK(on_item), this);
      }
      gtk_menu_shell_append(shell, w);
    }
  }

  // Each call builds a whole new menu; reset installs it and only then destroys the old one. The
  // item also gets the items for its own exported menu.
  void build_menu(const Menu& items) {
    GtkWidget* fresh = gtk_menu_new();
    g_object_ref_sink(fresh);
    fill(GTK_MENU_SHELL(fresh), items);
    gtk_widget_show_all(fresh);
    menu.reset(fresh);
    if (item) item->set_menu(items);
  }

  void popup_menu(const GdkEvent* event) {
    if (!menu) return;
    gtk_menu_popup_at_pointer(GTK_MENU(menu.get()), event);
  }

  // Clicks, as the status icon and the fallback window see them.
  gboolean on_button(GdkEventButton* ev) {
    TrayEvent te;
    te.position = pointer_physical(ev->x_root, ev->y_root);
    if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) {
      te.kind = TrayEvent::Kind::DoubleClick;
      fire(te);
      return TRUE;
    }
    if (ev->type != GDK_BUTTON_PRESS) return TRUE;
    if (ev->button == 1) {
      te.kind = TrayEvent::Kind::LeftClick;
      fire(te);
      if (options.menu_on_left_click) popup_menu(reinterpret_cast<GdkEvent*>(ev));
    } else if (ev->button == 3) {
      te.kind = TrayEvent::Kind::RightClick;
      fire(te);
      popup_menu(reinterpret_cast<GdkEvent*>(ev));
    }
    return TRUE;
  }

  static gboolean on_status_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    return static_cast<Impl*>(data)->on_button(ev);
  }
  static gboolean on_window_button(GtkWidget*, GdkEventButton* ev, gpointer data) {
    return static_cast<Impl*>(data)->on_button(ev);
  }

  // Records the icon so options stay current, then converts it once; a picture without whole
  // pixels becomes the fallback before reaching any form.
  Status apply_icon(const Image& icon) {
    options.icon = icon;
    Pixbuf pb = pixbuf_from(icon);
    if (item) {
      item->set_icon(image_from(pb.get()));
    } else if (status_icon) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_from_pixbuf(status_icon.get(), pb.get());
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (image) {
      // Forced to 24 by 24 whatever the aspect ratio, inside the window's 32 by 32 default size.
      Pixbuf scaled(gdk_pixbuf_scale_simple(pb.get(), 24, 24, GDK_INTERP_BILINEAR));
      gtk_image_set_from_pixbuf(GTK_IMAGE(image), scaled.get());
    }
    return ok();
  }

  // A StatusNotifier host that shows no menu of its own asks for ours.
  void popup_menu_at_pointer() {
    if (!menu) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu.get()), nullptr, nullptr, nullptr, nullptr, 3, GDK_CURRENT_TIME);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // The handlers capture this, so the item must not outlive Impl. No secondary handler is set, so
  // middle clicks on the item emit nothing.
  Status create_item() {
    auto click = [this](TrayEvent::Kind k, PhysicalPosition at) {
      TrayEvent te;
      te.kind = k;
      te.position = at;
      fire(te);
    };
    StatusNotifierItem::Handlers h;
    h.activate = [this, click](PhysicalPosition at) {
      click(TrayEvent::Kind::LeftClick, at);
      if (options.menu_on_left_click) popup_menu_at_pointer();
    };
    h.context_menu = [this, click](PhysicalPosition at) {
      click(TrayEvent::Kind::RightClick, at);
      popup_menu_at_pointer();
    };
    // The host shows the menu: the right click's work happens as it opens.
    h.menu_opening = [click] { click(TrayEvent::Kind::RightClick, pointer_now()); };
    h.menu_item = [this](const std::string& id) {
      TrayEvent te;
      te.kind = TrayEvent::Kind::MenuItem;
      te.id = id;
      fire(te);
    };
    // Set before start; if start fails, create puts it back to Window.
    kind = Kind::StatusNotifier;
    item = std::make_unique<StatusNotifierItem>(options.id, std::move(h));
    // The icon goes through both converters so the item always gets packed RGBA, or the fallback;
    // its title is the tooltip, or the id when the tooltip is empty.
    const Image icon = image_from(pixbuf_from(options.icon).get());
    auto st = item->start(icon, options.tooltip.empty() ? options.id : options.tooltip, options.menu);
    // A failed item is dropped so that create can fall through to the other forms.
    if (!st) item.reset();
    return st;
  }

  // Puts the window's corner 40 pixels in from the work area's bottom-right, e.g. a 1920 by 1040
  // work area at 0,0 gives (1880, 1000). Without any monitor the window manager places it.
  void place_window() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* mon = gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return;
    GdkRectangle wa;
    gdk_monitor_get_workarea(mon, &wa);
    gtk_window_move(GTK_WINDOW(window), wa.x + wa.width - 40, wa.y + wa.height - 40);
  }

  // The window takes no focus and stays off taskbar and pager, on all desktops and above others.
  // An event box holds the image because GtkImage has no window of its own to catch presses. It is
  // shown only at the end of create.
  void create_window() {
    kind = Kind::Window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, options.tooltip.empty() ? options.id.c_str() : options.tooltip.c_str());
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_stick(w);
    gtk_window_set_default_size(w, 32, 32);
    GtkWidget* box = gtk_event_box_new();
    image = gtk_image_new();
    gtk_container_add(GTK_CONTAINER(box), image);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_window_button), this);
    if (!options.tooltip.empty()) gtk_widget_set_tooltip_text(box, options.tooltip.c_str());
    place_window();
  }
};

TrayIcon::TrayIcon(Emit emit) : impl_(std::make_unique<Impl>()) { impl_->emit = std::move(emit); }
TrayIcon::~TrayIcon() = default;

TrayIcon::Kind TrayIcon::kind() const { return impl_->kind; }

// Tries the forms in order: StatusNotifier item, XEmbed status icon, plain window. A second call
// fails while any form exists.
Status TrayIcon::create(const TrayOptions& options) {
  Impl& t = *impl_;
  if (t.item || t.status_icon || t.window) return fail("the tray icon exists already");
  t.options = options;
  if (StatusNotifierItem::watcher_present()) {
    if (auto st = t.create_item(); st) {
      // The StatusNotifier path needs no apply_icon, since start already took the icon; the GTK
      // menu serves hosts that ask the item to show ours.
      t.build_menu(options.menu);
      return ok();
    } else {
      // The icon then takes the forms below, as without a watcher.
      log::warn("kerno::gtk::tray", "the StatusNotifier item could not start: " + st.error());
      // The failed item's kind must not remain, since the forms below set it themselves or leave
      // Window.
      t.kind = Kind::Window;
    }
  }
  if (has_xembed_tray()) {
    t.kind = Kind::StatusIcon;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    t.status_icon.reset(gtk_status_icon_new());
    GtkStatusIcon* status_icon = t.status_icon.get();
    if (!options.tooltip.empty()) gtk_status_icon_set_tooltip_text(status_icon, options.tooltip.c_str());
    gtk_status_icon_set_title(status_icon, options.id.c_str());
    gtk_status_icon_set_visible(status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon, "button-press-event", G_CALLBACK(Impl::on_status_button), &t);
  } else {
    t.create_window();
  }
  if (auto st = t.apply_icon(options.icon); !st) return st;
  t.build_menu(options.menu);
  // Shown last, after its icon and menu are in place.
  if (t.window) gtk_widget_show_all(t.window);
  return ok();
}

// Works even before create: the menu is stored and built, ready for the form create makes.
Status TrayIcon::set_menu(const Menu& menu) {
  impl_->options.menu = menu;
  impl_->build_menu(menu);
  return ok();
}

Status TrayIcon::set_icon(const Image& icon) { return impl_->apply_icon(icon); }

// An empty text gives the item the id as its title, while the status icon and window get the empty
// text itself.
Status TrayIcon::set_tooltip(const std::string& text) {
  Impl& t = *impl_;
  t.options.tooltip = text;
  if (t.item) t.item->set_title(text.empty() ? t.options.id : text);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (t.status_icon) gtk_status_icon_set_tooltip_text(t.status_icon.get(), text.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (t.window) gtk_widget_set_tooltip_text(gtk_bin_get_child(GTK_BIN(t.window)), text.c_str());
  return ok();
}

Status TrayIcon::set_visible(bool visible) {
  Impl& t = *impl_;
  t.visible = visible;
  if (t.item) t.item->set_active(visible);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (t.status_icon) gtk_status_icon_set_visible(t.status_icon.get(), visible);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (t.window) {
    if (visible)
      gtk_widget_show_all(t.window);
    else
      gtk_widget_hide(t.window);
  }
  return ok();
}

// ---- the backend's tray operations ------------------------------------------------

Status GtkBackend::tray_create(const TrayOptions& options) {
  if (tray_) return fail("the tray icon exists already");
  tray_ = std::make_unique<TrayIcon>([this](const TrayEvent& ev) { host_->on_tray_event(ev); });
  auto st = tray_->create(options);
  if (!st) tray_.reset();
  return st;
}
Status GtkBackend::tray_set_menu(const Menu& menu) {
  // Every setter fails with "no tray icon" until tray_create has succeeded.
  if (!tray_) return fail("no tray icon");
  return tray_->set_menu(menu);
}
Status GtkBackend::tray_set_icon(const Image& icon) {
  if (!tray_) return fail("no tray icon");
  return tray_->set_icon(icon);
}
Status GtkBackend::tray_set_tooltip(const std::string& text) {
  if (!tray_) return fail("no tray icon");
  return tray_->set_tooltip(text);
}
Status GtkBackend::tray_set_visible(bool visible) {
  if (!tray_) return fail("no tray icon");
  return tray_->set_visible(visible);
}

}  // namespace kerno::gtk
