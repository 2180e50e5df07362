/*
 * Remembers child-window geometry as one small JSON file per label. save_window_state converts the
 * window's physical position and inner size into logical numbers and posts them to a single
 * background StateWriter. load_window_state first asks that writer for a save of the same path not
 * yet on disk, and only then reads the file. on_web_window_event throttles move and resize saves
 * through the shared SaveGate, with at most one trailing save that runs back on the main thread.
 * restore_window_state moves a window only when the scale factor matches and the saved point lies
 * on a monitor.
 */
#include "web_window/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "window_manager/numbers.hpp"

namespace marovia::web_window {
namespace {

// Only 1 to 64 ASCII letters, digits, underscores and hyphens pass, so the file name built from a
// label can hold no path separator or dot.
bool is_plain_label(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A NaN or infinity in any of the five numbers rejects the whole state; both parsing and saving
// rely on this.
bool finite(const WindowState& s) {
  return std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.width) && std::isfinite(s.height) &&
         std::isfinite(s.scale_factor);
}

// Geometry files are written durably, so never on the main thread where the
// window events arrive: saves go to one writer thread, the latest state per
// file winning over one not yet written. Reads see a save still waiting
// there, so a window rebuilt right after its close opens where it was.
class StateWriter {
 public:
  // One save: the label (used only in log lines), the target file, the geometry for the success
  // line, and the JSON already serialised so the writer thread never touches the window.
  struct Job {
    std::string label;
    std::filesystem::path path;
    WindowState state;
    std::string bytes;
  };

  // stopping_ is set under the lock so run cannot miss it; run still writes every pending job
  // before it returns, so the join waits for those writes.
  ~StateWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void post(Job job) {
    {
      std::lock_guard lock(mutex_);
      auto path = job.path;
      // Keyed by path: a newer save replaces an older unwritten one for the same file, so two
      // quick saves give one write with the newest bytes.
      pending_.insert_or_assign(std::move(path), std::move(job));
      // The writer thread starts lazily on the first post; starting it under the lock keeps two
      // concurrent posts from both creating it.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

  // The bytes of a save of `path` not yet on disk.
  std::optional<std::string> unwritten(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    // A queued job is newer than the one being written, so it is checked first; nullopt sends the
    // caller to the disk.
    if (auto it = pending_.find(path); it != pending_.end()) return it->second.bytes;
    if (in_flight_ && in_flight_->path == path) return in_flight_->bytes;
    return std::nullopt;
  }

  void flush() {
    std::unique_lock lock(mutex_);
    // Returns once the queue is empty and nothing is in flight, i.e. every job posted so far has
    // been attempted (written or logged as failed).
    idle_.wait(lock, [this] { return pending_.empty() && !in_flight_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, and everything written
      in_flight_ = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      // The lock is released during the disk write so post, unwritten and flush never wait on I/O;
      // in_flight_ keeps the job visible to unwritten meanwhile, and idle_ fires only after it is
      // cleared with nothing queued.
      lock.unlock();
      write(*in_flight_);
      lock.lock();
      in_flight_.reset();
      if (pending_.empty()) idle_.notify_all();
    }
  }

  static void write(const Job& job) {
    std::error_code ec;
    // Creating the folder on every write covers a data folder that does not exist yet; a failure
    // logs and drops only this job.
    std::filesystem::create_directories(job.path.parent_path(), ec);
    if (ec) {
      support::err_line(
          fmt::format("[{}] 保存窗口状态失败: {}: {}", job.label, job.path.parent_path().string(), ec.message()));
      return;
    }
    if (auto written = support::write_file(job.path, job.bytes, support::Durability::Durable); !written) {
      support::err_line(fmt::format("[{}] 保存窗口状态失败: {}", job.label, written.error().message(job.path)));
      return;
    }
    const WindowState& s = job.state;
    support::out_line(
        fmt::format("[{}] 已保存窗口状态: pos=({},{}) size={}x{}", job.label, s.x, s.y, s.width, s.height));
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::filesystem::path, Job> pending_;
  std::optional<Job> in_flight_;
  bool stopping_ = false;
  std::thread thread_;
};

// Built on first use; its destructor at program exit drains the remaining jobs and joins the
// thread.
StateWriter& state_writer() {
  static StateWriter writer;
  return writer;
}

}  // namespace

void flush_window_state_writes() { state_writer().flush(); }

std::string window_state_json(const WindowState& state) {
  support::json j = support::json::object();
  j["x"] = state.x;
  j["y"] = state.y;
  j["width"] = state.width;
  j["height"] = state.height;
  j["scale_factor"] = state.scale_factor;
  return support::dump_json(j);
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  auto parsed = support::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  WindowState s;
  for (auto [key, field] : {std::pair{"x", &s.x},
                            {"y", &s.y},
                            {"width", &s.width},
                            {"height", &s.height},
                            {"scale_factor", &s.scale_factor}}) {
    auto it = parsed->find(key);
    // Every key is required: one missing or non-numeric value rejects the file instead of leaving
    // that field at its default.
    if (it == parsed->end() || !it->is_number()) return std::nullopt;
    *field = it->get<double>();
  }
  if (!finite(s)) return std::nullopt;
  if (s.width < 1 || s.width > 32767 || s.height < 1 || s.height > 32767) return std::nullopt;
  return s;
}

std::optional<std::filesystem::path> window_state_path(const std::string& label) {
  if (!is_plain_label(label)) return std::nullopt;
  auto dir = support::app_data_dir();
  if (!dir) return std::nullopt;
  // Hyphens and underscores trade places: "web-window" keeps its
  // "web_window.json", and a label spelt with underscores ("web_window") gets
  // a file of its own instead of another window's.
  std::string name = label;
  // Example: label "my-win_2" becomes "my_win-2.json".
  for (char& c : name) {
    if (c == '-')
      c = '_';
    else if (c == '_')
      c = '-';
  }
  return *dir / (name + ".json");
}

bool point_on_any_monitor(const kerno::Window& window, std::int32_t x, std::int32_t y) {
  auto monitors = window.available_monitors();
  if (!monitors) return false;
  return std::any_of(monitors->begin(), monitors->end(), [&](const kerno::Monitor& m) {
    // Widened to 64 bits so mx + width cannot overflow; monitors are half-open, so a point on the
    // right or bottom edge belongs to the next one.
    const std::int64_t mx = m.position.x, my = m.position.y;
    return mx <= x && x < mx + m.size.width && my <= y && y < my + m.size.height;
  });
}

void save_window_state(const kerno::Window& window) {
  const std::string& label = window.label();
  auto position = window.outer_position();
  auto inner = window.inner_size();
  auto scale = window.scale_factor();
  if (!position || !inner || !scale) return;
  // Only the outer top-left corner is tested, so a window partly off screen is still saved.
  if (!point_on_any_monitor(window, position->x, position->y)) {
    support::out_line(fmt::format("[{}] 窗口位置无效，不保存状态: ({}, {})", label, position->x, position->y));
    return;
  }
  auto path = window_state_path(label);
  if (!path) return;
  const double s = *scale;
  // Example: physical position (300, 150) and inner size 1200x900 at scale 1.5 save as (200, 100)
  // and 800x600.
  const WindowState state{position->x / s, position->y / s, inner->width / s, inner->height / s, s};
  if (!finite(state)) {
    support::err_line(fmt::format("[{}] 保存窗口状态失败: 窗口几何不是有限数值 (缩放 {})", label, s));
    return;
  }
  state_writer().post({label, *path, state, window_state_json(state)});
}

std::optional<WindowState> load_window_state(const std::string& label) {
  auto path = window_state_path(label);
  if (!path) return std::nullopt;
  // A save still queued or being written is used instead of the file, so a window reopened right
  // after its close gets its latest geometry.
  if (auto unwritten = state_writer().unwritten(*path)) return parse_window_state(*unwritten);
  // Five numbers fit in far less; anything larger, or anything but our own
  // regular file, is no remembered geometry.
  auto bytes = support::read_own_file(*path, kMaxWindowStateBytes);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_window_state(**bytes);
}

bool restore_window_state(const kerno::Window& window, const WindowState& state) {
  const std::string& label = window.label();
  auto scale = window.scale_factor();
  // The 0.01 tolerance absorbs rounding in the stored scale; on a different scale the saved
  // position is dropped, not converted.
  if (scale && std::abs(*scale - state.scale_factor) < 0.01) {
    // Saturation keeps a huge saved coordinate from wrapping around into a value that happens to
    // lie on a monitor.
    const auto px = window_manager::saturate<std::int32_t>(std::trunc(state.x * state.scale_factor));
    const auto py = window_manager::saturate<std::int32_t>(std::trunc(state.y * state.scale_factor));
    if (point_on_any_monitor(window, px, py)) {
      // A failed move returns false so place_web_window falls back to its placement rule.
      if (!window.set_position(kerno::LogicalPosition{state.x, state.y})) return false;
      support::out_line(fmt::format("[{}] 恢复上次窗口位置: ({}, {})", label, state.x, state.y));
      return true;
    }
  }
  support::out_line(fmt::format("[{}] 保存位置超出屏幕范围或缩放不一致，回归默认定位", label));
  return false;
}

void on_web_window_event(const kerno::WindowEvent& event, const kerno::Window& window,
                         const std::shared_ptr<LastSave>& last_save, const support::Clock& clock) {
  using Kind = kerno::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized: {
      auto gate = last_save->lock_anyway();
      const auto now = clock.now_mono();
      // Example: a save at 0 ms; an event at 200 ms schedules one trailing save for 500 ms;
      // further events before then stop at the trailing check.
      if (!gate->last || now - *gate->last >= kSaveGate) {
        gate->last = now;
        save_window_state(window);
        break;
      }
      if (gate->trailing) break;
      gate->trailing = true;
      // Rounded up so the trailing save never fires before the gate has ended.
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(*gate->last + kSaveGate - now);
      const kerno::App app = window.app();
      // Only a weak pointer and the label travel with the task, so a dropped handler or a closed
      // window makes the late save do nothing.
      std::weak_ptr<LastSave> weak = last_save;
      const std::string label = window.label();
      app.runtime().spawn_after(due, "save_window_state_later", [app, weak, label] {
        (void)app.post_to_main([app, weak, label] {
          auto shared = weak.lock();
          auto win = app.window(label);
          if (!shared || !win) return;
          auto g = shared->lock_anyway();
          // trailing is checked again under the lock; the save reads the geometry the window has
          // now, not that of the event that scheduled it, and restarts the gate.
          if (!g->trailing) return;
          g->trailing = false;
          g->last = win->app().runtime().clock().now_mono();
          save_window_state(*win);
        });
      });
      break;
    }
    // Close requests and focus loss skip the gate and save at once; they leave trailing set, so a
    // pending late save still runs if the window still exists.
    case Kind::CloseRequested: save_window_state(window); break;
    case Kind::Focused:
      if (!event.focused) save_window_state(window);
      break;
    default: break;
  }
}

}  // namespace marovia::web_window
