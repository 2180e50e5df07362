#pragma once
// The Kerno shell as the system sees it: the application handle, windows by
// label, page events, the page command channel, tray, global shortcuts, the
// desktop operations, and the builder that assembles it all.
//
// Every handle is cheap to copy and may be used from any thread: on the main
// thread a call runs inline; elsewhere it is marshalled to the main thread
// and waited for.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

#include "kerno/runtime.hpp"
#include "kerno/types.hpp"

namespace kerno {

class Backend;
class Core;
class App;

// ---- windows -------------------------------------------------------------

// Text of the error when a handle names a window that does not exist.
std::string window_not_found_text(const std::string& label);

class Window {
 public:
  Window() = default;
  Window(std::shared_ptr<Core> core, std::string label);

  const std::string& label() const { return label_; }
  App app() const;
  bool exists() const;

  // Queries.
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalPosition> outer_position() const;
  // The size and position the window is being given: what was last asked and
  // is not applied yet, else the current ones. Placement computed from a size
  // or position just set reads these, never the (still old) current values.
  Result<PhysicalSize> target_inner_size() const;
  Result<PhysicalPosition> target_outer_position() const;
  Result<PhysicalPosition> inner_position() const;
  Result<double> scale_factor() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_focused() const;
  Result<bool> is_always_on_top() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> available_monitors() const;
  Result<std::string> url() const;  // address of the current document
  Result<std::string> title() const;

  // Operations.
  Status show() const;
  Status hide() const;
  Status close() const;    // as the user's close: raises CloseRequested (preventable)
  Status destroy() const;  // closes without asking
  Status set_focus() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status center() const;
  Status set_size(Size size) const;         // inner size
  Status set_position(Position pos) const;  // outer position
  Status set_min_size(std::optional<Size> size) const;
  Status set_max_size(std::optional<Size> size) const;
  Status set_resizable(bool on) const;
  Status set_always_on_top(bool on) const;
  Status set_always_on_bottom(bool on) const;
  Status set_skip_taskbar(bool on) const;
  Status set_title(const std::string& title) const;
  // Width / height kept by the window manager while the user resizes; none to free it.
  Status set_aspect_ratio(std::optional<double> ratio) const;
  // Frameless windows: the band along the edges (logical px) that starts a resize.
  Status set_resize_border(std::uint32_t px) const;
  Status set_shadow(bool on) const;
  Status start_dragging() const;
  Status open_devtools() const;
  Status navigate(const std::string& url) const;
  // The page this window stands for: when its web process ends on its own,
  // the window loads this address again (without one, its current page).
  Status set_own_address(const std::string& url) const;
  // Keeps the window in the desktop layer (below all others, on every workspace).
  Status embed_in_desktop() const;
  // The client area as RGBA pixels, physical size. From another thread this
  // waits for the backend's asynchronous capture while the main loop runs on.
  Result<Image> capture() const;

  // Scripts.
  Status eval(const std::string& script) const;
  // Runs `script` and hands its completion value (as JSON) or error to `done`,
  // on the main thread, later.
  Status eval_with_result(const std::string& script, std::function<void(Result<json>)> done) const;

  // Events.
  // Sends an event from this window: delivered to every open window whose page
  // listens for it globally or for this window as source.
  Status emit(const std::string& event, const json& payload) const;
  // Adds a window-event listener (after any given at creation); its id
  // removes it again. 0 when the window is gone.
  HookId on_window_event(WindowEventHook hook) const;
  void remove_window_event_hook(HookId id) const;
  // Keeps this window above `owner` and with it (transient for it); none
  // frees it.
  Status set_owner(const std::optional<std::string>& owner_label) const;

 private:
  std::shared_ptr<Core> core_;
  std::string label_;
};

// ---- page commands -------------------------------------------------------

// One command message from a page that passed the shell's checks.
class Invoke {
 public:
  Window window;
  std::string command;
  json args = json::object();  // every other top-level key of the message
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  std::string url;  // address of the calling page

  // Answers the call, once; later answers are ignored. Any thread. The
  // answer is dropped when the page has navigated since the call.
  void resolve(const json& value) const;
  void reject(const json& value) const;
  bool answered() const;

  struct Responder;
  std::shared_ptr<Responder> responder;
};

using InvokeHandler = std::function<void(Invoke)>;

// Decides whether a page may send a command message: none or an error text
// that the shell answers to the page. Given the window label, the page's
// address and the command (plug-in commands such as "plugin:window|hide"
// are screened too).
using CommandScreen =
    std::function<Status(const std::string& label, const std::string& url, const std::string& command)>;

// ---- tray and shortcuts --------------------------------------------------

class Tray {
 public:
  explicit Tray(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Status set_menu(const Menu& menu) const;
  Status set_icon(const Image& icon) const;
  Status set_tooltip(const std::string& text) const;
  Status set_visible(bool visible) const;

 private:
  std::shared_ptr<Core> core_;
};

using ShortcutHandler = std::function<void(App&, const std::string& accelerator)>;

class Shortcuts {
 public:
  explicit Shortcuts(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Fails when the accelerator cannot be parsed or another program holds it.
  Status register_shortcut(const std::string& accelerator, ShortcutHandler handler) const;
  Status unregister(const std::string& accelerator) const;
  Status unregister_all() const;
  bool is_registered(const std::string& accelerator) const;
  // The canonical text of the key combination `accelerator` names
  // ("Ctrl+Shift+D" for "CommandOrControl+Shift+d"), or the parser's error.
  static Result<std::string> canonical(const std::string& accelerator);

 private:
  std::shared_ptr<Core> core_;
};

// ---- desktop -------------------------------------------------------------

class Desktop {
 public:
  explicit Desktop(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Modal message box; returns when dismissed.
  Status message_box(const std::string& title, const std::string& text, MessageKind kind) const;
  // Path of the current wallpaper image; an error for a plain-colour desktop
  // or a picture that is not a local file.
  Result<std::string> wallpaper() const;
  // Shows the image at `path`, which must be absolute.
  Status set_wallpaper(const std::string& path) const;
  // A plain-colour desktop.
  Status set_plain_wallpaper() const;
  // The desktop's own default image file, when it has one.
  Result<std::string> default_wallpaper() const;
  // The wallpaper setting, saved whole, and put back as it was (see DesktopBackend).
  Result<SavedWallpaper> save_wallpaper() const;
  Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) const;
  // Whether downloaded bytes are a PNG image that decodes whole.
  Status check_image(const std::string& bytes) const;
  Result<bool> autostart_enabled() const;
  Status enable_autostart() const;
  Status disable_autostart() const;
  bool is_elevated() const;
  // Hands `url` to the system's default handler (never through a shell).
  Status open_external(const std::string& url) const;
  Result<PhysicalPosition> cursor_position() const;

 private:
  std::shared_ptr<Core> core_;
};

// ---- updater -------------------------------------------------------------

// The shell's updater, as Builder::updater configured it. check() and
// install() block: call them from tasks. What they do is also reported as
// run events (RunEvent::Kind::Updater), posted to the main thread in order.
class Updater {
 public:
  explicit Updater(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The offered update when newer than the running version (kept for
  // install()), none when up to date.
  Result<std::optional<updater::UpdateInfo>> check() const;
  // check() without waiting: returns at once, and the outcome comes as run
  // events only; the wait on the network holds no task worker.
  void start_check() const;
  // Downloads, verifies and installs the update the last check kept; one at a time.
  Status install() const;

 private:
  std::shared_ptr<Core> core_;
};

// ---- plug-ins ------------------------------------------------------------

struct Plugin {
  std::string name;
  // Runs while the application is built, before the set-up hook.
  std::function<Status(App&)> init;
};

// ---- the application -----------------------------------------------------

using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;
using SetupHook = std::function<Status(App&)>;
using TrayHandler = std::function<void(App&, const TrayEvent&)>;
using RunHandler = std::function<void(App&, const RunEvent&)>;

class WeakApp;
namespace detail {
struct CoreAccess;
// A managed value is also found under each narrower type it names in
// `managed_views` (a std::tuple of its bases), so that a lower layer can look
// up the part it knows without seeing the whole type.
template <class T, class Put>
void for_each_view(const std::shared_ptr<T>& value, Put&& put) {
  if constexpr (requires { typename T::managed_views; }) {
    [&]<class... View>(std::tuple<View...>*) {
      (put(std::type_index(typeid(View)), std::shared_ptr<void>(std::shared_ptr<View>(value))), ...);
    }(static_cast<typename T::managed_views*>(nullptr));
  }
}
}  // namespace detail

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Windows.
  Result<Window> create_window(WindowOptions options) const;
  std::optional<Window> window(const std::string& label) const;
  std::vector<Window> windows() const;  // in creation order

  // Page events. A window's page receives one only while the document in it
  // may listen: the command screen passes "plugin:event|listen" for it.
  // To all windows, with no source.
  Status emit_all(const std::string& event, const json& payload) const;
  // To the page of one window, with no source.
  Status emit_to(const std::string& label, const std::string& event, const json& payload) const;
  // Listens for events that pages send; returns an id for unlisten.
  std::uint64_t listen(const std::string& event, EventHandler handler) const;
  void unlisten(std::uint64_t id) const;
  // Calls `handler` on the main thread each time a page of any window has
  // loaded; its id removes it again.
  HookId on_page_loaded(PageLoadedHandler handler) const;
  void remove_page_loaded(HookId id) const;

  // Main thread and tasks.
  bool on_main_thread() const;
  // Queues `fn` for the main thread; fails when the loop has ended.
  Status post_to_main(std::function<void()> fn) const;
  // Runs `fn` on the main thread and waits (inline when already there).
  Status run_on_main(const std::function<void()>& fn) const;
  Runtime& runtime() const;
  void spawn(std::string name, std::function<void()> task) const;

  Tray tray() const { return Tray(core_); }
  Shortcuts shortcuts() const { return Shortcuts(core_); }
  Desktop desktop() const { return Desktop(core_); }
  Updater updater() const { return Updater(core_); }

  // Managed shared values, looked up by type.
  template <class T>
  std::shared_ptr<T> state() const {
    auto any = find_state(std::type_index(typeid(T)));
    return any ? std::static_pointer_cast<T>(any) : nullptr;
  }
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    detail::for_each_view(
        value, [this](std::type_index type, std::shared_ptr<void> view) { put_state(type, std::move(view)); });
    put_state(std::type_index(typeid(T)), std::move(value));
  }

  // Ends the run loop; run() returns `code`.
  void exit(int code) const;
  // Ends the run loop with code 0 and marks the program for a new start,
  // which the caller of run() carries out once it has released what the
  // running program holds (restart_requested()).
  void restart() const;
  bool restart_requested() const;
  // Runs the event loop until exit; Ready is sent first. Returns the exit code.
  int run(RunHandler handler) const;

  // A handle that does not keep the application alive: for hooks and tasks
  // the application itself holds, which must not hold it in turn.
  WeakApp downgrade() const;
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend struct detail::CoreAccess;
  std::shared_ptr<void> find_state(std::type_index type) const;
  void put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<Core> core_;
};

class WeakApp {
 public:
  WeakApp() = default;
  // The application while it lives; none once it has ended.
  std::optional<App> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return App(std::move(core));
  }

 private:
  friend class App;
  explicit WeakApp(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  std::weak_ptr<Core> core_;
};

inline WeakApp App::downgrade() const { return WeakApp(core_); }

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend, std::shared_ptr<Runtime> runtime = nullptr);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  // Handler of the shell's own `kerno` scheme (embedded assets).
  Builder& assets(SchemeHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& command_screen(CommandScreen screen);
  Builder& setup(SetupHook hook);
  Builder& tray(TrayOptions options);
  Builder& on_tray_event(TrayHandler handler);
  // The package version ("plugin:app|version").
  Builder& package_version(std::string version);
  // Runs `engine` as the shell's updater. Pages of the shell's own assets in
  // window `page_window` may ask it to check ("kerno://update") and to install
  // ("kerno://update-install"); their answers go to that window only.
  Builder& updater(std::shared_ptr<updater::Engine> engine, std::string page_window);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    detail::for_each_view(value, [this](std::type_index type, std::shared_ptr<void> view) {
      managed_.emplace_back(type, std::move(view));
    });
    managed_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return *this;
  }

  // Initialises plug-ins, the tray and then the set-up hook; a failure of any
  // of them fails the build.
  Result<App> build();

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> managed_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  std::optional<TrayOptions> tray_;
};

}  // namespace kerno
