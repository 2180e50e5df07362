/*
 * Finds the user's home folder, data-home folder and app data folder. When support/paths.hpp is
 * available, home and app data come from its helpers through as_path. Otherwise home comes from
 * $HOME or the password database, and app data is the data home plus com.qelt.tollvane.
 * data_home_folder calls home_folder only when XDG_DATA_HOME is unset or not absolute.
 */
#include "zmr_report/app_paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#if __has_include("support/paths.hpp")
#include "support/paths.hpp"
#define MAROVIA_HAVE_SUPPORT_PATHS 1
#endif

namespace marovia::zmr_report {
namespace {

// The paths helper's answer, whatever form it takes (a path, optional or Result).
template <class T>
std::optional<std::filesystem::path> as_path(T&& value) {
  // An optional or Result-like answer without a value reads as none. Any other answer becomes a
  // path, and an empty path reads as none.
  if constexpr (requires { value.has_value(); }) {
    if (!value.has_value()) return std::nullopt;
    return std::filesystem::path(*value);
  } else {
    std::filesystem::path p(value);
    if (p.empty()) return std::nullopt;
    return p;
  }
}

}  // namespace

std::optional<std::filesystem::path> data_home_folder() {
  // A relative or empty XDG_DATA_HOME is ignored, so "share" falls through to home/.local/share.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x);
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

#ifdef MAROVIA_HAVE_SUPPORT_PATHS
std::optional<std::filesystem::path> app_data_folder() { return as_path(support::app_data_dir()); }
std::optional<std::filesystem::path> home_folder() { return as_path(support::home_dir()); }
#else
std::optional<std::filesystem::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}
std::optional<std::filesystem::path> app_data_folder() {
  auto base = data_home_folder();
  if (!base) return std::nullopt;
  return *base / "com.qelt.tollvane";
}
#endif

}  // namespace marovia::zmr_report
