/*
 * Routes records to one process-wide logger kept in a facade that is built on first use.
 * set_logger and clear_logger swap the logger under an exclusive lock. write filters on an atomic
 * level first, then calls a copied handle outside any lock.
 */
#include "kerno/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace kerno::log {
namespace {

struct Facade {
  std::shared_mutex mutex;
  std::shared_ptr<const Logger> logger;
  std::atomic<int> max_level{0};
};

Facade& facade() {
  static Facade f;
  return f;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_logger(Logger logger, Level max_level) {
  auto& f = facade();
  std::unique_lock lock(f.mutex);
  f.logger = logger ? std::make_shared<const Logger>(std::move(logger)) : nullptr;
  // With no logger the level is 0, below Error (1), so write drops every record before it takes
  // the lock.
  f.max_level = f.logger ? static_cast<int>(max_level) : 0;
}

void clear_logger() {
  auto& f = facade();
  std::unique_lock lock(f.mutex);
  f.logger.reset();
  f.max_level = 0;
}

bool has_logger() {
  auto& f = facade();
  std::shared_lock lock(f.mutex);
  return static_cast<bool>(f.logger);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& f = facade();
  if (static_cast<int>(level) > f.max_level.load()) return;
  std::shared_ptr<const Logger> logger;
  {
    std::shared_lock lock(f.mutex);
    // The copy keeps the Logger alive if it is cleared meanwhile, and calling it unlocked lets it
    // call set_logger without deadlock.
    logger = f.logger;
  }
  if (!logger) return;
  try {
    (*logger)(Record{level, std::string(target), std::string(message)});
  } catch (...) {
    // A logger that throws loses the record, never the caller.
  }
}

}  // namespace kerno::log
