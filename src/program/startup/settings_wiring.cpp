/*
 * Builds the SettingsContext that the builder manages. Its two flag pointers use shared_ptr's
 * aliasing constructor: each points at a member of AppState while sharing ownership of the whole
 * AppState object.
 */
#include "program/startup/settings_wiring.hpp"

#include "tray_manager/system_tray_manager.hpp"

namespace marovia::program {

std::shared_ptr<setting_manager::SettingsContext> make_settings_context(const std::shared_ptr<AppState>& state) {
  auto context = std::make_shared<setting_manager::SettingsContext>();
  // The fields live inside AppState: they share its lifetime.
  context->auto_start = std::shared_ptr<support::Locked<bool>>(state, &state->auto_start);
  context->keep_running = std::shared_ptr<support::Locked<bool>>(state, &state->keep_running);
  context->retitle_menu = tray_manager::update_autostart_menu_titles;
  return context;
}

}  // namespace marovia::program
