#pragma once
// The main window `main`: the one factory that builds it (at set-up and on
// both rebuild roads), hiding it to the tray and showing it again with its
// maximised state and position, the minimise / close / activate commands, the
// rebuild after it was destroyed, and its window-event hook (focus repair of a
// collapsed window, close interception).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kerno/app.hpp"

namespace marovia::window_manager {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kMainTitle = "Marovia";
inline constexpr kerno::LogicalSize kMainBuildSize{1380, 1070};
inline constexpr std::chrono::milliseconds kMainRepeatDelay{80};

// What every build of `main` carries, registered by start-up as managed state
// before the first build. A missing factory builds `main` without scripts or
// router.
struct MainWindowFactory {
  // Document-start scripts of `main` (the main-page initialization script).
  std::vector<std::string> initialization_scripts;
  // The main navigation router: its navigation hook and the top-frame
  // response hook where it acts.
  kerno::NavigationHook navigation;
  kerno::NavigationHook top_frame_response;
  // The origins whose myapp:// requests the router acts on.
  std::function<bool(const std::string& origin)> trusts_origin;
  // Online entry URL, "{main_url}&version={version}", used by the rebuild.
  std::string entry_url;
  // Closes the taskbar price window; when empty, `new-window` is destroyed directly.
  std::function<kerno::Status(const kerno::App&)> close_tray_window;
};

// The one factory: builds `main` on `url` (inner 1380 x 1070, title
// "Marovia", frameless, the factory's scripts and router), with the close
// interception and focus repair (`on_main_window_event`) and the cross-monitor
// autofit hook installed.
kerno::Result<kerno::Window> build_main_window(const kerno::App& app, kerno::WindowUrl url, bool visible);

// Page-version flag of an address: "oldVersion=" in its query with the value
// "true" or empty. An address that does not parse is the new version.
bool parse_old_version_param(const std::string& url);

// Hiding and showing (main thread), and their wrappers for any thread.
void hide_main_window(const kerno::App& app, const kerno::Window& window);
void hide_main_window_to_tray(const kerno::App& app, const kerno::Window& window);
void show_main_window(const kerno::App& app, const kerno::Window& window);
void show_main_window_from_tray(const kerno::App& app, const kerno::Window& window);

std::optional<std::pair<std::int32_t, std::int32_t>> saved_main_position(const kerno::App& app);
void set_window_position(const kerno::Window& window, std::int32_t x, std::int32_t y);
void restore_main_maximized(const kerno::Window& window);
void restore_main_maximized_later(const kerno::Window& window);
void set_main_position_later(const kerno::Window& window, std::int32_t x, std::int32_t y);

// Page commands.
kerno::Status set_window_minimized(const kerno::App& app, bool minimized);

enum class CloseOutcome {
  Hidden,   // answer the page with null
  Exiting,  // the process is ending: no answer reaches the page
};
kerno::Result<CloseOutcome> close_main_window(const kerno::App& app);
kerno::Status activate_main_window(const kerno::App& app);

// Body of the thread a `myapp://main` request starts.
void restore_or_recreate_main_window(const kerno::App& app, const std::string& url);

// The window-event hook of `main`.
void on_main_window_event(const kerno::App& app, const kerno::WindowEvent& event);

}  // namespace marovia::window_manager
