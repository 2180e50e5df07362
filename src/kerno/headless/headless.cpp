/*
 * Simulates a desktop in memory so the application can run without a real window system: windows
 * with geometry, focus and stacking, navigation, a tray, global shortcuts, wallpaper and autostart
 * are plain state that tests read and drive. Most Backend operations first ask a named failure
 * switch, so a test can make one fail once, after some passes, or every time. Work goes through a
 * main-thread queue that run, pump or an attached Runtime drains. Geometry requests either apply
 * at once or, with late_geometry_, wait for configure; geometry, focus and lifecycle changes reach
 * the BackendHost as window events, after which the window is looked up again because a handler
 * may have closed it. Handle wraps a shared Desktop as the Backend that make_backend returns.
 */
#include "kerno/headless/headless.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "kerno/accelerator.hpp"
#include "kerno/core.hpp"
#include "kerno/panic.hpp"
#include "kerno/runtime.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace kerno::headless {
namespace {

// Each is checked by the Backend operation of the same name.
constexpr std::string_view kFailureSwitches[] = {
    "autostart_enabled",
    "available_monitors",
    "capture",
    "center",
    "create_window",
    "current_monitor",
    "cursor_position",
    "default_wallpaper",
    "deliver_event",
    "destroy_window",
    "disable_autostart",
    "embed_in_desktop",
    "enable_autostart",
    "eval",
    "file_check",
    "file_create",
    "file_fsync",
    "file_fsync_folder",
    "file_rename",
    "file_write",
    "hide",
    "init",
    "inner_position",
    "inner_size",
    "is_always_on_top",
    "is_focused",
    "is_fullscreen",
    "is_maximized",
    "is_minimized",
    "is_visible",
    "maximize",
    "message_box",
    "minimize",
    "navigate",
    "open_devtools",
    "open_external",
    "outer_position",
    "outer_size",
    "post",
    "primary_monitor",
    "request_close",
    "restore_wallpaper",
    "save_wallpaper",
    "scale_factor",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_aspect_ratio",
    "set_focus",
    "set_max_size",
    "set_min_size",
    "set_owner",
    "set_plain_wallpaper",
    "set_position",
    "set_resizable",
    "set_resize_border",
    "set_shadow",
    "set_size",
    "set_skip_taskbar",
    "set_title",
    "set_wallpaper",
    "shortcut_register",
    "shortcut_unregister",
    "show",
    "start_dragging",
    "title",
    "tray_create",
    "tray_set_icon",
    "tray_set_menu",
    "tray_set_tooltip",
    "tray_set_visible",
    "unmaximize",
    "unminimize",
    "url",
    "wallpaper",
};
// Kept in order because is_failure_switch uses a binary search; an entry added out of order stops
// the build here rather than making lookups silently miss.
static_assert(std::ranges::is_sorted(kFailureSwitches));

// Usable in constant evaluation, which lets Switch reject an unknown name while compiling.
constexpr bool is_failure_switch(std::string_view op) { return std::ranges::binary_search(kFailureSwitches, op); }

// Guards the test-facing setters, whose names arrive at run time: a misspelt switch throws instead
// of arming a queue that no operation ever reads.
void require_failure_switch(std::string_view op) {
  if (!is_failure_switch(op))
    throw std::invalid_argument(fmt::format("the simulated desktop has no failure switch \"{}\"", op));
}

// Rounds half away from zero, as lround does: 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_i(double v) { return static_cast<std::int32_t>(std::lround(v)); }
// Zero or any negative input gives 0, so a scaled width of -10 becomes 0 rather than wrapping to a
// huge unsigned value.
std::uint32_t round_u(double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); }

// Depth-first search for the first clickable item with this id. Submenus are searched but never
// matched themselves and separators are skipped, so a null result also covers those kinds.
const MenuItem* find_item(const Menu& menu, const std::string& id) {
  for (const auto& item : menu) {
    if (item.kind == MenuItem::Kind::Submenu) {
      if (auto* found = find_item(item.children, id)) return found;
    } else if (item.kind != MenuItem::Kind::Separator && item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace

// Wraps an operation name so check can be called with a string literal; the consteval constructor
// makes each call site prove while compiling that its name is listed.
struct Desktop::Switch {
  // Not compiled for a name missing from kFailureSwitches.
  consteval Switch(const char* op) : name(op) {
    // A throw during constant evaluation makes the program ill-formed, so a misspelt literal
    // becomes a build error here.
    if (!is_failure_switch(name)) throw "a failure switch missing from kFailureSwitches";
  }
  std::string_view name;
};

// Builds a Monitor whose work area defaults to its full bounds when no work position or size is
// given.
Monitor monitor(std::string name, PhysicalPosition position, PhysicalSize size, double scale_factor,
                std::optional<PhysicalPosition> work_position, std::optional<PhysicalSize> work_size) {
  Monitor m;
  m.name = std::move(name);
  m.position = position;
  m.size = size;
  m.scale_factor = scale_factor;
  m.work_area_position = work_position.value_or(position);
  m.work_area_size = work_size.value_or(size);
  return m;
}

namespace {

// The desktop whose switches the file writes ask; the latest made wins.
std::mutex write_hook_mutex;
// Used for identity only and never dereferenced: it lets a destructor tell whether the installed
// hook is still its own.
const void* write_hook_owner = nullptr;

}  // namespace

// Ensures at least one monitor, since monitor_for, primary_monitor and create_window read
// monitors_.front(); the default is a single 1920 by 1080 screen at scale 1.
Desktop::Desktop(std::vector<Monitor> monitors)
    : monitors_(std::move(monitors)), main_thread_(std::this_thread::get_id()) {
  if (monitors_.empty()) monitors_.push_back(monitor("headless-1", {0, 0}, {1920, 1080}, 1.0));
  {
    // Installs the process-wide file-write hook for this desktop, replacing any hook an earlier
    // desktop set.
    std::lock_guard lock(write_hook_mutex);
    write_hook_owner = this;
    // The lambda holds its own copy of the failures_ pointer rather than this, and maps each write
    // step to a switch named file_ plus the step name, with spaces turned to underscores so it
    // matches entries such as file_fsync_folder.
    support::set_write_fault_hook(
        [failures = failures_](support::WriteStep step, const std::filesystem::path&) -> std::optional<std::string> {
          std::string op = std::string("file_") + support::write_step_name(step);
          std::replace(op.begin(), op.end(), ' ', '_');
          // A failing switch returns its message as the error of that write step; nullopt lets the
          // write go on.
          if (auto st = failures->check(op); !st) return st.error();
          return std::nullopt;
        });
  }
  // A monitor given with a zero-width or zero-height work area gets its full bounds instead, so
  // centring and maximising never use an empty area.
  for (auto& m : monitors_) {
    if (m.work_area_size.width == 0 || m.work_area_size.height == 0) {
      m.work_area_position = m.position;
      m.work_area_size = m.size;
    }
  }
}

// Removes the hook only if no later desktop has replaced it, so destroying an older desktop leaves
// a newer one's hook in place.
Desktop::~Desktop() {
  std::lock_guard lock(write_hook_mutex);
  if (write_hook_owner == this) {
    support::set_write_fault_hook(nullptr);
    write_hook_owner = nullptr;
  }
}

// ---- run loop ----------------------------------------------------------------

Status Desktop::init(BackendHost& host, const std::vector<std::string>& /*schemes*/) {
  // The init switch fails before anything is recorded, so a failed init leaves host_ unset and no
  // events are sent.
  auto st = check("init");
  if (!st) return st;
  host_ = &host;
  // The thread that calls init becomes the main thread, replacing the constructing thread.
  main_thread_ = std::this_thread::get_id();
  return ok();
}

// Hands the runtime a main pump and a clock step; the clock step runs configure only while
// late_geometry_ is on and reports whether it placed anything.
void Desktop::attach_runtime(Runtime& runtime) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  runtime_ = &runtime;
  std::weak_ptr<Desktop> weak = weak_from_this();
  // Expired means the Desktop is not owned by a shared_ptr, so the callbacks capture this
  // directly; otherwise they hold a weak_ptr and return false once the Desktop is gone.
  if (weak.expired()) {
    runtime.set_main_pump([this] { return pump(); });
    runtime.set_clock_step([this] { return late_geometry_ && configure(); });
  } else {
    runtime.set_main_pump([weak] {
      auto d = weak.lock();
      return d && d->pump();
    });
    runtime.set_clock_step([weak] {
      auto d = weak.lock();
      return d && d->late_geometry_ && d->configure();
    });
  }
}

// Called from Handle's destructor: clears the host and unhooks both runtime callbacks so neither
// reaches this desktop after the backend handle goes away.
void Desktop::detach() {
  host_ = nullptr;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (runtime_) {
    runtime_->set_main_pump(nullptr);
    runtime_->set_clock_step(nullptr);
  }
  runtime_ = nullptr;
}

// core_ is read back through lock in exit_code, so the desktop does not keep the core alive; a
// null core is stored but never started.
void Desktop::start(const App& app, RunHandler handler) {
  const auto& core = detail::core_of(app);
  core_ = core;
  if (core) core->start(std::move(handler));
}

// nullopt both while the core has no exit code and once the core is gone.
std::optional<int> Desktop::exit_code() const {
  auto core = core_.lock();
  return core ? core->exit_code() : std::nullopt;
}

bool Desktop::quit_called() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return quit_;
}

// Runs on_ready once, then alternates between draining the queue and sleeping until a task is
// posted or quit is called; tasks still queued when quit arrives are not run.
void Desktop::run(std::function<void()> on_ready) {
  if (on_ready) on_ready();
  for (;;) {
    pump();
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (quit_) break;
    // The predicate is checked before sleeping, so a task posted between pump and taking this lock
    // is not missed, and spurious wakeups go back to sleep.
    queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) break;
  }
}

// Sets quit_ and takes the whole queue under one lock, so run stops and post refuses from then on.
void Desktop::quit() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    quit_ = true;
    dropped.swap(queue_);
  }
  queue_cv_.notify_all();
  // Dropped here, outside the lock: callers waiting on them get an error.
}

// The post switch is checked first, so a test can make posting fail even while the loop runs.
Status Desktop::post(std::function<void()> fn) {
  auto st = check("post");
  if (!st) return st;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (quit_) return fail("the event loop has ended");
  queue_.push_back(std::move(fn));
  queue_cv_.notify_all();
  // Also wakes an attached runtime, since with one attached the queue may be drained by its main
  // pump rather than by run.
  if (runtime_) runtime_->notify_main_work();
  return ok();
}

bool Desktop::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Takes one task at a time and releases the lock while it runs, so a task may post more; those run
// in the same call. catch_panic keeps one failing task from ending the loop. Returns true if at
// least one task ran.
bool Desktop::pump() {
  bool ran = false;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    catch_panic("main thread task", fn);
    ran = true;
  }
  return ran;
}

std::size_t Desktop::pending() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

// With a manual runtime, lets it run until idle, which drains this queue through the main pump;
// otherwise drains the queue once directly.
void Desktop::settle() {
  Runtime* rt;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    rt = runtime_;
  }
  if (rt && rt->is_manual())
    rt->run_until_idle();
  else
    pump();
}

// Moves a manual runtime's clock forward; with no runtime or a non-manual one it does nothing, so
// simulated time passes only under manual control.
void Desktop::advance(Millis delta) {
  Runtime* rt;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    rt = runtime_;
  }
  if (rt && rt->is_manual()) rt->advance(delta);
}

// ---- failure switches ----------------------------------------------------------

std::span<const std::string_view> Desktop::failure_switches() { return kFailureSwitches; }

// Queues the same error times times; zero or a negative count adds nothing. Entries are appended
// after any already queued for op.
void Desktop::fail_next(const std::string& op, std::string error, int times) {
  require_failure_switch(op);
  std::lock_guard<std::mutex> lock(failures_->mutex);
  for (int i = 0; i < times; ++i) failures_->next[op].push_back(error);
}
// Queues passes empty entries, then the error: fail_after("show", 2, "x") lets two show calls
// pass, fails the third, and lets later calls pass again.
void Desktop::fail_after(const std::string& op, int passes, std::string error) {
  require_failure_switch(op);
  std::lock_guard<std::mutex> lock(failures_->mutex);
  auto& queue = failures_->next[op];
  for (int i = 0; i < passes; ++i) queue.emplace_back();
  queue.emplace_back(std::move(error));
}
// An always error takes precedence over queued entries, which stay queued untouched until it is
// cleared.
void Desktop::fail_always(const std::string& op, std::string error) {
  require_failure_switch(op);
  std::lock_guard<std::mutex> lock(failures_->mutex);
  failures_->always[op] = std::move(error);
}
// Clears both the queue and the always error of one switch; other switches keep theirs.
void Desktop::clear_failure(const std::string& op) {
  require_failure_switch(op);
  std::lock_guard<std::mutex> lock(failures_->mutex);
  failures_->next.erase(op);
  failures_->always.erase(op);
}
void Desktop::clear_failures() {
  std::lock_guard<std::mutex> lock(failures_->mutex);
  failures_->next.clear();
  failures_->always.clear();
}

// Takes a Switch, so each internal caller passes a literal checked while compiling.
Status Desktop::check(Switch sw) { return failures_->check(sw.name); }

// Consumes one queued entry per call, an empty entry counting as a pass. The queue of op is erased
// once empty, so next holds only armed switches.
Status Desktop::Failures::check(std::string_view op) {
  std::lock_guard<std::mutex> lock(mutex);
  // An always error is returned without consuming anything from next.
  if (auto it = always.find(op); it != always.end()) return fail(it->second);
  if (auto it = next.find(op); it != next.end() && !it->second.empty()) {
    std::optional<std::string> e = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) next.erase(it);
    if (e) return fail(std::move(*e));
  }
  return ok();
}

// ---- geometry ------------------------------------------------------------------

Desktop::Win* Desktop::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
const Desktop::Win* Desktop::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Picks the monitor holding the centre of the outer rectangle, left and top edges inclusive, right
// and bottom exclusive; failing that, the one nearest the centre by squared distance, the earlier
// monitor winning ties. A window at (1900, 0) of 100 by 100 has its centre at (1950, 50), inside a
// monitor starting at x 1920 and outside one spanning 0 to 1920.
const Monitor& Desktop::monitor_for(PhysicalPosition outer, PhysicalSize outer_size) const {
  const double cx = outer.x + outer_size.width / 2.0;
  const double cy = outer.y + outer_size.height / 2.0;
  // monitors_ is never empty after construction, so front is valid and serves as the starting
  // best.
  const Monitor* best = &monitors_.front();
  double best_d = std::numeric_limits<double>::max();
  for (const auto& m : monitors_) {
    const double l = m.position.x, t = m.position.y;
    const double r = l + m.size.width, b = t + m.size.height;
    if (cx >= l && cx < r && cy >= t && cy < b) return m;
    const double dx = cx < l ? l - cx : (cx >= r ? cx - r : 0);
    const double dy = cy < t ? t - cy : (cy >= b ? cy - b : 0);
    const double d = dx * dx + dy * dy;
    if (d < best_d) {
      best_d = d;
      best = &m;
    }
  }
  return *best;
}

// The title bar's height in physical pixels at the window's scale, rounded; zero for undecorated
// windows.
std::uint32_t Desktop::bar(const SimWindow& w) const {
  return w.decorations ? round_u(kTitleBarHeight * w.scale_factor) : 0;
}

// The outer size adds the title bar to the height only; the width gets no frame.
PhysicalSize Desktop::outer_of(const SimWindow& w) const { return {w.size.width, w.size.height + bar(w)}; }

// Logical sizes are multiplied by the window's current scale and rounded; negative results become
// 0 through round_u.
PhysicalSize Desktop::to_physical(const SimWindow& w, const Size& s) const {
  if (auto* l = std::get_if<LogicalSize>(&s))
    return {round_u(l->width * w.scale_factor), round_u(l->height * w.scale_factor)};
  return std::get<PhysicalSize>(s);
}

PhysicalPosition Desktop::to_physical(const SimWindow& w, const Position& p) const {
  if (auto* l = std::get_if<LogicalPosition>(&p))
    return {round_i(l->x * w.scale_factor), round_i(l->y * w.scale_factor)};
  return std::get<PhysicalPosition>(p);
}

// The minimum is applied first, then the maximum, so where they conflict the maximum wins; a zero
// side in the maximum leaves that side unbounded. With min 400 by 300 and max 0 by 500, an inner
// size of 200 by 800 becomes 400 by 500.
PhysicalSize Desktop::clamp(const SimWindow& w, PhysicalSize inner) const {
  if (w.min_size) {
    auto min = to_physical(w, *w.min_size);
    inner.width = std::max(inner.width, min.width);
    inner.height = std::max(inner.height, min.height);
  }
  if (w.max_size) {
    auto max = to_physical(w, *w.max_size);
    if (max.width) inner.width = std::min(inner.width, max.width);
    if (max.height) inner.height = std::min(inner.height, max.height);
  }
  return inner;
}

PhysicalSize Desktop::keep_aspect(const SimWindow& w, PhysicalSize inner) const {
  // As the window manager applies an aspect hint: the side that is too long
  // shrinks, unless that would go below the minimum; then the other grows.
  if (!w.aspect_ratio || inner.width == 0 || inner.height == 0) return inner;
  // Example with ratio 2 and 1000 by 800: 2 times 800 exceeds 1000, so the height becomes 500; if
  // the minimum height is 600, the width grows to 1600 instead.
  const double r = *w.aspect_ratio;
  PhysicalSize min{0, 0};
  if (w.min_size) min = to_physical(w, *w.min_size);
  if (r * inner.height > inner.width) {
    const auto height = round_u(inner.width / r);
    if (height >= min.height)
      inner.height = height;
    else
      inner.width = round_u(inner.height * r);
  } else if (r * inner.height < inner.width) {
    const auto width = round_u(inner.height * r);
    if (width >= min.width)
      inner.width = width;
    else
      inner.height = round_u(inner.width / r);
  }
  return inner;
}

// Events are dropped while no host is attached, before init or after detach.
void Desktop::send(const WindowEvent& event) {
  if (host_) host_->on_window_event(event);
}

// Applies a position and an inner size together and reports what changed. The given inner size is
// clamped, the monitor is chosen from the new outer rectangle, and a change of scale rescales the
// size.
void Desktop::place(const std::string& label, std::optional<PhysicalPosition> outer,
                    std::optional<PhysicalSize> inner) {
  Win* win = find(label);
  if (!win) return;
  SimWindow& s = win->state;
  // The old values are kept so events go out only for what actually changed.
  const auto old_pos = s.position;
  const auto old_size = s.size;
  const double old_scale = s.scale_factor;
  if (outer) s.position = *outer;
  if (inner) s.size = clamp(s, *inner);
  const Monitor& m = monitor_for(s.position, outer_of(s));
  s.monitor = m.name;
  const bool rescaled = m.scale_factor != s.scale_factor;
  // Example: an 800 by 600 window at scale 1 moved onto a scale 2 monitor becomes 1600 by 1200,
  // then clamped. An inner size given in this same call is divided by the old scale, so it counts
  // as physical pixels of the monitor being left.
  if (rescaled) {
    // The window keeps its logical size on a monitor of another scale.
    const double lw = s.size.width / old_scale, lh = s.size.height / old_scale;
    s.scale_factor = m.scale_factor;
    s.size = clamp(s, PhysicalSize{round_u(lw * s.scale_factor), round_u(lh * s.scale_factor)});
  }
  // Events are built after every change is made and sent last, in the order Moved,
  // ScaleFactorChanged, Resized, so handlers see the final state; the loop reads only the copies,
  // since a handler may destroy the window.
  std::vector<WindowEvent> events;
  if (s.position != old_pos) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Moved;
    e.label = label;
    e.position = s.position;
    events.push_back(e);
  }
  if (rescaled) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::ScaleFactorChanged;
    e.label = label;
    e.scale_factor = s.scale_factor;
    events.push_back(e);
  }
  if (s.size != old_size) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Resized;
    e.label = label;
    e.size = s.size;
    events.push_back(e);
  }
  for (const auto& e : events) send(e);
}

// With late_geometry_ off the change applies at once; with it on, the parts given replace any
// pending ones and wait for configure, as a window manager answers a request later.
void Desktop::request_place(const std::string& label, std::optional<PhysicalPosition> outer,
                            std::optional<PhysicalSize> inner) {
  Win* win = find(label);
  if (!win) return;
  if (!late_geometry_) {
    place(label, outer, inner);
    return;
  }
  if (outer) win->pending_position = outer;
  if (inner) win->pending_size = inner;
}

// Labels are collected first, in creation order, because place sends events whose handlers may
// create or destroy windows. Pending values are taken out before placing so a handler can queue
// new ones for the next round, and a pending maximise is applied after the move and resize.
// Returns whether anything was pending.
bool Desktop::configure() {
  std::vector<std::string> pending;
  for (const auto& label : order_) {
    const Win* w = find(label);
    if (w && (w->pending_position || w->pending_size || w->pending_maximized)) pending.push_back(label);
  }
  for (const auto& label : pending) {
    Win* w = find(label);
    if (!w) continue;  // an event handler of an earlier window closed it
    auto pos = std::exchange(w->pending_position, std::nullopt);
    auto size = std::exchange(w->pending_size, std::nullopt);
    auto maximized = std::exchange(w->pending_maximized, std::nullopt);
    place(label, pos, size);
    if (maximized && find(label)) set_maximized(label, *maximized);
  }
  return !pending.empty();
}

// Simulates the window system destroying a window without a close request; returns false for an
// unknown label.
bool Desktop::destroy_from_outside(const std::string& label) {
  if (!find(label)) return false;
  destroy(label);
  return true;
}

// Returns false for an unknown monitor name. Windows are re-placed directly, ignoring
// late_geometry_, over a copy of order_ since event handlers may close windows; a closed label is
// skipped inside place.
bool Desktop::set_monitor_scale(const std::string& name, double scale_factor) {
  auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.name == name; });
  if (it == monitors_.end()) return false;
  it->scale_factor = scale_factor;
  // Each window takes the scale of the monitor it is on again.
  for (const auto& label : std::vector<std::string>(order_)) place(label, std::nullopt, std::nullopt);
  return true;
}

// The back of stack_ is the top; raising moves a label there and removes its earlier place.
void Desktop::raise(const std::string& label) {
  std::erase(stack_, label);
  stack_.push_back(label);
}

// A label that names no window is ignored. Focusing the window that already has focus only raises
// it and sends no event.
void Desktop::change_focus(std::optional<std::string> label) {
  if (label && !find(*label)) return;
  if (focused_ == label) {
    if (label) raise(*label);
    return;
  }
  // Flags change on both windows before any event is sent; then the old window's blur goes out
  // before the new window's focus.
  auto old = focused_;
  focused_ = label;
  if (old)
    if (Win* w = find(*old)) w->state.focused = false;
  if (label) {
    find(*label)->state.focused = true;
    raise(*label);
  }
  // Each window is looked up again, since the blur handler may have closed the window gaining
  // focus.
  if (old && find(*old)) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Focused;
    e.label = *old;
    e.focused = false;
    send(e);
  }
  if (label && find(*label)) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::Focused;
    e.label = *label;
    e.focused = true;
    send(e);
  }
}

// ---- windows -------------------------------------------------------------------

Status Desktop::create_window(const BackendWindowSpec& spec) {
  // Fails on the create_window switch or a duplicate label before anything is stored.
  auto st = check("create_window");
  if (!st) return st;
  const auto& o = spec.options;
  if (find(o.label)) return fail(fmt::format("a window with label `{}` already exists", o.label));

  Win win;
  win.longest_address = o.longest_address;
  SimWindow& s = win.state;
  s.label = o.label;
  s.options = o;
  // The stored copy of the options carries none of these three callbacks; only the host receives
  // navigation, response and window events.
  s.options.on_navigation = nullptr;
  s.options.on_top_frame_response = nullptr;
  s.options.on_window_event = nullptr;
  s.bridge_script = spec.bridge_script;
  s.schemes = spec.schemes;
  s.title = o.title;
  s.decorations = o.decorations;
  s.resizable = o.resizable;
  s.always_on_top = o.always_on_top;
  s.always_on_bottom = o.always_on_bottom;
  s.skip_taskbar = o.skip_taskbar;
  s.shadow = o.shadow;
  if (o.min_inner_size) s.min_size = Size(*o.min_inner_size);
  if (o.max_inner_size) s.max_size = Size(*o.max_inner_size);

  // A window with no requested inner size opens at 800 by 600 logical pixels.
  const LogicalSize inner = o.inner_size.value_or(LogicalSize{800, 600});
  // The window's own monitor: the one holding its requested position, else
  // the primary; a centred window is centred on that monitor.
  const Monitor* m = &monitors_.front();
  // The requested position is logical, so each monitor's physical bounds are divided by its own
  // scale before comparing; a position on no monitor leaves the primary.
  if (o.position) {
    for (const auto& mon : monitors_) {
      const double l = mon.position.x / mon.scale_factor, t = mon.position.y / mon.scale_factor;
      if (o.position->x >= l && o.position->x < l + mon.size.width / mon.scale_factor && o.position->y >= t &&
          o.position->y < t + mon.size.height / mon.scale_factor) {
        m = &mon;
        break;
      }
    }
  }
  s.scale_factor = m->scale_factor;
  s.monitor = m->name;
  // The inner size is scaled and clamped at the chosen monitor's scale.
  s.size = clamp(s, PhysicalSize{round_u(inner.width * s.scale_factor), round_u(inner.height * s.scale_factor)});
  // A requested position is used only when centring is off; otherwise the outer rectangle is
  // centred in the work area with signed integer division. A 1920 by 1040 work area at (0, 0) and
  // an outer 800 by 632 give (560, 204); a window larger than the area gets a negative offset.
  if (o.position && !o.center) {
    s.position = to_physical(s, Position(*o.position));
  } else {
    const auto outer = outer_of(s);
    s.position = {
        m->work_area_position.x +
            (static_cast<std::int32_t>(m->work_area_size.width) - static_cast<std::int32_t>(outer.width)) / 2,
        m->work_area_position.y +
            (static_cast<std::int32_t>(m->work_area_size.height) - static_cast<std::int32_t>(outer.height)) / 2};
  }
  // The monitor actually holding the window's centre may differ from the one chosen above; then
  // the size is rescaled to keep its logical size, as place does.
  const Monitor& actual = monitor_for(s.position, outer_of(s));
  if (actual.scale_factor != s.scale_factor) {
    const double lw = s.size.width / s.scale_factor, lh = s.size.height / s.scale_factor;
    s.scale_factor = actual.scale_factor;
    s.size = clamp(s, PhysicalSize{round_u(lw * s.scale_factor), round_u(lh * s.scale_factor)});
  }
  s.monitor = actual.name;
  s.visible = o.visible;

  const std::string label = o.label;
  // The window joins order_ and the top of stack_ before focus and load, so their handlers can
  // find it.
  windows_.emplace(label, std::move(win));
  order_.push_back(label);
  stack_.push_back(label);
  // Focus is taken only by a window that starts visible and asks for it; the focus handler may
  // close it, hence the look-up before loading.
  if (o.visible && o.focus) change_focus(label);
  if (find(label)) load(label, spec.start_url);
  return ok();
}

// Runs one top-frame navigation: the host's navigation hook may refuse it, an unreachable host
// stops it once recorded, a non-web scheme is first sent to the scheme handler, and the top-frame
// response hook may still drop it. Only then do url and history change and listeners clear. The
// window is looked up again after each host call, since any of them may close it.
void Desktop::load(const std::string& label, const std::string& url, NavigationCause cause,
                   std::optional<std::string> referrer) {
  Win* win = find(label);
  if (!win) return;
  // req carries the full address and its length for the response hook, while the navigation hook
  // gets asked, whose address navigation_request may cut to longest_address.
  NavigationRequest req{label, url, win->state.url};
  req.target_size = url.size();
  req.cause = cause;
  // The hook gets the address as WebKit's decision gets it: cut when longer
  // than the window's bound.
  NavigationRequest asked = navigation_request(label, url, win->state.url, win->longest_address);
  asked.cause = cause;
  const bool allowed = host_ ? host_->on_navigation(asked) : true;
  if (!allowed) return;
  win = find(label);
  if (!win) return;
  // Each allowed navigation is recorded here, including those that then go nowhere.
  win->state.requests.push_back(url);
  // A navigation to a host listed by set_unreachable ends here, leaving the current document and
  // history as they were.
  if (auto parsed = support::Url::parse(url);
      parsed && std::find(unreachable_.begin(), unreachable_.end(), parsed->hostname()) != unreachable_.end())
    return;
  // An address of a custom scheme is asked of the shell, as WebKit asks its
  // handler, with the Referer of the document that started the navigation.
  // (Any scheme the web does not define counts, registered or not, so that
  // the shell's origin check can be seen without a handler.)
  static constexpr std::string_view kWebSchemes[] = {"http", "https", "about",      "data",
                                                     "blob", "file",  "javascript", "kerno"};
  if (auto parsed = support::Url::parse(url);
      parsed && host_ &&
      std::find(std::begin(kWebSchemes), std::end(kWebSchemes), parsed->scheme()) == std::end(kWebSchemes)) {
    SchemeRequest request;
    request.uri = url;
    request.label = label;
    request.document = win->state.url;
    // Only http(s) documents send one (WebKit sends none from the shell's own pages).
    if (!referrer) {
      // The default Referer is the current document's origin, as origin_of gives it, plus a
      // trailing slash; an explicit empty referrer sends no header.
      auto own = origin_of(win->state.url);
      if (own && (own->starts_with("https://") || own->starts_with("http://"))) referrer = *own + "/";
    }
    if (referrer && !referrer->empty()) request.headers.emplace_back("Referer", *referrer);
    (void)host_->on_scheme_request(parsed->scheme(), request);
    // The handler's response is not used; the navigation continues unless the handler closed the
    // window.
    if (!find(label)) return;
  }
  // The top frame's answer arrives: the response hook may still drop it,
  // which keeps the current document.
  if (host_ && !host_->on_top_frame_response(req)) return;
  if (!find(label)) return;
  if (host_) host_->on_page_load_started(label, url);
  win = find(label);
  if (!win) return;
  win->state.url = url;
  win->state.history.push_back(url);
  // Listeners belong to the document, so a new page starts with none; deliveries already received
  // are kept.
  win->listeners.clear();
  if (host_) host_->on_page_loaded(label, url);
}

// Clears focus without a Focused event, then sends Destroyed; when no window is left the host
// hears on_last_window_closed. An unknown label does nothing.
void Desktop::destroy(const std::string& label) {
  if (!windows_.erase(label)) return;
  std::erase(order_, label);
  std::erase(stack_, label);
  if (focused_ == label) focused_.reset();
  WindowEvent e;
  e.kind = WindowEvent::Kind::Destroyed;
  e.label = label;
  send(e);
  if (windows_.empty() && host_) host_->on_last_window_closed();
}

// Sends CloseRequested first; if a handler prevented the close, as the event then reports, or
// already destroyed the window, nothing more happens and the result is false. True means this call
// destroyed it.
bool Desktop::close_requested(const std::string& label) {
  if (!find(label)) return false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  e.label = label;
  send(e);
  if (e.is_close_prevented() || !find(label)) return false;
  destroy(label);
  return true;
}

Status Desktop::destroy_window(const std::string& label) {
  auto st = check("destroy_window");
  if (!st) return st;
  if (!find(label)) return fail(window_not_found_text(label));
  destroy(label);
  return ok();
}

// Returns ok even when a handler prevents the close; only the switch or an unknown label fails.
Status Desktop::request_close(const std::string& label) {
  auto st = check("request_close");
  if (!st) return st;
  if (!find(label)) return fail(window_not_found_text(label));
  close_requested(label);
  return ok();
}

// Common path of the per-window operations: the switch is checked before the label, so an armed
// switch fails even for an unknown window. The lambda's return type is the result type, and both
// failures convert to it through fail.
template <class F>
std::invoke_result_t<F, Desktop::Win*, SimWindow&> Desktop::with_window(const std::string& label, Switch op, F&& fn) {
  if (auto st = check(op); !st) return fail(st.error());
  Win* win = find(label);
  if (!win) return fail(window_not_found_text(label));
  return std::forward<F>(fn)(win, win->state);
}

Result<PhysicalSize> Desktop::inner_size(const std::string& label) {
  return with_window(label, "inner_size", [&](Win*, SimWindow& s) -> Result<PhysicalSize> { return s.size; });
}
Result<PhysicalSize> Desktop::outer_size(const std::string& label) {
  return with_window(label, "outer_size", [&](Win*, SimWindow& s) -> Result<PhysicalSize> { return outer_of(s); });
}
Result<PhysicalPosition> Desktop::outer_position(const std::string& label) {
  return with_window(label, "outer_position",
                     [&](Win*, SimWindow& s) -> Result<PhysicalPosition> { return s.position; });
}
Result<PhysicalPosition> Desktop::inner_position(const std::string& label) {
  return with_window(label, "inner_position", [&](Win*, SimWindow& s) -> Result<PhysicalPosition> {
    return PhysicalPosition{s.position.x, s.position.y + static_cast<std::int32_t>(bar(s))};
  });
}
// The size the window will have once configure applies a pending size, clamped as place would
// clamp it; shares the inner_size switch, so arming that switch fails both.
Result<PhysicalSize> Desktop::target_inner_size(const std::string& label) {
  return with_window(label, "inner_size", [&](Win* win, SimWindow& s) -> Result<PhysicalSize> {
    return win->pending_size ? clamp(s, *win->pending_size) : s.size;
  });
}
// Shares the outer_position switch; a pending position is returned as requested.
Result<PhysicalPosition> Desktop::target_outer_position(const std::string& label) {
  return with_window(label, "outer_position", [&](Win* win, SimWindow& s) -> Result<PhysicalPosition> {
    return win->pending_position.value_or(s.position);
  });
}
Result<double> Desktop::scale_factor(const std::string& label) {
  return with_window(label, "scale_factor", [&](Win*, SimWindow& s) -> Result<double> { return s.scale_factor; });
}
Result<bool> Desktop::is_visible(const std::string& label) {
  return with_window(label, "is_visible", [&](Win*, SimWindow& s) -> Result<bool> { return s.visible; });
}
Result<bool> Desktop::is_minimized(const std::string& label) {
  return with_window(label, "is_minimized", [&](Win*, SimWindow& s) -> Result<bool> { return s.minimized; });
}
Result<bool> Desktop::is_maximized(const std::string& label) {
  // The window manager drops the state of a window it no longer shows; the
  // window asks for it again when shown.
  return with_window(label, "is_maximized",
                     [&](Win*, SimWindow& s) -> Result<bool> { return s.maximized && s.visible; });
}
Result<bool> Desktop::is_fullscreen(const std::string& label) {
  return with_window(label, "is_fullscreen", [&](Win*, SimWindow& s) -> Result<bool> { return s.fullscreen; });
}
Result<bool> Desktop::is_focused(const std::string& label) {
  return with_window(label, "is_focused", [&](Win*, SimWindow& s) -> Result<bool> { return s.focused; });
}
Result<bool> Desktop::is_always_on_top(const std::string& label) {
  return with_window(label, "is_always_on_top", [&](Win*, SimWindow& s) -> Result<bool> { return s.always_on_top; });
}
// Never nullopt: monitor_for falls back to the nearest monitor.
Result<std::optional<Monitor>> Desktop::current_monitor(const std::string& label) {
  return with_window(label, "current_monitor", [&](Win*, SimWindow& s) -> Result<std::optional<Monitor>> {
    return std::optional<Monitor>(monitor_for(s.position, outer_of(s)));
  });
}
Result<std::optional<Monitor>> Desktop::primary_monitor() {
  if (auto st = check("primary_monitor"); !st) return fail(st.error());
  // The primary monitor is the first one in monitors_.
  return std::optional<Monitor>(monitors_.front());
}
Result<std::vector<Monitor>> Desktop::available_monitors() {
  if (auto st = check("available_monitors"); !st) return fail(st.error());
  return monitors_;
}
Result<std::string> Desktop::url(const std::string& label) {
  return with_window(label, "url", [&](Win*, SimWindow& s) -> Result<std::string> { return s.url; });
}
Result<std::string> Desktop::title(const std::string& label) {
  return with_window(label, "title", [&](Win*, SimWindow& s) -> Result<std::string> { return s.title; });
}

// Focus is taken only when the window was hidden and its options ask for focus; showing an already
// visible window just raises it.
Status Desktop::show(const std::string& label) {
  return with_window(label, "show", [&](Win*, SimWindow& s) -> Status {
    const bool was_visible = s.visible;
    s.visible = true;
    if (!was_visible && s.options.focus)
      change_focus(label);
    else
      raise(label);
    return ok();
  });
}
// Hiding keeps maximized set; is_maximized reports false until the window is shown again.
Status Desktop::hide(const std::string& label) {
  return with_window(label, "hide", [&](Win*, SimWindow& s) -> Status {
    s.visible = false;
    if (focused_ == label) change_focus(std::nullopt);
    return ok();
  });
}
Status Desktop::set_focus(const std::string& label) {
  return with_window(label, "set_focus", [&](Win*, SimWindow&) -> Status {
    change_focus(label);
    return ok();
  });
}
// A minimised window that had focus leaves none focused; its place in stack_ is kept.
Status Desktop::minimize(const std::string& label) {
  return with_window(label, "minimize", [&](Win*, SimWindow& s) -> Status {
    s.minimized = true;
    if (focused_ == label) change_focus(std::nullopt);
    return ok();
  });
}
// Focus returns only when the window was actually minimised.
Status Desktop::unminimize(const std::string& label) {
  return with_window(label, "unminimize", [&](Win*, SimWindow& s) -> Status {
    const bool was = s.minimized;
    s.minimized = false;
    if (was) change_focus(label);
    return ok();
  });
}
Status Desktop::maximize(const std::string& label) { return ask_maximized(label, "maximize", true); }
Status Desktop::unmaximize(const std::string& label) { return ask_maximized(label, "unmaximize", false); }
// Under late_geometry_ the wanted state waits for configure, a later request overriding an earlier
// one.
Status Desktop::ask_maximized(const std::string& label, Switch op, bool on) {
  return with_window(label, op, [&](Win* win, SimWindow&) -> Status {
    if (late_geometry_)
      win->pending_maximized = on;
    else
      set_maximized(label, on);
    return ok();
  });
}
// Does nothing when the state already matches or the window is gone.
void Desktop::set_maximized(const std::string& label, bool on) {
  Win* win = find(label);
  if (!win || win->state.maximized == on) return;
  SimWindow& s = win->state;
  s.maximized = on;
  if (!on) {
    // Unmaximising restores the position and size saved when maximising; without a saved pair only
    // the flag clears.
    if (s.restore) {
      auto [pos, size] = *s.restore;
      s.restore.reset();
      place(label, pos, size);
    }
    return;
  }
  s.restore = std::make_pair(s.position, s.size);
  const Monitor& m = monitor_for(s.position, outer_of(s));
  const auto b = bar(s);
  // The inner height leaves room for the title bar and stops at 0: a 1920 by 1040 work area with a
  // 32 pixel bar gives 1920 by 1008.
  PhysicalSize inner{m.work_area_size.width, m.work_area_size.height > b ? m.work_area_size.height - b : 0};
  // The window manager holds a maximised window to its maximum size, in
  // the work area's top left corner.
  auto saved_min = s.min_size;
  // The minimum is lifted for this placement only, so it cannot push the window past the work
  // area, while the maximum still applies; it is put back if the window survived the events.
  s.min_size.reset();
  place(label, m.work_area_position, inner);
  if (Win* w = find(label)) w->state.min_size = saved_min;
}
Status Desktop::center(const std::string& label) {
  return with_window(label, "center", [&](Win* win, SimWindow& s) -> Status {
    // Centred for the size it is being given, on the monitor it is on now.
    const Monitor& m = monitor_for(s.position, outer_of(s));
    // A pending size counts, so a center that follows a set_size in the same round uses the size
    // the window is about to get.
    const PhysicalSize inner = win->pending_size ? clamp(s, *win->pending_size) : s.size;
    const PhysicalSize outer{inner.width, inner.height + bar(s)};
    PhysicalPosition p{
        m.work_area_position.x +
            (static_cast<std::int32_t>(m.work_area_size.width) - static_cast<std::int32_t>(outer.width)) / 2,
        m.work_area_position.y +
            (static_cast<std::int32_t>(m.work_area_size.height) - static_cast<std::int32_t>(outer.height)) / 2};
    // Only the position is requested, so under late_geometry_ it waits like any move.
    request_place(label, p, std::nullopt);
    return ok();
  });
}
Status Desktop::set_size(const std::string& label, const Size& size) {
  return with_window(label, "set_size", [&](Win*, SimWindow& s) -> Status {
    // The aspect ratio is kept before the request; clamping to min and max happens later in place
    // and can change the ratio again.
    request_place(label, std::nullopt, keep_aspect(s, to_physical(s, size)));
    return ok();
  });
}
Status Desktop::set_position(const std::string& label, const Position& pos) {
  return with_window(label, "set_position", [&](Win*, SimWindow& s) -> Status {
    request_place(label, to_physical(s, pos), std::nullopt);
    return ok();
  });
}
Status Desktop::set_min_size(const std::string& label, const std::optional<Size>& size) {
  return with_window(label, "set_min_size", [&](Win*, SimWindow& s) -> Status {
    s.min_size = size;
    // Re-placing at the current size applies the new bound at once, even under late_geometry_, and
    // sends Resized if the size changed.
    place(label, std::nullopt, s.size);
    return ok();
  });
}
Status Desktop::set_max_size(const std::string& label, const std::optional<Size>& size) {
  return with_window(label, "set_max_size", [&](Win*, SimWindow& s) -> Status {
    s.max_size = size;
    place(label, std::nullopt, s.size);
    return ok();
  });
}
Status Desktop::set_resizable(const std::string& label, bool on) {
  return with_window(label, "set_resizable", [&](Win*, SimWindow& s) -> Status {
    s.resizable = on;
    return ok();
  });
}
// Top and bottom exclude each other: turning one on turns the other off, while turning one off
// leaves the other as it is.
Status Desktop::set_always_on_top(const std::string& label, bool on) {
  return with_window(label, "set_always_on_top", [&](Win*, SimWindow& s) -> Status {
    s.always_on_top = on;
    if (on) s.always_on_bottom = false;
    return ok();
  });
}
Status Desktop::set_always_on_bottom(const std::string& label, bool on) {
  return with_window(label, "set_always_on_bottom", [&](Win*, SimWindow& s) -> Status {
    s.always_on_bottom = on;
    if (on) s.always_on_top = false;
    return ok();
  });
}
Status Desktop::set_skip_taskbar(const std::string& label, bool on) {
  return with_window(label, "set_skip_taskbar", [&](Win*, SimWindow& s) -> Status {
    s.skip_taskbar = on;
    return ok();
  });
}
// An owner label must name an existing window; nullopt removes the owner.
Status Desktop::set_owner(const std::string& label, const std::optional<std::string>& owner) {
  return with_window(label, "set_owner", [&](Win*, SimWindow& s) -> Status {
    if (owner && !find(*owner)) return fail(window_not_found_text(*owner));
    s.owner = owner;
    return ok();
  });
}
Status Desktop::set_title(const std::string& label, const std::string& title) {
  return with_window(label, "set_title", [&](Win*, SimWindow& s) -> Status {
    s.title = title;
    return ok();
  });
}
// nullopt clears the ratio; NaN fails as well, since it is not greater than 0.
Status Desktop::set_aspect_ratio(const std::string& label, std::optional<double> ratio) {
  return with_window(label, "set_aspect_ratio", [&](Win*, SimWindow& s) -> Status {
    // As the real desktop: a ratio is a finite number above 0.
    if (ratio && !(*ratio > 0 && std::isfinite(*ratio))) return fail(fmt::format("invalid aspect ratio {}", *ratio));
    s.aspect_ratio = ratio;
    return ok();
  });
}
Status Desktop::set_resize_border(const std::string& label, std::uint32_t px) {
  return with_window(label, "set_resize_border", [&](Win*, SimWindow& s) -> Status {
    s.resize_border = px;
    return ok();
  });
}
Status Desktop::set_shadow(const std::string& label, bool on) {
  return with_window(label, "set_shadow", [&](Win*, SimWindow& s) -> Status {
    s.shadow = on;
    return ok();
  });
}
Status Desktop::start_dragging(const std::string& label) {
  return with_window(label, "start_dragging", [&](Win*, SimWindow& s) -> Status {
    ++s.drag_count;
    return ok();
  });
}
Status Desktop::open_devtools(const std::string& label) {
  return with_window(label, "open_devtools", [&](Win*, SimWindow& s) -> Status {
    s.devtools_open = true;
    return ok();
  });
}
Status Desktop::navigate(const std::string& label, const std::string& url) {
  return with_window(label, "navigate", [&](Win*, SimWindow&) -> Status {
    load(label, url);
    return ok();
  });
}
// Embedding moves the window into the bottom layer of z_order and off the taskbar, clearing
// always-on-top.
Status Desktop::embed_in_desktop(const std::string& label) {
  return with_window(label, "embed_in_desktop", [&](Win*, SimWindow& s) -> Status {
    s.embedded = true;
    s.always_on_bottom = true;
    s.always_on_top = false;
    s.skip_taskbar = true;
    return ok();
  });
}
// A capture stored with set_capture wins; otherwise the image has the inner size with every byte
// 0xFF, an opaque white RGBA frame.
Result<Image> Desktop::capture(const std::string& label) {
  return with_window(label, "capture", [&](Win*, SimWindow& s) -> Result<Image> {
    if (auto it = captures_.find(label); it != captures_.end()) return it->second;
    Image img;
    img.width = s.size.width;
    img.height = s.size.height;
    // The width is widened to size_t before multiplying, so the byte count is computed in that
    // wider type.
    img.rgba.assign(static_cast<std::size_t>(img.width) * img.height * 4, 0xFF);
    return img;
  });
}

// Records the script, computes a result at once from the window's evaluator, or null JSON without
// one, and hands it to done through the main queue, never inline. After quit the callback is
// dropped without being called; the post switch is not consulted.
Status Desktop::eval(const std::string& label, const std::string& script, std::function<void(Result<json>)> done) {
  return with_window(label, "eval", [&](Win*, SimWindow& s) -> Status {
    s.scripts.push_back(script);
    Result<json> result = json(nullptr);
    if (auto it = evaluators_.find(label); it != evaluators_.end() && it->second) result = it->second(script);
    if (done) {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!quit_) {
        queue_.push_back([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        queue_cv_.notify_all();
        if (runtime_) runtime_->notify_main_work();
      }
    }
    return ok();
  });
}

// Records the event, then matches it against the document's listeners: names must be equal, and a
// source filter excludes only when both listener and event carry a source. Each match adds one
// delivery, so two matching listeners give two.
Status Desktop::deliver_event(const std::string& label, const PageEvent& event) {
  return with_window(label, "deliver_event", [&](Win* win, SimWindow& s) -> Status {
    s.events.push_back(event);
    for (const auto& l : win->listeners) {
      if (l.event != event.name) continue;
      if (l.source && event.source && *l.source != *event.source) continue;
      win->received.push_back(PageDelivery{l.id, event});
    }
    return ok();
  });
}

// ---- tray ----------------------------------------------------------------------

Status Desktop::tray_create(const TrayOptions& options) {
  // Only one tray icon may exist; its menu, icon and tooltip start from the options and change
  // through the setters below.
  if (auto st = check("tray_create"); !st) return st;
  if (tray_) return fail("the tray icon already exists");
  TrayState t;
  t.options = options;
  t.menu = options.menu;
  t.icon = options.icon;
  t.tooltip = options.tooltip;
  tray_ = std::move(t);
  return ok();
}
Status Desktop::tray_set_menu(const Menu& menu) {
  if (auto st = check("tray_set_menu"); !st) return st;
  if (!tray_) return fail("there is no tray icon");
  tray_->menu = menu;
  return ok();
}
Status Desktop::tray_set_icon(const Image& icon) {
  if (auto st = check("tray_set_icon"); !st) return st;
  if (!tray_) return fail("there is no tray icon");
  tray_->icon = icon;
  return ok();
}
Status Desktop::tray_set_tooltip(const std::string& text) {
  if (auto st = check("tray_set_tooltip"); !st) return st;
  if (!tray_) return fail("there is no tray icon");
  tray_->tooltip = text;
  return ok();
}
Status Desktop::tray_set_visible(bool visible) {
  if (auto st = check("tray_set_visible"); !st) return st;
  if (!tray_) return fail("there is no tray icon");
  tray_->visible = visible;
  return ok();
}

std::optional<TrayState> Desktop::tray() const { return tray_; }

// Without a host the click is dropped.
void Desktop::tray_click(TrayEvent::Kind kind, PhysicalPosition at) {
  if (!host_) return;
  TrayEvent e;
  e.kind = kind;
  e.position = at;
  host_->on_tray_event(e);
}

// Returns false, sending nothing, when there is no tray or host, no clickable item has the id, or
// the item is disabled.
bool Desktop::tray_menu_click(const std::string& id) {
  if (!tray_ || !host_) return false;
  const MenuItem* item = find_item(tray_->menu, id);
  if (!item || !item->enabled) return false;
  TrayEvent e;
  e.kind = TrayEvent::Kind::MenuItem;
  e.id = id;
  host_->on_tray_event(e);
  return true;
}

// ---- shortcuts -----------------------------------------------------------------

namespace {
// The canonical text of an accelerator, or the text itself when it does not parse.
std::string combination_of(const std::string& accelerator) {
  // Two spellings of the same keys share one canonical text, which taken shortcuts and presses
  // compare.
  auto keys = parse_accelerator(accelerator);
  return keys ? keys->text() : accelerator;
}
}  // namespace

// Checks run in order: switch, parse error, a combination held by another program, then the exact
// spelling already registered. Because duplicates compare spellings, two spellings of the same
// keys can both register.
Status Desktop::shortcut_register(const std::string& accelerator) {
  if (auto st = check("shortcut_register"); !st) return st;
  if (auto keys = parse_accelerator(accelerator); !keys) return fail(keys.error());
  if (auto it = taken_shortcuts_.find(combination_of(accelerator)); it != taken_shortcuts_.end())
    return fail(it->second);
  if (shortcuts_.count(accelerator)) return fail(fmt::format("shortcut {} is already registered", accelerator));
  shortcuts_.insert(accelerator);
  return ok();
}
Status Desktop::shortcut_unregister(const std::string& accelerator) {
  if (auto st = check("shortcut_unregister"); !st) return st;
  // Unregistering matches the spelling given at registration, not the combination.
  if (!shortcuts_.erase(accelerator)) return fail(fmt::format("shortcut {} is not registered", accelerator));
  return ok();
}
// A copy of the registered spellings as they were given.
std::vector<std::string> Desktop::registered_shortcuts() const { return {shortcuts_.begin(), shortcuts_.end()}; }
// Another program holds the key combination, in whatever spelling.
void Desktop::take_shortcut(const std::string& accelerator, std::string reason) {
  // An empty reason gets a default message; the reason becomes the error shortcut_register returns
  // for that combination.
  if (reason.empty()) reason = fmt::format("shortcut {} is already taken by another program", accelerator);
  taken_shortcuts_[combination_of(accelerator)] = std::move(reason);
}
void Desktop::release_shortcut(const std::string& accelerator) { taken_shortcuts_.erase(combination_of(accelerator)); }
// The user presses the key combination: the registration of that combination
// fires, whatever its spelling.
bool Desktop::press_shortcut(const std::string& accelerator) {
  // Fires the first registration found with the pressed combination, once; without a host or a
  // match returns false.
  if (!host_) return false;
  const std::string pressed = combination_of(accelerator);
  for (const auto& held : shortcuts_) {
    if (combination_of(held) != pressed) continue;
    const std::string text = held;  // the handler may change the set
    host_->on_shortcut(text);
    return true;
  }
  return false;
}

// ---- desktop -------------------------------------------------------------------

Status Desktop::message_box(const std::string& title, const std::string& text, MessageKind kind) {
  // Records the box for tests; nothing is shown and the call returns at once.
  if (auto st = check("message_box"); !st) return st;
  message_boxes_.push_back(MessageBoxRecord{title, text, kind});
  return ok();
}
Result<std::string> Desktop::wallpaper() {
  if (auto st = check("wallpaper"); !st) return fail(st.error());
  // Fails while a plain colour shows or no wallpaper is set, and for a path not starting with a
  // slash.
  if (plain_wallpaper_ || wallpaper_.empty())
    return fail("no desktop wallpaper is set: the desktop shows a plain colour");
  if (wallpaper_.front() != '/') return fail("the desktop wallpaper is not a local file: " + wallpaper_);
  return wallpaper_;
}
Status Desktop::set_wallpaper(const std::string& path) {
  if (auto st = check("set_wallpaper"); !st) return st;
  wallpaper_ = path;
  plain_wallpaper_ = false;
  // Each change appends to wallpaper_history_, an empty entry standing for a plain colour.
  wallpaper_history_.push_back(path);
  return ok();
}
Status Desktop::set_plain_wallpaper() {
  if (auto st = check("set_plain_wallpaper"); !st) return st;
  // The previous picture path stays in wallpaper_, though wallpaper fails while plain_wallpaper_
  // is set.
  plain_wallpaper_ = true;
  wallpaper_history_.push_back("");
  return ok();
}
Result<std::string> Desktop::default_wallpaper() {
  if (auto st = check("default_wallpaper"); !st) return fail(st.error());
  if (!default_wallpaper_) return fail("the desktop has no default wallpaper");
  return *default_wallpaper_;
}
// One key, "picture": the image path, none while a plain colour shows.
Result<SavedWallpaper> Desktop::save_wallpaper() {
  if (auto st = check("save_wallpaper"); !st) return fail(st.error());
  SavedWallpaper saved;
  // No picture is recorded while a plain colour shows, which restore_wallpaper turns back into a
  // plain colour.
  saved.keys.emplace_back("picture", plain_wallpaper_ ? std::nullopt : std::optional<std::string>(wallpaper_));
  return saved;
}
// Only the picture key is read, and each applied entry adds to the history. An absolute path to no
// file falls back to the default wallpaper or a plain colour and is listed in the result; relative
// or empty values are set without a check.
Result<std::vector<std::string>> Desktop::restore_wallpaper(const SavedWallpaper& saved) {
  if (auto st = check("restore_wallpaper"); !st) return fail(st.error());
  std::vector<std::string> missing;
  for (const auto& [key, value] : saved.keys) {
    if (key != "picture") continue;
    if (!value) {
      plain_wallpaper_ = true;
      wallpaper_history_.push_back("");
      continue;
    }
    std::error_code ec;
    // exists with an error code returns false when the check itself fails, so an unreadable path
    // also counts as missing.
    if (!value->empty() && value->front() == '/' && !std::filesystem::exists(*value, ec)) {
      // Back to the desktop's default: its image, else a plain colour.
      missing.push_back(*value);
      if (default_wallpaper_) {
        wallpaper_ = *default_wallpaper_;
        plain_wallpaper_ = false;
      } else {
        plain_wallpaper_ = true;
      }
    } else {
      wallpaper_ = *value;
      plain_wallpaper_ = false;
    }
    wallpaper_history_.push_back(plain_wallpaper_ ? std::string() : wallpaper_);
  }
  return missing;
}
// A stand-in for a decoder: the PNG signature, then chunks whose lengths
// fit the bytes, starting with IHDR and ending with IEND. Reads no state of
// the desktop, so any thread may call it.
Status Desktop::check_image(const std::string& bytes) {
  // Walks the chunks after the signature: each chunk takes 12 bytes beyond its data, a 4-byte
  // big-endian length, a 4-byte type and a 4-byte check value. The first chunk must be IHDR and
  // reaching IEND succeeds; bytes after it are not read.
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  if (bytes.compare(0, kSignature.size(), kSignature) != 0) return fail("not a PNG image");
  std::size_t at = kSignature.size();
  bool first = true;
  // Fewer than 12 bytes left before IEND is reached means the image is cut short.
  while (at + 12 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::string type = bytes.substr(at + 4, 4);
    if (first && type != "IHDR") return fail("the PNG image does not start with its header");
    first = false;
    // Written as a subtraction that cannot wrap, since the loop guarantees 12 bytes remain; a
    // chunk declaring 13 data bytes with only 20 bytes left fails here.
    if (length > bytes.size() - at - 12) return fail("the PNG image is cut short");
    at += 12 + length;
    if (type == "IEND") return ok();
  }
  return fail("the PNG image is cut short");
}
Result<bool> Desktop::autostart_enabled() {
  if (auto st = check("autostart_enabled"); !st) return fail(st.error());
  return autostart_;
}
Status Desktop::enable_autostart() {
  if (auto st = check("enable_autostart"); !st) return st;
  autostart_ = true;
  return ok();
}
Status Desktop::disable_autostart() {
  if (auto st = check("disable_autostart"); !st) return st;
  autostart_ = false;
  return ok();
}
// Reports the elevated_ field; no failure switch is asked.
bool Desktop::is_elevated() { return elevated_; }
Status Desktop::open_external(const std::string& url) {
  if (auto st = check("open_external"); !st) return st;
  opened_.push_back(url);
  return ok();
}
Result<PhysicalPosition> Desktop::cursor_position() {
  if (auto st = check("cursor_position"); !st) return fail(st.error());
  return cursor_;
}
void Desktop::set_capture(const std::string& label, Image image) { captures_[label] = std::move(image); }

// ---- test queries and user actions ---------------------------------------------

bool Desktop::has_window(const std::string& label) const { return find(label) != nullptr; }

// Returns a copy, so later changes do not show in it; an unknown label throws out_of_range.
SimWindow Desktop::window(const std::string& label) const {
  const Win* w = find(label);
  if (!w) throw std::out_of_range("no headless window " + label);
  return w->state;
}

// Labels in creation order, unaffected by focus or raising.
std::vector<std::string> Desktop::labels() const { return order_; }

// Lists windows top first: always-on-top windows, then normal ones, then always-on-bottom or
// embedded ones; within each layer the most recently raised comes first.
std::vector<std::string> Desktop::z_order() const {
  std::vector<std::string> out;
  auto layer = [](const SimWindow& s) { return s.always_on_bottom || s.embedded ? 2 : (s.always_on_top ? 0 : 1); };
  for (int l = 0; l < 3; ++l)
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (const Win* w = find(*it); w && layer(w->state) == l) out.push_back(*it);
  return out;
}

std::optional<std::string> Desktop::focused() const { return focused_; }

// Sets the flag only; no geometry changes and no event is sent.
void Desktop::set_fullscreen(const std::string& label, bool on) {
  if (Win* w = find(label)) w->state.fullscreen = on;
}

// The navigation counts as done when history grew; a refusal, an unreachable host, a dropped
// response or the window closing each give false.
bool Desktop::user_navigate(const std::string& label, const std::string& url, NavigationCause cause) {
  Win* win = find(label);
  if (!win) return false;
  const auto before = win->state.history.size();
  load(label, url, cause);
  win = find(label);
  return win && win->state.history.size() > before;
}

// Like user_navigate with an explicit referrer for a custom-scheme request and the cause set to
// Other.
bool Desktop::navigate_top_from(const std::string& label, const std::string& url, const std::string& referrer) {
  Win* win = find(label);
  if (!win) return false;
  const auto before = win->state.history.size();
  load(label, url, NavigationCause::Other, referrer);
  win = find(label);
  return win && win->state.history.size() > before;
}

// A subframe navigation only asks the host's navigation hook with top_frame false; the window's
// document and history never change. Without a host it counts as allowed.
bool Desktop::frame_navigate(const std::string& label, const std::string& url) {
  Win* win = find(label);
  if (!win) return false;
  NavigationRequest req = navigation_request(label, url, win->state.url, win->longest_address);
  req.top_frame = false;
  return host_ ? host_->on_navigation(req) : true;
}

bool Desktop::user_close(const std::string& label) { return close_requested(label); }
// Compared with the parsed address's hostname in load; nothing removes an entry.
void Desktop::set_unreachable(const std::string& host) { unreachable_.push_back(host); }
void Desktop::end_web_process(const std::string& label, WebProcessEnd how) {
  if (find(label) && host_) host_->on_web_process_ended(label, how);
}
// A user move or resize applies at once, ignoring late_geometry_.
void Desktop::user_move(const std::string& label, PhysicalPosition outer) { place(label, outer, std::nullopt); }
void Desktop::user_resize(const std::string& label, PhysicalSize inner) {
  Win* win = find(label);
  if (!win) return;
  // With an aspect ratio the width leads: ratio 1.5 and a width of 900 give height 600.
  if (win->state.aspect_ratio) inner.height = round_u(inner.width / *win->state.aspect_ratio);
  place(label, std::nullopt, inner);
}
void Desktop::user_focus(const std::string& label) { change_focus(label); }
void Desktop::user_blur() { change_focus(std::nullopt); }
// Like minimize, but no failure switch is asked.
void Desktop::user_minimize(const std::string& label) {
  Win* win = find(label);
  if (!win) return;
  win->state.minimized = true;
  if (focused_ == label) change_focus(std::nullopt);
}
// Takes focus whether or not the window was minimised.
void Desktop::user_restore(const std::string& label) {
  Win* win = find(label);
  if (!win) return;
  win->state.minimized = false;
  change_focus(label);
}

// The evaluator gives the result eval passes to done; a null evaluator counts as none.
void Desktop::set_script_evaluator(const std::string& label, ScriptEvaluator fn) { evaluators_[label] = std::move(fn); }

std::vector<std::string> Desktop::scripts(const std::string& label) const {
  const Win* w = find(label);
  return w ? w->state.scripts : std::vector<std::string>{};
}

std::vector<PageEvent> Desktop::delivered_events(const std::string& label) const {
  const Win* w = find(label);
  return w ? w->state.events : std::vector<PageEvent>{};
}

// Returns 0 without adding anything for an unknown label. Listeners last until the window's next
// document loads.
std::uint64_t Desktop::page_listen(const std::string& label, const std::string& event,
                                   std::optional<std::string> source) {
  Win* w = find(label);
  if (!w) return 0;
  auto id = next_listener_++;
  w->listeners.push_back(PageListener{id, event, std::move(source)});
  return id;
}

std::vector<PageDelivery> Desktop::page_received(const std::string& label) const {
  const Win* w = find(label);
  return w ? w->received : std::vector<PageDelivery>{};
}

// Reads the value quoted after the marker in the bridge script; an unknown window, a missing
// marker or a missing closing quote gives an empty string.
std::string Desktop::invoke_key(const std::string& label) const {
  const Win* w = find(label);
  if (!w) return {};
  const std::string marker = "var KEY = \"";
  const auto& b = w->state.bridge_script;
  auto at = b.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  auto end = b.find('"', at);
  return end == std::string::npos ? std::string() : b.substr(at, end - at);
}

// Takes two consecutive ids from next_callback_, the first for success and the second for error:
// with the counter at 7, callback is 7 and error 8. Keys in args never override the four set here.
// The message reaches the host as the page would post it, from url or else the current document.
PageCall Desktop::page_invoke(const std::string& label, const std::string& cmd, const json& args,
                              std::optional<std::string> url) {
  PageCall call;
  call.callback = next_callback_++;
  call.error = next_callback_++;
  json msg = {{"cmd", cmd}, {"callback", call.callback}, {"error", call.error}, {"__invokeKey", invoke_key(label)}};
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it)
      if (!msg.contains(it.key())) msg[it.key()] = it.value();
  page_post(label, support::dump_json(msg), std::move(url));
  return call;
}

// An emit is an invoke of the event plugin's emit command, with the event name and payload as
// arguments.
PageCall Desktop::page_emit(const std::string& label, const std::string& event, const json& payload) {
  return page_invoke(label, "plugin:event|emit", json{{"event", event}, {"payload", payload}});
}

// Dropped without a window or host.
void Desktop::page_post(const std::string& label, const std::string& message, std::optional<std::string> url) {
  const Win* w = find(label);
  if (!w || !host_) return;
  const std::string from = url ? *url : w->state.url;
  host_->on_page_message(label, from, message);
}

// Scans the scripts evaluated in the window for calls of the callback or error function with one
// argument. Results come in script order, a success before an error within one script, and scripts
// whose argument does not parse are skipped.
std::vector<PageAnswer> Desktop::page_answers(const std::string& label, const PageCall& call) const {
  std::vector<PageAnswer> out;
  const Win* w = find(label);
  if (!w) return out;
  for (const auto& script : w->state.scripts) {
    for (int k = 0; k < 2; ++k) {
      const auto id = k == 0 ? call.callback : call.error;
      const std::string prefix = "window[\"_" + std::to_string(id) + "\"](";
      if (script.size() <= prefix.size() || script.compare(0, prefix.size(), prefix) != 0 || script.back() != ')')
        continue;
      // The argument text lies between the prefix and the final closing parenthesis.
      auto literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
      // A value with "__proto__" keys comes as JSON.parse("<its JSON>").
      const std::string wrapped = "JSON.parse(";
      if (literal.size() > wrapped.size() + 1 && literal.compare(0, wrapped.size(), wrapped) == 0 &&
          literal.back() == ')') {
        // The wrapped argument must be a JSON string whose contents are themselves the value's
        // JSON; anything else skips the script.
        auto inner = json::parse(literal.substr(wrapped.size(), literal.size() - wrapped.size() - 1), nullptr, false);
        if (!inner.is_string()) continue;
        literal = inner.get<std::string>();
      }
      auto value = json::parse(literal, nullptr, false);
      if (value.is_discarded()) continue;
      out.push_back(PageAnswer{k == 0, std::move(value)});
    }
  }
  return out;
}

// The first answer found, in the order page_answers gives.
std::optional<PageAnswer> Desktop::page_answer(const std::string& label, const PageCall& call) const {
  auto all = page_answers(label, call);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Sends the request to the host's scheme handler as the page would, with the window's label and
// document; without a host the answer is a 404.
SchemeResponse Desktop::page_request(const std::string& label, const std::string& scheme, SchemeRequest request) {
  request.label = label;
  if (Win* win = find(label)) request.document = win->state.url;
  if (!host_) return SchemeResponse{404, "text/plain", {}, "not found"};
  return host_->on_scheme_request(scheme, request);
}

// ---- the backend handle --------------------------------------------------------

namespace {

// Forwards each Backend call to the shared Desktop, so tests can keep their own pointer to the
// same Desktop and inspect or drive it while the application uses the Backend.
class Handle final : public Backend {
 public:
  explicit Handle(std::shared_ptr<Desktop> d) : d_(std::move(d)) {}
  // Detaching on destruction stops the runtime from pumping this desktop and clears its host,
  // while the Desktop itself may live on through other owners.
  ~Handle() override { d_->detach(); }

  const char* name() const override { return d_->name(); }
  Status init(BackendHost& host, const std::vector<std::string>& schemes) override { return d_->init(host, schemes); }
  void attach_runtime(Runtime& runtime) override { d_->attach_runtime(runtime); }
  void run(std::function<void()> on_ready) override { d_->run(std::move(on_ready)); }
  void quit() override { d_->quit(); }
  Status post(std::function<void()> fn) override { return d_->post(std::move(fn)); }
  bool on_main_thread() const override { return d_->on_main_thread(); }
  Status create_window(const BackendWindowSpec& spec) override { return d_->create_window(spec); }
  Status destroy_window(const std::string& l) override { return d_->destroy_window(l); }
  Status request_close(const std::string& l) override { return d_->request_close(l); }
  Result<PhysicalSize> inner_size(const std::string& l) override { return d_->inner_size(l); }
  Result<PhysicalSize> outer_size(const std::string& l) override { return d_->outer_size(l); }
  Result<PhysicalPosition> outer_position(const std::string& l) override { return d_->outer_position(l); }
  Result<PhysicalPosition> inner_position(const std::string& l) override { return d_->inner_position(l); }
  Result<PhysicalSize> target_inner_size(const std::string& l) override { return d_->target_inner_size(l); }
  Result<PhysicalPosition> target_outer_position(const std::string& l) override { return d_->target_outer_position(l); }
  Result<double> scale_factor(const std::string& l) override { return d_->scale_factor(l); }
  Result<bool> is_visible(const std::string& l) override { return d_->is_visible(l); }
  Result<bool> is_minimized(const std::string& l) override { return d_->is_minimized(l); }
  Result<bool> is_maximized(const std::string& l) override { return d_->is_maximized(l); }
  Result<bool> is_fullscreen(const std::string& l) override { return d_->is_fullscreen(l); }
  Result<bool> is_focused(const std::string& l) override { return d_->is_focused(l); }
  Result<bool> is_always_on_top(const std::string& l) override { return d_->is_always_on_top(l); }
  Result<std::optional<Monitor>> current_monitor(const std::string& l) override { return d_->current_monitor(l); }
  Result<std::optional<Monitor>> primary_monitor() override { return d_->primary_monitor(); }
  Result<std::vector<Monitor>> available_monitors() override { return d_->available_monitors(); }
  Result<std::string> url(const std::string& l) override { return d_->url(l); }
  Result<std::string> title(const std::string& l) override { return d_->title(l); }
  Status show(const std::string& l) override { return d_->show(l); }
  Status hide(const std::string& l) override { return d_->hide(l); }
  Status set_focus(const std::string& l) override { return d_->set_focus(l); }
  Status minimize(const std::string& l) override { return d_->minimize(l); }
  Status unminimize(const std::string& l) override { return d_->unminimize(l); }
  Status maximize(const std::string& l) override { return d_->maximize(l); }
  Status unmaximize(const std::string& l) override { return d_->unmaximize(l); }
  Status center(const std::string& l) override { return d_->center(l); }
  Status set_size(const std::string& l, const Size& s) override { return d_->set_size(l, s); }
  Status set_position(const std::string& l, const Position& p) override { return d_->set_position(l, p); }
  Status set_min_size(const std::string& l, const std::optional<Size>& s) override { return d_->set_min_size(l, s); }
  Status set_max_size(const std::string& l, const std::optional<Size>& s) override { return d_->set_max_size(l, s); }
  Status set_resizable(const std::string& l, bool on) override { return d_->set_resizable(l, on); }
  Status set_always_on_top(const std::string& l, bool on) override { return d_->set_always_on_top(l, on); }
  Status set_always_on_bottom(const std::string& l, bool on) override { return d_->set_always_on_bottom(l, on); }
  Status set_skip_taskbar(const std::string& l, bool on) override { return d_->set_skip_taskbar(l, on); }
  Status set_title(const std::string& l, const std::string& t) override { return d_->set_title(l, t); }
  Status set_owner(const std::string& l, const std::optional<std::string>& o) override { return d_->set_owner(l, o); }
  Status set_aspect_ratio(const std::string& l, std::optional<double> r) override { return d_->set_aspect_ratio(l, r); }
  Status set_resize_border(const std::string& l, std::uint32_t px) override { return d_->set_resize_border(l, px); }
  Status set_shadow(const std::string& l, bool on) override { return d_->set_shadow(l, on); }
  Status start_dragging(const std::string& l) override { return d_->start_dragging(l); }
  Status open_devtools(const std::string& l) override { return d_->open_devtools(l); }
  Status navigate(const std::string& l, const std::string& u) override { return d_->navigate(l, u); }
  Status embed_in_desktop(const std::string& l) override { return d_->embed_in_desktop(l); }
  Result<Image> capture(const std::string& l) override { return d_->capture(l); }
  Status eval(const std::string& l, const std::string& s, std::function<void(Result<json>)> done) override {
    return d_->eval(l, s, std::move(done));
  }
  Status deliver_event(const std::string& l, const PageEvent& e) override { return d_->deliver_event(l, e); }
  std::string bridge_post_function() const override { return d_->bridge_post_function(); }
  Status tray_create(const TrayOptions& o) override { return d_->tray_create(o); }
  Status tray_set_menu(const Menu& m) override { return d_->tray_set_menu(m); }
  Status tray_set_icon(const Image& i) override { return d_->tray_set_icon(i); }
  Status tray_set_tooltip(const std::string& t) override { return d_->tray_set_tooltip(t); }
  Status tray_set_visible(bool v) override { return d_->tray_set_visible(v); }
  Status shortcut_register(const std::string& a) override { return d_->shortcut_register(a); }
  Status shortcut_unregister(const std::string& a) override { return d_->shortcut_unregister(a); }
  Status message_box(const std::string& t, const std::string& x, MessageKind k) override {
    return d_->message_box(t, x, k);
  }
  Result<std::string> wallpaper() override { return d_->wallpaper(); }
  Status set_wallpaper(const std::string& p) override { return d_->set_wallpaper(p); }
  Status set_plain_wallpaper() override { return d_->set_plain_wallpaper(); }
  Result<std::string> default_wallpaper() override { return d_->default_wallpaper(); }
  Result<SavedWallpaper> save_wallpaper() override { return d_->save_wallpaper(); }
  Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) override {
    return d_->restore_wallpaper(saved);
  }
  Status check_image(const std::string& bytes) override { return d_->check_image(bytes); }
  Result<bool> autostart_enabled() override { return d_->autostart_enabled(); }
  Status enable_autostart() override { return d_->enable_autostart(); }
  Status disable_autostart() override { return d_->disable_autostart(); }
  bool is_elevated() override { return d_->is_elevated(); }
  Status open_external(const std::string& u) override { return d_->open_external(u); }
  Result<PhysicalPosition> cursor_position() override { return d_->cursor_position(); }

 private:
  std::shared_ptr<Desktop> d_;
};

}  // namespace

// The Desktop arrives owned by a shared_ptr, so weak_from_this in attach_runtime yields a live
// weak reference for the runtime callbacks.
std::unique_ptr<Backend> make_backend(std::shared_ptr<Desktop> desktop) {
  return std::make_unique<Handle>(std::move(desktop));
}

}  // namespace kerno::headless
