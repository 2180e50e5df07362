/*
 * Sizes, centres and measures windows in logical pixels. fit_size_to_monitor is the core: it
 * shrinks a size, keeping its aspect, to within a margin of a monitor's logical size, and the
 * window, main and autofit paths each pick a monitor to feed it. apply_version_window_size fits a
 * version's design size and can centre the window twice, at once and 200 ms later. The autofit
 * listener shrinks the window when a move lands it on a smaller monitor, throttled through a
 * shared stamp. The get_, adapt_ and scale_ functions answer through scaled, which turns NaN into
 * 0 and infinities into the largest finite doubles.
 */
#include "window_manager/window_size.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "support/console.hpp"
#include "window_manager/numbers.hpp"

namespace marovia::window_manager {

namespace {

// The 16:9 width-to-height ratio that adapt_size compares the screen against.
constexpr double kSixteenByNine = 1.7777777777777777;
// The card's design width; scale_size takes its factor as the window width over this.
constexpr double kCardDesignWidth = 447;

ScaledSize scaled(double w, double h, double scale) {
  return {saturate<double>(w), saturate<double>(h), saturate<double>(scale)};
}

// Stands in for fetching the native handle: the shell answers with its error
// text when the window is gone.
kerno::Status native_handle(const kerno::Window& window) {
  auto probe = window.is_visible();
  if (!probe) return kerno::fail(probe.error());
  return kerno::ok();
}

}  // namespace

nlohmann::ordered_json ScaledSize::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["width"] = width;
  out["height"] = height;
  out["scale_factor"] = scale_factor;
  return out;
}

// Works in logical pixels, the physical size over the sanitised scale. It only ever shrinks, using
// one factor, the smaller of the two axis factors, so the aspect is kept. Example: a 1920 x 1080
// monitor at scale 1.5 is 1280 x 720 logical, and the 0.85 margin gives 1088 x 612. A 1200 x 800
// size then gets f = min(0.907, 0.765) = 0.765 and becomes 918 x 612.
kerno::LogicalSize fit_size_to_monitor(const kerno::Monitor& monitor, double w, double h) {
  const double scale = sane_scale(monitor.scale_factor);
  const double mw = static_cast<double>(monitor.size.width) / scale;
  const double mh = static_cast<double>(monitor.size.height) / scale;
  // Screens scaled above 1.2 keep a wider margin, 15 percent instead of 10.
  const double margin = scale <= 1.2 ? 0.9 : 0.85;
  const double fw = margin * mw < w ? margin * mw / w : 1.0;
  const double fh = margin * mh < h ? margin * mh / h : 1.0;
  const double f = std::min(fw, fh);
  if (f < 1.0) {
    const double rw = w * f;
    const double rh = h * f;
    support::out_line(fmt::format("Window size adjusted for screen ({}x{}): {}x{} -> {}x{} (scale: {:.2f})", mw, mh, w,
                                  h, rw, rh, f));
    return {rw, rh};
  }
  support::out_line(fmt::format("Window size fits screen ({}x{}): {}x{}", mw, mh, w, h));
  return {w, h};
}

// Falls back from the current monitor to the primary one, and returns the size unchanged when
// neither is known, whether the query failed or found no monitor.
kerno::LogicalSize fit_size_to_window_monitor(const kerno::Window& window, double w, double h) {
  if (auto current = window.current_monitor(); current && current->has_value()) {
    return fit_size_to_monitor(**current, w, h);
  }
  if (auto primary = window.primary_monitor(); primary && primary->has_value()) {
    return fit_size_to_monitor(**primary, w, h);
  }
  return {w, h};
}

// Uses primary monitors only: `main`'s first, then that of the first window listed, and otherwise
// the size unchanged.
kerno::LogicalSize fit_size_to_main_monitor(const kerno::App& app, double w, double h) {
  if (auto main = app.window("main")) {
    if (auto primary = main->primary_monitor(); primary && primary->has_value()) {
      return fit_size_to_monitor(**primary, w, h);
    }
  }
  auto all = app.windows();
  if (!all.empty()) {
    if (auto primary = all.front().primary_monitor(); primary && primary->has_value()) {
      return fit_size_to_monitor(**primary, w, h);
    }
  }
  return {w, h};
}

std::optional<LogicalWindowSize> window_logical_size(const kerno::Window& window) {
  auto inner = window.inner_size();
  if (!inner) return std::nullopt;
  // A failed scale query counts as 1, so the size is then the physical one.
  const double scale = sane_scale(window.scale_factor().value_or(1.0));
  return LogicalWindowSize{inner->width / scale, inner->height / scale, scale};
}

// The size set is the fitted design size; the window's current size only goes into the log. Each
// failure is logged and the call goes on. The minimum size is cleared after the resize.
void apply_version_window_size(const kerno::Window& window, bool old_version, bool centre) {
  const double scale = sane_scale(window.scale_factor().value_or(1.0));
  const auto current = window_logical_size(window);
  const auto design = old_version ? kOldVersionSize : kNewVersionSize;
  const auto target = fit_size_to_window_monitor(window, design.width, design.height);

  std::string current_clause;
  if (current) {
    current_clause = fmt::format(", 当前逻辑尺寸: {:.2f}x{:.2f}", current->width, current->height);
  }
  support::out_line(fmt::format("{} - DPI缩放因子: {:.2f}{}, 目标逻辑尺寸: {:.2f}x{:.2f}",
                                old_version ? "设置旧版本窗口大小" : "设置新版本窗口大小", scale, current_clause,
                                target.width, target.height));

  if (auto s = window.set_size(target); !s) {
    support::err_line(fmt::format("Failed to set size: {}", s.error()));
  }
  if (auto s = window.set_min_size(std::nullopt); !s) {
    support::err_line(fmt::format("Failed to clear min size: {}", s.error()));
  }
  // Centres at once, ignoring the result, and once more through center_window_later after 200 ms.
  if (centre) {
    (void)window.center();
    center_window_later(window);
  }
}

void center_window_later(const kerno::Window& window) {
  // The task holds its own copy of the window handle, and the centring result is discarded.
  window.app().runtime().spawn_after(std::chrono::milliseconds(200), "center_window_later",
                                     [window] { (void)window.center(); });
}

void register_autofit_listener(const kerno::Window& window) {
  // The stamp is shared by the handler's copies and lives as long as the handler. Each
  // registration gets its own stamp, so two registrations throttle independently.
  auto stamp = std::make_shared<AutofitStamp>();
  window.on_window_event(
      [stamp](kerno::Window& w, const kerno::WindowEvent& event) { autofit_on_monitor_change(w, event, *stamp); });
  support::out_line("已注册主窗口跨显示器自动适配监听");
}

void autofit_on_monitor_change(const kerno::Window& window, const kerno::WindowEvent& event, AutofitStamp& stamp) {
  if (event.kind != kerno::WindowEvent::Kind::Moved) return;
  // A failed query counts as neither fullscreen nor maximized.
  if (window.is_fullscreen().value_or(false) || window.is_maximized().value_or(false)) return;

  {
    const auto now = window.app().runtime().clock().now_mono();
    // The stamp is set before the size checks, so a move that ends without a resize still starts a
    // new throttle interval. The first move always passes.
    auto last = stamp.lock_anyway();
    if (last->has_value() && now - **last < kAutofitThrottle) return;
    *last = now;
  }

  auto outer = window.outer_size();
  if (!outer) return;
  // The probe point is the horizontal middle of the window, 12 px below its top edge. The monitor
  // containing that point is taken as the one the window moved onto.
  const double probe_x = event.position.x + outer->width * 0.5;
  const double probe_y = event.position.y + 12.0;

  auto monitors = window.available_monitors();
  if (!monitors) return;
  const kerno::Monitor* picked = nullptr;
  for (const auto& m : *monitors) {
    const double left = m.position.x;
    const double top = m.position.y;
    // Bounds are half-open, so a point on a monitor's right or bottom edge belongs to the
    // neighbouring one; the first match in the list wins.
    if (left <= probe_x && probe_x < left + m.size.width && top <= probe_y && probe_y < top + m.size.height) {
      picked = &m;
      break;
    }
  }
  if (!picked) return;

  auto inner = window.inner_size();
  if (!inner) return;
  const double scale = sane_scale(window.scale_factor().value_or(1.0));
  const double cw = inner->width / scale;
  const double ch = inner->height / scale;

  const auto fitted = fit_size_to_monitor(*picked, cw, ch);
  // A fitted size below 400 x 200 is not applied.
  if (fitted.width < 400 || fitted.height < 200) return;
  // The 1 px tolerance keeps rounding differences from causing a resize. Since the fit never grows
  // a size, this path only shrinks the window.
  if (fitted.width < cw - 1 || fitted.height < ch - 1) {
    support::out_line(fmt::format("窗口拖入较小显示器，自动适配: {:.0f}x{:.0f} -> {:.0f}x{:.0f}", cw, ch, fitted.width,
                                  fitted.height));
    if (auto s = window.set_size(fitted); !s) {
      support::err_line(fmt::format("Failed to autofit window size: {}", s.error()));
    }
  }
}

// A window whose check fails ends here after logging; the hot-zone install logs its own failure.
void apply_resize_border(const kerno::Window& window) {
  if (auto handle = native_handle(window); !handle) {
    support::err_line(fmt::format("Failed to get window handle: {}", handle.error()));
    return;
  }
  // The window is frameless; the shell's resize band stands in for a sizing frame.
  support::out_line("✓ 已应用 WS_THICKFRAME 样式");
  if (auto s = install_resize_hot_zone(window); !s) {
    support::err_line(fmt::format("Failed to apply custom resize border: {}", s.error()));
  }
}

kerno::Status install_resize_hot_zone(const kerno::Window& window) {
  if (auto handle = native_handle(window); !handle) {
    return kerno::fail(fmt::format("Failed to get window handle: {}", handle.error()));
  }
  // Only success or failure of set_resize_border is tested; the band width is kResizeBorderPx.
  if (!window.set_resize_border(kResizeBorderPx)) return kerno::fail("Failed to install window subclass");
  support::out_line(fmt::format("✓ 已安装自定义缩放热区处理器（热区宽度: {}px）", kResizeBorderPx));
  return kerno::ok();
}

void apply_window_shadow(const kerno::Window& window, bool on) {
  // The shell's shadow switch; backends without one treat it as a no-op.
  if (auto s = window.set_shadow(on); !s) {
    support::err_line(fmt::format("设置窗口阴影跳过：无法获取 HWND: {}", s.error()));
  }
}

// Gives the monitor's logical size, its physical width and height over its sanitised scale. For
// example, 3840 x 2160 at scale 2 gives 1920 x 1080 with scale_factor 2.
kerno::Result<ScaledSize> get_screen_size(const kerno::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor) return kerno::fail(monitor.error());
  if (!monitor->has_value()) return kerno::fail("无法获取当前显示器信息");
  const auto& m = **monitor;
  const double scale = sane_scale(m.scale_factor);
  return scaled(m.size.width / scale, m.size.height / scale, scale);
}

// A current monitor must be found before the inner size is read. A failed scale query is an error
// here, unlike in window_logical_size, where it counts as 1.
kerno::Result<ScaledSize> get_window_size(const kerno::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor) return kerno::fail(monitor.error());
  if (!monitor->has_value()) return kerno::fail("无法获取当前显示器信息");
  auto inner = window.inner_size();
  if (!inner) return kerno::fail(fmt::format("获取窗口内部尺寸失败: {}", inner.error()));
  auto factor = window.scale_factor();
  if (!factor) return kerno::fail(fmt::format("获取窗口缩放因子失败: {}", factor.error()));
  const double scale = sane_scale(*factor);
  return scaled(inner->width / scale, inner->height / scale, scale);
}

kerno::Result<ScaledSize> adapt_size(const kerno::Window& window, double design_width, double design_height) {
  auto screen = get_screen_size(window);
  if (!screen) return kerno::fail(screen.error());
  const double w = screen->width;
  const double h = screen->height;
  // A screen wider than 16:9 is matched by height, otherwise by width. For example, 2560 x 1080
  // gives k = 1 and a size of design_width x 1080, while 1280 x 1024 gives k = 2/3 and 1280 x
  // design_height * 2/3.
  if (w / h > kSixteenByNine) {
    const double k = h / 1080.0;
    return scaled(design_width * k, h, k);
  }
  const double k = w / 1920.0;
  return scaled(w, design_height * k, k);
}

kerno::Result<ScaledSize> scale_size(const kerno::Window& window, double /*design_width*/, double /*design_height*/) {
  auto size = get_window_size(window);
  if (!size) return kerno::fail(size.error());
  const double w = size->width;
  // Keeps the window width and scales the height by the width over 447. An 894 x 300 window gives
  // factor 2 and a size of 894 x 600.
  return scaled(w, size->height * w / kCardDesignWidth, w / kCardDesignWidth);
}

}  // namespace marovia::window_manager
