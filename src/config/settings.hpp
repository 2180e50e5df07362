#pragma once
// The maker's host names and keys that the compiled-in configuration uses,
// in one place. The portal environments' web hosts live beside the
// environment table in config/env_settings.hpp and are used from there.
#include <string_view>

#include "config/env_settings.hpp"

namespace marovia::config::settings {

// The maker's main domain (remote command scopes 4 and 5).
inline constexpr std::string_view kMakerDomain = "qelt.com";
// Pre-release host of the maker's market-watch pages (remote command scope 9).
inline constexpr std::string_view kMarketWatchPreHost = "pre-market.qelt.com";

// Host sources of the local pages' content-security policy.
inline constexpr std::string_view kMakerWebHostSource = "https://*.qelt.com";
inline constexpr std::string_view kMakerImageHostSource = "https://*.qeltimg.com";

// The portal environments' web hosts (remote command scopes 6 to 8).
inline constexpr std::string_view kTestWebHost = config::env_settings::kTestWebHost;
inline constexpr std::string_view kPreReleaseWebHost = config::env_settings::kPreReleaseWebHost;
inline constexpr std::string_view kProductionWebHost = config::env_settings::kProductionWebHost;

// The portal's pages that the main window's initialization script adapts to
// the frameless window; the login host is one of them.
inline constexpr std::string_view kLoginHost = "passport.qelt.com";
inline constexpr std::string_view kAdaptedHosts[] = {
    "passport.qelt.com",   // login pages
    "agreement.qelt.com",  // user agreement and privacy pages
    "tips.qelt.com",       // help tips
    "page.qelt.com",       // agreement pages of the page builder
    "link.qelt.com",       // outbound-link confirmation
    "ad.qelt.com",         // advertising back office
};

// The back arrow of the main page's back button and of child windows'
// navigation bar: a 48 x 48 image.
inline constexpr std::string_view kBackIconDataUrl =
    "data:image/"
    "png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAYAAABXAvmHAAAAv0lEQVR42u2ZSw6AIAwFuRN34TociEMiC4zGRF3Q76OLF7czQT5tU845eU4KgRAIgR"
    "DYUqCM1Pl1J9BG+i3Nk8AT/kzxIPAG3+fvZFrgC978CvzBm94DrPDcAuzwnAIi8FwCYvAcAqLw1ALi8JQCKvBUAmrwFAKq8KsC6vArAsUC/IpAtQC/"
    "9Qq43wMQpxDEPQBxE0O8hSBeoxD1AERFBlETQ3QlIPpCEJ05iN4oRHcaYj4AMaGJIV8IhEAIXDkA4tFkbdPGAfoAAAAASUVORK5CYII=";

// Child web windows: the assistant pages on which the navigation bar hides
// itself, the one host on which the page adapter script may load, and the
// login hosts whose pages never open as overlays.
inline constexpr std::string_view kAssistantHosts[] = {"ai.qelt.com", "pre-ai.qelt.com"};
inline constexpr std::string_view kAdapterHost = "ferrow.qelt.com";
inline constexpr std::string_view kChildLoginHosts[] = {kLoginHost, "login.qelt.com"};

// The two help pages the main window hands to the system browser.
inline constexpr std::string_view kPrivacyPolicyUrl = "https://help.qelt.com/help/app/private_policy.html";
inline constexpr std::string_view kRegisterInfoUrl = "https://help.qelt.com/help/app/register_info.html";

// Update manifest on the maker's content-delivery host.
inline constexpr std::string_view kUpdateEndpoint = "https://static.qelt.com/tollvane/updater.json";
// Base64 of the minisign public-key file (two lines) that update packages
// must be signed with. Only the public half exists in this repository.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkY5MkVBODg5MjVBQTQyMApSV1FncEZxU2lPcVN2eGRqaDU5bmQr"
    "Yktrb1BmN2RqUmZ6ZjJFWTYxcWFxYld2V05LWlY2ZEJWTAo=";

// The price card's two built-in wallpaper images (PNG), and the images a
// restore falls back to, in order, after the desktop's own default
// ("<folder>/*.jpg": the folder's first such file by name).
inline constexpr std::string_view kWallpaperImage1Url = "https://static.qelt.com/tollvane/wallpaper/paper1.png";
inline constexpr std::string_view kWallpaperImage2Url = "https://static.qelt.com/tollvane/wallpaper/paper2.png";
inline constexpr std::string_view kWallpaperDefaultCandidates[] = {
    "/usr/share/images/desktop-base/desktop-background",
    "/usr/share/backgrounds/*.jpg",
};

}  // namespace marovia::config::settings
