/*
 * Maps points on a 1920 x 1080 design screen to physical positions on a real monitor and moves a
 * window there. The offset is scaled per axis from the monitor's physical size, rounded and added
 * to the monitor's origin, with saturate keeping every step inside 32 bits.
 */
#include "window_manager/utils/position.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/core.h>

#include "support/console.hpp"
#include "window_manager/numbers.hpp"

namespace marovia::window_manager {

// For example, a 2560 x 1440 monitor at (1920, 0) gives kx = ky = 4/3, so design point (960, 540)
// becomes offset (1280, 720) and position (3200, 720). A NaN coordinate gives offset 0.
kerno::PhysicalPosition design_to_physical(const kerno::Monitor& monitor, double x, double y) {
  const double kx = static_cast<double>(monitor.size.width) / kDesignScreenWidth;
  const double ky = static_cast<double>(monitor.size.height) / kDesignScreenHeight;
  const auto dx = saturate<std::int32_t>(std::round(x * kx));
  const auto dy = saturate<std::int32_t>(std::round(y * ky));
  // The sum is taken in 64 bits so that a far-off origin cannot wrap.
  return {saturate<std::int32_t>(static_cast<double>(std::int64_t{monitor.position.x} + dx)),
          saturate<std::int32_t>(static_cast<double>(std::int64_t{monitor.position.y} + dy))};
}

kerno::Status place_at_design_position(const kerno::Window& window, double x, double y,
                                       const kerno::Window& reference) {
  // A failed query passes the shell's error on; a query that succeeds but finds no monitor fails
  // with its own text.
  auto monitor = reference.current_monitor();
  if (!monitor) return kerno::fail(monitor.error());
  if (!monitor->has_value()) return kerno::fail("无法获取当前显示器");
  const auto pos = design_to_physical(**monitor, x, y);
  support::out_line(fmt::format("最终位置x{}", pos.x));
  support::out_line(fmt::format("最终位置y{}", pos.y));
  // The result of set_position is the result of the whole call.
  return window.set_position(pos);
}

}  // namespace marovia::window_manager
