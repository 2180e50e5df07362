/*
 * Runs at most one white-screen check at a time. check_white_screen claims a process-wide busy
 * flag, checks the window's client size, hands capture and analysis to a blocking job, and waits
 * for that job's outcome in a shared JobSlot. The JobGuard owned by the job fills the slot with a
 * cancellation failure if the job goes away without answering, so the wait always ends. The
 * analysis becomes a WhiteScreenReport, logged as a hit or a normal line; a hit also queues a
 * monitoring record.
 */
#include "white_screen_check/white_screen_check.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "kerno/panic.hpp"
#include "support/utf8.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::white_screen_check {
namespace {

// Process-wide, so checks on different windows also exclude each other.
std::atomic<bool> g_running{false};

// Clears the busy flag on every way out of a check, a throw included.
struct BusyGuard {
  ~BusyGuard() { g_running.store(false); }
};

using Outcome = kerno::Result<WhiteScreenAnalysis>;

// Where the capture job leaves its outcome for the waiting check.
struct JobSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Outcome> outcome;

  void finish(Outcome value) {
    std::lock_guard lock(mutex);
    // The first outcome wins: after the job's real result, the guard's later cancellation does
    // nothing.
    if (outcome) return;
    outcome = std::move(value);
    cv.notify_all();
  }
  Outcome wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
  }
};

// Owned by the job: a job dropped without having run (the pool shut down)
// still answers, so the check never waits for ever.
struct JobGuard {
  std::shared_ptr<JobSlot> slot;
  // Runs when the job's closure is destroyed, whether or not it ran; a no-op if the job already
  // finished the slot.
  ~JobGuard() { slot->finish(kerno::fail(task_failed_text("cancelled"))); }
};

constexpr const char* kJobName = "check_white_screen_capture";

// Capture, picture check and analysis; the picture lives only in here.
Outcome capture_and_analyze(const kerno::Window& window,
                            const std::function<WhiteScreenAnalysis(const kerno::Image&)>& analyze) {
  // A failed capture or a picture whose byte count does not match its size fails the job before
  // the analysis reads any pixel.
  auto picture = window.capture();
  if (!picture) return kerno::fail(picture.error());
  if (auto st = check_image(*picture); !st) return kerno::fail(st.error());
  return analyze(*picture);
}

}  // namespace

json WhiteScreenReport::to_json() const {
  json j = json::object();
  j["is_white_screen"] = is_white_screen;
  j["white_ratio"] = white_ratio;
  j["blank_block_width"] = blank_block_width;
  j["image_width"] = image_width;
  j["image_height"] = image_height;
  j["check_duration_ms"] = check_duration_ms;
  j["trigger"] = trigger;
  j["tab"] = tab;
  // A missing capture path is written as JSON null, so the key is always present.
  j["saved_capture_path"] = saved_capture_path ? json(*saved_capture_path) : json(nullptr);
  return j;
}

std::string busy_text(std::string_view trigger, std::string_view tab) {
  return fmt::format("[白屏检测] 已有检测在进行中,跳过本次: trigger={}, tab={}", trigger, tab);
}

std::string task_failed_text(std::string_view error) { return fmt::format("白屏检测任务失败: {}", error); }

// Example: 0.5 prints "0.5" here and "0.50" below; the hit line uses this form, the normal line
// and the record the two-decimal one.
std::string ratio_shortest(double ratio) { return fmt::format("{}", ratio); }
std::string ratio_two_decimals(double ratio) { return fmt::format("{:.2f}", ratio); }

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : support::utf8_decode(text)) {
    switch (cp) {
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    if (control)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else
      support::utf8_append(out, cp);
  }
  return out;
}

std::string hit_log_line(const WhiteScreenReport& r) {
  return fmt::format("[白屏检测] 命中: trigger={}, tab={}, whiteRatio={}, blockW={}, size={}x{}, 耗时={}ms",
                     escape_for_log(r.trigger), escape_for_log(r.tab), ratio_shortest(r.white_ratio),
                     r.blank_block_width, r.image_width, r.image_height, r.check_duration_ms);
}

std::string normal_log_line(const WhiteScreenReport& r) {
  return fmt::format("[白屏检测] 正常: trigger={}, tab={}, whiteRatio={}, blockW={}, 耗时={}ms",
                     escape_for_log(r.trigger), escape_for_log(r.tab), ratio_two_decimals(r.white_ratio),
                     r.blank_block_width, r.check_duration_ms);
}

json monitoring_record(const WhiteScreenReport& r) {
  json j = json::object();
  j["type"] = 1;
  j["code"] = kRecordCode;
  j["msg"] = fmt::format("trigger={}|tab={}|whiteRatio={}|blockW={}|size={}x{}|duration={}ms", r.trigger, r.tab,
                         ratio_two_decimals(r.white_ratio), r.blank_block_width, r.image_width, r.image_height,
                         r.check_duration_ms);
  return j;
}

// Only checks that the window still exists and hands back the same window; the error names its
// label.
kerno::Result<kerno::Window> window_hwnd(const kerno::Window& window) {
  if (!window.exists())
    return kerno::fail(fmt::format("获取 HWND 失败: {}", kerno::window_not_found_text(window.label())));
  return window;
}

bool check_running() { return g_running.load(); }

kerno::Result<WhiteScreenReport> check_white_screen(const kerno::Window& window, const std::string& trigger,
                                                    const std::string& tab, const CheckOptions& options) {
  bool expected = false;
  // A second caller finds the flag true and gets busy_text at once; BusyGuard is created only
  // after a successful claim, so a refused call never clears another check's flag.
  if (!g_running.compare_exchange_strong(expected, true)) return kerno::fail(busy_text(trigger, tab));
  BusyGuard busy;

  kerno::App app = window.app();
  const support::Clock& clock = app.runtime().clock();
  const auto started = clock.now_mono();

  auto handle = window_hwnd(window);
  if (!handle) return kerno::fail(handle.error());

  // The client area, checked before anything is captured.
  auto size = handle->inner_size();
  if (!size) return kerno::fail(size.error());
  // A zero-width or zero-height client area is refused before any capture.
  if (size->width < 1 || size->height < 1)
    return kerno::fail(fmt::format("窗口客户区尺寸异常: {}x{}", size->width, size->height));

  auto slot = std::make_shared<JobSlot>();
  auto guard = std::make_shared<JobGuard>();
  guard->slot = slot;
  // A caller-supplied analysis function replaces analyze_white_screen when set.
  auto analyze = options.analyze ? options.analyze : analyze_white_screen;
  app.runtime().spawn_blocking(kJobName, [guard, target = *handle, analyze] {
    try {
      guard->slot->finish(capture_and_analyze(target, analyze));
    } catch (...) {
      std::string what = kerno::describe_current_exception();
      kerno::report_panic(kerno::PanicInfo{what, kJobName, kerno::thread_name()});
      guard->slot->finish(kerno::fail(task_failed_text(what)));
    }
  });
  // Dropping this reference before waiting matters: the job's closure then holds the only one, so
  // a job dropped unrun finishes the slot; kept here, wait would never return.
  guard.reset();
  auto analysis = slot->wait();
  // The duration covers the wait for the job, measured on the runtime's monotonic clock and
  // truncated to whole milliseconds below.
  const auto elapsed = clock.now_mono() - started;
  if (!analysis) return kerno::fail(analysis.error());

  WhiteScreenReport report;
  report.is_white_screen = analysis->is_white_screen;
  report.white_ratio = analysis->white_ratio;
  report.blank_block_width = analysis->blank_block_width;
  report.image_width = analysis->image_width;
  report.image_height = analysis->image_height;
  report.check_duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  report.trigger = trigger;
  report.tab = tab;

  if (report.is_white_screen) {
    kerno::log::warn(kLogTarget, hit_log_line(report));
    // A failed enqueue is only logged; the report is returned either way.
    auto queued = zmr_report::zmr_custom_report(app, monitoring_record(report));
    if (!queued) kerno::log::error(kLogTarget, fmt::format("[白屏检测] ZMR 上报失败: {}", queued.error()));
  } else {
    kerno::log::info(kLogTarget, normal_log_line(report));
  }
  return report;
}

}  // namespace marovia::white_screen_check
