#include "kerno/plugins/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "support/console.hpp"
#include "support/paths.hpp"

namespace kerno::plugins {
namespace {

using SysClock = std::chrono::system_clock;

struct LogFile {
  int fd = -1;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Set while this thread hands a record to the pages, so that a record logged
// on the way there does not loop.
thread_local bool t_emitting = false;

}  // namespace

std::string format_log_line(SysClock::time_point when, const log::Record& record) {
  std::time_t t = SysClock::to_time_t(when);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) ::gmtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  return fmt::format("{}[{}][{}] {}\n", std::string_view(stamp, n), log::level_name(record.level), record.target,
                     record.message);
}

int webview_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 5;
    case log::Level::Warn: return 4;
    case log::Level::Info: return 3;
    case log::Level::Debug: return 2;
    case log::Level::Trace: return 1;
  }
  return 3;
}

Plugin log_plugin(LogOptions options) {
  Plugin plugin;
  plugin.name = "log";
  plugin.init = [options = std::move(options)](App& app) -> Status {
    auto file = std::make_shared<LogFile>();
    if (options.folder) {
      auto folder = options.folder();
      if (!folder) return fail(fmt::format("log folder unavailable: {}", folder.error()));
      std::error_code ec;
      std::filesystem::create_directories(*folder, ec);
      if (ec) return fail(fmt::format("cannot create log folder {}: {}", folder->string(), ec.message()));
      const auto path = *folder / options.file_name;
      // Keep one file: one grown past the limit is begun anew.
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::uint64_t>(st.st_size) > options.max_file_size) {
        if (::unlink(path.c_str()) != 0)
          return fail(fmt::format("cannot delete oversized log {}: {}", path.string(), std::strerror(errno)));
      }
      // Only our own regular file: a link or a FIFO planted at the name is
      // skipped (the records still reach the other outputs), not followed.
      auto opened = support::open_own_file(path, O_WRONLY | O_APPEND | O_CREAT);
      if (opened) {
        file->fd = *opened;
      } else {
        std::fprintf(stderr, "[log] not writing %s: %s\n", path.string().c_str(), opened.error().c_str());
      }
    }

    auto now = options.now ? options.now : [] { return SysClock::now(); };
    bool to_stdout = options.to_stdout;
    bool to_webview = options.to_webview;
    // The logger outlives nothing it does not own: the shell is held weakly.
    WeakApp shell = app.downgrade();
    log::set_logger(
        [file, now, to_stdout, to_webview, shell](const log::Record& record) {
          std::string line = format_log_line(now(), record);
          // One write per record, so that other appenders of the same file
          // never split it.
          if (file->fd >= 0) write_fd(file->fd, line);
          if (to_stdout) support::out_line(std::string_view(line).substr(0, line.size() - 1));
          std::optional<App> alive = to_webview ? shell.lock() : std::nullopt;
          if (alive && !t_emitting) {
            const App& handle = *alive;
            json payload = json::object();
            payload["message"] = record.message;
            payload["level"] = webview_level(record.level);
            t_emitting = true;
            if (handle.on_main_thread()) {
              (void)handle.emit_all(kLogEvent, payload);
            } else {
              // Never wait for the main thread from inside a log call. The
              // queued record holds the shell weakly, as the logger does.
              (void)handle.post_to_main([shell, payload] {
                auto app = shell.lock();
                if (!app) return;
                t_emitting = true;
                (void)app->emit_all(kLogEvent, payload);
                t_emitting = false;
              });
            }
            t_emitting = false;
          }
        },
        options.level);
    return ok();
  };
  return plugin;
}

}  // namespace kerno::plugins
