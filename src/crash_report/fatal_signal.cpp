// Fatal signals: only async-signal-safe calls from the handler on. Every
// text the handler needs is prepared at installation.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "crash_report/crash_report.hpp"

namespace marovia::crash_report {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

char g_build_info[512];
char g_crash_log[4096];        // empty: unavailable
char g_run_log[4096];          // empty: unavailable
char g_crash_log_reason[256];  // why the crash log is unavailable
long g_utc_offset = 0;         // seconds east of UTC when installed
std::atomic<bool> g_recorded{false};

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
  // Never through a link, never waiting on a FIFO: only our own regular file.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return EPERM;
  }
  int err = write_all(fd, b.data, b.len);
  ::close(fd);
  return err;
}

// Everything the handler writes lives here, not on its stack: the alternate
// stack it may run on stays small and the unwinder keeps room to work.
Buffer g_record;
Buffer g_line;
void* g_frames[64];

// Stages of the one record a process writes.
enum Stage : int { kIdle, kHead, kDone };
std::atomic<int> g_stage{kIdle};
std::atomic<pid_t> g_writer{0};  // thread writing the record

void run_log_entry(const char* message_a, const char* message_b) {
  Buffer& e = g_line;
  e.len = 0;
  e.put("[");
  put_time(e, false);
  e.put("][INFO][panic] ");
  e.put(message_a);
  e.put(message_b);
  e.put("\n");
  append_to(g_run_log, e);
}

// Appends the finished record to the crash log and notes where it went.
void store_record(int sig) {
  char what[64] = "fatal signal ";
  std::strcat(what, signal_name(sig));
  run_log_entry(what, "");
  if (!g_crash_log[0]) {
    g_line.len = 0;
    g_line.put("Failed to append to crash log: ");
    g_line.put(g_crash_log_reason);
    g_line.put("\n");
    write_all(STDERR_FILENO, g_line.data, g_line.len);
  } else if (int err = append_to(g_crash_log, g_record); err == 0) {
    run_log_entry("crash.log appended to ", g_crash_log);
  } else {
    // strerror is not safe here: the number alone.
    g_line.len = 0;
    g_line.put("Failed to append to crash log: os error ");
    g_line.put_uint(static_cast<unsigned long>(err));
    g_line.put("\n");
    write_all(STDERR_FILENO, g_line.data, g_line.len);
  }
}

// Ends the process with `sig`: the default action, whatever handler (ours
// or one chained in front of it, such as the JavaScript engine's) is set.
[[noreturn]] void die_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // A signal that cannot be delivered this way (it was sent by another
  // process, or the fault does not repeat): end anyway.
  ::_exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t none = 0;
  if (!g_writer.compare_exchange_strong(none, self)) {
    if (g_writer.load() == self) {
      // Entered again on the thread writing the record: the unwinder failed
      // inside backtrace(), or a chained handler called us once more after
      // the record. Finish what can be finished and end at once.
      if (g_stage.load() == kHead) {
        g_stage.store(kDone);
        g_record.put("  (no backtrace)\n");
        write_all(STDERR_FILENO, "  (no backtrace)\n\n", 18);
        store_record(sig);
      }
      die_by(sig);
    }
    // Another thread is writing the record: give it a few seconds, then end.
    for (int i = 0; i < 300 && g_stage.load() != kDone; ++i) {
      timespec ts{0, 10'000'000};
      ::nanosleep(&ts, nullptr);
    }
    die_by(sig);
  }
  if (g_recorded.exchange(true)) die_by(sig);  // the coming abort was recorded already

  // The head first, so that a failing unwinder still leaves the record's frame.
  Buffer& b = g_record;
  b.len = 0;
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
  write_all(STDERR_FILENO, b.data, b.len);
  const std::size_t head = b.len;
  g_stage.store(kHead);

  int n = ::backtrace(g_frames, 64);
  for (int i = 1; i < n; ++i) {
    if (i > 1) b.put("\n");
    b.put("  ");
    b.put_uint(static_cast<unsigned long>(i - 1), 2);
    b.put(": ");
    b.put_hex(reinterpret_cast<std::uintptr_t>(g_frames[i]));
  }
  if (n <= 1) b.put("  (no backtrace)");
  b.put("\n");
  g_stage.store(kDone);

  write_all(STDERR_FILENO, b.data + head, b.len - head);
  write_all(STDERR_FILENO, "\n", 1);
  store_record(sig);
  die_by(sig);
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

  // A stack overflow leaves no stack for the handler: give this thread
  // another, with room for the unwinder (and for a sanitizer's own use).
  static char* alt = nullptr;
  if (!alt) {
    constexpr std::size_t kAltSize = 256 * 1024;
    alt = new char[kAltSize];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltSize;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // No reset on entry: a fault inside the handler comes back here to finish
  // the record; the handler itself restores the default before it ends.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace marovia::crash_report
