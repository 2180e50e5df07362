#pragma once
// The tray icon: a left click shows or hides the main window, a right click
// retitles the launch-at-login items, the menu switches launch at login or quits.
#include "kerno/app.hpp"

namespace marovia::tray_manager {

inline constexpr const char* kLogTarget = "Marovia::tray_manager::system_tray_manager";

// The tray menu with the launch-at-login items titled for `on`.
kerno::Menu build_tray_menu(bool on);
// Retitles the launch-at-login items for `on` (the menu is set anew, same ids).
void update_autostart_menu_titles(const kerno::App& app, bool on);
// Flips launch at login, then titles the items by what the entry now says.
void toggle_autostart(const kerno::App& app);
// The tray icon's event handler (main thread).
void handle_tray_event(kerno::App& app, const kerno::TrayEvent& event);

}  // namespace marovia::tray_manager
