#pragma once
// D-Bus for the GUI drivers. A synchronous method call: the reply (owned by
// the caller), or a std::runtime_error naming the method and the bus's error.

#include <string>

#include <gio/gio.h>

namespace gui {

GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* iface,
                   const char* method, GVariant* params, const char* reply_type);

// A stand-in service: owns `name` on the session bus and serves the first
// interface of `xml` at `path` with `vtable`. Prints "ready" once the name is
// owned and "lost" (then exits 1) when it goes to another owner; runs the
// main loop until the process is killed.
int serve_on_session_bus(const char* name, const char* path, const char* xml, const GDBusInterfaceVTable* vtable);

}  // namespace gui
