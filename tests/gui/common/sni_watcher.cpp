/*
 * Serves a minimal StatusNotifierWatcher on the session bus. The XML declares the interface, a
 * static vtable answers its calls and property reads, and the name, path, XML and vtable go to
 * serve_on_session_bus, whose result this function returns.
 */
#include "sni_watcher.hpp"

#include "bus_call.hpp"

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
  // Static so the table outlives this call frame while the bus still dispatches into it. The slots
  // are method call, property get and property set; there is no setter, and the XML marks every
  // property read-only.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
         GDBusMethodInvocation* inv, gpointer) {
        if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
          const char* arg = nullptr;
          // &s borrows the string inside params without copying, so arg is valid only while params
          // lives. The line is flushed at once so a parent reading the pipe sees it without
          // waiting for a buffer to fill.
          g_variant_get(params, "(&s)", &arg);
          std::printf("item %s %s\n", sender, arg);
          std::fflush(stdout);
        }
        // Both register methods get an empty reply, so the caller's call completes.
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) -> GVariant* {
        if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (std::strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The one remaining declared property, RegisteredStatusNotifierItems, reads as an empty
        // list even after items register.
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  return serve_on_session_bus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml, &vtable);
}

}  // namespace gui
