/*
 * Builds the taskbar window's context once; a later call finds it and leaves it alone. The context
 * holds the environment's intermediate URL and the package version. It aliases AppState's
 * tray_visible when AppState is registered. It also holds a predicate that accepts a URL only when
 * a remote command scope exists for the tray window's label and that URL.
 */
#include "program/startup/tray_window_wiring.hpp"

#include <memory>

#include "config/config.hpp"
#include "program/app_state.hpp"
#include "program/startup/env_config.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"

namespace marovia::program {

namespace tray = window_manager::managers;

void register_tray_window_context(const kerno::App& app) {
  if (app.state<tray::TrayWindowContext>()) return;
  auto context = std::make_shared<tray::TrayWindowContext>();
  context->intermediate_url = env_config().intermediate_url;
  context->package_version = package_version();
  if (auto state = app.state<AppState>()) {
    // Shares the state's lifetime: the field lives inside AppState.
    context->tray_visible = std::shared_ptr<support::Locked<bool>>(state, &state->tray_visible);
  }
  context->is_trusted_document = [](const std::string& url) {
    return config::find_remote_command_scope(tray::kTrayWindowLabel, url) != nullptr;
  };
  app.manage(context);
}

}  // namespace marovia::program
