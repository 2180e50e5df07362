#pragma once
// Deployment settings of the portal environments: the web hosts of each
// environment row, the local development host and port, the static-storage
// script base and the debug flag of the test and local rows. Kept in one
// place so that the environment table and the remote command scopes agree.
#include <string_view>

namespace marovia::config::env_settings {

inline constexpr std::string_view kProductionWebHost = "gold.qelt.com";
inline constexpr std::string_view kPreReleaseWebHost = "pre-gold.qelt.com";
inline constexpr std::string_view kTestWebHost = "test-gold.qelt.com";

// The local development portal (tests/fixtures/portal serves a stand-in).
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr int kLocalPort = 5180;

// Scheme, host and leading path segment of the static-storage server.
inline constexpr std::string_view kScriptBase = "https://static.qelt.com/fe";

// Value of the debugger= query key in the test and local rows.
inline constexpr std::string_view kDebugFlag = "1";

// Distribution channel, fixed for every build.
inline constexpr std::string_view kChannel = "direct";

}  // namespace marovia::config::env_settings
