#pragma once
// The GTK backend's class, shared by its parts (private to kerno/gtk):
//   backend.cpp    start-up, the main loop and posted tasks
//   window.cpp     windows: creation, geometry, state, window signals
//   webview.cpp    the web view: scripts, page messages, evaluation, capture, navigation
//   schemes.cpp    custom URI schemes
//   shortcuts.cpp  global shortcuts (keybinder)
//   desktop.cpp    desktop services: dialogs, wallpaper, launch at login, browser, pointer
//   tray.cpp       the tray icon
//   sni.cpp        the tray icon as a StatusNotifier item (GLib, dbusmenu)
//
// Every callback from GTK into the host goes through `guard`, so that no C++
// exception unwinds into GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kerno/gtk/gtk.hpp"
#include "kerno/gtk/handles.hpp"
#include "kerno/gtk/tray.hpp"
#include "kerno/panic.hpp"

namespace kerno::gtk {

inline constexpr const char* kAssetScheme = "kerno";

template <class F>
void guard(const char* where, F&& fn) {
  catch_panic(where, std::function<void()>(std::forward<F>(fn)));
}

inline int px(double v) { return x11_px(v); }

class GtkBackend;

// One window: its GtkWindow, its web view and what the backend tracks of it.
struct Win {
  GtkBackend* backend = nullptr;
  std::string label;
  WindowOptions opts;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Object<WebKitUserContentManager> ucm;
  std::string committed_uri;
  // The top frame's last response was dropped by the response hook; the
  // load failure WebKit reports for it is ours, not the page's.
  bool response_dropped = false;

  // A size or move asked of the window system and not confirmed by a
  // configure yet (GTK units), with the time it was asked: X applies it
  // late, so reads in between still give the old geometry.
  struct Asked {
    int a = 0, b = 0;
    std::int64_t at_ms = 0;
  };
  std::optional<Asked> asked_size;
  std::optional<Asked> asked_position;

  bool have_geometry = false;
  PhysicalPosition last_position;
  PhysicalSize last_size;
  int last_scale = 1;
  bool focused = false;
  bool minimized = false;
  bool fullscreen = false;
  bool above = false;
  bool below = false;
  bool resizable = true;

  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<double> aspect;
  std::uint32_t resize_border = 0;
  bool edge_cursor = false;

  // Stops every signal of this window's widgets from reaching it.
  void disconnect();
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options) : options_(std::move(options)) {}
  ~GtkBackend() override;

  const char* name() const override { return "gtk"; }

  // ---- loop (backend.cpp) ---------------------------------------------------
  Status init(BackendHost& host, const std::vector<std::string>& schemes) override;
  void run(std::function<void()> on_ready) override;
  void quit() override;
  Status post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // ---- windows (window.cpp) ---------------------------------------------------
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
  Status set_resize_border(const std::string& label, std::uint32_t border) override;
  Status set_shadow(const std::string& label, bool on) override;
  Status start_dragging(const std::string& label) override;
  Status embed_in_desktop(const std::string& label) override;

  // ---- web view (webview.cpp) -------------------------------------------------
  Result<std::string> url(const std::string& label) override;
  Status open_devtools(const std::string& label) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Result<Image> capture(const std::string& label) override;
  void capture_async(const std::string& label, std::function<void(Result<Image>)> done) override;
  Status eval(const std::string& label, const std::string& script, std::function<void(Result<json>)> done) override;
  Status deliver_event(const std::string& label, const PageEvent& event) override;
  std::string bridge_post_function() const override;

  // ---- tray (tray.cpp) ----------------------------------------------------------
  Status tray_create(const TrayOptions& options) override;
  Status tray_set_menu(const Menu& menu) override;
  Status tray_set_icon(const Image& icon) override;
  Status tray_set_tooltip(const std::string& text) override;
  Status tray_set_visible(bool visible) override;

  // ---- global shortcuts (shortcuts.cpp) -----------------------------------------
  Status shortcut_register(const std::string& accelerator) override;
  Status shortcut_unregister(const std::string& accelerator) override;

  // ---- desktop services (desktop.cpp) ---------------------------------------------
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

  // ---- shared by the parts ------------------------------------------------------
  BackendHost& host() { return *host_; }
  Win* find(const std::string& label);
  Win* find_view(WebKitWebView* view);
  static std::unexpected<support::Error> no_window(const std::string& label);
  // What `fn` answers for the window `label`, or the "no window" error.
  template <class F>
  std::invoke_result_t<F, Win*> with_window(const std::string& label, F&& fn) {
    Win* w = find(label);
    if (!w) return no_window(label);
    return std::forward<F>(fn)(w);
  }

 private:
  struct Binding {
    GtkBackend* backend;
    std::string accelerator;
    std::string keys;
  };

  // backend.cpp
  void mark_closed();
  static gboolean drain_tasks(gpointer data);

  // window.cpp
  void user_close(Win* w);
  void connect_window_signals(Win* w);
  static int scale_of(const Win& w);
  static PhysicalSize inner_size_of(const Win& w);
  static PhysicalPosition outer_position_of(const Win& w);
  static GdkMonitor* own_monitor(const Win& w);
  static void center_window(Win& w, LogicalSize size, GdkMonitor* mon);
  // gtk_window_move / gtk_window_resize, remembered until a configure confirms them.
  static void ask_position(Win& w, int x, int y);
  static void ask_size(Win& w, int width, int height);
  // Drops what a configure has confirmed, and what the window system has
  // not confirmed for so long that it will not (it placed the window otherwise).
  static void settle_asked(Win& w);
  static void apply_geometry_hints(Win& w);
  static void apply_functions(Win& w);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
  static void focus_changed(Win* w, bool focused);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer data);
  // Sends ScaleFactorChanged when the window's scale is not the last one sent.
  static void notice_scale(Win* w);
  static std::optional<GdkWindowEdge> edge_at(const Win& w, double x, double y);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data);

  // webview.cpp
  WebKitWebView* create_view(Win& w, const BackendWindowSpec& spec, bool transparent);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_response_policy(Win* w, WebKitPolicyDecision* decision);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data);
  static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

  // schemes.cpp
  void register_schemes(const std::vector<std::string>& schemes);

  // shortcuts.cpp
  void unbind_shortcuts();
  static void on_keybinding(const char*, void* data);

  // desktop.cpp
  std::string app_name() const;
  std::string autostart_file() const;
  std::string autostart_link() const;

  GtkOptions options_;
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::map<std::string, std::unique_ptr<Binding>> shortcuts_;
  std::unique_ptr<TrayIcon> tray_;
  std::mutex post_mu_;
  bool closed_ = false;
  std::deque<std::function<void()>> tasks_;                 // under post_mu_
  guint drain_source_ = 0;                                  // under post_mu_
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);  // gone with the backend
  bool quit_requested_ = false;
};

}  // namespace kerno::gtk
