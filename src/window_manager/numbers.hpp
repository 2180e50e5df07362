#pragma once
// One conversion for every number that comes from a page or a monitor: a
// value that is not a number becomes 0, a value outside the target's range is
// clamped to it. Integer targets truncate towards zero; round first where a
// caller wants rounding.
#include <cmath>
#include <concepts>
#include <limits>

namespace marovia::window_manager {

template <class T>
T saturate(double value) {
  if (std::isnan(value)) return T{0};
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (value <= lo) return std::numeric_limits<T>::lowest();
  if constexpr (std::integral<T>) {
    // `hi` may round up past the type's maximum (64-bit types), so compare with >=.
    if (value >= hi) return std::numeric_limits<T>::max();
  } else {
    if (value > hi) return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

// A scale factor as monitors and windows report it; 0, negative or not a
// finite number counts as 1.
inline double sane_scale(double scale) { return (!std::isfinite(scale) || scale <= 0.0) ? 1.0 : scale; }

}  // namespace marovia::window_manager
