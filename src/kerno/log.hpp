#pragma once
// The log facade. Records have a level, a target (module path such as
// "Marovia::updater::update") and a message. Until a logger is installed
// (the logging plug-in), records are dropped.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kerno::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

const char* level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Logger = std::function<void(const Record&)>;

// Installs the process-wide logger and the most verbose level it accepts.
void set_logger(Logger logger, Level max_level);
void clear_logger();
bool has_logger();

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }

}  // namespace kerno::log
