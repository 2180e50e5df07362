/*
 * Records crashes and reports them at the next start. install_panic_hook resolves the crash-log
 * path and the build line once and wires them into the panic hook, the terminate handler and the
 * fatal-signal handlers. Each failure path writes a record with a backtrace to stderr, a short
 * line to the run log, and the full record appended to crash.log. At the next start,
 * report_last_crash reads that file, queues its text as one report event through
 * zmr_custom_report, and deletes the file only after the event was queued.
 */
#include "crash_report/crash_report.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "support/console.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::crash_report {
namespace {

using Clock = std::chrono::system_clock;

std::string format_local(Clock::time_point when, const char* format) {
  std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  // Falls back to UTC when local conversion fails, so the fields are always filled.
  if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit the 64 bytes, which gives an empty string rather
  // than a partial one.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// "%Y-%m-%dT%H:%M:%S" with three digits of milliseconds.
std::string record_time(Clock::time_point when) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  // For times before 1970 the remainder is negative: -1 ms leaves -1, which is shifted here to
  // 999.
  if (ms < 0) ms += 1000;
  return fmt::format("{}.{:03}", format_local(when, "%Y-%m-%dT%H:%M:%S"), ms);
}

// One write(2) of the whole text, continued only after a short write.
bool write_whole(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried; any other error stops the loop, with errno saved for the
      // caller.
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return false;
    }
    // A short write advances past the bytes already written, and the loop writes the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends `data` to `path` (created when missing) in one write; the error
// text on failure. Only a regular file of this user is appended to: a link
// or a FIFO planted at the name is refused.
support::Status append_file(const std::filesystem::path& path, std::string_view data) {
  // O_APPEND places each write at the end of the file, even when another process appends too.
  auto opened = support::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return support::fail(opened.error());
  const int fd = *opened;
  int err = 0;
  bool done = write_whole(fd, data, &err);
  ::close(fd);
  // The file is closed before the error is reported, on both paths.
  if (!done) return support::fail(support::os_error_text(err));
  return support::ok();
}

bool is_blank(std::string_view text) {
  for (char c : text) {
    // Only the six ASCII whitespace characters count, and an empty text is blank.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// ---- run log --------------------------------------------------------------

std::optional<std::filesystem::path> run_log_path() {
  auto base = support::app_data_dir();
  // No run log is written when the application data folder is unknown.
  if (!base) return std::nullopt;
  return *base / "logs" / "Marovia.log";
}

std::string format_app_log_entry(Clock::time_point when, std::string_view tag, std::string_view message) {
  return fmt::format("[{}][INFO][{}] {}\n", format_local(when, "%Y-%m-%dT%H:%M:%S"), tag, message);
}

void append_app_log(std::string_view tag, std::string_view message) {
  try {
    std::string entry = format_app_log_entry(Clock::now(), tag, message);
    auto path = run_log_path();
    if (!path) return;
    // The logs folder is ensured on every call; if that fails, the entry is dropped silently.
    if (!support::make_own_dir(path->parent_path())) return;
    (void)append_file(*path, entry);
  } catch (...) {
    // The run log never fails its caller.
  }
}

// ---- crash log ------------------------------------------------------------

support::Result<std::filesystem::path> crash_log_path() {
  auto base = support::data_home_dir();
  if (!base) return support::fail("Failed to get home directory");
  auto dir = *base / "orlith";
  // A link at the folder's name would send the records elsewhere.
  if (!support::make_own_dir(dir)) return support::fail("Failed to create log directory");
  return dir / "crash.log";
}

std::string describe_panic(const kerno::PanicInfo& info) {
  // An empty thread name or location is shown as "<unnamed>" or "<unknown>".
  return fmt::format("thread '{}' panicked at {}:\n{}", info.thread.empty() ? "<unnamed>" : info.thread,
                     info.location.empty() ? "<unknown>" : info.location, info.message);
}

std::string format_crash_record(std::string_view kind, Clock::time_point when, std::string_view build_info,
                                std::string_view line, std::string_view backtrace) {
  std::string record;
  // The leading newline separates this record from the previous one in the appended file.
  record += "\n";
  record += fmt::format("========== {} @ {} ==========\n", kind, record_time(when));
  record += build_info;
  record += line;
  record += "\nBacktrace:\n";
  record += backtrace;
  record += "\n";
  return record;
}

std::string capture_backtrace() {
  void* frames[128];
  // At most 128 frames are captured, so deeper stacks are cut.
  int n = ::backtrace(frames, 128);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    Dl_info dl{};
    std::string name;
    std::string object;
    // A frame without symbol data prints only its address. Names are demangled when possible and
    // shown raw otherwise.
    if (::dladdr(frames[i], &dl)) {
      if (dl.dli_fname) object = dl.dli_fname;
      if (dl.dli_sname) {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status),
                                                         std::free);
        name = status == 0 && demangled ? demangled.get() : dl.dli_sname;
      }
    }
    // Printed indices start at 0 with the caller of this function.
    out += fmt::format("  {:>2}: {:#x}", i - 1, reinterpret_cast<std::uintptr_t>(frames[i]));
    if (!name.empty()) out += " - " + name;
    if (!object.empty()) out += " (" + object + ")";
    out += "\n";
  }
  // The last line's newline is dropped because format_crash_record adds its own.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void panic_hook(const kerno::PanicInfo& info, const std::string& build_info,
                const support::Result<std::filesystem::path>& crash_log) {
  std::string backtrace = capture_backtrace();
  std::string description = describe_panic(info);
  std::string record = format_crash_record("Panic", Clock::now(), build_info, "App crashed: " + description, backtrace);

  // stderr comes first, so the record is shown even if the file writes below fail.
  support::err_line(record);
  append_app_log("panic", description);
  // crash_log was resolved when the hook was installed, so a failure there is reported again on
  // every panic.
  if (crash_log) {
    if (auto st = append_file(*crash_log, record); st) {
      support::out_line(fmt::format("Crash log appended to: {}", crash_log->string()));
      append_app_log("panic", fmt::format("crash.log appended to {}", crash_log->string()));
    } else {
      support::err_line(fmt::format("Failed to append to crash log: {}", st.error()));
    }
  } else {
    support::err_line(fmt::format("Failed to append to crash log: {}", crash_log.error()));
  }
}

namespace {

// An exception that escapes everything ends the process; record it first.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // Only the first entry records anything; a second terminate, for example one raised inside the
  // report, goes straight to abort.
  if (!entered.exchange(true)) {
    kerno::PanicInfo info;
    info.thread = kerno::thread_name();
    if (auto current = std::current_exception()) {
      try {
        // Rethrowing inside try makes the exception active, so describe_current_exception can read
        // it.
        std::rethrow_exception(current);
      } catch (...) {
        info.message = kerno::describe_current_exception();
      }
      info.location = "uncaught exception";
    } else {
      info.message = "std::terminate called without an active exception";
      info.location = "std::terminate";
    }
    kerno::report_panic(info);
    mark_fatal_recorded();
  }
  std::abort();
}

}  // namespace

support::Status install_panic_hook() {
  // The path and build line are resolved once and copied into the hook, so later panics do no
  // lookups for them.
  auto crash_log = crash_log_path();
  std::string line = build_info_line();
  kerno::set_panic_hook([line, crash_log](const kerno::PanicInfo& info) { panic_hook(info, line, crash_log); });
  std::set_terminate(on_terminate);
  install_fatal_signal_handlers(line, crash_log);
  // The hooks stay installed even when the crash-log path failed; the caller only learns of the
  // failure.
  if (!crash_log) return support::fail(crash_log.error());
  return support::ok();
}

void append_fatal_error(std::string_view where, std::string_view error) {
  std::string backtrace = capture_backtrace();
  std::string record = format_crash_record("FatalError", Clock::now(), build_info_line(),
                                           fmt::format("Fatal error in {}: {}", where, error), backtrace);
  support::err_line(record);
  append_app_log("fatal", fmt::format("{}: {}", where, error));
  // Unlike the panic path, this one resolves the crash-log path anew on each call.
  auto path = crash_log_path();
  if (!path) {
    support::err_line(fmt::format("Failed to append FatalError to crash log: {}", path.error()));
  } else if (auto st = append_file(*path, record); !st) {
    support::err_line(fmt::format("Failed to append FatalError to crash log: {}", st.error()));
  }
}

void show_fatal_error_box(const kerno::Desktop& desktop, const std::string& caption, const std::string& text) {
  (void)desktop.message_box(caption, text, kerno::MessageKind::Error);
}

// ---- report at the next start ---------------------------------------------

std::string crash_report_message(std::string_view text) {
  std::string header = fmt::format("[CurrentBuild] build={}\n", build_id());
  // The header's size counts against the budget; a header longer than the budget leaves no room
  // for text.
  std::size_t budget = header.size() > kCrashReportBudget ? 0 : kCrashReportBudget - header.size();
  std::string msg = header;
  if (text.size() > budget) {
    // With budget B, a longer text keeps at most B bytes, cut back to a character boundary.
    // "...(truncated)" then adds 14 bytes, so the message can exceed kCrashReportBudget by 14.
    msg.append(text.substr(0, floor_char_boundary(text, budget)));
    msg.append("...(truncated)");
  } else {
    msg.append(text);
  }
  return msg;
}

void report_last_crash(kerno::App& app) {
  namespace log = kerno::log;
  auto path = crash_log_path();
  if (!path) return;
  std::error_code ec;
  // symlink_status sees a link itself, even a dangling one, so such a name goes on to
  // read_own_file below rather than being skipped as missing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    log::debug(kLogTarget, "[启动] report_last_crash: 无历史 crash.log，跳过");
    return;
  }

  // Only our own regular file of a size a crash log can have is read, sent
  // and deleted: a link planted at the name would send another file's
  // content to the portal, and a huge file would be read whole.
  auto read = support::read_own_file(*path, kCrashLogReadLimit);
  if (!read) {
    log::warn(kLogTarget, fmt::format("[启动] report_last_crash: 跳过 crash.log: {}", read.error()));
    return;
  }
  // An empty inner value is treated like a missing file.
  if (!*read) {
    log::debug(kLogTarget, "[启动] report_last_crash: 无历史 crash.log，跳过");
    return;
  }
  const std::string& bytes = **read;
  // A record torn by a failing disk must not keep the log from ever being
  // sent (and deleted): undecodable bytes become U+FFFD.
  std::string text = support::utf8_replace_invalid(bytes);
  // A blank file is left in place: it is neither reported nor deleted.
  if (is_blank(text)) {
    log::debug(kLogTarget, "[启动] report_last_crash: crash.log 为空或不可读，跳过");
    return;
  }

  log::info(kLogTarget,
            fmt::format("[启动] report_last_crash: 发现上次崩溃日志 {} bytes，路径 {}", bytes.size(), path->string()));
  support::out_line(fmt::format("[CrashReport] 发现上次崩溃日志 ({} bytes): {}", bytes.size(), path->string()));

  support::json record = support::json::object();
  record["type"] = 1;
  record["code"] = "app_crash_report";
  record["msg"] = crash_report_message(text);
  auto queued = zmr_report::zmr_custom_report(app, record);
  // When queueing fails the file stays, so the next start tries again.
  if (!queued) {
    log::warn(kLogTarget, fmt::format("[启动] report_last_crash: 入队崩溃上报失败: {}", queued.error()));
    support::err_line(fmt::format("入队崩溃上报事件失败: {}", queued.error()));
    return;
  }
  log::info(kLogTarget, "[启动] report_last_crash: 已入队上次崩溃日志上报并尝试删除文件");
  support::out_line("已入队上次崩溃日志上报");
  // A removal error is only logged; a file left behind is queued again at the next start.
  std::filesystem::remove(*path, ec);
  if (ec) {
    log::warn(kLogTarget,
              fmt::format("[启动] report_last_crash: 清理崩溃日志失败: {}", support::os_error_text(ec.value())));
    support::err_line(fmt::format("清理崩溃日志失败: {}", support::os_error_text(ec.value())));
  }
}

// This build always returns a failure and never panics.
support::Status trigger_test_panic(kerno::App&) { return support::fail("trigger_test_panic 仅在 debug 构建中可用"); }

}  // namespace marovia::crash_report
