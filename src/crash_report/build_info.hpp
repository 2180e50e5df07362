#pragma once
// The build id "{time}-{commit}" and the BuildInfo line of crash records.
#include <optional>
#include <string>
#include <string_view>

namespace marovia::crash_report {

// "{time}-{commit}" with time "unknown" when the build carries none.
std::string format_build_id(std::optional<std::string_view> utc_time, std::string_view commit);
// This program's build id, formed once.
const std::string& build_id();
// The platform the program was built for (e.g. "x86_64-linux-gnu").
const char* build_target();
// "[BuildInfo] version=1.0.0 build={build id} target={target}\n"
std::string build_info_line();

}  // namespace marovia::crash_report
