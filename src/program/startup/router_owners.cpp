/*
 * Builds the handler table that the main window's navigation router consults. Each navigation kind
 * the router recognises maps to a lambda that passes the URL to the matching feature, in most
 * cases by spawning a task on the app. The trust check and the main page's initialization script
 * are also supplied here. setup_app builds one copy of the table for the navigation hook and
 * another for the top-frame response hook.
 */
#include "program/startup/router_owners.hpp"

#include "config/config.hpp"
#include "config/settings.hpp"
#include "ferrow_window/ferrow_window.hpp"
#include "news_window/news_window.hpp"
#include "popup_window/popup_window.hpp"
#include "program/bridge/action_options.hpp"
#include "program/bridge/logout.hpp"
#include "program/startup/env_config.hpp"
#include "setting_manager/platform.hpp"
#include "updater/update.hpp"
#include "user_notification/user_notification.hpp"
#include "web_window/web_window.hpp"
#include "window_manager/main_page_script.hpp"
#include "window_manager/managers/win_tray_window_manager.hpp"
#include "window_manager/managers/win_wallpaper.hpp"
#include "window_manager/window_size.hpp"

namespace marovia::program {

// Delegates entirely to config. setup_app stores this same function as the factory's trusts_origin
// and as owners.is_trusted_document, so both checks always agree.
bool is_trusted_main_document(const std::string& current_url) {
  return config::is_router_trusted_document(current_url);
}

// Copies each adapted host from the settings table into an owned string, because
// main_page_init_script takes them as a vector of std::string alongside the login host.
std::string main_page_script() {
  std::vector<std::string> hosts;
  for (auto host : config::settings::kAdaptedHosts) hosts.emplace_back(host);
  return window_manager::main_page_init_script(std::string(config::settings::kLoginHost), hosts);
}

window_manager::MainRouterOwners main_router_owners(const kerno::App& app) {
  window_manager::MainRouterOwners owners;
  owners.is_trusted_document = is_trusted_main_document;
  owners.privacy_policy_url = std::string(config::settings::kPrivacyPolicyUrl);
  owners.register_info_url = std::string(config::settings::kRegisterInfoUrl);
  // Held weakly: the hook lives in the application's own state.
  owners.open_external = [weak = app.downgrade()](const std::string& url) -> kerno::Status {
    // The allow-list check runs before the weak handle is locked. A rejected address therefore
    // fails with its own message even after the application has ended.
    if (!config::open_externally_allowed(url)) return kerno::fail("not an address to open externally: " + url);
    auto alive = weak.lock();
    // Once the application's state is gone the lock yields nothing, and the call fails instead of
    // reaching the desktop.
    if (!alive) return kerno::fail("the application has ended");
    return alive->desktop().open_external(url);
  };
  owners.action = [](kerno::App& app, const std::string& url) {
    // The options that save_action_options derives from the URL are forwarded field by field, with
    // the URL itself, to the tray-window update task.
    ActionOptions o = save_action_options(url, app);
    window_manager::managers::spawn_update_tray_window_task(
        app, {url, o.selected_options, o.has_choose_content_model, o.has_choose_deal_model, o.switch_value,
              o.watch_mode, o.display_options});
  };
  owners.logout = [](kerno::App& app) { spawn_logout_cleanup(app); };
  owners.notification = [](kerno::App& app, const std::string& url) {
    // The remote and local notification handlers share one task; only the final flag differs
    // (false here, true for local_notification).
    user_notification::spawn_notification_url_task(app, url, false);
  };
  owners.local_notification = [](kerno::App& app, const std::string& url) {
    user_notification::spawn_notification_url_task(app, url, true);
  };
  owners.wallpaper = [](kerno::App& app, const std::string& url) {
    // interval_url is read from env_config each time a wallpaper URL arrives, not captured when
    // the table is built.
    window_manager::managers::spawn_handle_wallpaper_url(app, url, env_config().interval_url);
  };
  owners.setting = [](kerno::App& app, const std::string& url) { setting_manager::spawn_handle_setting_url(app, url); };
  owners.update = [](kerno::App& app, const std::string& url) {
    // The update check runs as a spawned task named check_auto_update. It captures app and url by
    // copy so both outlive this handler.
    app.spawn("check_auto_update", [app, url]() mutable { updater::check_auto_update(app, url); });
  };
  owners.apply_version_size = [](kerno::App& app, bool old_version) {
    // Does nothing when no window is labelled main. It passes false for centring, unlike the
    // start-up sizing in setup_app.
    if (auto main = app.window("main")) window_manager::apply_version_window_size(*main, old_version, false);
  };
  owners.open_news_window = [](kerno::App& app, const std::string& url) {
    (void)news_window::intercept_open_news_window(url, app);
  };
  owners.open_web_window = [](kerno::App& app, const std::string& url) {
    (void)web_window::intercept_open_web_window(url, app);
  };
  owners.open_ferrow_window = [](kerno::App& app, const std::string& url) {
    (void)ferrow_window::intercept_open_ferrow_window(url, app);
  };
  owners.open_popup_window = [](kerno::App& app, const std::string& url) {
    (void)popup_window::handle_popup_window_url(url, app);
  };
  return owners;
}

}  // namespace marovia::program
