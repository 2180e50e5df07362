#pragma once
// A synchronous D-Bus method call for the GUI drivers: the reply (owned by the
// caller), or a std::runtime_error naming the method and the bus's error.

#include <string>

#include <gio/gio.h>

namespace gui {

GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* method, GVariant* params, const char* reply_type);

}  // namespace gui
