#include "sni_watcher.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gui {

namespace {

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

}  // namespace

int run_sni_watcher() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer) {
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
          const char* arg = nullptr;
          g_variant_get(params, "(&s)", &arg);
          std::printf("item %s %s\n", sender, arg);
          std::fflush(stdout);
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) -> GVariant* {
        if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const char*, gpointer data) {
        auto* node = static_cast<GDBusNodeInfo*>(data);
        g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::puts("ready");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::puts("lost");
        std::exit(1);
      },
      info, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

}  // namespace gui
