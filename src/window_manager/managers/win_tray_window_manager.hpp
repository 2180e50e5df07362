#pragma once
// The taskbar price window `new-window`: a small frameless window in the
// bottom-right corner of the main window's monitor, showing the portal's
// intermediate page with the options the main page chose. Built, refreshed
// and closed by action URLs, shown and hidden by hotkeys.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kerno/app.hpp"
#include "support/locked.hpp"

namespace marovia::window_manager::managers {

inline constexpr const char* kTrayWindowLabel = "new-window";
inline constexpr const char* kTrayLogTarget = "Marovia::window_manager::managers::tray_window_manager";

// What the application hands the taskbar window, registered as managed
// state: the environment's intermediate page, the package version, the
// application state's `tray_visible` field, and which documents may send the
// page's requests.
struct TrayWindowContext {
  std::string intermediate_url;
  std::string package_version;
  std::shared_ptr<support::Locked<bool>> tray_visible;
  std::function<bool(const std::string& document_url)> is_trusted_document;
};

// Moves `window` to the bottom-right corner of the monitor that holds `main`
// (physical pixels: 20 from the right edge, 75 above the bottom). Succeeds
// without moving it when there is no `main` or no monitor.
kerno::Status position_tray_window(const kerno::App& app, const kerno::Window& window, double height);

// Hides a visible `new-window`, or places, shows and focuses a hidden one.
// Never creates the window. Holds `tray_visible` for its whole run while its
// window calls wait for the main thread, so it must never run there: callers
// spawn toggle_tray_window_task.
void toggle_tray_window(const kerno::App& app, support::Locked<bool>& tray_visible);

// The task body: toggle_tray_window with the context's `tray_visible`
// (nothing without a context).
void toggle_tray_window_task(const kerno::App& app);
// Spawns toggle_tray_window_task; what every hotkey handler calls.
void spawn_toggle_tray_window_task(const kerno::App& app);

}  // namespace marovia::window_manager::managers
