#pragma once
// The logging plug-in: installs the process's logger with three targets, the
// log folder (one file, opened for appending and kept open), standard output
// and every window's page (event "log://log"). At start a log file larger
// than the size limit is deleted and a new one begun.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "kerno/app.hpp"
#include "kerno/log.hpp"

namespace kerno::plugins {

inline constexpr const char* kLogEvent = "log://log";

struct LogOptions {
  log::Level level = log::Level::Info;
  // The log folder, resolved when the plug-in starts; empty: no file target.
  std::function<Result<std::filesystem::path>()> folder;
  std::string file_name = "Marovia.log";
  bool to_stdout = true;
  bool to_webview = true;
  std::uint64_t max_file_size = 40000;
  // Time stamps (local time); empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// "[%Y-%m-%d][%H:%M:%S][LEVEL][target] message\n", local time (UTC when the
// local offset is unknown).
std::string format_log_line(std::chrono::system_clock::time_point when, const log::Record& record);
// The page's level number: 5 error, 4 warning, 3 information, 2 debug, 1 trace.
int webview_level(log::Level level);

// Fails to start when the folder cannot be resolved or created, an oversized
// file cannot be deleted or the file cannot be opened.
Plugin log_plugin(LogOptions options);

}  // namespace kerno::plugins
