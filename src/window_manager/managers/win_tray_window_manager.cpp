#include "window_manager/managers/win_tray_window_manager.hpp"

#include <cassert>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "support/console.hpp"

namespace marovia::window_manager::managers {

namespace {

// 32-bit signed arithmetic that wraps, as the placement rule asks.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::shared_ptr<TrayWindowContext> context_of(const kerno::App& app) { return app.state<TrayWindowContext>(); }

}  // namespace

kerno::Status position_tray_window(const kerno::App& app, const kerno::Window& window, double height) {
  auto main = app.window("main");
  if (!main) return kerno::ok();
  std::optional<kerno::Monitor> monitor;
  if (auto m = main->current_monitor(); m && *m) monitor = **m;
  if (!monitor) {
    if (auto p = main->primary_monitor(); p && *p) monitor = **p;
  }
  if (!monitor) return kerno::ok();

  const std::int64_t mx = monitor->position.x, my = monitor->position.y;
  const std::int64_t mw = monitor->size.width, mh = monitor->size.height;
  std::int32_t x = 0, y = 0;
  if (auto inner = window.inner_size()) {
    x = wrap(mx + mw - inner->width - 20);
    y = wrap(my + mh - inner->height - 75);
  } else {
    x = wrap(mx + mw - 360);
    y = wrap(my + mh - clamp_u32(height) - 75);
  }
  support::out_line(fmt::format("托盘窗口定位 - 监视器位置: ({}, {}), 屏幕尺寸: {}x{}, 窗口位置: ({}, {})", monitor->position.x,
                                monitor->position.y, monitor->size.width, monitor->size.height, x, y));
  if (auto moved = window.set_position(kerno::PhysicalPosition{x, y}); !moved) {
    return kerno::fail("Failed to set window position: " + moved.error());
  }
  return kerno::ok();
}

void toggle_tray_window(const kerno::App& app, support::Locked<bool>& tray_visible) {
  // The lock below is held while window calls wait for the main thread: taken
  // there, the loop could never answer them.
  assert(!app.on_main_thread() && "toggle_tray_window must run in a task");
  if (app.on_main_thread()) {
    support::err_line("toggle_tray_window called on the main thread; running it as a task");
    spawn_toggle_tray_window_task(app);
    return;
  }
  // Held for the whole toggle, window operations included, and taken before
  // the window is looked at, so that two presses toggle one after the other.
  auto flag = tray_visible.lock_anyway();
  const bool main_open = app.window("main").has_value();
  auto tray = app.window(kTrayWindowLabel);
  bool visible = false;
  if (tray) {
    auto v = tray->is_visible();
    visible = v && *v;
  }
  support::out_line(fmt::format("Current state - Main window open: {}, Tray visible: {}, New-window visible: {}", main_open,
                                *flag, visible));
  if (!tray) {
    support::out_line("new-window not found");
    return;
  }
  if (visible) {
    if (auto hidden = tray->hide(); hidden) {
      support::out_line("new-window hidden");
    } else {
      support::err_line("Failed to hide new-window: " + hidden.error());
    }
    return;
  }
  if (auto placed = position_tray_window(app, *tray, 85); !placed) {
    support::err_line("Failed to position window: " + placed.error());
  }
  if (auto shown = tray->show(); shown) {
    support::out_line("new-window shown");
    (void)tray->set_focus();
  } else {
    support::err_line("Failed to show new-window: " + shown.error());
  }
}

void toggle_tray_window_task(const kerno::App& app) {
  auto context = context_of(app);
  if (context && context->tray_visible) toggle_tray_window(app, *context->tray_visible);
}

void spawn_toggle_tray_window_task(const kerno::App& app) {
  app.spawn("toggle_tray_window_task", [app] { toggle_tray_window_task(app); });
}

}  // namespace marovia::window_manager::managers
