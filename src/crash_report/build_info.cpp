/*
 * Forms the build id from time and commit values the build may define, falling back to fixed text
 * when they are absent, and the BuildInfo line that starts each crash record.
 */
#include "crash_report/build_info.hpp"

#include <fmt/format.h>

#ifndef MAROVIA_BUILD_COMMIT
#define MAROVIA_BUILD_COMMIT "00000000"
#endif
#ifndef MAROVIA_BUILD_TARGET
#define MAROVIA_BUILD_TARGET "unknown"
#endif

namespace marovia::crash_report {

std::string format_build_id(std::optional<std::string_view> utc_time, std::string_view commit) {
  // An empty time counts as absent: (std::nullopt, "ab12") and ("", "ab12") both give
  // "unknown-ab12".
  return fmt::format("{}-{}", utc_time && !utc_time->empty() ? *utc_time : std::string_view("unknown"), commit);
}

const std::string& build_id() {
#ifdef MAROVIA_BUILD_TIME
  static const std::string id = format_build_id(std::string_view(MAROVIA_BUILD_TIME), MAROVIA_BUILD_COMMIT);
#else
  static const std::string id = format_build_id(std::nullopt, MAROVIA_BUILD_COMMIT);
#endif
  return id;
}

const char* build_target() { return MAROVIA_BUILD_TARGET; }

std::string build_info_line() {
  return fmt::format("[BuildInfo] version=1.0.0 build={} target={}\n", build_id(), build_target());
}

}  // namespace marovia::crash_report
