#pragma once
// The tray icon of the GTK backend: a StatusNotifier item of our own when a
// StatusNotifier watcher runs, a GtkStatusIcon when only an XEmbed tray
// exists, and otherwise a small always-on-top window so that the icon stays
// visible.
#include <functional>
#include <memory>
#include <string>

#include "kerno/types.hpp"

namespace kerno::gtk {

class TrayIcon {
 public:
  using Emit = std::function<void(const TrayEvent&)>;
  enum class Kind { StatusNotifier, StatusIcon, Window };

  explicit TrayIcon(Emit emit);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  Status create(const TrayOptions& options);
  Status set_menu(const Menu& menu);
  Status set_icon(const Image& icon);
  Status set_tooltip(const std::string& text);
  Status set_visible(bool visible);
  Kind kind() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kerno::gtk
