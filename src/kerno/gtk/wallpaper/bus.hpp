#pragma once
// Small synchronous session-bus calls for the wallpaper stores.
#include <gio/gio.h>

#include <string>

#include "kerno/gtk/handles.hpp"
#include "kerno/types.hpp"

namespace kerno::gtk {

// A desktop that does not answer within this is taken as not there; its
// shell may be slow to start a script on a loaded machine.
inline constexpr int kDesktopBusTimeoutMs = 15000;

// The reply of one method call, or an error text naming the call.
inline Result<Variant> bus_call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                                const char* method, GVariant* args, const char* reply_type) {
  Error err;
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kDesktopBusTimeoutMs, nullptr, err.out());
  if (!reply) return fail(std::string(interface) + "." + method + ": " + err.text());
  return Variant(reply);
}

// Whether a client owns `name` on the bus now.
inline bool bus_name_owned(GDBusConnection* bus, const char* name) {
  auto reply = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                        g_variant_new("(s)", name), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned;
}

// Whether the bus would start a service for `name` when called.
inline bool bus_name_activatable(GDBusConnection* bus, const char* name) {
  auto reply = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "ListActivatableNames", nullptr, "(as)");
  if (!reply) return false;
  GVariantIter* listed = nullptr;
  g_variant_get(reply->get(), "(as)", &listed);
  VariantIter names(listed);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names.get(), "&s", &each)) found = g_strcmp0(each, name) == 0;
  return found;
}

}  // namespace kerno::gtk
