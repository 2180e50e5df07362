#pragma once
// Settings addresses ("myapp://setting…") from the portal's main page, and
// launch at login through the shell's autostart entry.
#include <functional>
#include <memory>
#include <string>

#include "kerno/app.hpp"
#include "support/locked.hpp"

namespace marovia::setting_manager {

inline constexpr const char* kLogTarget = "Marovia::setting_manager::platform";

// What the settings need of the application: its two setting flags, and the
// tray menu's retitling after a change (the tray lives above this module).
struct SettingsContext {
  std::shared_ptr<support::Locked<bool>> auto_start;
  std::shared_ptr<support::Locked<bool>> keep_running;
  std::function<void(const kerno::App&, bool on)> retitle_menu;
};

// The autostart entry's state; false (with an error record) when it cannot be read.
bool is_auto_start_enabled(const kerno::App& app);
// Switches launch at login; `auto_start` follows only a successful switch.
void set_auto_start(const kerno::App& app, bool wanted);
void handle_auto_start_param(const kerno::App& app, const std::string& query);
void handle_keep_running_param(const kerno::App& app, const std::string& query);
// Tells every page the current `auto_start` and `keep_running`.
void emit_setting_updated(const kerno::App& app);

// The body of one settings address (a task).
void handle_setting_url(const kerno::App& app, const std::string& url);
// Queues a settings address; the addresses are handled one at a time, in
// order, by one task (the caller never waits).
void spawn_handle_setting_url(const kerno::App& app, std::string url);

}  // namespace marovia::setting_manager
