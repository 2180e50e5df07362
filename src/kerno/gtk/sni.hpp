#pragma once
// The tray icon as a StatusNotifier item of our own on the session bus: the
// item object (clicks, icon as pixmap data, title, status), its menu as a
// dbusmenu object, and its registration with the StatusNotifier watcher, made
// again whenever a watcher takes the name. GLib only: no GTK, no display.
#include <functional>
#include <memory>
#include <string>

#include "kerno/types.hpp"

namespace kerno::gtk {

class StatusNotifierItem {
 public:
  // What the host asks of the item; each runs on the thread whose main
  // context was the default when the item was started (the main thread).
  struct Handlers {
    std::function<void(PhysicalPosition)> activate;      // the left click
    std::function<void(PhysicalPosition)> secondary;     // the middle click
    std::function<void(PhysicalPosition)> context_menu;  // the host shows no menu of its own
    std::function<void()> menu_opening;                  // the menu is about to be shown
    std::function<void(const std::string&)> menu_item;   // an item's id, chosen
  };

  // Whether a StatusNotifier watcher owns its name on the session bus now.
  static bool watcher_present();

  StatusNotifierItem(std::string id, Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Owns the item's bus name, exports the item and its menu, and registers
  // with the watcher (now when one runs, and each time one appears).
  Status start(const Image& icon, const std::string& title, const Menu& menu);
  // The icon's pixels; a picture without pixels shows a plain grey square.
  void set_icon(const Image& icon);
  void set_title(const std::string& title);
  void set_active(bool active);
  // Same items in the same shape: their texts and states change in place, so
  // a menu that is open stays open; otherwise the menu is built anew.
  void set_menu(const Menu& menu);

  // The item's well-known name on the bus ("org.kde.StatusNotifierItem-PID-N").
  const std::string& bus_name() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kerno::gtk
