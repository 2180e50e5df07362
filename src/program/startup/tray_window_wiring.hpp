#pragma once
// Connects the taskbar price window to the application: its context (the
// environment's intermediate page, the package version, AppState's
// `tray_visible`, the trusted documents of its page).
#include "kerno/app.hpp"

namespace marovia::program {

// Registers the taskbar window's context with the application, once.
void register_tray_window_context(const kerno::App& app);

}  // namespace marovia::program
