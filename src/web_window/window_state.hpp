#pragma once
// Remembered geometry of child web windows: one small JSON file per label in
// the application's data folder, written as the window moves, resizes, loses
// the focus or is closed, and read when a window with that label opens again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kerno/app.hpp"
#include "support/clock.hpp"
#include "support/locked.hpp"

namespace marovia::web_window {

// Logical outer position, logical inner size, and the scale factor at saving time.
struct WindowState {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
  bool operator==(const WindowState&) const = default;
};

// Serialised compactly with exactly these keys in this order.
std::string window_state_json(const WindowState& state);
// All five keys as numbers (other keys ignored), finite, sizes within 1..32767.
std::optional<WindowState> parse_window_state(std::string_view text);

// data folder / label with "-" as "_" + ".json"; none for a label that is not
// 1 to 64 of [A-Za-z0-9_-] or when the data folder is unknown.
std::optional<std::filesystem::path> window_state_path(const std::string& label);
// Takes the window's geometry now and has it written to its file on the
// writer thread (which prints the save line, or the failure); never waits
// for the disk.
void save_window_state(const kerno::Window& window);
// The last save of `label` (one still waiting to be written included); none
// for a missing, unreadable or malformed file, for anything but a regular
// file of this user, and for a file over kMaxWindowStateBytes.
std::optional<WindowState> load_window_state(const std::string& label);
inline constexpr std::size_t kMaxWindowStateBytes = 4096;
// Waits until every save handed to the writer thread is on disk (tests, and
// whoever must see the files).
void flush_window_state_writes();
// Some monitor holds the physical point.
bool point_on_any_monitor(const kerno::Window& window, std::int32_t x, std::int32_t y);
// Moves the window to the saved position when the scale factor matches and
// the point lies on a monitor; true when it was placed.
bool restore_window_state(const kerno::Window& window, const WindowState& state);

// A window's save gate, shared with its event handler only: the instant of
// its last save, and whether a save at the end of the gate is on its way.
struct SaveGate {
  std::optional<support::Clock::MonoTime> last;
  bool trailing = false;
};
using LastSave = support::Locked<SaveGate>;
inline constexpr std::chrono::milliseconds kSaveGate{500};

// Saves on move and resize (at most once per kSaveGate on `clock`), and at
// once on a close request and on focus loss. A move or resize inside the
// gate is saved when the gate ends, with the geometry the window has then:
// the window system's last configure wins (the first configure of a new
// window often carries a position the window manager corrects at once).
void on_web_window_event(const kerno::WindowEvent& event, const kerno::Window& window,
                         const std::shared_ptr<LastSave>& last_save, const support::Clock& clock);

}  // namespace marovia::web_window
