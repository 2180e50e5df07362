/*
 * Produces the script text that child web windows run, by filling named placeholders of bundled
 * templates with JS literals or bare booleans and numbers. It also decides which top-frame
 * navigations go to the subpage overlay. It opens them by evaluating a call in the window through
 * a spawned task, so the evaluation runs after the decision returns.
 */
#include "web_window/page_scripts.hpp"

#include <map>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "kerno/script_template.hpp"
#include "support/json.hpp"
#include "web_window/scripts/adapter_loader.js.hpp"
#include "web_window/scripts/nav_bar.js.hpp"
#include "web_window/scripts/subpage_overlay.js.hpp"

namespace marovia::web_window {

// Text values go through js_literal; booleans and the height are written bare. The assistant hosts
// go in as one JSON array literal.
std::string build_nav_bar_script(const NavBarConfig& config) {
  support::json hosts = support::json::array();
  for (auto host : config::settings::kAssistantHosts) hosts.push_back(std::string(host));
  return kerno::fill_script(scripts::nav_bar,
                            {{"SHOW_ONLY", config.show_only_when_navigated ? "true" : "false"},
                             {"HOME", config.home_url ? support::js_literal(*config.home_url) : "null"},
                             {"TITLE", support::js_literal(config.title)},
                             {"BACKGROUND", support::js_literal(config.background)},
                             {"HEIGHT", std::to_string(config.height)},
                             {"SHOW_BACK", config.show_back ? "true" : "false"},
                             {"ICON", support::js_literal(config::settings::kBackIconDataUrl)},
                             {"ASSISTANT_HOSTS", support::js_literal(hosts)}});
}

std::string standard_nav_bar_script(const std::string& title, const std::string& home_url) {
  NavBarConfig config;
  config.title = title;
  config.background = kNavBarBackground;
  config.home_url = home_url;
  config.height = 44;
  config.show_back = true;
  config.show_only_when_navigated = true;
  return build_nav_bar_script(config);
}

// Any key other than "ferrow" gives none, so the caller logs and skips it.
std::optional<std::string> build_adapter_loader_script(const std::string& key, const std::string& adapter_script_url) {
  if (key != "ferrow") return std::nullopt;
  return kerno::fill_script(scripts::adapter_loader, {{"HOST", support::js_literal(config::settings::kAdapterHost)},
                                                      {"SRC", support::js_literal(adapter_script_url)}});
}

// Built on the first call from the bundled text and reused by reference afterwards.
const std::string& subpage_overlay_script() {
  static const std::string script(scripts::subpage_overlay);
  return script;
}

bool subpage_overlay_target(const support::Url& address, const std::string& home_host) {
  if (address.scheme() != "http" && address.scheme() != "https") return false;
  const std::string host = address.hostname();
  if (host.empty() || host == home_host) return false;
  for (auto login : config::settings::kChildLoginHosts) {
    if (host == login) return false;
  }
  return true;
}

bool open_in_subpage_overlay(const std::string& address, const std::string& home_host, const kerno::WeakApp& app,
                             const std::string& label) {
  auto parsed = support::Url::parse(address);
  // True lets the navigation go on: this happens for an unparsable address, a non-target, or an
  // app already gone.
  if (!parsed || !subpage_overlay_target(*parsed, home_host)) return true;
  auto alive = app.lock();
  if (!alive) return true;
  // Uses the parsed href, and calls open only if the overlay object exists in the page.
  const std::string script =
      "window.__qeltSubpageOverlay && window.__qeltSubpageOverlay.open(" + support::js_literal(parsed->href()) + ");";
  eval_script_task(*alive, label, script);
  return false;
}

void eval_script_task(const kerno::App& app, const std::string& label, const std::string& script) {
  // Captures a weak handle and locks it again when the task runs, so a task running after the app
  // is gone does nothing. A missing window or an eval error is ignored.
  app.spawn("eval_script_task", [weak = app.downgrade(), label, script] {
    auto alive = weak.lock();
    if (!alive) return;
    if (auto window = alive->window(label)) (void)window->eval(script);
  });
}

}  // namespace marovia::web_window
