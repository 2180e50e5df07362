#pragma once
// The main window's navigation router: recognises the shell's navigation
// vocabulary in `main`, blocks those navigations and starts the matching work.
// Every other navigation is allowed and resizes `main` to the page version
// its address asks for.
#include <functional>
#include <optional>
#include <string>

#include "kerno/app.hpp"

namespace marovia::window_manager {

// The work each rule starts. Unset owners are skipped (the address is still
// recognised and blocked), so features can be connected one by one.
struct MainRouterOwners {
  // Decides whether a document may start native actions through navigations:
  // the shell's own pages and the portal's hosts.
  std::function<bool(const std::string& current_url)> is_trusted_document;
  // Help pages opened in the system browser (compared with the address before its "?").
  std::string privacy_policy_url;
  std::string register_info_url;
  // The shell's open facility (system default handler, open pattern checked).
  std::function<kerno::Status(const std::string& url)> open_external;
  // Rule "myapp://action": stores the options and updates the taskbar window.
  std::function<void(kerno::App&, const std::string& url)> action;
  // Any address containing "mlogout": the logout clean-up task.
  std::function<void(kerno::App&)> logout;
  std::function<void(kerno::App&, const std::string& url)> notification;
  std::function<void(kerno::App&, const std::string& url)> local_notification;
  std::function<void(kerno::App&, const std::string& url)> update;
  std::function<void(kerno::App&, const std::string& url)> wallpaper;
  std::function<void(kerno::App&, const std::string& url)> setting;
  std::function<void(kerno::App&, const std::string& url)> open_news_window;
  std::function<void(kerno::App&, const std::string& url)> open_web_window;
  std::function<void(kerno::App&, const std::string& url)> open_ferrow_window;
  std::function<void(kerno::App&, const std::string& url)> open_popup_window;
  // Default rule: resize `main` to the page version's design size (no centring).
  std::function<void(kerno::App&, bool old_version)> apply_version_size;
};

// The two search steps of the openNews rule: the text after the first "url=",
// then the part before the first "&".
std::optional<std::string> split_on_url_key(const std::string& query);
std::string split_on_ampersand(const std::string& value);

// Routes one navigation of `main`: true allows it, false blocks it.
bool handle_main_navigation(kerno::App& app, const MainRouterOwners& owners,
                            const kerno::NavigationRequest& request);

// The navigation hook for `main`, built around handle_main_navigation. A
// panic inside it is caught and the navigation allowed.
kerno::NavigationHook make_main_navigation_hook(kerno::App app, MainRouterOwners owners);

}  // namespace marovia::window_manager
