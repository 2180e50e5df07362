#pragma once
// Scripts a child web window runs in its pages: the navigation bar with its
// back button, the adapter loader, the overlay that keeps other sites inside
// the window as stacked frames; and the overlay's native side.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "support/url.hpp"

namespace marovia::web_window {

struct NavBarConfig {
  std::string title;  // empty: no title element
  std::string background;
  std::optional<std::string> home_url;  // the page counts as "at home" while origin and path match it
  std::uint32_t height = 44;            // CSS pixels
  bool show_back = true;
  bool show_only_when_navigated = true;  // hidden while at home
};

inline constexpr const char* kNavBarBackground = "rgba(255, 255, 255, 0.98)";

std::string build_nav_bar_script(const NavBarConfig& config);
// The navigation bar every caller uses: the title, the home address, 44 px,
// back button, shown only after the page has left its home.
std::string standard_nav_bar_script(const std::string& title, const std::string& home_url);

// Loader of the page adapter script for `key`; only "ferrow" is known. The
// loader acts only on the adapter host, once per document.
std::optional<std::string> build_adapter_loader_script(const std::string& key, const std::string& adapter_script_url);

// Defines window.__qeltSubpageOverlay (depth, open, pop) once per document.
const std::string& subpage_overlay_script();

// Opens as an overlay: http(s) with a host that is not the window's home host
// and not a login host.
bool subpage_overlay_target(const support::Url& address, const std::string& home_host);

// The window's answer to its top frame's response for `address`: an overlay
// target is opened in the overlay instead (false: the response is dropped and
// the document stays); anything else goes on (true).
bool open_in_subpage_overlay(const std::string& address, const std::string& home_host, const kerno::WeakApp& app,
                             const std::string& label);

// Evaluates `script` in the window `label` as a task; failures are ignored.
void eval_script_task(const kerno::App& app, const std::string& label, const std::string& script);

}  // namespace marovia::web_window
