#pragma once
// Plain value types of the Kerno shell: geometry, monitors, window options,
// window and run events, tray menus, scheme requests. Free of platform types.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kerno/updater/updater.hpp"
#include "support/result.hpp"

namespace kerno {

using json = nlohmann::ordered_json;
template <class T>
using Result = support::Result<T>;
using Status = support::Status;
using support::fail;
using support::ok;

// ---- geometry ------------------------------------------------------------

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A size or position in either unit, as window operations take them.
using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left in the virtual desktop, physical pixels
  PhysicalSize size;          // physical pixels
  double scale_factor = 1.0;
  PhysicalPosition work_area_position;  // area without panels/taskbar
  PhysicalSize work_area_size;
  bool operator==(const Monitor&) const = default;
};

// A desktop's wallpaper setting, saved to be put back as it was: each key
// the desktop keeps it in, with its value, or none for a key the user never
// set (put back as the desktop's default, not as an explicit value).
struct SavedWallpaper {
  std::vector<std::pair<std::string, std::optional<std::string>>> keys;
  bool operator==(const SavedWallpaper&) const = default;
};

// RGBA pixels, row-major, 4 bytes per pixel, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// ---- URI schemes ---------------------------------------------------------

struct SchemeRequest {
  std::string uri;  // in the scheme's own form, e.g. "myapp://main"
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string label;     // window that made the request
  std::string document;  // address of that window's current top document
  // Set by the shell: the Referer names an origin the window trusts and its
  // current document is on it (WindowOptions::trusts_origin).
  bool from_trusted_document = false;
};

// "scheme://host[:port]" of an address, none when it has no host.
std::optional<std::string> origin_of(const std::string& url);
// The origin the request's Referer names, none without a usable Referer.
std::optional<std::string> referrer_origin(const SchemeRequest& request);

struct SchemeResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// ---- windows -------------------------------------------------------------

// Where a window's web view starts: a page of the embedded front end (served
// as kerno://localhost/<path>) or an external address.
struct WindowUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value = "index.html";
  static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WindowUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// The address a local page path is served under.
std::string app_url(const std::string& path);
inline constexpr const char* kAppOrigin = "kerno://localhost";

// What started a navigation, as far as the backend can tell: a followed
// link, a submitted form, or anything else (a script, the program, a reload).
enum class NavigationCause { Other, Link, Form };

struct NavigationRequest {
  std::string label;    // window whose page navigates
  std::string target;   // serialised address being navigated to
  std::string current;  // serialised address of the current document ("" before the first load)
  // False when the backend knows the navigation is a sub-frame's (iframe,
  // embed): such a navigation speaks for its frame, not for the window.
  bool top_frame = true;
  NavigationCause cause = NavigationCause::Other;
  // At the top frame's answer for an address of a custom scheme: whether the
  // scheme request behind it came from a document the window trusts (see
  // WindowOptions::trusts_origin). False everywhere else.
  bool from_trusted_document = false;
  // The whole address's length in bytes: more than `target` holds when the
  // window bounds its addresses (WindowOptions::longest_address).
  std::size_t target_size = 0;
};
// The request for a navigation of `label` to `target`. An address longer
// than `longest` bytes (0: no bound) keeps only its part before the query
// or fragment, at most `longest` bytes of it: enough to tell what it is, and
// a huge address is never copied whole on the main thread.
inline NavigationRequest navigation_request(std::string label, std::string_view target, std::string current,
                                            std::size_t longest) {
  std::string_view kept = target;
  if (longest != 0 && target.size() > longest) kept = target.substr(0, std::min(target.find_first_of("?#"), longest));
  NavigationRequest request{std::move(label), std::string(kept), std::move(current)};
  request.target_size = target.size();
  return request;
}
// Returns true to let the navigation go on, false to block it.
using NavigationHook = std::function<bool(const NavigationRequest&)>;

// How a window's web process ended: on its own (a crash, or killed by the
// system for its memory) or asked to by the program.
enum class WebProcessEnd { Crashed, ExceededMemory, ByProgram };

struct WindowEvent {
  enum class Kind { Moved, Resized, Focused, CloseRequested, Destroyed, ScaleFactorChanged };
  Kind kind = Kind::Moved;
  std::string label;
  PhysicalPosition position;  // Moved: new outer position
  PhysicalSize size;          // Resized: new inner size
  bool focused = false;       // Focused
  double scale_factor = 1.0;  // ScaleFactorChanged
  // CloseRequested: calling prevent_close() keeps the window open.
  std::shared_ptr<std::atomic<bool>> close_prevented = std::make_shared<std::atomic<bool>>(false);
  void prevent_close() const { close_prevented->store(true); }
  bool is_close_prevented() const { return close_prevented->load(); }
};

class Window;
using WindowEventHook = std::function<void(Window&, const WindowEvent&)>;
// A page finished loading in a window's top frame (`url` its address).
using PageLoadedHandler = std::function<void(Window&, const std::string& url)>;
// Names one registered hook or handler, to remove it again; never 0.
using HookId = std::uint64_t;

struct WindowOptions {
  std::string label;
  WindowUrl url;
  std::string title;
  std::optional<LogicalSize> inner_size;    // default 800 x 600
  std::optional<LogicalPosition> position;  // default: centred on the primary monitor
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool focus = true;  // take focus when shown
  bool shadow = true;
  std::optional<std::string> user_agent;
  // Windows naming the same group show their pages in one web process,
  // while one of them is open (each keeps its own scripts, message channel
  // and label); empty: a web process of the window's own.
  std::string web_process_group;
  // False: the page is drawn without the GPU compositor, the cheaper way for
  // a small page that stays on the screen when the GPU is a software one.
  bool hardware_acceleration = true;
  // Scripts run at document start in the top frame, before the page's own.
  std::vector<std::string> initialization_scripts;
  NavigationHook on_navigation;
  // Navigations to addresses longer than this many bytes reach on_navigation
  // cut (see navigation_request); 0: every address whole.
  std::size_t longest_address = 0;
  // Asked when the main resource of the top frame answers, with the final
  // address (after redirects) as `target`. False drops the response: the
  // current document, its address and its frames stay as they were.
  NavigationHook on_top_frame_response;
  WindowEventHook on_window_event;
  // Origins ("scheme://host[:port]") whose documents may start this window's
  // native actions through custom-scheme requests. A request counts as from
  // a trusted document when its Referer names such an origin and the
  // window's current document is on that same origin; without a Referer it
  // never does.
  std::function<bool(const std::string& origin)> trusts_origin;
  // Custom-scheme requests of this window's pages, before the scheme's own
  // handler: an answer ends the request there.
  std::function<std::optional<SchemeResponse>(const SchemeRequest&)> on_scheme_request;
};

// ---- page events ---------------------------------------------------------

// One event as delivered to a page. `source` is the label of the window it was
// sent from, or none when sent to all windows.
struct PageEvent {
  std::string name;
  json payload;
  std::optional<std::string> source;
};

// An event a page sent to the native side.
struct NativeEvent {
  std::string name;
  json payload;
  std::string source;  // label of the sending window
};
using EventHandler = std::function<void(const NativeEvent&)>;

// ---- run events ----------------------------------------------------------

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit, WindowEvent, Updater };
  Kind kind = Kind::Ready;
  int exit_code = 0;                             // ExitRequested / Exit
  std::optional<WindowEvent> window;             // WindowEvent
  std::optional<updater::UpdaterEvent> updater;  // Updater, in the order the updater reported them
  // ExitRequested raised because the last window closed (not by exit()) can be prevented.
  std::shared_ptr<std::atomic<bool>> exit_prevented = std::make_shared<std::atomic<bool>>(false);
  void prevent_exit() const { exit_prevented->store(true); }
};

// ---- tray ----------------------------------------------------------------

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;  // Submenu

  static MenuItem item(std::string id, std::string text, bool enabled = true) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string text, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
  }
};
using Menu = std::vector<MenuItem>;

struct TrayOptions {
  std::string id = "main";
  Image icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = false;
};

struct TrayEvent {
  enum class Kind { LeftClick, RightClick, DoubleClick, MenuItem };
  Kind kind = Kind::LeftClick;
  std::string id;             // MenuItem: the item id
  PhysicalPosition position;  // pointer position for clicks
};

// ---- desktop -------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };

}  // namespace kerno
