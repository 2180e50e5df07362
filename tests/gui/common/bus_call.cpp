#include "bus_call.hpp"

#include <stdexcept>

namespace gui {

GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* method, GVariant* params, const char* reply_type) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &err);
  if (!r) {
    std::string msg = err ? err->message : "?";
    if (err) g_error_free(err);
    throw std::runtime_error("D-Bus " + std::string(iface) + "." + method + ": " + msg);
  }
  return r;
}

}  // namespace gui
