#pragma once
// What a backend (headless, GTK, later others) implements. The core calls
// every method on the main thread, with a label that names an existing window
// unless stated otherwise; errors are texts. Backends report what happens on
// the desktop through BackendHost, also on the main thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kerno/types.hpp"

namespace kerno {

class Runtime;

// The core's side, as the backend sees it.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A page's navigation is about to start; false blocks it.
  virtual bool on_navigation(const NavigationRequest& request) = 0;
  // The top frame's main resource answered (request.target: its final
  // address); false drops the response and the backend keeps the current
  // document, reporting no load failure for it.
  virtual bool on_top_frame_response(const NavigationRequest& request) = 0;
  // A new document was committed in the window's top frame.
  virtual void on_page_load_started(const std::string& label, const std::string& url) = 0;
  virtual void on_page_loaded(const std::string& label, const std::string& url) = 0;
  // A raw message from the page bridge (not yet parsed or checked).
  virtual void on_page_message(const std::string& label, const std::string& url, const std::string& message) = 0;
  // Window events. CloseRequested: the backend closes the window unless the
  // event was prevented; Destroyed after the window is gone.
  virtual void on_window_event(const WindowEvent& event) = 0;
  virtual SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) = 0;
  virtual void on_tray_event(const TrayEvent& event) = 0;
  virtual void on_shortcut(const std::string& accelerator) = 0;
  // The last window was closed by the user.
  virtual void on_last_window_closed() = 0;
  // The web process behind the window's page ended; the page shows nothing
  // live any more until it is loaded again.
  virtual void on_web_process_ended(const std::string& label, WebProcessEnd how) {
    (void)label;
    (void)how;
  }
};

// What the core gives the backend when it creates a window.
struct BackendWindowSpec {
  WindowOptions options;             // hooks are the core's; the backend calls the host
  std::string start_url;             // resolved address (kerno://localhost/... or external)
  std::string bridge_script;         // to inject at document start, top frame only, before the init scripts
  std::vector<std::string> schemes;  // custom schemes to serve (besides "kerno")
};

// Windows, each with one web view: geometry and state, pages, scripts.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  virtual Status create_window(const BackendWindowSpec& spec) = 0;
  virtual Status destroy_window(const std::string& label) = 0;
  // As the user's close button: the backend raises CloseRequested.
  virtual Status request_close(const std::string& label) = 0;

  virtual Result<PhysicalSize> inner_size(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<PhysicalPosition> inner_position(const std::string& label) = 0;
  // Where the window is being put: the inner size and outer position last
  // asked for that the window system has not confirmed yet, else the current
  // ones. A window system applies a size or move late (at its configure), and
  // reads before that give the old values.
  virtual Result<PhysicalSize> target_inner_size(const std::string& label) { return inner_size(label); }
  virtual Result<PhysicalPosition> target_outer_position(const std::string& label) { return outer_position(label); }
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  virtual Result<bool> is_maximized(const std::string& label) = 0;
  virtual Result<bool> is_fullscreen(const std::string& label) = 0;
  virtual Result<bool> is_focused(const std::string& label) = 0;
  virtual Result<bool> is_always_on_top(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::string> url(const std::string& label) = 0;
  virtual Result<std::string> title(const std::string& label) = 0;

  virtual Status show(const std::string& label) = 0;
  virtual Status hide(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual Status minimize(const std::string& label) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status maximize(const std::string& label) = 0;
  virtual Status unmaximize(const std::string& label) = 0;
  virtual Status center(const std::string& label) = 0;
  virtual Status set_size(const std::string& label, const Size& size) = 0;
  virtual Status set_position(const std::string& label, const Position& pos) = 0;
  virtual Status set_min_size(const std::string& label, const std::optional<Size>& size) = 0;
  virtual Status set_max_size(const std::string& label, const std::optional<Size>& size) = 0;
  virtual Status set_resizable(const std::string& label, bool on) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on) = 0;
  virtual Status set_always_on_bottom(const std::string& label, bool on) = 0;
  virtual Status set_skip_taskbar(const std::string& label, bool on) = 0;
  virtual Status set_title(const std::string& label, const std::string& title) = 0;
  // Makes `owner` (an existing window) the owner of `label`; none frees it.
  virtual Status set_owner(const std::string& label, const std::optional<std::string>& owner) = 0;
  virtual Status set_aspect_ratio(const std::string& label, std::optional<double> ratio) = 0;
  virtual Status set_resize_border(const std::string& label, std::uint32_t px) = 0;
  virtual Status set_shadow(const std::string& label, bool on) = 0;
  virtual Status start_dragging(const std::string& label) = 0;
  virtual Status embed_in_desktop(const std::string& label) = 0;

  // The web view.
  virtual Status open_devtools(const std::string& label) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Result<Image> capture(const std::string& label) = 0;
  // The same picture handed to `done` on the main thread, now or later,
  // without running the loop inside the call. `done` is called once; a backend
  // that drops it uncalled (the loop ended) leaves the waiter an error.
  virtual void capture_async(const std::string& label, std::function<void(Result<Image>)> done) {
    done(capture(label));
  }
  // Runs `script` in the window's top frame; `done` (may be empty) gets the
  // completion value as JSON or the error, on the main thread.
  virtual Status eval(const std::string& label, const std::string& script, std::function<void(Result<json>)> done) = 0;
  // Delivers an event to the window's page bridge.
  virtual Status deliver_event(const std::string& label, const PageEvent& event) = 0;
  // A JavaScript function expression that hands one message text from the
  // page to BackendHost::on_page_message: the bridge script posts through it.
  virtual std::string bridge_post_function() const = 0;
};

// The tray icon.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual Status tray_create(const TrayOptions& options) = 0;
  virtual Status tray_set_menu(const Menu& menu) = 0;
  virtual Status tray_set_icon(const Image& icon) = 0;
  virtual Status tray_set_tooltip(const std::string& text) = 0;
  virtual Status tray_set_visible(bool visible) = 0;
};

// What the desktop offers besides windows: global shortcuts, dialogs,
// wallpaper, launch at login, the default browser, the pointer.
class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // Global shortcuts (accelerators such as "CommandOrControl+Shift+D").
  virtual Status shortcut_register(const std::string& accelerator) = 0;
  virtual Status shortcut_unregister(const std::string& accelerator) = 0;

  virtual Status message_box(const std::string& title, const std::string& text, MessageKind kind) = 0;
  // The desktop wallpaper: the path of its image file; an error when the
  // desktop shows a plain colour or a picture that is not a local file.
  virtual Result<std::string> wallpaper() = 0;
  // `path` is absolute (the core refuses others).
  virtual Status set_wallpaper(const std::string& path) = 0;
  // A plain-colour desktop, no picture.
  virtual Status set_plain_wallpaper() = 0;
  // The image file the desktop shows by default, or an error when it has none.
  virtual Result<std::string> default_wallpaper() = 0;
  // The whole wallpaper setting as it stands (every key, light and dark).
  virtual Result<SavedWallpaper> save_wallpaper() = 0;
  // Puts a saved setting back key by key. A key that named an image file
  // which no longer exists goes back to the desktop's default; the answer
  // lists those files.
  virtual Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) = 0;
  // Whether `bytes` decode as a whole PNG image within the decoder's size
  // limits; the error says why not. Called on any thread.
  virtual Status check_image(const std::string& bytes) = 0;
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status enable_autostart() = 0;
  virtual Status disable_autostart() = 0;
  virtual bool is_elevated() = 0;
  virtual Status open_external(const std::string& url) = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;
};

class Backend : public WindowBackend, public TrayBackend, public DesktopBackend {
 public:
  ~Backend() override = default;
  virtual const char* name() const = 0;

  // Called once, before anything else, on the thread that becomes the main thread.
  virtual Status init(BackendHost& host, const std::vector<std::string>& schemes) = 0;
  // Called right after init with the shell's runtime; a backend with a manual
  // main-thread queue hands its pump to the runtime here.
  virtual void attach_runtime(Runtime& runtime) { (void)runtime; }

  // Main loop. run() blocks, calling `on_ready` once the loop is running,
  // until quit(); post() queues work for the loop and fails once it ended.
  virtual void run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  virtual Status post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
};

}  // namespace kerno
