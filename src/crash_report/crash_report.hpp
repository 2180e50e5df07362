#pragma once
// Traces that outlive a failure: the run log Marovia.log (dated entries,
// shared with the logging plug-in), the crash log crash.log (a whole Panic or
// FatalError record per failure, each in one append), and at the next start
// the crash log handed to the monitoring queue as `app_crash_report`.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crash_report/build_info.hpp"
#include "kerno/app.hpp"
#include "kerno/panic.hpp"
#include "support/result.hpp"

namespace marovia::crash_report {

inline constexpr const char* kLogTarget = "Marovia::crash_report";
inline constexpr std::size_t kCrashReportBudget = 8000;
// A crash log larger than this is not read (it stays for a person to look at).
inline constexpr std::size_t kCrashLogReadLimit = 4u << 20;

// application-data folder / logs / Marovia.log; none when the folder is unknown.
std::optional<std::filesystem::path> run_log_path();

// "[{%Y-%m-%dT%H:%M:%S local}][INFO][{tag}] {message}\n"
std::string format_app_log_entry(std::chrono::system_clock::time_point when, std::string_view tag,
                                 std::string_view message);
// Appends one entry to the run log in one write; every failure is ignored.
void append_app_log(std::string_view tag, std::string_view message);

// data home / orlith / crash.log with its folder created, or the reason it is
// unavailable ("Failed to get home directory", "Failed to create log directory").
support::Result<std::filesystem::path> crash_log_path();

// "thread '{thread}' panicked at {location}:\n{message}"
std::string describe_panic(const kerno::PanicInfo& info);
// A Panic or FatalError record: kind "Panic" or "FatalError", `line` the
// "App crashed: ..." or "Fatal error in ..." line, `backtrace` its text.
std::string format_crash_record(std::string_view kind, std::chrono::system_clock::time_point when,
                                std::string_view build_info, std::string_view line, std::string_view backtrace);
// The calling thread's stack, one frame a line.
std::string capture_backtrace();

// Makes panic_hook the process's panic hook (tasks, callbacks, uncaught
// exceptions) and records fatal signals. The hook is installed even when the
// crash log is unavailable; the answer then carries the reason.
support::Status install_panic_hook();
// Writes the Panic record to stderr, the run log (two `panic` entries) and
// the crash log (`crash_log` none: unavailable for `reason`).
void panic_hook(const kerno::PanicInfo& info, const std::string& build_info,
                const support::Result<std::filesystem::path>& crash_log);

// Writes the FatalError record "Fatal error in {where}: {error}".
void append_fatal_error(std::string_view where, std::string_view error);

// The modal error box of a failed start; returns when it is closed.
void show_fatal_error_box(const kerno::Desktop& desktop, const std::string& caption, const std::string& text);

// Header plus `text` cut to the report budget at a character boundary.
std::string crash_report_message(std::string_view text);
// Queues the previous run's crash log as `app_crash_report` and deletes it
// once queued. A log that is not UTF-8 is sent with replacement characters.
void report_last_crash(kerno::App& app);

// The page command; always refuses in this build.
support::Status trigger_test_panic(kerno::App& app);

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): a short Panic
// record written with async-signal-safe calls, then the default action.
void install_fatal_signal_handlers(const std::string& build_info,
                                   const support::Result<std::filesystem::path>& crash_log);
// Puts the fatal-signal handlers back in front of any installed after them
// (the JavaScript engine's, when the GTK backend starts), remembering those:
// a fault one of them owns is still its own, every other one is recorded.
void reclaim_fatal_signals();
// Called once a record for the coming abort was written, so the SIGABRT
// handler does not write a second one.
void mark_fatal_recorded();

}  // namespace marovia::crash_report
