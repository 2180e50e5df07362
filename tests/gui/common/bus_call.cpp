/*
 * Two D-Bus helpers. bus_call makes one blocking call, waiting up to 5000 ms, and turns a missing
 * reply into a std::runtime_error. serve_on_session_bus asks for a session-bus name, registers the
 * object once the connection is acquired, and then runs a main loop that does not return.
 */
#include "bus_call.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace gui {

GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* method, GVariant* params, const char* reply_type) {
  GError* err = nullptr;
  // A null reply_type skips the reply type check; 5000 is the timeout in milliseconds.
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &err);
  if (!r) {
    // The error is copied into the message and freed before the throw; "?" covers a null error.
    std::string msg = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error("D-Bus " + std::string(iface) + "." + method + ": " + msg);
  }
  return r;
}

int serve_on_session_bus(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable) {
  struct Served {
    std::string path;
    GDBusNodeInfo* info;
    const GDBusInterfaceVTable* vtable;
  };
  auto* served = new Served{path, g_dbus_node_info_new_for_xml(xml, nullptr), vtable};  // lives as the process does
  g_bus_own_name(
      G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const char*, gpointer data) {
        auto* s = static_cast<Served*>(data);
        // Registered on bus acquisition, before "ready", so the object is in place when callers
        // see the name.
        g_dbus_connection_register_object(c, s->path.c_str(), s->info->interfaces[0], s->vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::puts("ready");
        // Flushed so a parent reading a pipe sees "ready" at once.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::puts("lost");
        std::exit(1);
      },
      served, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

}  // namespace gui
