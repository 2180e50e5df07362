#pragma once
// Connects the settings to the application: AppState's two setting flags and
// the tray menu that shows launch at login.
#include <memory>

#include "program/app_state.hpp"
#include "setting_manager/platform.hpp"

namespace marovia::program {

std::shared_ptr<setting_manager::SettingsContext> make_settings_context(const std::shared_ptr<AppState>& state);

}  // namespace marovia::program
