// The card's manager and the desktop wallpaper: construction with the saved
// wallpaper path, the adapted size, embedding, the timed close of both
// windows, the image folder and files, setting and restoring the wallpaper.
#include "window_manager/managers/win_wallpaper.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "kerno/log.hpp"
#include "kerno/managed.hpp"
#include "support/console.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"

namespace marovia::window_manager::managers {

namespace fs = std::filesystem;

namespace {

// A wallpaper reading of this many bytes or more is never saved as the user's own;
// savable_wallpaper_path and the logging branch of new_wallpaper_manager both test against it.
constexpr std::size_t kWallpaperPathLimit = 1024;

// The folder candidate "<folder>/*.jpg" as its first file by byte order.
std::optional<std::string> expand_candidate(const std::string& candidate) {
  // Candidates without this ending are taken as they are, if they exist. symlink_status also
  // accepts a link whose target is gone.
  constexpr std::string_view kPattern = "/*.jpg";
  if (!candidate.ends_with(kPattern)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec)) || fs::exists(candidate, ec)) return candidate;
    return std::nullopt;
  }
  const fs::path folder = candidate.substr(0, candidate.size() - kPattern.size() + 1);
  std::error_code ec;
  std::vector<std::string> names;
  // An error opening or advancing the folder ends the loop. Names gathered before the error still
  // count.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The match is case-sensitive. A file named just ".jpg" is skipped by the length test.
    if (name.size() > 4 && name.ends_with(".jpg")) names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  return (folder / names.front()).string();
}

// Compares elements of both lexically normalised paths. It is true only when every element of the
// folder prefixes the path and the path has at least one element more. For example, folder
// "C:/cache/" and path "C:/cache/a.png" gives true, while the folder itself gives false.
bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  // A trailing separator of the folder leaves one empty element.
  return (fi == f.end() || (std::next(fi) == f.end() && fi->empty())) && pi != p.end();
}

}  // namespace

WallpaperSettings WallpaperSettings::defaults() {
  WallpaperSettings s;
  s.paper1_url = std::string(config::settings::kWallpaperImage1Url);
  s.paper2_url = std::string(config::settings::kWallpaperImage2Url);
  for (auto c : config::settings::kWallpaperDefaultCandidates) s.default_candidates.emplace_back(c);
  return s;
}

// Null both when no context is managed and when the context holds no registry.
RegistryField* wallpaper_registry(const kerno::App& app) {
  auto ctx = app.state<WallpaperContext>();
  return ctx && ctx->registry ? ctx->registry.get() : nullptr;
}

WallpaperSettings wallpaper_settings(const kerno::App& app) {
  // Returns a copy, so later changes to the managed settings do not reach a caller's value.
  if (auto managed = app.state<WallpaperSettings>()) return *managed;
  return WallpaperSettings::defaults();
}

std::shared_ptr<WallpaperState> wallpaper_state(const kerno::App& app) {
  return kerno::managed_state<WallpaperState>(app);
}

// ---- the manager ---------------------------------------------------------

WallpaperManager::WallpaperManager(const kerno::App& app, ManagedWindowConfig config, std::uint8_t m)
    : BaseWindowManager(app, kWallpaperLabel, std::move(config)), mode(m) {}

// Both tests are plain prefix tests on the raw text.
bool WallpaperManager::handles_url(const std::string& url) const {
  return url.starts_with("myapp://wallpaper") || url.starts_with("https://myapp.wallpaper");
}

std::optional<std::string> savable_wallpaper_path(const kerno::Result<std::string>& reading) {
  // Rejects a failed reading, an empty path, one of 1024 bytes or more, and invalid UTF-8, in that
  // order.
  if (!reading || reading->empty() || reading->size() >= kWallpaperPathLimit || !support::is_valid_utf8(*reading))
    return std::nullopt;
  // Our own downloaded image is never the user's original.
  if (auto cache = wallpaper_cache_dir(); cache && inside(*reading, *cache)) return std::nullopt;
  return *reading;
}

std::unique_ptr<WallpaperManager> new_wallpaper_manager(const kerno::App& app, std::uint8_t mode) {
  // The state is shared by every manager of the process. Only the first one to find the slot empty
  // fills it.
  auto state = wallpaper_state(app);

  auto reading = app.desktop().wallpaper();
  if (auto path = savable_wallpaper_path(reading)) {
    support::out_line("获取到当前壁纸路径: " + *path);
    // The path is saved only when the lock is taken and the slot is still empty, so a later
    // manager never overwrites the user's original. The full setting is read right after, so the
    // two describe the same moment.
    if (auto guard = state->saved_wallpaper_path.lock(); guard && !**guard) {
      **guard = *path;
      support::out_line("已保存当前壁纸路径用于后续还原");
      if (auto setting = app.desktop().save_wallpaper()) {
        if (auto saved = state->saved_wallpaper_setting.lock()) **saved = std::move(*setting);
      }
    }
  } else if (reading && wallpaper_cache_dir() && !reading->empty() && reading->size() < kWallpaperPathLimit &&
             support::is_valid_utf8(*reading)) {
    // Reached only when the reading passed every basic check, so the rejection came from the
    // cache-folder test.
    support::out_line("获取到当前壁纸路径: " + *reading);
    support::out_line("当前壁纸是本程序下载的图片，不作为原始壁纸保存");
  } else {
    support::out_line("无法获取当前壁纸路径");
  }

  // The design size stays in use when main or its adapted size is missing; each case logs a
  // warning.
  kerno::LogicalSize size{kCardDesignWidth, kCardDesignHeight};
  if (auto main = app.window("main"); !main) {
    kerno::log::warn(kWallpaperLogTarget, "找不到主窗口 'main'，使用默认壁纸尺寸");
  } else if (auto adapted = adapted_wallpaper_size(*main); !adapted) {
    kerno::log::warn(kWallpaperLogTarget, "获取适配屏幕尺寸失败，使用默认值: " + adapted.error());
  } else {
    size = *adapted;
  }

  ManagedWindowConfig config;
  // The x position depends only on whether mode is 1: 1253 for mode 1, 739 for any other mode.
  config.initial_position = kerno::LogicalPosition{mode == 1 ? 1253.0 : 739.0, 504.0};
  config.url = kerno::WindowUrl::app("wallpaper");
  config.title = "wallpaper";
  config.width = size.width;
  config.height = size.height;
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.visible = true;
  config.always_on_top = false;
  config.embed_in_desktop = false;
  config.skip_taskbar = true;
  config.use_position = false;
  return std::make_unique<WallpaperManager>(app, std::move(config), mode);
}

kerno::Result<kerno::LogicalSize> adapted_size_for(const kerno::Monitor& monitor) {
  const double s = monitor.scale_factor;
  // k compares logical sizes against 1920 x 1080. For example, 2560 x 1440 at scale 1.25 is 2048 x
  // 1152 logical, k ≈ 1.0667, size ≈ 476.8 x 313.6.
  const double kw = monitor.size.width / s / 1920.0;
  const double kh = monitor.size.height / s / 1080.0;
  // A NaN kw falls back to kh. A NaN kh makes std::min return kw.
  const double k = std::isnan(kw) ? kh : std::min(kw, kh);
  // A scale of 0, or one that is not a number, gives no usable size.
  if (!std::isfinite(k) || !(k > 0)) return kerno::fail("无法获取当前显示器信息");
  return kerno::LogicalSize{kCardDesignWidth * k, kCardDesignHeight * k};
}

kerno::Result<kerno::LogicalSize> adapted_wallpaper_size(const kerno::Window& window) {
  auto monitor = window.current_monitor();
  // The monitor query's own error is passed on. A query that succeeds but finds no monitor gets
  // the fixed message.
  if (!monitor) return kerno::fail(monitor.error());
  if (!*monitor) return kerno::fail("无法获取当前显示器信息");
  return adapted_size_for(**monitor);
}

kerno::Status embed_wallpaper_window(const kerno::Window& window) { return window.embed_in_desktop(); }

namespace {

// Closes the window `label` when it exists; waits 100 ms, and 500 ms more
// while it is still there.
kerno::Status close_and_wait(const kerno::App& app, const std::string& label, std::string_view failure) {
  auto window = app.window(label);
  // A window that is already gone counts as closed.
  if (!window) return kerno::ok();
  if (auto closed = window->close(); !closed) return kerno::fail(std::string(failure) + closed.error());
  // The pauses let the close take effect; the second runs only while the label is still listed.
  // The wait is at most 600 ms, and the window is not checked again after it.
  app.runtime().sleep_for(std::chrono::milliseconds(100));
  if (app.window(label)) app.runtime().sleep_for(std::chrono::milliseconds(500));
  return kerno::ok();
}

}  // namespace

// The card closes first. If it fails, the error returns before the relay window is tried.
kerno::Status close_wallpaper_windows(WallpaperManager& manager) {
  auto app = manager.app();
  if (!app) return kerno::ok();
  if (auto st = close_and_wait(*app, manager.label(), "Failed to close wallpaper window: "); !st) return st;
  if (manager.interval_label) {
    if (auto st = close_and_wait(*app, *manager.interval_label, "Failed to close interval window: "); !st) return st;
  }
  return kerno::ok();
}

// ---- the desktop wallpaper -------------------------------------------------

kerno::Result<fs::path> wallpaper_cache_dir() {
  auto dir = support::app_local_data_dir();
  if (!dir) return kerno::fail("无法获取缓存目录");
  return *dir;
}

kerno::Status save_wallpaper_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // A folder that already exists is no error; only a failure sets ec.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return kerno::fail("创建文件失败: " + ec.message());
  if (auto written = support::write_file(path, bytes, support::Durability::Durable); !written)
    return kerno::fail("写入文件失败: " + written.error().message(path));
  support::out_line("壁纸已保存到: " + path.string());
  return kerno::ok();
}

kerno::Status set_desktop_wallpaper(const kerno::App& app, const std::string& path) {
  if (auto set = app.desktop().set_wallpaper(path); !set) return kerno::fail("Failed to set wallpaper: " + set.error());
  return kerno::ok();
}

namespace {

constexpr const char* kOriginalGone = "原始壁纸已不存在，恢复为桌面默认壁纸: ";

}  // namespace

kerno::Status restore_desktop_wallpaper(const kerno::App& app) {
  std::optional<std::string> saved;
  std::optional<kerno::SavedWallpaper> setting;
  // Both values are copied under their locks. The desktop calls below run without either lock
  // held.
  if (auto state = app.state<WallpaperState>()) {
    if (auto guard = state->saved_wallpaper_path.lock()) saved = **guard;
    if (auto guard = state->saved_wallpaper_setting.lock()) setting = **guard;
  }
  // With a saved setting, the whole setting is restored. With only a path, that file is set if it
  // still exists. Otherwise the defaults are tried.
  if (saved) {
    support::out_line("恢复到原始壁纸: " + *saved);
    if (setting) {
      // Every key as it was; an image deleted since goes back to the default.
      auto restored = app.desktop().restore_wallpaper(*setting);
      if (!restored) return kerno::fail("Failed to set wallpaper: " + restored.error());
      // Each name restore_wallpaper returns is an image that was gone and went back to the
      // default; each is logged, and the restore still succeeds.
      for (const auto& gone : *restored) support::out_line(kOriginalGone + gone);
      return kerno::ok();
    }
    std::error_code ec;
    // An error from exists counts as a missing file, falling through to the defaults.
    if (std::filesystem::exists(*saved, ec)) return set_desktop_wallpaper(app, *saved);
    support::out_line(kOriginalGone + *saved);
  } else {
    support::out_line("没有保存的原始壁纸路径，恢复到系统默认壁纸");
  }
  // The order is the desktop's own default first, then the settings' candidates. The first
  // candidate that expands wins.
  std::vector<std::string> candidates;
  if (auto def = app.desktop().default_wallpaper()) candidates.push_back(*def);
  for (const auto& c : wallpaper_settings(app).default_candidates) candidates.push_back(c);
  for (const auto& candidate : candidates) {
    if (auto found = expand_candidate(candidate)) {
      support::out_line("使用Windows默认壁纸: " + *found);
      return set_desktop_wallpaper(app, *found);
    }
  }
  support::out_line("找不到Windows默认壁纸，设置为纯色背景");
  // A failure to set the plain colour is only logged. The restore still reports success.
  if (!app.desktop().set_plain_wallpaper()) support::out_line("设置纯色背景失败，但继续执行");
  return kerno::ok();
}

}  // namespace marovia::window_manager::managers
