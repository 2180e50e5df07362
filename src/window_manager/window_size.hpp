#pragma once
// Main-window geometry: the two design sizes fitted uniformly into a monitor,
// centring now and again 200 ms later, the refit when the window is dragged
// onto a smaller monitor, the frameless resize band and shadow, and the size
// commands that tell a page how large its screen and its window are.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kerno/app.hpp"
#include "support/locked.hpp"

namespace marovia::window_manager {

// The answer of the size commands. Serialised with exactly these keys, in this order.
struct ScaledSize {
  double width = 0;
  double height = 0;
  double scale_factor = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ScaledSize&) const = default;
};

// Design sizes of the main window (logical pixels) for the two page versions.
inline constexpr kerno::LogicalSize kOldVersionSize{1380, 1070};
inline constexpr kerno::LogicalSize kNewVersionSize{1600, 880};
// Width of the band along a frameless window's edges that starts a resize.
inline constexpr std::uint32_t kResizeBorderPx = 20;

// Shrinks w x h uniformly into 0.9 (scale <= 1.2) or 0.85 (scale > 1.2) of the
// monitor's logical size; never enlarges. Prints what it decided.
kerno::LogicalSize fit_size_to_monitor(const kerno::Monitor& monitor, double w, double h);
// The same on the window's current monitor, else the primary monitor, else unchanged.
kerno::LogicalSize fit_size_to_window_monitor(const kerno::Window& window, double w, double h);
// The same on the primary monitor, asked through `main`, else through the
// first window; unchanged when neither answers.
kerno::LogicalSize fit_size_to_main_monitor(const kerno::App& app, double w, double h);

struct LogicalWindowSize {
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};
// Inner size divided by the scale factor; none when the size is unreadable.
std::optional<LogicalWindowSize> window_logical_size(const kerno::Window& window);

// Sets the fitted design size of the page version, clears the minimum size
// and, with `centre`, centres the window now and once more 200 ms later.
void apply_version_window_size(const kerno::Window& window, bool old_version, bool centre);
// Centres the window again after 200 ms on the runtime's clock.
void center_window_later(const kerno::Window& window);

// Throttle of one autofit hook: the instant of the last monitor check.
using AutofitStamp = support::Locked<std::optional<std::chrono::steady_clock::time_point>>;
inline constexpr std::chrono::milliseconds kAutofitThrottle{200};

// Installs `autofit_on_monitor_change` as a window-event listener of `window`.
void register_autofit_listener(const kerno::Window& window);
// The refit hook: after a move, shrinks the window when the monitor under the
// middle of its top edge is too small for it.
void autofit_on_monitor_change(const kerno::Window& window, const kerno::WindowEvent& event, AutofitStamp& stamp);

// Frameless resizing: the shell's resize band of kResizeBorderPx along the edges.
void apply_resize_border(const kerno::Window& window);
kerno::Status install_resize_hot_zone(const kerno::Window& window);
// The window manager's shadow on or off.
void apply_window_shadow(const kerno::Window& window, bool on);

// Page commands.
kerno::Result<ScaledSize> get_screen_size(const kerno::Window& window);
kerno::Result<ScaledSize> get_window_size(const kerno::Window& window);
kerno::Result<ScaledSize> adapt_size(const kerno::Window& window, double design_width, double design_height);
// Window width / 447 as the price card's scale; the design numbers do not enter the answer.
kerno::Result<ScaledSize> scale_size(const kerno::Window& window, double design_width, double design_height);

}  // namespace marovia::window_manager
