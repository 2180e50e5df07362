#pragma once
// The user folders the queue and the crash reporter write into, read through
// support/paths.hpp.
#include <filesystem>
#include <optional>

namespace marovia::zmr_report {

// $XDG_DATA_HOME (or ~/.local/share) / com.qelt.tollvane; none when unknown.
std::optional<std::filesystem::path> app_data_folder();
// $XDG_DATA_HOME when set to an absolute path, else home / .local/share; none
// when the home folder is unknown.
std::optional<std::filesystem::path> data_home_folder();
// The user's home folder; none when unknown.
std::optional<std::filesystem::path> home_folder();

}  // namespace marovia::zmr_report
