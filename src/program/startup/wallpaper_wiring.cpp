/*
 * Registers the desktop card's context and settings with the application. Each is added only when
 * absent, so repeat calls keep the values already stored. The context aliases AppState's
 * window_managers field when AppState is registered and carries the interval URL. The settings
 * start from WallpaperSettings::defaults().
 */
#include "program/startup/wallpaper_wiring.hpp"

#include <memory>

#include <fmt/format.h>

#include "config/env_settings.hpp"
#include "program/app_state.hpp"
#include "program/startup/env_config.hpp"
#include "window_manager/managers/win_wallpaper.hpp"

namespace marovia::program {

namespace wp = window_manager::managers;

void register_wallpaper_context(const kerno::App& app) {
  if (!app.state<wp::WallpaperContext>()) {
    auto context = std::make_shared<wp::WallpaperContext>();
    if (auto state = app.state<AppState>()) {
      // Shares the state's lifetime: the field lives inside AppState.
      context->registry = std::shared_ptr<window_manager::RegistryField>(state, &state->window_managers);
    }
    context->env_interval_url = env_config().interval_url;
    app.manage(context);
  }
  if (!app.state<wp::WallpaperSettings>()) {
    auto settings = std::make_shared<wp::WallpaperSettings>(wp::WallpaperSettings::defaults());
    // Only the "local" build environment overrides the defaults. Both images then come from the
    // local host and port over plain HTTP, so loopback HTTP has to be allowed.
    if (build_env_name() == "local") {
      // The stand-in portal serves both images.
      const auto base = fmt::format("http://{}:{}/release/keltwin", config::env_settings::kLocalHost,
                                    config::env_settings::kLocalPort);
      settings->paper1_url = base + "/paper1.png";
      settings->paper2_url = base + "/paper2.png";
      settings->limits.allow_http_loopback = true;
    }
    app.manage(settings);
  }
}

}  // namespace marovia::program
