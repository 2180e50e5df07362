#pragma once
// Showing and hiding the taskbar price window `new-window` from a hotkey, and
// its place in the bottom-right corner of the main window's monitor.
#include <cstdint>

#include "kerno/app.hpp"
#include "windows-main/app_state.hpp"

namespace marovia::windows_main {

inline constexpr const char* kTrayWindowLabel = "new-window";

// Moves `window` to the bottom-right corner of the monitor that holds `main`
// (physical pixels: 20 from the right edge, 75 above the bottom). Succeeds
// without moving it when there is no `main` or no monitor.
kerno::Status position_tray_window(const kerno::App& app, const kerno::Window& window, double height);

// Hides a visible `new-window`, or places, shows and focuses a hidden one.
// Never creates the window.
void toggle_tray_window(const kerno::App& app, AppState& state);

// The task a hotkey press spawns: toggle_tray_window with the app's AppState.
void toggle_tray_window_task(const kerno::App& app);

}  // namespace marovia::windows_main
