#pragma once
// Child web windows: opened by the portal's pages through
// "myapp://openWebWindow?..." in the main window, or by the presets with
// options of their own. A window is built hidden, sized, placed, and only
// then shown; an existing window with the label is brought forward or closed
// and rebuilt.
#include <cstdint>
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "web_window/options.hpp"

namespace marovia::web_window {

// What child windows need of the program's configuration, managed by the
// application (App::manage) at set-up.
struct ChildWindowEnv {
  std::string adapter_script_url;  // loaded by the adapter loader (inject=ferrow)
};
std::string adapter_script_url(const kerno::App& app);

// The monitor that screen shares and monitor centring refer to: the current
// monitor of `main`, else the primary monitor as the first window sees it.
struct ReferenceMonitor {
  double width = 0;    // logical
  double height = 0;   // logical
  std::int32_t x = 0;  // physical origin
  std::int32_t y = 0;
  double scale_factor = 1;
};
std::optional<ReferenceMonitor> reference_monitor(const kerno::App& app);

kerno::LogicalSize compute_web_window_size(const kerno::App& app, const WebWindowOptions& options);
void place_web_window(const kerno::App& app, const kerno::Window& window, const WebWindowOptions& options, double w,
                      double h);
// Keeps width / height at `ratio` while the user resizes.
void lock_aspect_ratio(const kerno::Window& window, double ratio);

// Runs in a task: waits on the runtime's clock while an old window closes.
// The new window, or none when an existing one was only brought forward.
kerno::Result<std::optional<kerno::Window>> open_web_window(const kerno::App& app, WebWindowOptions options);

// The main window's check for "myapp://openWebWindow": true when the address
// is one (the caller blocks the navigation); the window opens in a task.
bool intercept_open_web_window(const std::string& address, const kerno::App& app);
// That task's body.
void handle_open_web_window_url(const kerno::App& app, const std::string& address);

}  // namespace marovia::web_window
