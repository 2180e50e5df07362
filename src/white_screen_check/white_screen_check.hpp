#pragma once
// The page command `check_white_screen`: captures the calling window, analyses
// the picture off the main thread and answers a WhiteScreenReport. A white
// page is also logged as a warning and queued as a monitoring record. One
// check runs at a time in the process; a second caller is turned away at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kerno/app.hpp"
#include "white_screen_check/analysis.hpp"

namespace marovia::white_screen_check {

using json = nlohmann::ordered_json;

inline constexpr const char* kLogTarget = "Marovia::white_screen_check";
inline constexpr const char* kRecordCode = "pc_white_screen_detected";

struct WhiteScreenReport {
  bool is_white_screen = false;
  double white_ratio = 0;
  std::uint64_t blank_block_width = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::uint64_t check_duration_ms = 0;
  std::string trigger;
  std::string tab;
  std::optional<std::string> saved_capture_path;  // never set: no capture is written

  json to_json() const;
};

// Texts of the check.
std::string busy_text(std::string_view trigger, std::string_view tab);
std::string task_failed_text(std::string_view error);
// The white ratio in its shortest form (1, 0.95, 0.13) and with two decimals.
std::string ratio_shortest(double ratio);
std::string ratio_two_decimals(double ratio);
// Control characters, U+2028 and U+2029 written as escapes (\n, \u{1b}), so
// that a text cannot start a line of its own in the log.
std::string escape_for_log(std::string_view text);
// The warning of a white page and the information line of a normal one.
std::string hit_log_line(const WhiteScreenReport& report);
std::string normal_log_line(const WhiteScreenReport& report);
// The monitoring record of a white page: type, code, msg.
json monitoring_record(const WhiteScreenReport& report);

// The window's native handle, here: the window itself while it exists;
// otherwise "获取 HWND 失败: {e}".
kerno::Result<kerno::Window> window_hwnd(const kerno::Window& window);

struct CheckOptions {
  // The analysis run on the blocking pool (tests replace it).
  std::function<WhiteScreenAnalysis(const kerno::Image&)> analyze;
};

// The command's body. Waits for the capture job, so it runs in a task, never
// on the main thread.
kerno::Result<WhiteScreenReport> check_white_screen(const kerno::Window& window, const std::string& trigger,
                                                    const std::string& tab, const CheckOptions& options = {});

// Whether a check is running now.
bool check_running();

}  // namespace marovia::white_screen_check
