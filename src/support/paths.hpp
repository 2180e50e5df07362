#pragma once
// The user's folders, in their Linux (XDG) form, and opening files in them
// (whole-file writes and reads: support/files.hpp).
// The environment is read at every call, so tests can point HOME and the XDG
// variables at a temporary folder.
//
//   home                     $HOME, else the user's passwd entry
//   data home                $XDG_DATA_HOME (absolute), else home/.local/share;
//                            both the roaming and the local application-data folder
//   config home              $XDG_CONFIG_HOME (absolute), else home/.config
//   runtime folder           $XDG_RUNTIME_DIR (absolute), else none
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "support/result.hpp"

namespace support {

// The application's identifier: its folder name under the data home.
inline constexpr const char* kAppIdentifier = "com.qelt.tollvane";

// Each is none when the home folder is unknown and no XDG variable applies.
std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> data_home_dir();
std::optional<std::filesystem::path> config_home_dir();
// Windows' roaming and local application-data folders both map to the data home.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
// data home / com.qelt.tollvane
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> app_local_data_dir();
// config home / autostart (launch-at-login entries)
std::optional<std::filesystem::path> autostart_dir();
// $XDG_RUNTIME_DIR when set to an absolute path.
std::optional<std::filesystem::path> runtime_dir();
// A folder for locks that no other user can change: the runtime folder when
// it is this user's and writable by no one else, else data home /
// com.qelt.tollvane / run, created 0700 and checked the same way.
Result<std::filesystem::path> private_runtime_dir();
// private_runtime_dir() / name (open such a file with O_NOFOLLOW and mode 0600).
Result<std::filesystem::path> runtime_file(std::string_view name);

// Opens a file in one of the program's own folders: never through a symbolic
// link, never blocking (a FIFO or a device is refused, not waited on), and
// only a regular file owned by this user. `flags` holds the access mode and
// O_APPEND / O_CREAT / O_EXCL / O_TRUNC as needed; a file is truncated only
// once it passed the checks. Errors: the OS error text, or
// "{path} is not a regular file of this user".
Result<int> open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0644);
// Creates `dir` with its parents when missing and checks that it is a folder
// of this user and not a symbolic link: "{path} is not a folder of this user".
Status make_own_dir(const std::filesystem::path& dir);

// An OS error text in the form "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace support
