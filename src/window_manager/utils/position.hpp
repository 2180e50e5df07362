#pragma once
// Placement by coordinates of a 1920 x 1080 design screen, on the monitor of a
// reference window.
#include "kerno/app.hpp"

namespace marovia::window_manager {

inline constexpr double kDesignScreenWidth = 1920;
inline constexpr double kDesignScreenHeight = 1080;

// Physical position of design point (x, y) on `monitor`: origin plus the
// scaled offset rounded half away from zero, saturated to 32 bits.
kerno::PhysicalPosition design_to_physical(const kerno::Monitor& monitor, double x, double y);

// Moves `window` to design point (x, y) on the current monitor of `reference`.
kerno::Status place_at_design_position(const kerno::Window& window, double x, double y, const kerno::Window& reference);

}  // namespace marovia::window_manager
