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

// Routes one address of `main`'s top frame: true allows it, false blocks it.
bool handle_main_navigation(kerno::App& app, const MainRouterOwners& owners, const kerno::NavigationRequest& request);

// True for an address the router takes instead of loading it (rules 1 to 3
// and 5 to 14).
bool is_router_vocabulary(const MainRouterOwners& owners, const std::string& url);
// True for the router's addresses of the myapp scheme: the scheme handler
// answers them empty and does nothing else, so that the router acts on them
// at the top frame's answer.
bool is_router_scheme_address(const std::string& url);

// The router acts for the top frame only, and only for the document that
// asked. WebKitGTK's navigation decision names neither the frame nor the
// document that started a navigation; the myapp scheme request does: its
// Referer is the initiator's origin (a frame of another host sends its own),
// and the shell marks the request as from a trusted document when that
// origin is one `main` trusts and its current document is on it. The answer
// to the top frame's main resource then tells the top frame apart: so the
// router runs in `main`'s top-frame response hook (make_main_response_hook),
// and acts on a myapp:// address only when its request was marked trusted;
// any other address is judged by the document in the window.
//
// The navigation hook decides what needs no answer, at once and without a
// request to the network: the help pages go to the system browser, and the
// https forms ("https://myapp.action", "https://myapp.wallpaper"), which name
// no server and so cannot tell who asked, are refused. It blocks the
// vocabulary of a navigation marked as a sub-frame's and lets every other
// navigation go on to its answer.
bool screen_main_navigation(kerno::App& app, const MainRouterOwners& owners, const kerno::NavigationRequest& request);

// The hooks for `main`, built around screen_main_navigation and
// handle_main_navigation. A panic inside either is caught and the
// navigation (or the answer) allowed.
kerno::NavigationHook make_main_navigation_hook(kerno::App app, MainRouterOwners owners);
kerno::NavigationHook make_main_response_hook(kerno::App app, MainRouterOwners owners);

}  // namespace marovia::window_manager
