// Fatal signals: only async-signal-safe calls from the handler on. Every
// text the handler needs is prepared at installation.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "crash_report/crash_report.hpp"

namespace marovia::crash_report {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char g_build_info[512];
char g_crash_log[4096];   // empty: unavailable
char g_run_log[4096];     // empty: unavailable
char g_crash_log_reason[256];  // why the crash log is unavailable
long g_utc_offset = 0;    // seconds east of UTC when installed
std::atomic<bool> g_recorded{false};
std::atomic<bool> g_in_handler{false};

struct Buffer {
  char data[16384];
  std::size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void put_char(char c) {
    if (len < sizeof data) data[len++] = c;
  }
  void put_uint(unsigned long v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width) tmp[n++] = '0';
    while (n) put_char(tmp[--n]);
  }
  void put_hex(std::uintptr_t v) {
    put("0x");
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v && n < 20);
    while (n) put_char(tmp[--n]);
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// Local time as "%Y-%m-%dT%H:%M:%S", plus ".mmm" when `millis`.
void put_time(Buffer& b, bool millis) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = static_cast<long long>(ts.tv_sec) + g_utc_offset;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.put_uint(static_cast<unsigned long>(y), 4);
  b.put_char('-');
  b.put_uint(static_cast<unsigned long>(m), 2);
  b.put_char('-');
  b.put_uint(static_cast<unsigned long>(d), 2);
  b.put_char('T');
  b.put_uint(static_cast<unsigned long>(rem / 3600), 2);
  b.put_char(':');
  b.put_uint(static_cast<unsigned long>(rem / 60 % 60), 2);
  b.put_char(':');
  b.put_uint(static_cast<unsigned long>(rem % 60), 2);
  if (millis) {
    b.put_char('.');
    b.put_uint(static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
  }
}

// 0, or the errno of the failed write.
int write_all(int fd, const char* data, std::size_t len) {
  while (len) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// 0 when the whole buffer was appended, else the errno of the failed step.
int append_to(const char* path, const Buffer& b) {
  if (!path[0]) return ENOENT;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = write_all(fd, b.data, b.len);
  ::close(fd);
  return err;
}

void run_log_entry(const char* message_a, const char* message_b) {
  Buffer e;
  e.put("[");
  put_time(e, false);
  e.put("][INFO][panic] ");
  e.put(message_a);
  e.put(message_b);
  e.put("\n");
  append_to(g_run_log, e);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (g_in_handler.exchange(true)) {
    // Another thread is writing its record; the process ends when it is done.
    for (;;) ::pause();
  }
  if (!g_recorded.exchange(true)) {
    Buffer b;
    b.put("\n========== Panic @ ");
    put_time(b, true);
    b.put(" ==========\n");
    b.put(g_build_info);
    b.put("App crashed: fatal signal ");
    b.put(signal_name(sig));
    b.put(" (");
    b.put_uint(static_cast<unsigned long>(sig));
    b.put(")");
    if (sig == SIGSEGV || sig == SIGBUS) {
      b.put(" at address ");
      b.put_hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
    }
    b.put("\nBacktrace:\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    for (int i = 1; i < n; ++i) {
      if (i > 1) b.put("\n");
      b.put("  ");
      b.put_uint(static_cast<unsigned long>(i - 1), 2);
      b.put(": ");
      b.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    b.put("\n");

    write_all(STDERR_FILENO, b.data, b.len);
    write_all(STDERR_FILENO, "\n", 1);
    char what[64] = "fatal signal ";
    std::strcat(what, signal_name(sig));
    run_log_entry(what, "");
    if (!g_crash_log[0]) {
      Buffer e;
      e.put("Failed to append to crash log: ");
      e.put(g_crash_log_reason);
      e.put("\n");
      write_all(STDERR_FILENO, e.data, e.len);
    } else if (int err = append_to(g_crash_log, b); err == 0) {
      run_log_entry("crash.log appended to ", g_crash_log);
    } else {
      // strerror is not safe here: the number alone.
      Buffer e;
      e.put("Failed to append to crash log: os error ");
      e.put_uint(static_cast<unsigned long>(err));
      e.put("\n");
      write_all(STDERR_FILENO, e.data, e.len);
    }
  }
  errno = saved_errno;
  // The handler was reset to the default on entry: end the process with the
  // same signal.
  ::raise(sig);
}

void copy_text(char* dst, std::size_t cap, const std::string& src) {
  if (src.size() >= cap) {
    dst[0] = '\0';
    return;
  }
  std::memcpy(dst, src.c_str(), src.size() + 1);
}

}  // namespace

void mark_fatal_recorded() { g_recorded.store(true); }

void install_fatal_signal_handlers(const std::string& build_info,
                                   const support::Result<std::filesystem::path>& crash_log) {
  copy_text(g_build_info, sizeof g_build_info, build_info);
  copy_text(g_crash_log, sizeof g_crash_log, crash_log ? crash_log->string() : std::string());
  copy_text(g_crash_log_reason, sizeof g_crash_log_reason, crash_log ? std::string() : crash_log.error());
  auto run_log = run_log_path();
  copy_text(g_run_log, sizeof g_run_log, run_log ? run_log->string() : std::string());
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm)) g_utc_offset = tm.tm_gmtoff;

  // backtrace() loads its unwinder on first use; do that now, not in a handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  // A stack overflow leaves no stack for the handler: give this thread another.
  static char* alt = nullptr;
  if (!alt) {
    constexpr std::size_t kAltSize = 64 * 1024;
    alt = new char[kAltSize];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltSize;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace marovia::crash_report
