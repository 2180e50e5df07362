#pragma once
// Logout clean-up (back to the logged-out state: the secondary windows of a
// fixed list closed, the window-manager registry emptied, product and
// account values cleared, the default tray icon back) and the theme
// broadcast to every window but `main`.
#include <array>
#include <string>
#include <string_view>

#include "kerno/app.hpp"

namespace marovia::program {

// The windows a logout closes, in this order. Every other label stays open.
inline constexpr std::array<std::string_view, 8> kLogoutCloseList = {
    "new-window",    "tray-interval-window", "wallpaper",   "interval-window",
    "ferrow-window", "web-window",           "news-window", "popup-window",
};

// Step 2 of the clean-up: close requests for the open windows of the list.
void close_windows_on_logout(const kerno::App& app);

// The whole clean-up; runs from its first line to its last without waiting
// for the windows to be gone.
void logout_cleanup(const kerno::App& app);

// The `logout_and_cleanup` command body (run in its task by the dispatcher).
void logout_and_cleanup(const kerno::App& app);
// The task the main navigation router starts on a "mlogout" address.
void run_logout_cleanup(const kerno::App& app);
// Spawns run_logout_cleanup as the task "run_logout_cleanup"; nobody waits for it.
void spawn_logout_cleanup(const kerno::App& app);

// The script that posts the theme message into a page.
std::string theme_script(std::string_view theme);

// The `broadcast_theme` command body: the theme message into every window
// except `main`.
void broadcast_theme(const kerno::App& app, const std::string& theme);

}  // namespace marovia::program
