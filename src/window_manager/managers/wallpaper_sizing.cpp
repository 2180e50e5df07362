// Sizing the card from its page: by direction, by drag, proportionally, back
// to its adapted size; reloading it and opening its developer tools. A card
// whose manager is registered is sized through it; otherwise a fresh manager
// takes the fallback, which lifts the card above other windows for the
// change and always puts it back into the desktop afterwards. Each change
// runs whole in one turn of the main thread, so changes never interleave.
#include <cmath>

#include <fmt/format.h>

#include "support/console.hpp"
#include "window_manager/managers/win_wallpaper.hpp"

namespace marovia::window_manager::managers {

namespace {

// `v` within [lo, hi]; the lower limit when it is not a number.
double clamp_or_low(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::optional<std::pair<double, double>> direction_change(const std::string& d, double step) {
  if (d == "n") return std::pair{0.0, -step};
  if (d == "s") return std::pair{0.0, step};
  if (d == "e") return std::pair{step, 0.0};
  if (d == "w") return std::pair{-step, 0.0};
  if (d == "ne") return std::pair{step, -step};
  if (d == "nw") return std::pair{-step, -step};
  if (d == "se") return std::pair{step, step};
  if (d == "sw") return std::pair{-step, step};
  return std::nullopt;
}

std::string unknown_direction(const std::string& d) { return "未知的缩放方向: " + d; }

std::optional<kerno::Window> card_window(const WallpaperManager& manager) {
  auto app = manager.app();
  if (!app) return std::nullopt;
  return app->window(manager.label());
}

// The card's logical size, physical / scale (1 when the scale is unreadable).
kerno::Result<std::pair<CardSize, double>> logical_size_of(const kerno::Window& window, std::string_view failure) {
  auto physical = window.inner_size();
  if (!physical) return kerno::fail(std::string(failure) + physical.error());
  const double scale = window.scale_factor().value_or(1.0);
  return std::pair{CardSize{physical->width / scale, physical->height / scale}, scale};
}

// The fallback frame: lift, compute, set, put back into the desktop. Every
// exit after the lift puts the card back, so it never stays above other windows.
template <class Compute, class Done>
kerno::Status fallback_resize(WallpaperManager& manager, const char* missing, Compute compute, Done done) {
  auto window = card_window(manager);
  if (!window) return kerno::fail(missing);
  if (auto lifted = window->set_always_on_top(true); !lifted) support::out_line("临时置顶失败: " + lifted.error());
  auto put_back = [&] {
    if (auto embedded = embed_wallpaper_window(*window); !embedded)
      support::out_line("恢复置底失败: " + embedded.error());
  };
  kerno::Result<CardSize> size = compute(*window);
  if (!size) {
    put_back();
    return kerno::fail(size.error());
  }
  if (auto set = window->set_size(kerno::LogicalSize{size->width, size->height}); !set) {
    put_back();
    return kerno::fail("设置窗口尺寸失败: " + set.error());
  }
  put_back();
  done(*size);
  return kerno::ok();
}

// Runs `op` in one turn of the main thread, where each window call runs
// inline. Each size change is thus one step of the main thread: changes on
// the card run one after another, whole, and a drag that sends one every few
// milliseconds costs one round trip each.
template <class Op>
kerno::Status in_one_main_turn(const kerno::App& app, Op op) {
  kerno::Status result = kerno::ok();
  if (auto ran = app.run_on_main([&] { result = op(); }); !ran) return ran;
  return result;
}

// Runs `registered` for the registered manager (looked up under the
// registry lock, which is not held while the main thread works: a waiting
// lock would queue a drag's calls behind every redraw); else prints
// `fallback_line` and runs `fallback` on a fresh manager (none: the error
// "无法找到壁纸窗口管理器"). A poisoned registry counts as absent.
template <class Registered, class Fallback>
kerno::Status with_card(const kerno::App& app, const char* fallback_line, Registered registered, Fallback fallback) {
  if (RegistryField* field = wallpaper_registry(app)) {
    // The sizing operations only read the manager's label and shell.
    auto found = registry::with<WallpaperManager>(app, *field, kWallpaperLabel,
                                                  [](WallpaperManager& m) { return WallpaperManager(m); });
    if (found && *found) {
      WallpaperManager manager = std::move(**found);
      return in_one_main_turn(app, [&] { return registered(manager); });
    }
  }
  if (!fallback_line) return kerno::fail("无法找到壁纸窗口管理器");
  support::out_line(fallback_line);
  auto fresh = new_wallpaper_manager(app, 0);
  return in_one_main_turn(app, [&] { return fallback(*fresh); });
}

}  // namespace

// ---- sizes -------------------------------------------------------------------------

double direction_step(double delta) {
  double step = delta / 5;
  if (!(step >= 1)) step = 1;
  if (step > 20) step = 20;
  return step;
}

std::optional<CardSize> size_by_direction(CardSize current, const std::string& direction, double delta,
                                          double min_height, double max_height) {
  auto change = direction_change(direction, direction_step(delta));
  if (!change) return std::nullopt;
  return CardSize{clamp_or_low(current.width + change->first, kCardMinWidth, kCardMaxWidth),
                  clamp_or_low(current.height + change->second, min_height, max_height)};
}

std::optional<CardSize> size_realtime(CardSize current, double dx, double dy, const std::string& direction) {
  double width = 0;
  if (direction == "n" || direction == "s") {
    const double height =
        clamp_or_low(direction == "n" ? current.height - dy : current.height + dy, kCardMinHeight, kCardMaxHeight);
    width = kCardRatio * height;
    return CardSize{round3(width), round3(height)};
  }
  if (direction == "e" || direction == "w") {
    width = clamp_or_low(direction == "e" ? current.width + dx : current.width - dx, kCardMinWidth, kCardMaxWidth);
  } else if (direction == "ne" || direction == "nw" || direction == "se" || direction == "sw") {
    const double l = (std::fabs(dx) + std::fabs(dy)) / 2;
    bool grows = false;
    if (direction == "ne") grows = (dx > 0 && dy <= 0) || (dx >= 0 && dy < 0);
    if (direction == "nw") grows = (dx < 0 && dy <= 0) || (dx <= 0 && dy < 0);
    if (direction == "se") grows = (dx > 0 && dy >= 0) || (dx >= 0 && dy > 0);
    if (direction == "sw") grows = (dx < 0 && dy >= 0) || (dx <= 0 && dy > 0);
    width = clamp_or_low(grows ? current.width + l : current.width - l, kCardMinWidth, kCardMaxWidth);
  } else {
    return std::nullopt;
  }
  return CardSize{round3(width), round3(width / kCardRatio)};
}

CardSize size_proportional(CardSize current, double factor) {
  const double width = clamp_or_low(factor * current.width, kCardMinWidth, kCardMaxWidth);
  return CardSize{width, width / kCardRatio};
}

// ---- the registered manager's operations ---------------------------------------

kerno::Result<std::pair<CardSize, double>> get_wallpaper_logical_size(const WallpaperManager& manager) {
  auto window = card_window(manager);
  if (!window) return kerno::fail("壁纸窗口不存在");
  return logical_size_of(*window, "Failed to get current size: ");
}

kerno::Status set_wallpaper_logical_size(const WallpaperManager& manager, double width, double height) {
  auto window = card_window(manager);
  if (!window) return kerno::fail("壁纸窗口不存在");
  if (auto set = window->set_size(kerno::LogicalSize{width, height}); !set)
    return kerno::fail("Failed to set logical size: " + set.error());
  return kerno::ok();
}

kerno::Status resize_by_direction(WallpaperManager& manager, const std::string& direction, double delta) {
  if (!direction_change(direction, 1)) return kerno::fail(unknown_direction(direction));
  auto current = get_wallpaper_logical_size(manager);
  if (!current) return kerno::fail(current.error());
  auto size = size_by_direction(current->first, direction, delta, kStepMinHeight, kStepMaxHeight);
  return set_wallpaper_logical_size(manager, size->width, size->height);
}

kerno::Status resize_realtime(WallpaperManager& manager, double dx, double dy, const std::string& direction) {
  auto current = get_wallpaper_logical_size(manager);
  if (!current) return kerno::fail(current.error());
  auto size = size_realtime(current->first, dx, dy, direction);
  if (!size) return kerno::fail(unknown_direction(direction));
  support::out_line(fmt::format("实时缩放 - DPI缩放因子: {}", current->second));
  support::out_line(fmt::format("等比例缩放: 方向={}, 新尺寸={}x{}", direction, size->width, size->height));
  return set_wallpaper_logical_size(manager, size->width, size->height);
}

kerno::Status resize_proportional(WallpaperManager& manager, double factor) {
  auto current = get_wallpaper_logical_size(manager);
  if (!current) return kerno::fail(current.error());
  auto size = size_proportional(current->first, factor);
  support::out_line(
      fmt::format("比例缩放: 缩放系数={}, 新尺寸={}x{}, 宽高比={}", factor, size.width, size.height, kCardRatio));
  return set_wallpaper_logical_size(manager, size.width, size.height);
}

kerno::Status reset_size(WallpaperManager& manager) {
  auto app = manager.app();
  auto main = app ? app->window("main") : std::nullopt;
  if (!main) return kerno::fail("无法获取主窗口");
  auto adapted = adapted_wallpaper_size(*main);
  if (!adapted) return kerno::fail("Failed to get adapted size: " + adapted.error());
  return set_wallpaper_logical_size(manager, adapted->width, adapted->height);
}

kerno::Status open_devtools(WallpaperManager& manager) {
  auto window = card_window(manager);
  if (!window) return kerno::fail("壁纸窗口不存在");
  (void)window->open_devtools();
  support::out_line("壁纸窗口DevTools已打开");
  return kerno::ok();
}

kerno::Status reload_wallpaper_page(WallpaperManager& manager) {
  auto window = card_window(manager);
  if (!window) return kerno::ok();
  if (auto reloaded = window->eval("window.location.reload(true)"); !reloaded)
    return kerno::fail("Failed to reload window: " + reloaded.error());
  return kerno::ok();
}

// ---- the fallbacks ---------------------------------------------------------------

kerno::Status fallback_resize_by_direction(WallpaperManager& manager, const std::string& direction, double delta) {
  return fallback_resize(
      manager, "wallpaper窗口不存在",
      [&](const kerno::Window& w) -> kerno::Result<CardSize> {
        auto current = logical_size_of(w, "获取窗口尺寸失败: ");
        if (!current) return kerno::fail(current.error());
        auto size = size_by_direction(current->first, direction, delta, kCardMinHeight, kCardMaxHeight);
        if (!size) return kerno::fail(unknown_direction(direction));
        return *size;
      },
      [&](const CardSize& s) {
        support::out_line(fmt::format("回退方案方向缩放成功: 方向={}, 新尺寸={}x{}", direction, s.width, s.height));
      });
}

kerno::Status fallback_resize_realtime(WallpaperManager& manager, double dx, double dy, const std::string& direction) {
  double scale = 1;
  return fallback_resize(
      manager, "wallpaper窗口不存在",
      [&](const kerno::Window& w) -> kerno::Result<CardSize> {
        auto current = logical_size_of(w, "获取窗口尺寸失败: ");
        if (!current) return kerno::fail(current.error());
        scale = current->second;
        auto size = size_realtime(current->first, dx, dy, direction);
        if (!size) return kerno::fail(unknown_direction(direction));
        return *size;
      },
      [&](const CardSize& s) {
        support::out_line(
            fmt::format("回退方案缩放成功: 方向={}, 新尺寸={}x{}, 缩放因子={}", direction, s.width, s.height, scale));
      });
}

kerno::Status fallback_resize_proportional(WallpaperManager& manager, double factor) {
  return fallback_resize(
      manager, "无法找到壁纸窗口",
      [&](const kerno::Window& w) -> kerno::Result<CardSize> {
        auto current = logical_size_of(w, "获取窗口尺寸失败: ");
        if (!current) return kerno::fail(current.error());
        return size_proportional(current->first, factor);
      },
      [](const CardSize&) {});
}

kerno::Status fallback_reset_size(WallpaperManager& manager) {
  return fallback_resize(
      manager, "无法找到壁纸窗口",
      [&](const kerno::Window&) -> kerno::Result<CardSize> {
        auto app = manager.app();
        auto main = app ? app->window("main") : std::nullopt;
        if (!main) return kerno::fail("无法找到主窗口");
        auto adapted = adapted_wallpaper_size(*main);
        if (!adapted) return kerno::fail("获取适配尺寸失败: " + adapted.error());
        return CardSize{adapted->width, adapted->height};
      },
      [](const CardSize&) {});
}

// ---- the commands ------------------------------------------------------------------

kerno::Status resize_wallpaper_by_direction(const kerno::App& app, const std::string& direction, double delta) {
  return with_card(
      app, "注册表中未找到管理器，使用回退方案进行方向缩放",
      [&](WallpaperManager& m) { return resize_by_direction(m, direction, delta); },
      [&](WallpaperManager& m) { return fallback_resize_by_direction(m, direction, delta); });
}

kerno::Status resize_wallpaper_realtime(const kerno::App& app, double dx, double dy, const std::string& direction) {
  return with_card(
      app, "注册表中未找到管理器，使用回退方案进行缩放",
      [&](WallpaperManager& m) { return resize_realtime(m, dx, dy, direction); },
      [&](WallpaperManager& m) { return fallback_resize_realtime(m, dx, dy, direction); });
}

kerno::Status resize_wallpaper_proportional(const kerno::App& app, double factor) {
  return with_card(
      app, "注册表中未找到管理器，使用回退方案进行比例缩放",
      [&](WallpaperManager& m) { return resize_proportional(m, factor); },
      [&](WallpaperManager& m) { return fallback_resize_proportional(m, factor); });
}

kerno::Status reset_wallpaper_size(const kerno::App& app) {
  return with_card(
      app, "注册表中未找到管理器，使用回退方案重置窗口大小", [](WallpaperManager& m) { return reset_size(m); },
      [](WallpaperManager& m) { return fallback_reset_size(m); });
}

kerno::Status open_wallpaper_devtools(const kerno::App& app) {
  return with_card(
      app, nullptr, [](WallpaperManager& m) { return open_devtools(m); },
      [](WallpaperManager&) { return kerno::ok(); });
}

kerno::Status resize_wallpaper_window(const kerno::App& app) {
  auto fresh = new_wallpaper_manager(app, 0);
  return reload_wallpaper_page(*fresh);
}

}  // namespace marovia::window_manager::managers
