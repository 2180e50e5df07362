/*
 * Publishes a tray icon as a StatusNotifierItem on the session bus, with its menu served by a
 * dbusmenu server at /MenuBar. start connects to the bus and exports the item object, whose method
 * and property callbacks read and drive the shared Impl state. It then builds the menu, claims a
 * name unique to this item, and watches for the watcher. Each time the watcher appears, the item
 * polls its own menu object until that object answers, or gives up after 250 tries, and then
 * registers with the watcher. The setters change Impl state and emit signals so that hosts read
 * the properties again; the Impl destructor undoes the setup.
 */
#include "kerno/gtk/sni.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "kerno/gtk/handles.hpp"
#include "kerno/log.hpp"
#include "kerno/panic.hpp"

namespace kerno::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kLogTarget = "kerno::gtk::tray";

// Introspection data for the item; start exports its first interface, and on_property answers the
// properties it lists.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// The object-data key under which each clickable dbusmenu item keeps a copy of its MenuItem id,
// which is read back when the item is activated.
constexpr const char* kIdKey = "kerno-id";

// Pixels as the protocol carries them: 32-bit ARGB, in network byte order.
struct Pixmap {
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

// Reorders each pixel's r,g,b,a bytes to a,r,g,b. An image that is empty, larger than 1024 on
// either side, or shorter than width*height*4 bytes is replaced by a 22x22 placeholder with alpha
// 0xff and every colour byte 0x80.
Pixmap pixmap_from(const Image& icon) {
  Pixmap p;
  if (icon.width == 0 || icon.height == 0 || icon.width > 1024 || icon.height > 1024 ||
      icon.rgba.size() < static_cast<std::size_t>(icon.width) * icon.height * 4) {
    p.width = p.height = 22;
    p.argb.resize(22 * 22 * 4, 0x80);
    for (std::size_t i = 0; i < p.argb.size(); i += 4) p.argb[i] = 0xff;
    return p;
  }
  p.width = static_cast<std::int32_t>(icon.width);
  p.height = static_cast<std::int32_t>(icon.height);
  const std::size_t n = static_cast<std::size_t>(icon.width) * icon.height;
  p.argb.resize(n * 4);
  // For example, RGBA bytes 10,20,30,255 become 255,10,20,30.
  for (std::size_t i = 0; i < n; ++i) {
    p.argb[i * 4] = icon.rgba[i * 4 + 3];
    p.argb[i * 4 + 1] = icon.rgba[i * 4];
    p.argb[i * 4 + 2] = icon.rgba[i * 4 + 1];
    p.argb[i * 4 + 3] = icon.rgba[i * 4 + 2];
  }
  return p;
}

// Gives an a(iiay) array with one entry for p, or an empty array for null. The result is floating
// and is consumed by the GDBus reply or by an @ format in g_variant_new.
GVariant* pixmaps_variant(const Pixmap* p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (p) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p->argb.data(), p->argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p->width, p->height, bytes);
  }
  return g_variant_builder_end(&b);
}

// dbusmenu labels take "_" as the mark of a mnemonic; ours are plain text.
std::string menu_label(const std::string& text) {
  // Doubles each underscore so that it shows literally: "Save_as" becomes "Save__as".
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Menus have the same shape when every level has the same number of items and each item has the
// same kind and id, recursively through submenus. Text, enabled and checked may differ, and
// build_menu then only updates those properties.
bool same_shape(const Menu& a, const Menu& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].id != b[i].id) return false;
    if (a[i].kind == MenuItem::Kind::Submenu && !same_shape(a[i].children, b[i].children)) return false;
  }
  return true;
}

}  // namespace

struct StatusNotifierItem::Impl {
  std::string id;
  Handlers handlers;
  std::string name;
  // Owners first: they go after everything below that uses them.
  Object<GDBusConnection> bus;
  DBusNodeInfo node;
  // The id of the exported item object; 0 until start exports it.
  unsigned registration = 0;
  unsigned watch = 0;
  // Set only once RequestName has answered 1, so the destructor releases only a name this item
  // holds.
  bool name_owned = false;
  Object<DbusmenuMenuitem> root;
  Object<DbusmenuServer> menu_server;
  // The last menu given. build_menu compares it with the next one, and set_menu stores it alone
  // before start.
  Menu menu;
  Pixmap icon;
  std::string title;
  bool active = true;
  // Cancels the registration calls in flight when the item goes, so that a
  // late reply never reaches a gone item.
  Object<GCancellable> cancel;
  unsigned retry = 0;  // the timeout that asks the menu again
  // Failed menu probes since the watcher last appeared. Probes run 20 ms apart, so after the 250th
  // failure registration goes ahead anyway.
  int probes = 0;

  // The retry timeout is removed and the calls in flight are cancelled first, so that no callback
  // given this item runs later on it. The menu server is dropped before the root; the name is
  // released last, with a blocking call of up to 1 s.
  ~Impl() {
    if (retry) g_source_remove(retry);
    if (cancel) g_cancellable_cancel(cancel.get());
    if (watch) g_bus_unwatch_name(watch);
    menu_server.reset();
    root.reset();
    if (bus && registration) g_dbus_connection_unregister_object(bus.get(), registration);
    if (bus && name_owned) {
      const Variant released(g_dbus_connection_call_sync(
          bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
    }
  }

  template <typename F>
  void guarded(const char* what, F&& f) {
    catch_panic(what, std::forward<F>(f));
  }

  // Does nothing before start has a bus. The signal has no destination, so every listener on the
  // bus receives it.
  void emit_signal(const char* signal, GVariant* params = nullptr) {
    if (!bus) return;
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, kItemInterface, signal, params, nullptr);
  }

  // ---- the item object ----

  static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer data) {
    // Scroll is answered and ignored. The other methods carry (ii) coordinates, and every call
    // gets an empty reply.
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(method, "Scroll") == 0) {
      g_dbus_method_invocation_return_value(inv, nullptr);
      return;
    }
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // The host is answered first: what the click starts may take a while.
    g_dbus_method_invocation_return_value(inv, nullptr);
    const PhysicalPosition at{x, y};
    std::function<void(PhysicalPosition)>* h = nullptr;
    if (std::strcmp(method, "Activate") == 0)
      h = &self->handlers.activate;
    else if (std::strcmp(method, "SecondaryActivate") == 0)
      h = &self->handlers.secondary;
    else if (std::strcmp(method, "ContextMenu") == 0)
      h = &self->handlers.context_menu;
    // A handler is called only when one is set; guarded catches anything it throws.
    if (h && *h) self->guarded("kerno::gtk::tray", [&] { (*h)(at); });
  }

  // Answers from the current state. The icon-name properties and AttentionMovieName match none of
  // the checks and get "".
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->id.c_str());
    if (p == "Title") return g_variant_new_string(self->title.c_str());
    if (p == "Status") return g_variant_new_string(self->active ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps_variant(&self->icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_variant(nullptr);
    // The tooltip has an empty icon name, no pixmaps, the item's title as its title and empty
    // text.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(nullptr), self->title.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon names: the icon goes as pixels
  }

  // ---- the watcher ----

  void register_with_watcher() {
    // An asynchronous call with a 5 s timeout that is cancelled with the item. on_registered is
    // given no data, so it never touches the item.
    g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel.get(),
                           on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer) {
    Error err;
    const Variant r(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, err.out()));
    // Success and cancellation are silent. Any other failure is only logged, and registration is
    // not tried again until the watcher appears anew.
    if (r || err.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    log::warn(kLogTarget, "the StatusNotifier watcher refused the tray icon: " + err.text());
  }

  // The menu's server exports its object once it has the bus, in a later
  // turn of the main loop; the watcher hears of the item only when a host
  // can read its menu. Our own menu is asked, without blocking.
  void register_when_menu_answers() {
    // The menu is asked through this connection's unique name, or through the item's name when the
    // connection has none.
    const char* self = g_dbus_connection_get_unique_name(bus.get());
    g_dbus_connection_call(bus.get(), self ? self : name.c_str(), kMenuPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, cancel.get(), on_menu_answer, this);
  }

  static void on_menu_answer(GObject* source, GAsyncResult* res, gpointer data) {
    Error err;
    const Variant r(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, err.out()));
    if (err.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
    auto* self = static_cast<Impl*>(data);
    // On success, or after more than 250 failures, the item registers and probes goes back to 0;
    // otherwise the probe is retried after 20 ms.
    if (r || ++self->probes > 250) {
      self->probes = 0;
      self->register_with_watcher();
      return;
    }
    // The timeout's id is kept so that the destructor and on_watcher_appeared can remove a pending
    // retry.
    self->retry = g_timeout_add(20, on_retry, self);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->retry = 0;
    self->register_when_menu_answers();
    return G_SOURCE_REMOVE;
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A pending retry is dropped and the count restarts, so one appearance does not leave two
    // retry timers running.
    if (self->retry) g_source_remove(self->retry), self->retry = 0;
    self->probes = 0;
    self->register_when_menu_answers();
  }

  // ---- the menu ----

  static void on_item_activated(DbusmenuMenuitem* mi, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The id comes from the item's object data. Separators and submenu items carry none and are
    // ignored.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kIdKey));
    if (!id || !self->handlers.menu_item) return;
    const std::string item = id;
    // The handler may build the menu anew, which drops this item.
    const Object<DbusmenuMenuitem> held(DBUSMENU_MENUITEM(g_object_ref(mi)));
    self->guarded("kerno::gtk::tray", [&] { self->handlers.menu_item(item); });
  }

  static gboolean on_about_to_show(DbusmenuMenuitem* mi, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->handlers.menu_opening) return FALSE;
    const Object<DbusmenuMenuitem> held(DBUSMENU_MENUITEM(g_object_ref(mi)));
    self->guarded("kerno::gtk::tray", [&] { self->handlers.menu_opening(); });
    return FALSE;
  }

  // Label and enabled are set on every item but separators, and the toggle state only on check
  // items. Both new items and in-place updates go through here.
  void apply_item(DbusmenuMenuitem* mi, const MenuItem& m) {
    if (m.kind != MenuItem::Kind::Separator) {
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(m.text).c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, m.enabled);
    }
    if (m.kind == MenuItem::Kind::Check)
      dbusmenu_menuitem_property_set_int(
          mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
          m.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  void fill(DbusmenuMenuitem* parent, const Menu& items) {
    for (const auto& m : items) {
      // owned drops only this function's reference, once the item has been appended to its parent.
      const Object<DbusmenuMenuitem> owned(dbusmenu_menuitem_new());
      DbusmenuMenuitem* mi = owned.get();
      switch (m.kind) {
        case MenuItem::Kind::Separator:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
          break;
        case MenuItem::Kind::Check:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          break;
        case MenuItem::Kind::Submenu:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                         DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
          fill(mi, m.children);
          break;
        case MenuItem::Kind::Normal: break;
      }
      apply_item(mi, m);
      if (m.kind == MenuItem::Kind::Normal || m.kind == MenuItem::Kind::Check) {
        // Only normal and check items get a copy of their id, freed with the item, and an
        // activation handler with this Impl as its data.
        g_object_set_data_full(G_OBJECT(mi), kIdKey, g_strdup(m.id.c_str()), g_free);
        g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
      }
      dbusmenu_menuitem_child_append(parent, mi);
    }
  }

  // Walks the existing children in step with items, assuming same_shape has matched them; it stops
  // if the children run out first.
  void update_in_place(DbusmenuMenuitem* parent, const Menu& items) {
    GList* children = dbusmenu_menuitem_get_children(parent);
    for (const auto& m : items) {
      if (!children) return;
      auto* mi = DBUSMENU_MENUITEM(children->data);
      apply_item(mi, m);
      if (m.kind == MenuItem::Kind::Submenu) update_in_place(mi, m.children);
      children = children->next;
    }
  }

  // When the shape is unchanged, the existing item objects are kept and only their properties
  // change. Otherwise a new root with id 0 is built and given to the server, and only then does
  // the old root lose its handlers and go.
  void build_menu(const Menu& items) {
    if (root && same_shape(menu, items)) {
      menu = items;
      update_in_place(root.get(), items);
      return;
    }
    menu = items;
    Object<DbusmenuMenuitem> fresh(dbusmenu_menuitem_new_with_id(0));
    dbusmenu_menuitem_set_root(fresh.get(), TRUE);
    g_signal_connect(fresh.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_about_to_show), this);
    fill(fresh.get(), items);
    dbusmenu_server_set_root(menu_server.get(), fresh.get());
    if (root) g_signal_handlers_disconnect_by_data(root.get(), this);
    root = std::move(fresh);
  }
};

// A blocking NameHasOwner query with a 1 s timeout; it gives false when there is no bus or no
// reply.
bool StatusNotifierItem::watcher_present() {
  const Object<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  const Variant reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// The name is unique per process and per item: the second item made in process 4242 is named
// "org.kde.StatusNotifierItem-4242-2". Nothing here touches the bus.
StatusNotifierItem::StatusNotifierItem(std::string id, Handlers handlers) : impl_(std::make_unique<Impl>()) {
  static std::atomic<unsigned> serial{0};
  impl_->id = std::move(id);
  impl_->handlers = std::move(handlers);
  impl_->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++serial);
}

StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::bus_name() const { return impl_->name; }

// The order matters: the object is exported and the menu built before the name is claimed, and the
// name is claimed before the watch whose callback registers it with the watcher. A second call
// fails while the bus is set.
Status StatusNotifierItem::start(const Image& icon, const std::string& title, const Menu& menu) {
  Impl& t = *impl_;
  if (t.bus) return fail("the StatusNotifier item runs already");
  t.icon = pixmap_from(icon);
  t.title = title;
  {
    Error err;
    t.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!t.bus) return fail("no session bus: " + err.text());
  }
  {
    Error err;
    t.node.reset(g_dbus_node_info_new_for_xml(kItemXml, err.out()));
    if (!t.node) return fail("the StatusNotifier interface: " + err.text());
  }
  // Static, because GDBus keeps a pointer to the vtable for as long as the object stays
  // registered; every callback gets &t as its data.
  static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
  {
    Error err;
    t.registration = g_dbus_connection_register_object(t.bus.get(), kItemPath, t.node->interfaces[0], &vtable, &t,
                                                       nullptr, err.out());
    if (!t.registration) return fail("cannot export the StatusNotifier item: " + err.text());
  }
  t.menu_server.reset(dbusmenu_server_new(kMenuPath));
  t.build_menu(menu);
  // The name is ours before the watcher hears of it (4: do not queue).
  Error err;
  // RequestName answers 1 only when this connection becomes the name's primary owner; any other
  // answer fails start.
  const Variant r(g_dbus_connection_call_sync(t.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", t.name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err.out()));
  if (!r) return fail("cannot own " + t.name + ": " + err.text());
  guint32 answer = 0;
  g_variant_get(r.get(), "(u)", &answer);
  if (answer != 1) return fail("cannot own " + t.name + ": it has another owner");
  t.name_owned = true;
  // The cancellable exists before the watch, because the watch's callback may call at once with
  // it.
  t.cancel.reset(g_cancellable_new());
  // Called at once when a watcher runs, and again whenever one appears.
  t.watch = g_bus_watch_name_on_connection(t.bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           Impl::on_watcher_appeared, nullptr, &t, nullptr);
  return ok();
}

void StatusNotifierItem::set_icon(const Image& icon) {
  impl_->icon = pixmap_from(icon);
  impl_->emit_signal("NewIcon");
}

void StatusNotifierItem::set_title(const std::string& title) {
  impl_->title = title;
  impl_->emit_signal("NewTitle");
  impl_->emit_signal("NewToolTip");
}

void StatusNotifierItem::set_active(bool active) {
  impl_->active = active;
  // The NewStatus signal carries the new status, matching what the Status property now answers.
  impl_->emit_signal("NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
}

void StatusNotifierItem::set_menu(const Menu& menu) {
  // Before start there is no server, so the menu is only stored; start then builds the menu it is
  // given.
  if (!impl_->menu_server) {
    impl_->menu = menu;
    return;
  }
  impl_->build_menu(menu);
}

}  // namespace kerno::gtk
