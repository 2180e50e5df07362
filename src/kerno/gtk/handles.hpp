#pragma once
// Owners for GLib and GObject handles: each frees its handle with the
// matching GLib call when it goes, so early returns leak nothing.
#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <string>

namespace kerno::gtk {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

// A reference to a GObject (g_object_unref): GDBusConnection, GdkPixbuf,
// GCancellable and the like.
template <class T>
using Object = std::unique_ptr<T, FreeWith<g_object_unref>>;
// GLib-allocated memory (g_free), and a GLib-allocated string.
template <class T>
using Allocated = std::unique_ptr<T, FreeWith<g_free>>;
using Chars = Allocated<gchar>;
// Other boxed GLib values.
using Bytes = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using Variant = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using KeyFile = std::unique_ptr<GKeyFile, FreeWith<g_key_file_free>>;
using MainLoop = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;
using VariantIter = std::unique_ptr<GVariantIter, FreeWith<g_variant_iter_free>>;
using SettingsSchema = std::unique_ptr<GSettingsSchema, FreeWith<g_settings_schema_unref>>;
using SettingsSchemaKey = std::unique_ptr<GSettingsSchemaKey, FreeWith<g_settings_schema_key_unref>>;
using DBusNodeInfo = std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>>;

// The text of a GError out-parameter, which is freed; `fallback` when none was set.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { g_clear_error(&err_); }

  GError** out() { return &err_; }
  explicit operator bool() const { return err_ != nullptr; }
  bool matches(GQuark domain, int code) const { return g_error_matches(err_, domain, code); }
  std::string text(const char* fallback = "unknown error") const {
    return err_ && err_->message ? err_->message : fallback;
  }

 private:
  GError* err_ = nullptr;
};

// The text of a GLib string, "" for none; the string stays with its owner.
inline std::string text_of(const gchar* s) { return s ? s : ""; }
inline std::string text_of(const Chars& s) { return s ? s.get() : ""; }

}  // namespace kerno::gtk
