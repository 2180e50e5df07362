#pragma once
// The part of the process-wide state that the window manager reads and
// writes: the main window's place and flags. The application's state extends
// it and is found under this type too, so this folder needs nothing of the
// layers above it.
#include <cstdint>
#include <optional>
#include <utility>

#include "support/locked.hpp"

namespace marovia::window_manager {

struct WindowManagerState {
  template <class T>
  using Field = support::Locked<T>;

  Field<bool> tray_visible{true};
  Field<bool> is_minimized{false};
  Field<bool> keep_running{false};
  Field<std::optional<std::pair<std::int32_t, std::int32_t>>> main_position;
  Field<bool> is_maximized{false};
  Field<bool> use_old_version{false};
};

}  // namespace marovia::window_manager
