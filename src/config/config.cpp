/*
 * Builds the compiled-in configuration at run time: the local pages' policy text, the table of
 * remote command scopes, and the checks that decide whether a page may send a command or drive the
 * main window's router. check_remote_command is the core path. A page under the shell's own origin
 * passes at once. Any other page needs the first scope that matches its window label, scheme and
 * host, and the command's kind then decides which field of that scope must allow it. The scope
 * table and the router's host list are each built once, on first use, and only read afterwards.
 */
#include "config/config.hpp"

#include <regex>

#include <fmt/core.h>

#include "config/settings.hpp"
#include "support/url.hpp"

namespace marovia::config {
namespace {

// Exact, case-sensitive comparison in list order; an empty list never contains anything.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

// The plug-in name of "plugin:<name>|<op>".
std::string_view plugin_name(std::string_view command) {
  // Assumes the "plugin:" prefix is present, which command_kind checks first. "plugin:event|emit"
  // gives "event"; with no '|', find returns npos and substr keeps the whole rest.
  command.remove_prefix(std::string_view("plugin:").size());
  return command.substr(0, command.find('|'));
}

}  // namespace

std::string content_security_policy() {
  using namespace settings;
  const std::string web(kMakerWebHostSource);
  const std::string img(kMakerImageHostSource);
  const std::vector<std::string> directives = {
      "default-src " + web + " 'unsafe-inline' 'unsafe-eval'",
      "connect-src " + web,
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline' kerno:",
      "script-src 'self' kerno: 'unsafe-inline' 'unsafe-eval'",
      "font-src 'self' data: kerno:",
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
      "font-src 'self' data: kerno:",
      "img-src 'self' data: kerno:",
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
      "font-src 'self' data: kerno:",
      "img-src 'self' data: kerno: " + img,
      "default-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
      "font-src 'self' data: kerno: https:",
      "img-src 'self' data: kerno: " + img,
  };
  // Each directive gets a trailing ';', with a space before all but the first, so {"a", "b"}
  // yields "a; b;". Directives go out in list order, repeated names included.
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += ' ';
    text += d;
    text += ';';
  }
  return text;
}

const std::vector<RemoteCommandScope>& remote_command_scopes() {
  using namespace settings;
  // Built once on first call. The order matters because find_remote_command_scope returns the
  // first match.
  static const std::vector<RemoteCommandScope> scopes = [] {
    const std::vector<std::string> four = {"main", "new-window", "news-window", "popup-window"};
    std::vector<std::string> six = four;
    six.push_back("interval-window");
    six.push_back("wallpaper");
    // Remote hosts are trusted only over https.
    const std::optional<std::string> https = "https";
    return std::vector<RemoteCommandScope>{
        {std::nullopt, "localhost", four, {}, true},
        {"file", "", four, {}, false},
        {"myapp", "*", four, {}, true},
        {https, std::string(kMakerDomain), six, {}, true},
        {https, "*." + std::string(kMakerDomain), six, {}, true},
        {https, std::string(kTestWebHost), six, {}, true},
        {https, std::string(kPreReleaseWebHost), six, {}, true},
        {https, std::string(kProductionWebHost), six, {}, true},
        {https, std::string(kMarketWatchPreHost), six, {}, true},
    };
  }();
  return scopes;
}

CommandKind command_kind(std::string_view command) {
  // Anything without the prefix, an empty string included, counts as the program's own command.
  // "plugin:window|close" is PageApi and "plugin:shell|open" is Plugin.
  if (!command.starts_with("plugin:")) return CommandKind::App;
  auto name = plugin_name(command);
  if (name == "event" || name == "window") return CommandKind::PageApi;
  return CommandKind::Plugin;
}

bool is_local_page(const std::string& url) {
  auto parsed = support::Url::parse(url);
  return parsed && parsed->scheme() == "kerno" && parsed->hostname() == "localhost" && !parsed->port_number() &&
         parsed->username().empty() && parsed->password().empty();
}

const RemoteCommandScope* find_remote_command_scope(const std::string& label, const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return nullptr;
  // No host (a file address, an opaque path) matches nothing; IP addresses
  // never equal a scope's domain text.
  const std::string host = parsed->hostname();
  if (!parsed->has_host() || host.empty()) return nullptr;
  // A scope matches only if the label is among its windows, its scheme (when set) equals the
  // URL's, and its domain equals the host text exactly; the first such scope wins.
  for (const auto& scope : remote_command_scopes()) {
    if (!contains(scope.windows, label)) continue;
    if (scope.scheme && *scope.scheme != parsed->scheme()) continue;
    if (scope.domain != host) continue;
    return &scope;
  }
  return nullptr;
}

const std::vector<std::string>& router_trusted_hosts() {
  // Starts with the login host, then adds the child login and adapted hosts in declared order,
  // each only once. passport.qelt.com comes from all three sources but appears once.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out{std::string(settings::kLoginHost)};
    for (auto host : settings::kChildLoginHosts)
      if (!contains(out, host)) out.emplace_back(host);
    for (auto host : settings::kAdaptedHosts)
      if (!contains(out, host)) out.emplace_back(host);
    return out;
  }();
  return hosts;
}

bool is_router_trusted_document(const std::string& url) {
  // The scope is looked up for the label "main", whichever window's document is being checked.
  if (is_local_page(url) || find_remote_command_scope("main", url)) return true;
  auto parsed = support::Url::parse(url);
  // An unparsable URL or any scheme other than https is refused before the host list is consulted.
  if (!parsed || parsed->scheme() != "https") return false;
  return contains(router_trusted_hosts(), parsed->hostname());
}

kerno::Status check_remote_command(const std::string& label, const std::string& url, std::string_view command) {
  // Local pages skip the scope lookup, so every command kind is allowed for them.
  if (is_local_page(url)) return kerno::ok();
  const RemoteCommandScope* scope = find_remote_command_scope(label, url);
  if (!scope) return kerno::fail(fmt::format("no remote command scope for window `{}` at `{}`", label, url));
  // Once a scope exists, the program's own commands always pass. The other kinds fall through to
  // the shared refusal when their flag or list does not allow them.
  switch (command_kind(command)) {
    case CommandKind::App: return kerno::ok();
    case CommandKind::PageApi:
      if (scope->page_api) return kerno::ok();
      break;
    case CommandKind::Plugin:
      // Every scope built above has an empty plugins list, so a plug-in command from a remote page
      // reaches the refusal below.
      if (contains(scope->plugins, plugin_name(command))) return kerno::ok();
      break;
  }
  return kerno::fail(fmt::format("command `{}` is not allowed for window `{}` at `{}`", command, label, url));
}

kerno::CommandScreen command_screen() {
  return [](const std::string& label, const std::string& url, const std::string& command) -> kerno::Status {
    return check_remote_command(label, url, command);
  };
}

bool open_externally_allowed(std::string_view url) {
  static const std::regex pattern(std::string(kOpenExternallyPattern), std::regex::ECMAScript);
  return std::regex_search(url.begin(), url.end(), pattern);
}

UpdateSettings update_settings() {
  UpdateSettings s;
  // One endpoint; the other fields keep the struct's defaults (active, no dialog, passive install
  // mode, no installer arguments).
  s.endpoints = {std::string(settings::kUpdateEndpoint)};
  s.public_key = std::string(settings::kUpdatePublicKey);
  return s;
}

}  // namespace marovia::config
