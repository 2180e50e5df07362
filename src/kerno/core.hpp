#pragma once
// The shell's core (private to kerno and its backends): owns the backend, the
// windows by label with their hooks, event routing, the page command channel,
// tray and shortcut handlers, and marshals every backend call to the main
// thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kerno/app.hpp"
#include "kerno/backend.hpp"
#include "kerno/runtime.hpp"

namespace kerno {

// The answer path of one page command.
struct Invoke::Responder {
  std::weak_ptr<Core> core;
  std::string label;
  std::uint64_t generation = 0;  // page generation of the calling window at the call
  std::atomic<bool> done{false};
  // Delivers `value` to the page function `window["_" + id]`, unless answered already.
  void answer(std::uint64_t id, const json& value);
};

class Core final : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<Backend> backend, std::shared_ptr<Runtime> runtime);
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Backend& backend() { return *backend_; }
  Runtime& runtime() { return *runtime_; }
  // This launch's invoke key (hex), which the bridge script carries.
  const std::string& invoke_key() const { return invoke_key_; }
  // The bridge script every window gets at document start.
  std::string bridge_script() const;

  // ---- assembly (Builder) -------------------------------------------------
  Status init();
  void register_scheme(std::string scheme, SchemeHandler handler);
  void set_assets(SchemeHandler handler);
  void set_invoke_handler(InvokeHandler handler);
  void set_command_screen(CommandScreen screen);
  void set_tray_handler(TrayHandler handler);
  std::shared_ptr<void> find_state(std::type_index type) const;
  void put_state(std::type_index type, std::shared_ptr<void> value);

  // ---- main thread --------------------------------------------------------
  bool on_main_thread() const;
  Status post(std::function<void()> fn);
  Status run_on_main(const std::function<void()>& fn);

  // Runs `fn` on the main thread and waits for its value: inline when already
  // there, else posted. A failed post (or a loop that ended before running it)
  // gives its error; a throw inside `fn` is rethrown here.
  template <class R>
  R call_main(std::function<R()> fn);

  // Runs `fn(backend)` on the main thread for an existing window `label`.
  template <class R>
  R window_call(const std::string& label, std::function<R(Backend&)> fn);

  // The window's picture. Off the main thread the backend's asynchronous
  // capture is asked for and waited on, so the main loop is never run
  // inside a main-thread call; on the main thread the backend captures
  // in place.
  Result<Image> capture(const std::string& label);

  // ---- windows ------------------------------------------------------------
  Result<Window> create_window(WindowOptions options);
  bool has_window(const std::string& label) const;
  std::vector<std::string> labels() const;  // creation order
  // The hook's id (0 when the window is gone), for remove_window_hook.
  HookId add_window_hook(const std::string& label, WindowEventHook hook);
  void remove_window_hook(const std::string& label, HookId id);
  HookId add_page_loaded_handler(PageLoadedHandler handler);
  void remove_page_loaded_handler(HookId id);
  // The address the window loads again after its web process ended on its own.
  Status set_own_address(const std::string& label, std::string url);
  // Page generation of a window (a new number at every committed load), none when gone.
  std::optional<std::uint64_t> page_generation(const std::string& label) const;

  // ---- page events --------------------------------------------------------
  // Delivers to `only` (one window) or to every open window; the first delivery error.
  Status emit(const std::string& event, const json& payload, std::optional<std::string> source,
              std::optional<std::string> only = std::nullopt);
  std::uint64_t listen(const std::string& event, EventHandler handler);
  void unlisten(std::uint64_t id);

  // ---- run loop -----------------------------------------------------------
  int run(RunHandler handler);
  // Sends Ready without blocking; the caller pumps the backend itself (tests).
  void start(RunHandler handler);
  void exit(int code);
  // The code exit() was called with, once it was.
  std::optional<int> exit_code() const;

  // ---- shortcuts ----------------------------------------------------------
  Status register_shortcut(const std::string& accelerator, ShortcutHandler handler);
  Status unregister_shortcut(const std::string& accelerator);
  Status unregister_all_shortcuts();
  bool is_shortcut_registered(const std::string& accelerator) const;

  // ---- package, updater, restart -------------------------------------------
  void set_package_version(std::string version);
  void set_updater(std::shared_ptr<updater::Engine> engine, std::string page_window);
  // `asker`: the window whose page asked, which gets the page status events.
  Result<std::optional<updater::UpdateInfo>> updater_check(const std::optional<std::string>& asker);
  Status updater_install(const std::optional<std::string>& asker);
  // The same without waiting: each returns at once and `done` (when set)
  // gets the outcome once, from a task or the calling thread; no wait on
  // the network holds a task worker.
  void start_updater_check(const std::optional<std::string>& asker, updater::CheckDone done);
  void start_updater_install(const std::optional<std::string>& asker, updater::InstallDone done);
  void restart();
  bool restart_requested() const { return restart_.load(); }

  // ---- BackendHost --------------------------------------------------------
  bool on_navigation(const NavigationRequest& request) override;
  bool on_top_frame_response(const NavigationRequest& request) override;
  void on_page_load_started(const std::string& label, const std::string& url) override;
  void on_page_loaded(const std::string& label, const std::string& url) override;
  void on_page_message(const std::string& label, const std::string& url, const std::string& message) override;
  void on_window_event(const WindowEvent& event) override;
  SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) override;
  void on_tray_event(const TrayEvent& event) override;
  void on_shortcut(const std::string& accelerator) override;
  void on_last_window_closed() override;
  void on_web_process_ended(const std::string& label, WebProcessEnd how) override;

  // Reloads after a web process ended on their own: at most this many per
  // window within kRecoveryWindow; the next one leaves the window as it is.
  static constexpr std::size_t kMaxRecoveries = 3;
  static constexpr std::chrono::seconds kRecoveryWindow{60};
  // Custom-scheme requests remembered per window for their top-frame answer.
  static constexpr std::size_t kSchemeTrustKept = 32;

 private:
  struct WindowEntry {
    std::string label;
    NavigationHook on_navigation;
    NavigationHook on_top_frame_response;
    std::function<bool(const std::string&)> trusts_origin;
    std::function<std::optional<SchemeResponse>(const SchemeRequest&)> on_scheme_request;
    // The latest custom-scheme requests of the window's pages with whether
    // each came from a trusted document, until the top frame's answer for
    // the same address asks (a frame's own request never gets one).
    std::deque<std::pair<std::string, bool>> scheme_trust;
    std::vector<std::pair<HookId, WindowEventHook>> hooks;
    std::uint64_t generation = 0;
    std::optional<std::string> own_address;
    std::deque<support::Clock::MonoTime> recoveries;  // times of the recent reloads
    bool left_crashed = false;                        // reloaded too often: left as it is
  };

  std::shared_ptr<WindowEntry> find_entry(const std::string& label) const;
  void send_run_event(const RunEvent& event);
  // Whether the document now in the window passes the screen for listening.
  bool may_listen(const CommandScreen& screen, const std::string& label);
  void finish_exit(int code, bool send_request);
  void serve_plugin(const Invoke& invoke);
  static void drop_message(const std::string& label, const std::string& why);
  void post_updater_event(updater::UpdaterEvent event);
  // The events and the asker's answer for a finished check.
  void report_check(const std::optional<std::string>& asker, const Result<std::optional<updater::UpdateInfo>>& result);
  // Cancels the installation that window `label` asked for, if any.
  void cancel_install_of(const std::string& label);
  // True for a page of the shell's own assets in the updater's page window.
  bool is_updater_page(const std::string& label);

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<Runtime> runtime_;
  std::string invoke_key_;
  bool initialised_ = false;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<WindowEntry>> windows_;
  std::uint64_t last_generation_ = 0;
  std::map<std::string, SchemeHandler> schemes_;
  SchemeHandler assets_;
  InvokeHandler invoke_handler_;
  CommandScreen command_screen_;
  TrayHandler tray_handler_;
  RunHandler run_handler_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  struct Listener {
    std::uint64_t id;
    std::string event;
    EventHandler handler;
  };
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  HookId next_hook_ = 1;
  std::vector<std::pair<HookId, PageLoadedHandler>> page_loaded_;
  // Held shortcuts by key combination (its canonical text): one combination
  // is held once, whatever its spelling.
  struct HeldShortcut {
    std::string text;  // the spelling it was registered with
    ShortcutHandler handler;
  };
  std::map<std::string, HeldShortcut> shortcuts_;

  std::string package_version_;
  std::shared_ptr<updater::Engine> updater_engine_;
  std::string updater_window_;
  std::mutex updater_mutex_;
  std::optional<updater::UpdateInfo> kept_update_;
  std::atomic<bool> installing_{false};
  // The running installation and the window that asked for it (under
  // updater_mutex_): closing that window cancels it.
  std::shared_ptr<updater::InstallControl> install_control_;
  std::string install_asker_;
  std::atomic<bool> restart_{false};

  // Run state (main thread only).
  bool blocking_run_ = false;
  bool exiting_ = false;
  std::atomic<bool> exited_{false};
  std::atomic<int> exit_code_{0};
};

// ---- templates -------------------------------------------------------------

namespace detail {
// The shell's own code (and its tests) reach an App's core through this.
struct CoreAccess {
  static const std::shared_ptr<Core>& core(const App& app) { return app.core_; }
};
inline const std::shared_ptr<Core>& core_of(const App& app) { return CoreAccess::core(app); }

template <class R>
struct MainCall {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<R> value;
  std::exception_ptr error;

  void finish(std::optional<R> v, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    value = std::move(v);
    error = e;
    done = true;
    cv.notify_all();
  }
};

// Owned by the posted function: when the function is dropped without having
// run (the loop ended), the waiter gets an error instead of waiting forever.
template <class R>
struct MainCallGuard {
  std::shared_ptr<MainCall<R>> call;
  std::function<R()> fn;
  ~MainCallGuard() { call->finish(R(std::unexpect, std::string("the main loop has ended")), nullptr); }
};
}  // namespace detail

template <class R>
R Core::call_main(std::function<R()> fn) {
  if (on_main_thread()) return fn();
  auto call = std::make_shared<detail::MainCall<R>>();
  auto guard = std::make_shared<detail::MainCallGuard<R>>();
  guard->call = call;
  guard->fn = std::move(fn);
  auto posted = backend_->post([guard] {
    try {
      guard->call->finish(guard->fn(), nullptr);
    } catch (...) {
      guard->call->finish(std::nullopt, std::current_exception());
    }
  });
  guard.reset();
  if (!posted) return R(std::unexpect, posted.error());
  std::unique_lock<std::mutex> lock(call->mutex);
  call->cv.wait(lock, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
  return std::move(*call->value);
}

template <class R>
R Core::window_call(const std::string& label, std::function<R(Backend&)> fn) {
  return call_main<R>([this, &label, &fn]() -> R {
    if (!has_window(label)) return R(std::unexpect, window_not_found_text(label));
    return fn(*backend_);
  });
}

}  // namespace kerno
