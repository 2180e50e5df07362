#pragma once
// The configuration compiled into the program: product identity, shell
// defaults, the content-security policy of the local pages, the remote
// command scopes and their check, the open-externally pattern and the
// update settings. Host names and keys come from config/settings.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/version.hpp"
#include "kerno/app.hpp"

namespace marovia::config {

// ---- product identity ----------------------------------------------------

inline constexpr std::string_view kProductName = "Marovia";
inline constexpr std::string_view kIdentifier = "com.qelt.tollvane";

// ---- shell defaults ------------------------------------------------------

inline constexpr std::string_view kTrayIconPath = "icons/icon.png";
inline constexpr std::string_view kInstallerIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"};

// ---- content-security policy of the local pages ---------------------------

// The stored policy text: 21 directives, each ended by ";". The shell keeps
// the last of each name (kerno::content_security_policy_header).
std::string content_security_policy();

// ---- remote command scopes -------------------------------------------------

struct RemoteCommandScope {
  std::optional<std::string> scheme;  // none: any scheme
  std::string domain;                 // compared as plain text with the host name
  std::vector<std::string> windows;   // window labels
  std::vector<std::string> plugins;   // plug-ins whose commands are allowed
  bool page_api = false;              // events, window operations, open-externally
};

// The nine scopes, in order. The remote hosts (4 to 9) require https.
const std::vector<RemoteCommandScope>& remote_command_scopes();

// What a page message asks for, as the check distinguishes it.
enum class CommandKind {
  App,      // the program's own commands
  PageApi,  // plugin:event|..., plugin:window|...
  Plugin,   // any other plug-in command (plugin:<name>|...)
};
CommandKind command_kind(std::string_view command);

// The first scope for `label` whose scheme and domain match `url`, or none.
const RemoteCommandScope* find_remote_command_scope(const std::string& label, const std::string& url);

// May the page at `url` in window `label` send `command`? Pages of the
// shell's own asset origin may send everything; others need a scope.
kerno::Status check_remote_command(const std::string& label, const std::string& url, std::string_view command);

// check_remote_command as the shell's command screen.
kerno::CommandScreen command_screen();

// True for an address under the shell's own asset origin (kerno://localhost).
bool is_local_page(const std::string& url);

// ---- the main window's router ---------------------------------------------

// The portal's own hosts besides the remote command scopes': the login hosts
// and the hosts the main page script adapts. One list: hosts of further
// portal pages join it here.
const std::vector<std::string>& router_trusted_hosts();
// May the document at `url` start native actions through navigations of
// `main`? The shell's own pages, a remote command scope of `main`, and https
// pages of router_trusted_hosts() (compared exactly, case-insensitively).
bool is_router_trusted_document(const std::string& url);

// ---- open externally -------------------------------------------------------

inline constexpr std::string_view kOpenExternallyPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool open_externally_allowed(std::string_view url);

// ---- updates ---------------------------------------------------------------

struct UpdateSettings {
  bool active = true;
  bool dialog = false;  // the program shows its own update window
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public-key file
  std::string install_mode = "passive";
  std::vector<std::string> installer_args;
};
UpdateSettings update_settings();

}  // namespace marovia::config
