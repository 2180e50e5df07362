#pragma once
// The taskbar price window `new-window`: a small frameless window in the
// bottom-right corner of the main window's monitor, showing the portal's
// intermediate page with the options the main page chose. Built, refreshed
// and closed by action URLs, shown and hidden by hotkeys; its page talks to
// the shell by navigating to myapp:// addresses, which its hook answers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "support/clock.hpp"
#include "support/locked.hpp"
#include "support/url.hpp"

namespace marovia::window_manager::managers {

inline constexpr const char* kTrayWindowLabel = "new-window";
// The error of a call that finds no `new-window` (of kind not_found).
inline constexpr const char* kTrayWindowNotFound = "Window not found";
inline constexpr const char* kTrayWindowTitle = "黄金盯盘";
inline constexpr const char* kTrayLogTarget = "Marovia::window_manager::managers::tray_window_manager";
inline constexpr double kTrayWindowWidth = 340;
// Largest window side, physical pixels, that the display server takes.
inline constexpr std::uint32_t kMaxWindowSide = 32767;

// What the application hands the taskbar window, registered as managed
// state: the environment's intermediate page, the package version, the
// application state's `tray_visible` field, and which documents may send the
// page's requests.
struct TrayWindowContext {
  std::string intermediate_url;
  std::string package_version;
  std::shared_ptr<support::Locked<bool>> tray_visible;
  std::function<bool(const std::string& document_url)> is_trusted_document;
  // Number of the latest action URL; a delayed close yields to a later one.
  std::atomic<std::uint64_t> latest_action{0};
};

// The seven inputs of an action URL: its text, then the raw (undecoded)
// option values, each absent when its key is missing.
struct TrayActionInputs {
  std::string action_url;
  std::optional<std::string> selected_options;
  std::optional<std::string> has_choose_content_model;
  std::optional<std::string> has_choose_deal_model;
  std::optional<std::string> switch_value;
  std::optional<std::string> watch_mode;
  std::optional<std::string> display_options;
};

// Focus of one created window, shared by its navigation and focus hooks.
struct TrayFocusState {
  bool focused = false;
  std::uint64_t focused_at_ms = 0;  // Unix ms of the last focus gain; 0 while not focused
};
using SharedFocusState = std::shared_ptr<support::Locked<TrayFocusState>>;

// ---- addresses and size --------------------------------------------------

// The tray page address: "" without selectedOptions, else
// "{intermediate}/?selectedOptions=..." and the present options in the order
// deal, content, watch mode, display options, values pasted as they are.
std::string tray_window_url(const std::string& intermediate_url, const std::optional<std::string>& selected_options,
                            const std::optional<std::string>& has_choose_deal_model,
                            const std::optional<std::string>& has_choose_content_model,
                            const std::optional<std::string>& watch_mode,
                            const std::optional<std::string>& display_options);

// The address the window loads: the tray page address parsed, serialised,
// "&version={version}" appended, parsed again.
kerno::Result<support::Url> tray_loaded_address(const std::string& tray_url, const std::string& version);

// Logical height for an address: 80 + 30 n + a + b from its query (150
// without a query).
std::uint64_t tray_window_height(const std::string& url);

// A window size, physical pixels, as the display server can take it.
std::uint32_t clamp_window_side(double physical);

// ---- the window ----------------------------------------------------------

kerno::Status position_tray_window(const kerno::App& app, const kerno::Window& window, double height);

// Destroys `new-window`: "Window not found" (not_found) when there is none.
kerno::Status close_tary_window(const kerno::App& app);

// Creates, refreshes or closes the window for one action URL. `number` is
// the action's place in the order of action URLs (0: not numbered).
void update_tray_window(const kerno::App& app, const TrayActionInputs& inputs, std::uint64_t number = 0);
// The task body: waits 1 ms on the runtime's clock, then update_tray_window.
void update_tray_window_task(const kerno::App& app, const TrayActionInputs& inputs, std::uint64_t number = 0);
// Numbers the action URL (in the caller's order) and spawns its task.
void spawn_update_tray_window_task(const kerno::App& app, TrayActionInputs inputs);

// Hides a visible `new-window`, or places, shows and focuses a hidden one.
// Never creates the window. Holds `tray_visible` for its whole run while its
// window calls wait for the main thread, so it must never run there: callers
// spawn toggle_tray_window_task.
void toggle_tray_window(const kerno::App& app, support::Locked<bool>& tray_visible);
// The task body: toggle_tray_window with the context's `tray_visible`
// (nothing without a context).
void toggle_tray_window_task(const kerno::App& app);
// Spawns toggle_tray_window_task; what every hotkey handler calls.
void spawn_toggle_tray_window_task(const kerno::App& app);

// ---- hooks ---------------------------------------------------------------

// The window-event hook: records focus gains and losses with the clock's time.
void on_tray_window_focus(support::Locked<TrayFocusState>& focus, const support::Clock& clock,
                          const kerno::WindowEvent& event);

// The top-frame answer hook: lets every address but myapp:// ones through;
// those it drops and carries out when a trusted document of the window
// asked for them (NavigationRequest::from_trusted_document).
bool handle_tray_navigation(const kerno::App& app, const SharedFocusState& focus,
                            const kerno::NavigationRequest& request);

// Carries out one request of the page (any myapp:// address but main).
void handle_tray_protocol_url(const std::string& url, const kerno::App& app);

// The value of "width=" or "height=": an optional "+" and decimal digits, at
// most 4294967295; none otherwise.
std::optional<std::uint32_t> read_u32_decimal(const std::string& text);

}  // namespace marovia::window_manager::managers
