/*
 * Finds the user's XDG folders from the environment, falling back to the home folder, and opens or
 * creates files and folders in them only after lstat or fstat shows they belong to the effective
 * user. The getters build on one another: home_dir feeds under_home, which yields the data and
 * config homes, and those yield the application and autostart folders. Failures reach callers as
 * Result texts built by os_error_text and error_at.
 */
#include "support/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace support {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_env(const char* name) {
  const char* v = std::getenv(name);
  // A relative or empty value is ignored, so the caller falls back to its home-based default.
  if (v && v[0] == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> under_home(const char* xdg, const char* rel) {
  if (auto p = xdg_env(xdg)) return p;
  if (auto home = home_dir()) return *home / rel;
  return std::nullopt;
}

Status error_at(const char* step, const fs::path& path, int err) {
  return fail(fmt::format("{} {}: {}", step, path.string(), os_error_text(err)));
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::optional<fs::path> home_dir() {
  // An empty HOME counts as unset; only then is the passwd entry looked up.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r can succeed with found still null when the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> data_home_dir() { return under_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home_dir() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> roaming_app_data_dir() { return data_home_dir(); }
std::optional<fs::path> local_app_data_dir() { return data_home_dir(); }

std::optional<fs::path> app_data_dir() {
  auto base = data_home_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<fs::path> app_local_data_dir() { return app_data_dir(); }

std::optional<fs::path> autostart_dir() {
  auto base = config_home_dir();
  if (!base) return std::nullopt;
  return *base / "autostart";
}

std::optional<fs::path> runtime_dir() { return xdg_env("XDG_RUNTIME_DIR"); }

namespace {

// A folder (not a link) owned by this user that no one else can write into.
bool is_private_dir(const fs::path& dir, mode_t forbidden) {
  struct stat st{};
  // lstat does not follow a final symbolic link, so a link pointing at a private folder fails
  // S_ISDIR and is refused.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & forbidden) == 0;
}

}  // namespace

Result<fs::path> private_runtime_dir() {
  // The XDG folder need only deny group and other write, while the fallback below must deny group
  // and other all access.
  if (auto dir = runtime_dir(); dir && is_private_dir(*dir, S_IWGRP | S_IWOTH)) return *dir;
  auto base = app_data_dir();
  if (!base) return fail("no private runtime folder: the home folder is unknown");
  const fs::path dir = *base / "run";
  std::error_code ec;
  fs::create_directories(*base, ec);
  // EEXIST is accepted because an existing folder is checked by is_private_dir next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(error_at("create folder", dir, errno).error());
  if (!is_private_dir(dir, S_IRWXG | S_IRWXO))
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

Result<fs::path> runtime_file(std::string_view name) {
  auto dir = private_runtime_dir();
  if (!dir) return fail(dir.error());
  return *dir / std::string(name);
}

Result<int> open_own_file(const fs::path& path, int flags, mode_t mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_TRUNC is held back so that a file failing the checks is not emptied first; O_NONBLOCK keeps
  // a FIFO from blocking the open itself.
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file of this user", path.string()));
  }
  // Regular files never block; later reads and writes need no flag.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (truncate && ::ftruncate(fd, 0) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return fd;
}

Status make_own_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st{};
  // When creation failed its own error code is reported, since lstat's errno would only say the
  // path is missing.
  if (::lstat(dir.c_str(), &st) != 0) return error_at("create folder", dir, ec ? ec.value() : errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("{} is not a folder of this user", dir.string()));
  return ok();
}

}  // namespace support
