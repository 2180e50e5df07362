#pragma once
// The simulated desktop: a Kerno backend in memory, plus the controls tests
// use to play the user, the pages and the operating system.
//
// Typical test:
//
//   auto rt = kerno::Runtime::manual();
//   auto desk = std::make_shared<kerno::headless::Desktop>(std::vector<kerno::Monitor>{
//       kerno::headless::monitor("left", {0, 0}, {1920, 1080}, 1.0),
//       kerno::headless::monitor("right", {1920, 0}, {2560, 1440}, 2.0)});
//   auto app = kerno::Builder(kerno::headless::make_backend(desk), rt)
//                  .invoke_handler(...).setup(...).build();   // the test thread is the main thread
//   desk->start(*app, handler);     // sends Ready, does not block
//   desk->settle();                 // pump main-thread work and wait for tasks
//   rt->advance(std::chrono::milliseconds(200));  // virtual time: wakes sleepers and delayed tasks
//
// Everything here is called on the main thread (the thread that built the
// app), except post() which any thread may call. Work posted to the main
// thread runs only when the test pumps (pump(), settle(), or App::run()).
// App::run() on this backend sends Ready, then pumps until exit(); virtual
// time does not move by itself there. After exit() posting fails and queued
// work is dropped (a task waiting on it gets an error). Sleeps and delays must
// be called from tasks: a sleep on the test thread would never wake.
//
// Geometry: each window keeps its outer position and inner size in physical
// pixels; logical values are physical / the scale factor of the window's
// monitor (the one containing the centre of its outer rectangle, else the
// nearest). Moving a window onto a monitor with another scale keeps its
// logical size (ScaleFactorChanged, then Resized). Decorated windows have a
// title bar of 30 logical pixels above the inner area; frameless windows
// none.
//
// A window with an aspect ratio keeps it through set_size as a window manager
// would: the side that is too long shrinks (the other grows when shrinking
// would pass the minimum size). A ratio is a finite number above 0.
//
// Maximising fills the work area of the window's monitor, as far as its
// maximum size lets it (from the work area's top left corner); restoring
// puts back the place and size from before. A hidden window reads as not
// maximised, and is maximised again when shown.
//
// Pages: a committed load (the initial one at creation, navigate(), or
// user_navigate()) first asks the navigation hook, then the top-frame response
// hook, then reports load started and loaded to the core and starts a new
// document (page listeners cleared); a refusal by either hook keeps the
// current document.
// Every evaluated script is recorded; the result of a script is the window's
// script evaluator's (default null). Answers to page commands are recorded as
// scripts `window["_<id>"](<JSON>)`; page_answer() reads them back.
//
// Late geometry (set_late_geometry(true)): as on a real window system, a
// size, position, centring, maximising or restoring asked for takes effect
// only when the simulated configure arrives: configure(), or the next step of the virtual clock
// (advance()); reads before it give the old values, and target_inner_size()
// and target_outer_position() the asked ones. Off (the default), geometry
// applies at once.
//
// destroy_from_outside(label) closes a window as a window manager or the
// user's session would, without asking the program: the window is destroyed
// (Destroyed is sent), no CloseRequested.
//
// Failure switches: every Backend operation checks the switch under its own
// name ("set_size", "show", "eval", "deliver_event", "create_window", "post",
// "tray_create", "shortcut_register", "set_wallpaper", ...; failure_switches()
// lists them all): fail_next() makes its next call(s) fail with the text,
// fail_after() a later one, fail_always() every call until clear_failure().
// A name that is no switch throws std::invalid_argument, so that a test
// cannot arm a switch nothing checks. The program's file writes
// (support::write_file, from any thread) check "file_check", "file_create",
// "file_write", "file_fsync", "file_rename" and "file_fsync_folder" before
// each step: a failure there stops the write as a failing call or a crash
// at that point would, leaving the old file.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "kerno/app.hpp"
#include "kerno/backend.hpp"

namespace kerno::headless {

// A monitor with its work area equal to the whole monitor unless given.
Monitor monitor(std::string name, PhysicalPosition position, PhysicalSize size, double scale_factor,
                std::optional<PhysicalPosition> work_position = std::nullopt,
                std::optional<PhysicalSize> work_size = std::nullopt);

// Height of the title bar of decorated windows, logical pixels.
inline constexpr double kTitleBarHeight = 30.0;

struct SimWindow {
  std::string label;
  WindowOptions options;  // as created (without hooks)
  std::string bridge_script;
  std::vector<std::string> schemes;
  std::string url;                    // current document ("" when none committed)
  std::vector<std::string> history;   // every committed address, in order
  std::vector<std::string> requests;  // every top-frame address whose request left (the navigation was let go)
  std::string title;
  PhysicalPosition position;  // outer
  PhysicalSize size;          // inner
  double scale_factor = 1.0;
  std::string monitor;  // name of the current monitor
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool decorations = true;
  bool shadow = true;
  bool devtools_open = false;
  bool embedded = false;  // embedded in the desktop layer
  std::optional<double> aspect_ratio;
  std::optional<std::string> owner;  // label of the owning window
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::uint32_t resize_border = 0;
  int drag_count = 0;                // start_dragging calls
  std::vector<std::string> scripts;  // evaluated scripts, in order (all documents)
  std::vector<PageEvent> events;     // page events delivered (all documents)
  // Restore geometry while maximised.
  std::optional<std::pair<PhysicalPosition, PhysicalSize>> restore;

  LogicalSize logical_size() const { return {size.width / scale_factor, size.height / scale_factor}; }
  LogicalPosition logical_position() const { return {position.x / scale_factor, position.y / scale_factor}; }
};

struct PageCall {
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
};

struct PageAnswer {
  bool ok = false;  // true: the success callback; false: the error callback
  json value;
};

// An event a page received through its listeners.
struct PageDelivery {
  std::uint64_t listener = 0;
  PageEvent event;
};

struct MessageBoxRecord {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
};

struct TrayState {
  TrayOptions options;
  Menu menu;
  Image icon;
  std::string tooltip;
  bool visible = true;
};

using ScriptEvaluator = std::function<Result<json>(const std::string& script)>;

class Desktop : public Backend, public std::enable_shared_from_this<Desktop> {
 public:
  // One monitor 1920 x 1080 at scale 1 when none is given; the first is the primary.
  explicit Desktop(std::vector<Monitor> monitors = {});
  ~Desktop() override;

  // ---- run loop and main thread ---------------------------------------------
  // Starts the app without blocking: sends Ready. Exit later by app.exit().
  void start(const App& app, RunHandler handler = {});
  // Runs queued main-thread work until the queue is empty; true when anything ran.
  bool pump();
  std::size_t pending() const;
  // With a manual runtime: pump and wait for every task to finish or sleep
  // (Runtime::run_until_idle). Otherwise: pump().
  void settle();
  // With a manual runtime: advance virtual time (Runtime::advance). Otherwise no-op.
  void advance(Millis delta);
  Runtime* runtime() const { return runtime_; }
  bool quit_called() const;
  // The code the started app exited with, once it did.
  std::optional<int> exit_code() const;

  // ---- failure switches -----------------------------------------------------
  // Every switch's name, sorted.
  static std::span<const std::string_view> failure_switches();
  void fail_next(const std::string& op, std::string error, int times = 1);
  // The next `passes` calls of `op` succeed, the one after fails with `error`.
  void fail_after(const std::string& op, int passes, std::string error);
  void fail_always(const std::string& op, std::string error);
  void clear_failure(const std::string& op);
  void clear_failures();

  // ---- monitors and windows -------------------------------------------------
  const std::vector<Monitor>& monitors() const { return monitors_; }
  bool has_window(const std::string& label) const;
  // Snapshot of a window; throws std::out_of_range when there is none.
  SimWindow window(const std::string& label) const;
  std::vector<std::string> labels() const;   // existing windows, creation order
  std::vector<std::string> z_order() const;  // every window, topmost first
  std::optional<std::string> focused() const;
  void set_fullscreen(const std::string& label, bool on);
  // Geometry applied late, at the simulated configure (see the top of this file).
  void set_late_geometry(bool on) { late_geometry_ = on; }
  bool late_geometry() const { return late_geometry_; }
  // The configure of every window with a size or position asked and not yet
  // applied: applies it, with its events. True when anything was pending.
  bool configure();
  // The window manager destroys the window (no CloseRequested); false when there is none.
  bool destroy_from_outside(const std::string& label);
  // The desktop's scaling setting changes the scale of the monitor `name`
  // (its physical size stays): each window on it keeps its logical size and
  // its physical position (ScaleFactorChanged, then Resized). False when
  // there is no such monitor.
  bool set_monitor_scale(const std::string& name, double scale_factor);

  // ---- the user -------------------------------------------------------------
  // A navigation the page starts (a followed link or a submitted form as
  // `cause` says, else a location change): asks the hook and commits when
  // allowed. Returns whether it was allowed.
  bool user_navigate(const std::string& label, const std::string& url, NavigationCause cause = NavigationCause::Other);
  // A sub-frame of the page (iframe, embed) navigates: asks the navigation
  // hook with the not-top-frame mark; the window's document and address do
  // not change whatever it answers. Returns the hook's answer.
  bool frame_navigate(const std::string& label, const std::string& url);
  // Another document navigates the top frame (a frame's top.location, or
  // its link with target=_top): as user_navigate, except that the request
  // of a custom-scheme address names `referrer` as its Referer ("" none).
  bool navigate_top_from(const std::string& label, const std::string& url, const std::string& referrer);
  // The close button: CloseRequested, then closes unless prevented. Returns whether it closed.
  bool user_close(const std::string& label);
  void user_move(const std::string& label, PhysicalPosition outer);
  // Resizes the inner area as a user drag would: aspect ratio, then min/max.
  void user_resize(const std::string& label, PhysicalSize inner);
  void user_focus(const std::string& label);
  // Focus leaves every window (another program was activated).
  void user_blur();
  void user_minimize(const std::string& label);
  void user_restore(const std::string& label);

  // ---- the system -------------------------------------------------------------
  // The web process behind the window's page ends (`how`): the page stays
  // as it was (no load), and the shell is told.
  void end_web_process(const std::string& label, WebProcessEnd how = WebProcessEnd::Crashed);
  // Requests to `host` get no answer: a top-frame load there is sent and
  // never commits.
  void set_unreachable(const std::string& host);

  // ---- pages ----------------------------------------------------------------
  // Scripts of a window evaluate through `fn` (kept across documents and set
  // before the window exists too). Default: null.
  void set_script_evaluator(const std::string& label, ScriptEvaluator fn);
  std::vector<std::string> scripts(const std::string& label) const;
  std::vector<PageEvent> delivered_events(const std::string& label) const;
  // A page-side listener as the bridge's listen(event, handler, {source}).
  std::uint64_t page_listen(const std::string& label, const std::string& event,
                            std::optional<std::string> source = std::nullopt);
  // What the window's page received through its listeners (current and earlier documents).
  std::vector<PageDelivery> page_received(const std::string& label) const;
  // The key the core gave this window's bridge script.
  std::string invoke_key(const std::string& label) const;
  // Sends a command as the bridge's invoke(cmd, args) would, from the
  // current document's address (or `url` when given).
  PageCall page_invoke(const std::string& label, const std::string& cmd, const json& args = json::object(),
                       std::optional<std::string> url = std::nullopt);
  // Sends the page's emit(event, payload).
  PageCall page_emit(const std::string& label, const std::string& event, const json& payload);
  // Sends a raw bridge message text.
  void page_post(const std::string& label, const std::string& message, std::optional<std::string> url = std::nullopt);
  // The first answer delivered to either callback of `call`, parsed back.
  std::optional<PageAnswer> page_answer(const std::string& label, const PageCall& call) const;
  // Every answer delivered for `call` (more than one would be a fault).
  std::vector<PageAnswer> page_answers(const std::string& label, const PageCall& call) const;
  // Requests `uri` from the scheme handler, as the page would.
  SchemeResponse page_request(const std::string& label, const std::string& scheme, SchemeRequest request);

  // ---- tray -----------------------------------------------------------------
  std::optional<TrayState> tray() const;
  void tray_click(TrayEvent::Kind kind = TrayEvent::Kind::LeftClick, PhysicalPosition at = {});
  // Clicks a menu item; false (nothing sent) when no enabled item has the id.
  bool tray_menu_click(const std::string& id);

  // ---- shortcuts ------------------------------------------------------------
  std::vector<std::string> registered_shortcuts() const;
  // Another program holds `accelerator`: registering it fails with `reason`.
  void take_shortcut(const std::string& accelerator, std::string reason = {});
  void release_shortcut(const std::string& accelerator);
  // The user presses it; false when it is not registered.
  bool press_shortcut(const std::string& accelerator);

  // ---- desktop --------------------------------------------------------------
  const std::vector<MessageBoxRecord>& message_boxes() const { return message_boxes_; }
  // The wallpaper setting: a path, or any other text the desktop might hold
  // (wallpaper() answers only absolute paths); "" while a plain colour shows.
  std::string current_wallpaper() const { return plain_wallpaper_ ? std::string() : wallpaper_; }
  bool plain_wallpaper() const { return plain_wallpaper_; }
  // Every path set, in order; "" for each switch to a plain colour.
  const std::vector<std::string>& wallpaper_history() const { return wallpaper_history_; }
  void set_current_wallpaper(std::string path) {
    wallpaper_ = std::move(path);
    plain_wallpaper_ = false;
  }
  // What default_wallpaper() answers; none: an error.
  void set_default_wallpaper(std::optional<std::string> path) { default_wallpaper_ = std::move(path); }
  bool autostart() const { return autostart_; }
  void set_autostart(bool on) { autostart_ = on; }
  void set_elevated(bool on) { elevated_ = on; }
  const std::vector<std::string>& opened_externally() const { return opened_; }
  void set_cursor(PhysicalPosition p) { cursor_ = p; }
  // The image capture() returns for a window; default: white, the inner size.
  void set_capture(const std::string& label, Image image);

  // ---- Backend ----------------------------------------------------------------
  const char* name() const override { return "headless"; }
  Status init(BackendHost& host, const std::vector<std::string>& schemes) override;
  void attach_runtime(Runtime& runtime) override;
  void run(std::function<void()> on_ready) override;
  void quit() override;
  Status post(std::function<void()> fn) override;
  bool on_main_thread() const override;

  Status create_window(const BackendWindowSpec& spec) override;
  Status destroy_window(const std::string& label) override;
  Status request_close(const std::string& label) override;

  Result<PhysicalSize> inner_size(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalPosition> inner_position(const std::string& label) override;
  Result<PhysicalSize> target_inner_size(const std::string& label) override;
  Result<PhysicalPosition> target_outer_position(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  Result<bool> is_focused(const std::string& label) override;
  Result<bool> is_always_on_top(const std::string& label) override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::string> url(const std::string& label) override;
  Result<std::string> title(const std::string& label) override;

  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status minimize(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status maximize(const std::string& label) override;
  Status unmaximize(const std::string& label) override;
  Status center(const std::string& label) override;
  Status set_size(const std::string& label, const Size& size) override;
  Status set_position(const std::string& label, const Position& pos) override;
  Status set_min_size(const std::string& label, const std::optional<Size>& size) override;
  Status set_max_size(const std::string& label, const std::optional<Size>& size) override;
  Status set_resizable(const std::string& label, bool on) override;
  Status set_always_on_top(const std::string& label, bool on) override;
  Status set_always_on_bottom(const std::string& label, bool on) override;
  Status set_skip_taskbar(const std::string& label, bool on) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Status set_owner(const std::string& label, const std::optional<std::string>& owner) override;
  Status set_aspect_ratio(const std::string& label, std::optional<double> ratio) override;
  Status set_resize_border(const std::string& label, std::uint32_t px) override;
  Status set_shadow(const std::string& label, bool on) override;
  Status start_dragging(const std::string& label) override;
  Status open_devtools(const std::string& label) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status embed_in_desktop(const std::string& label) override;
  Result<Image> capture(const std::string& label) override;

  Status eval(const std::string& label, const std::string& script, std::function<void(Result<json>)> done) override;
  Status deliver_event(const std::string& label, const PageEvent& event) override;
  // Simulated pages post through window.kernoHeadless.post(text).
  std::string bridge_post_function() const override { return "function (text) { window.kernoHeadless.post(text); }"; }

  Status tray_create(const TrayOptions& options) override;
  Status tray_set_menu(const Menu& menu) override;
  Status tray_set_icon(const Image& icon) override;
  Status tray_set_tooltip(const std::string& text) override;
  Status tray_set_visible(bool visible) override;

  Status shortcut_register(const std::string& accelerator) override;
  Status shortcut_unregister(const std::string& accelerator) override;

  Status message_box(const std::string& title, const std::string& text, MessageKind kind) override;
  Result<std::string> wallpaper() override;
  Status set_wallpaper(const std::string& path) override;
  Status set_plain_wallpaper() override;
  Result<std::string> default_wallpaper() override;
  Result<SavedWallpaper> save_wallpaper() override;
  Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) override;
  Status check_image(const std::string& bytes) override;
  Result<bool> autostart_enabled() override;
  Status enable_autostart() override;
  Status disable_autostart() override;
  bool is_elevated() override;
  Status open_external(const std::string& url) override;
  Result<PhysicalPosition> cursor_position() override;

  // Called when the backend handle made by make_backend is dropped.
  void detach();

 private:
  struct PageListener {
    std::uint64_t id;
    std::string event;
    std::optional<std::string> source;
  };
  struct Win {
    SimWindow state;
    std::size_t longest_address = 0;      // the window's WindowOptions::longest_address
    std::vector<PageListener> listeners;  // current document only
    std::vector<PageDelivery> received;
    // Late geometry: asked for, not applied yet.
    std::optional<PhysicalPosition> pending_position;
    std::optional<PhysicalSize> pending_size;
    std::optional<bool> pending_maximized;
  };

  // A switch's name, checked against failure_switches() at compile time.
  struct Switch;
  Status check(Switch op);
  // What `fn` answers for the window `label` (its record and its state) when
  // the switch `op` lets the call through; else the switch's error or the
  // "not found" one.
  template <class F>
  std::invoke_result_t<F, Win*, SimWindow&> with_window(const std::string& label, Switch op, F&& fn);
  Win* find(const std::string& label);
  const Win* find(const std::string& label) const;
  const Monitor& monitor_for(PhysicalPosition outer, PhysicalSize outer_size) const;
  std::uint32_t bar(const SimWindow& w) const;
  PhysicalSize outer_of(const SimWindow& w) const;
  PhysicalSize clamp(const SimWindow& w, PhysicalSize inner) const;
  PhysicalSize keep_aspect(const SimWindow& w, PhysicalSize inner) const;
  PhysicalSize to_physical(const SimWindow& w, const Size& s) const;
  PhysicalPosition to_physical(const SimWindow& w, const Position& p) const;
  // Geometry changes with their events.
  void place(const std::string& label, std::optional<PhysicalPosition> outer, std::optional<PhysicalSize> inner);
  // maximize() and unmaximize(): at once, or at the configure when geometry is late.
  Status ask_maximized(const std::string& label, Switch op, bool on);
  // Maximises (fills the work area) or restores the window, with its events.
  void set_maximized(const std::string& label, bool on);
  // As place(), or held for the configure when geometry is late.
  void request_place(const std::string& label, std::optional<PhysicalPosition> outer,
                     std::optional<PhysicalSize> inner);
  void change_focus(std::optional<std::string> label);
  void raise(const std::string& label);
  // `referrer`: the Referer a custom-scheme request of this load carries;
  // none: the current document's origin, as the page's own navigation sends.
  void load(const std::string& label, const std::string& url, NavigationCause cause = NavigationCause::Other,
            std::optional<std::string> referrer = std::nullopt);
  void destroy(const std::string& label);
  bool close_requested(const std::string& label);
  void send(const WindowEvent& event);

  std::vector<Monitor> monitors_;
  std::vector<std::string> unreachable_;
  BackendHost* host_ = nullptr;
  Runtime* runtime_ = nullptr;
  std::thread::id main_thread_;
  std::weak_ptr<Core> core_;  // the started app's core, for exit_code()

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;

  // Shared with the file-write hook, which may still be asked from another
  // thread while the desktop goes away.
  struct Failures {
    std::mutex mutex;
    std::map<std::string, std::deque<std::optional<std::string>>, std::less<>> next;  // none: this call passes
    std::map<std::string, std::string, std::less<>> always;
    Status check(std::string_view op);
  };
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();

  bool late_geometry_ = false;
  std::map<std::string, Win> windows_;
  std::vector<std::string> order_;  // creation order
  std::vector<std::string> stack_;  // z-order within layers, bottom first
  std::optional<std::string> focused_;
  std::map<std::string, ScriptEvaluator> evaluators_;
  std::map<std::string, Image> captures_;
  std::uint64_t next_listener_ = 1;
  std::uint64_t next_callback_ = 1000;

  std::optional<TrayState> tray_;
  std::set<std::string> shortcuts_;
  std::map<std::string, std::string> taken_shortcuts_;
  std::vector<MessageBoxRecord> message_boxes_;
  std::string wallpaper_ = "/usr/share/backgrounds/default.png";
  std::vector<std::string> wallpaper_history_;
  bool plain_wallpaper_ = false;
  std::optional<std::string> default_wallpaper_ = std::string("/usr/share/backgrounds/default.png");
  bool autostart_ = false;
  bool elevated_ = false;
  std::vector<std::string> opened_;
  PhysicalPosition cursor_;
};

// The backend handle for Builder; the desktop stays shared with the test.
std::unique_ptr<Backend> make_backend(std::shared_ptr<Desktop> desktop);

}  // namespace kerno::headless
