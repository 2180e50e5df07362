// The tray's StatusNotifier item on a private session bus, driven over D-Bus
// as a tray host drives it, with a watcher of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kerno/gtk/sni.hpp"
#include "tray_manager/system_tray_manager.hpp"

namespace {

using kerno::Menu;
using kerno::MenuItem;
using kerno::PhysicalPosition;
using kerno::gtk::StatusNotifierItem;

GTestDBus* private_bus = nullptr;
const char* const kAllProperties[] = {nullptr};

// Runs the default main context until `done` or 10 s.
template <typename F>
bool spin_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

GDBusConnection* new_connection() {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(private_bus),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  EXPECT_NE(c, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  return c;
}

// A method call answered while the main context runs (the item answers there).
struct Reply {
  GVariant* value = nullptr;
  std::string error;
  bool done = false;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
};
void call(GDBusConnection* c, const std::string& name, const char* path, const char* iface, const char* method,
          GVariant* params, Reply& out) {
  g_dbus_connection_call(
      c, name.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        GError* err = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (err) r->error = err->message, g_error_free(err);
        r->done = true;
      },
      &out);
  EXPECT_TRUE(spin_until([&] { return out.done; })) << method;
}

// The watcher a tray host runs: owns the name and records each item that registers.
struct Watcher {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<std::string> items;  // the registered names

  Watcher() {
    bus = new_connection();
    node = g_dbus_node_info_new_for_xml(R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      </interface></node>)xml",
                                        nullptr);
    static const GDBusInterfaceVTable vtable = {[](GDBusConnection*, const char*, const char*, const char*, const char*,
                                                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
                                                  const char* arg = nullptr;
                                                  g_variant_get(params, "(&s)", &arg);
                                                  static_cast<Watcher*>(data)->items.emplace_back(arg);
                                                  g_dbus_method_invocation_return_value(inv, nullptr);
                                                },
                                                nullptr,
                                                nullptr,
                                                {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 answer = 0;
    if (r) g_variant_get(r, "(u)", &answer), g_variant_unref(r);
    EXPECT_EQ(answer, 1u) << "the watcher's name";
  }
  // Ends as a host process does: its connection, and so its name, goes.
  ~Watcher() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
  }
};

struct Seen {
  std::vector<std::pair<std::string, PhysicalPosition>> clicks;
  std::vector<std::string> items;
  int openings = 0;
};

class StatusNotifier : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    private_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(private_bus);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(private_bus);
    g_object_unref(private_bus);
    private_bus = nullptr;
  }
  void SetUp() override { host = new_connection(); }
  void TearDown() override {
    item.reset();
    spin_until([] { return !g_main_context_pending(nullptr); });
    g_object_unref(host);
  }

  // The item, registered with `watcher` when one runs: by then a host can
  // read its menu.
  StatusNotifierItem& make(const Menu& menu, Watcher* watcher = nullptr) {
    StatusNotifierItem::Handlers h;
    auto click = [this](const char* what) {
      return [this, what](PhysicalPosition at) { seen.clicks.emplace_back(what, at); };
    };
    h.activate = click("activate");
    h.secondary = click("secondary");
    h.context_menu = click("context");
    h.menu_opening = [this] {
      ++seen.openings;
      if (on_opening) on_opening();
    };
    h.menu_item = [this](const std::string& id) { seen.items.push_back(id); };
    item = std::make_unique<StatusNotifierItem>("main", std::move(h));
    kerno::Image icon;
    icon.width = 2;
    icon.height = 1;
    icon.rgba = {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd};
    auto st = item->start(icon, "Marovia", menu);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    if (watcher) {
      const std::size_t before = watcher->items.size();
      EXPECT_TRUE(spin_until([&] { return watcher->items.size() > before; })) << "not registered";
    }
    return *item;
  }

  GVariant* property(const char* prop) {
    Reply r;
    call(host, item->bus_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop), r);
    EXPECT_EQ(r.error, "");
    GVariant* v = nullptr;
    if (r.value) g_variant_get(r.value, "(v)", &v);
    return v;
  }

  // The menu as a host reads it: one line per entry, nested by indent.
  std::string layout() {
    Reply r;
    call(host, item->bus_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
         g_variant_new("(ii^as)", 0, -1, kAllProperties), r);
    EXPECT_EQ(r.error, "");
    if (!r.value) return "";
    GVariant* root = g_variant_get_child_value(r.value, 1);
    std::string out;
    describe(root, -1, out);
    g_variant_unref(root);
    return out;
  }
  static void describe(GVariant* node, int depth, std::string& out) {
    if (depth >= 0) {
      GVariant* props = g_variant_get_child_value(node, 1);
      const char *label = nullptr, *type = nullptr, *display = nullptr, *toggle = nullptr;
      gboolean enabled = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "children-display", "&s", &display);
      g_variant_lookup(props, "toggle-type", "&s", &toggle);
      g_variant_lookup(props, "enabled", "b", &enabled);
      out += std::string(depth * 2, ' ');
      out += type ? std::string("[") + type + "]" : std::string(label ? label : "?");
      if (display) out += std::string(" <") + display + ">";
      if (toggle) out += std::string(" {") + toggle + "}";
      if (!enabled) out += " (disabled)";
      out += "\n";
      g_variant_unref(props);
    }
    GVariant* children = g_variant_get_child_value(node, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      describe(child, depth + 1, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
  }
  // The dbusmenu id of the entry labelled `label`, at any depth.
  int id_of(const std::string& label) {
    Reply r;
    call(host, item->bus_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
         g_variant_new("(ii^as)", 0, -1, kAllProperties), r);
    if (!r.value) return -1;
    GVariant* root = g_variant_get_child_value(r.value, 1);
    const int id = find(root, label);
    g_variant_unref(root);
    return id;
  }
  static int find(GVariant* node, const std::string& label) {
    gint32 id = 0;
    g_variant_get_child(node, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(node, 1);
    const char* text = nullptr;
    const bool hit = g_variant_lookup(props, "label", "&s", &text) && label == text;
    g_variant_unref(props);
    if (hit) return id;
    GVariant* children = g_variant_get_child_value(node, 2);
    int found = -1;
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      found = find(child, label);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return found;
  }
  void menu_call(const char* method, GVariant* params) {
    Reply r;
    call(host, item->bus_name(), "/MenuBar", "com.canonical.dbusmenu", method, params, r);
    EXPECT_EQ(r.error, "") << method;
  }
  void click(const std::string& label) {
    const int id = id_of(label);
    ASSERT_GE(id, 0) << label;
    menu_call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

  GDBusConnection* host = nullptr;
  std::unique_ptr<StatusNotifierItem> item;
  Seen seen;
  std::function<void()> on_opening;
};

// The host's clicks reach the item's handlers with the host's position;
// a scroll is answered and starts nothing.
TEST_F(StatusNotifier, ClicksArriveWithTheirPosition) {
  Watcher watcher;
  make({MenuItem::item("quit", "Quit")}, &watcher);
  const struct {
    const char* method;
    const char* seen;
  } cases[] = {{"Activate", "activate"}, {"SecondaryActivate", "secondary"}, {"ContextMenu", "context"}};
  int n = 0;
  for (const auto& c : cases) {
    Reply r;
    call(host, item->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.method,
         g_variant_new("(ii)", 100 + n, 200 + n), r);
    EXPECT_EQ(r.error, "") << c.method;
    ASSERT_TRUE(spin_until([&] { return static_cast<int>(seen.clicks.size()) == n + 1; })) << c.method;
    EXPECT_EQ(seen.clicks.back().first, c.seen);
    EXPECT_EQ(seen.clicks.back().second, (PhysicalPosition{100 + n, 200 + n}));
    ++n;
  }
  Reply scroll;
  call(host, item->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Scroll",
       g_variant_new("(is)", 120, "vertical"), scroll);
  EXPECT_EQ(scroll.error, "");
  EXPECT_EQ(seen.clicks.size(), 3u);
  EXPECT_EQ(seen.items.size(), 0u);
}

// Registered by its bus name, and again each time a watcher takes the name
// (a tray host restarted); an item started before any watcher registers as
// soon as one comes.
TEST_F(StatusNotifier, RegistersWithEachWatcher) {
  make({});
  {
    Watcher first;
    ASSERT_TRUE(spin_until([&] { return first.items.size() == 1; }));
    EXPECT_EQ(first.items[0], item->bus_name());
    EXPECT_EQ(item->bus_name().rfind("org.kde.StatusNotifierItem-", 0), 0u);
  }
  Watcher second;
  ASSERT_TRUE(spin_until([&] { return second.items.size() == 1; }));
  EXPECT_EQ(second.items[0], item->bus_name());
}

// The icon goes as pixels, ARGB in network byte order; no icon name, no file.
TEST_F(StatusNotifier, IconAsPixmapData) {
  Watcher watcher;
  make({}, &watcher);
  auto pixels = [&] {
    GVariant* v = property("IconPixmap");
    std::vector<std::uint8_t> bytes;
    gint32 w = 0, h = 0;
    if (v && g_variant_n_children(v) == 1) {
      GVariant* one = g_variant_get_child_value(v, 0);
      GVariant* data = nullptr;
      g_variant_get(one, "(ii@ay)", &w, &h, &data);
      gsize n = 0;
      auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
      bytes.assign(p, p + n);
      g_variant_unref(data);
      g_variant_unref(one);
    }
    if (v) g_variant_unref(v);
    return std::make_tuple(w, h, bytes);
  };
  auto [w, h, bytes] = pixels();
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
  GVariant* name = property("IconName");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(g_variant_get_string(name, nullptr), "");
  g_variant_unref(name);

  // A picture without pixels: a grey square, never an empty icon.
  item->set_icon(kerno::Image{});
  auto [w2, h2, grey] = pixels();
  EXPECT_EQ(w2, 22);
  EXPECT_EQ(h2, 22);
  ASSERT_EQ(grey.size(), 22u * 22u * 4u);
  EXPECT_EQ(grey[0], 0xff);

  struct {
    const char* prop;
    const char* want;
  } strings[] = {{"Id", "main"}, {"Title", "Marovia"}, {"Category", "ApplicationStatus"}, {"Status", "Active"}};
  for (const auto& s : strings) {
    GVariant* v = property(s.prop);
    ASSERT_NE(v, nullptr) << s.prop;
    EXPECT_STREQ(g_variant_get_string(v, nullptr), s.want) << s.prop;
    g_variant_unref(v);
  }
  GVariant* menu = property("Menu");
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  g_variant_unref(menu);
  GVariant* is_menu = property("ItemIsMenu");
  EXPECT_FALSE(g_variant_get_boolean(is_menu));  // a left click is Activate, not the menu
  g_variant_unref(is_menu);
  item->set_active(false);
  GVariant* status = property("Status");
  EXPECT_STREQ(g_variant_get_string(status, nullptr), "Passive");
  g_variant_unref(status);
}

// The program's tray menu, as a host reads it over dbusmenu, in both states
// of launch at login: the same entries, texts and order as the GTK menu.
TEST_F(StatusNotifier, TheProgramsMenuOverDbusmenu) {
  Watcher watcher;
  const struct {
    bool on;
    const char* want;
  } cases[] = {
      {true,
       "开机自启 <submenu>\n"
       "  ✓ 开启\n"
       "  　关闭\n"
       "[separator]\n"
       "退出应用\n"},
      {false,
       "开机自启 <submenu>\n"
       "  　开启\n"
       "  ✓ 关闭\n"
       "[separator]\n"
       "退出应用\n"},
  };
  for (const auto& c : cases) {
    make(marovia::tray_manager::build_tray_menu(c.on), &watcher);
    EXPECT_EQ(layout(), c.want) << c.on;
    item.reset();
  }
}

// Disabled items, check items and texts with "_" reach the host as given.
TEST_F(StatusNotifier, MenuEntryKinds) {
  Watcher watcher;
  MenuItem check;
  check.kind = MenuItem::Kind::Check;
  check.id = "c";
  check.text = "a_b";
  check.checked = true;
  make({MenuItem::item("off", "Off", false), check}, &watcher);
  EXPECT_EQ(layout(), "Off (disabled)\na__b {checkmark}\n");
}

// AboutToShow of the menu is the right click: its handler's new texts are
// what the host reads next, the items keep their ids, and a click reaches
// the handler by the item's id; a menu of another shape is built anew.
TEST_F(StatusNotifier, MenuRefreshedAsItOpens) {
  Watcher watcher;
  make(marovia::tray_manager::build_tray_menu(false), &watcher);
  StatusNotifierItem* self = item.get();
  const int enable_id = id_of("　开启");
  ASSERT_GE(enable_id, 0);
  // What a right click does in the program: the entry was made meanwhile.
  on_opening = [&] { self->set_menu(marovia::tray_manager::build_tray_menu(true)); };
  menu_call("AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(spin_until([&] { return seen.openings == 1; }));
  EXPECT_EQ(layout(), "开机自启 <submenu>\n  ✓ 开启\n  　关闭\n[separator]\n退出应用\n");
  EXPECT_EQ(id_of("✓ 开启"), enable_id);

  // Opening the submenu is no right click.
  menu_call("AboutToShow", g_variant_new("(i)", id_of("开机自启")));
  click("✓ 开启");
  click("退出应用");
  ASSERT_TRUE(spin_until([&] { return seen.items.size() == 2; }));
  EXPECT_EQ(seen.items, (std::vector<std::string>{"autostart_enable", "quit"}));
  EXPECT_EQ(seen.openings, 1);

  self->set_menu({MenuItem::item("second", "Second")});
  EXPECT_EQ(layout(), "Second\n");
  click("Second");
  ASSERT_TRUE(spin_until([&] { return seen.items.size() == 3; }));
  EXPECT_EQ(seen.items.back(), "second");
}

}  // namespace
