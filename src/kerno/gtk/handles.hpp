#pragma once
// Owners for GLib and GObject handles: each frees its handle with the
// matching GLib call when it goes, so early returns leak nothing.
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

// A reference to a GObject (g_object_unref).
template <class T>
using Object = std::unique_ptr<T, FreeWith<g_object_unref>>;
// A GLib-allocated string (g_free).
using Chars = std::unique_ptr<gchar, FreeWith<g_free>>;
// Other boxed GLib values.
using Bytes = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using Variant = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using KeyFile = std::unique_ptr<GKeyFile, FreeWith<g_key_file_free>>;
using MainLoop = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;

// The text of a GError out-parameter, which is freed; `fallback` when none was set.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { g_clear_error(&err_); }

  GError** out() { return &err_; }
  explicit operator bool() const { return err_ != nullptr; }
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
