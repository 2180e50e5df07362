// Fatal signals: only async-signal-safe calls from the handler on. Every
// text the handler needs is prepared at installation.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "crash_report/crash_report.hpp"
#include "support/signal_stack.hpp"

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
    default: return "signal";
  }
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
  struct stat st{};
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

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// ---- a JavaScript engine's own faults ------------------------------------------
//
// JavaScriptCore handles some faults itself (WebAssembly memory bounds, VM
// traps): its handler sends the thread to its trap code and returns. Its
// handler is installed without SA_ONSTACK, so ours goes back in front of it
// and asks it first. An engine that does not own a fault calls the handler
// it found before its own (ours, with the same context) or restores the
// default action; one that owns it moves the thread's pc.

struct sigaction g_ours{};
struct sigaction g_engine[32];
std::atomic<bool> g_engine_set[32];

// A thread asking the engine; `context` is the fault's, to tell the engine's
// call back to us from a new fault inside the engine.
struct Probe {
  std::atomic<pid_t> tid{0};
  std::atomic<void*> context{nullptr};
  std::atomic<bool> declined{false};
};
Probe g_probes[16];

std::uintptr_t pc_of(void* context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

// The engine calling us back for the fault it is asked about: it declined.
bool engine_declined_now(void* context) {
  const pid_t self = current_tid();
  for (auto& p : g_probes) {
    if (p.tid.load() == self && p.context.load() == context) {
      p.declined.store(true);
      return true;
    }
  }
  return false;
}

// True when the engine's handler took the fault (the thread goes on where it
// sent it). Only faults the kernel raised are asked about, not sent signals.
bool engine_handled(int sig, siginfo_t* info, void* context) {
  if (sig < 0 || sig >= 32 || !g_engine_set[sig].load(std::memory_order_acquire)) return false;
  if (!info || info->si_code <= 0 || !context) return false;
#if !defined(__x86_64__) && !defined(__aarch64__)
  return false;
#endif
  const pid_t self = current_tid();
  Probe* slot = nullptr;
  for (auto& p : g_probes) {
    pid_t none = 0;
    if (p.tid.compare_exchange_strong(none, self)) {
      slot = &p;
      break;
    }
  }
  if (!slot) return false;  // more threads asking at once than slots: record
  slot->declined.store(false);
  slot->context.store(context);
  const std::uintptr_t pc = pc_of(context);
  const struct sigaction& engine = g_engine[sig];
  if (engine.sa_flags & SA_SIGINFO)
    engine.sa_sigaction(sig, info, context);
  else
    engine.sa_handler(sig);
  const bool declined = slot->declined.load();
  slot->context.store(nullptr);
  slot->tid.store(0);
  if (!declined && pc_of(context) != pc) return true;
  // Declining may have set the default action: ours again, so that a fault
  // while the record is written still comes back here.
  ::sigaction(sig, &g_ours, nullptr);
  return false;
}

void unblock_fatal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// A call through a bad pointer faults on fetching its first instruction:
// pc is the faulting address and the return address tops the stack. The
// unwinder reads code at pc, so it starts from the caller instead.
__attribute__((no_sanitize("address"))) void step_out_of_bad_call(int sig, siginfo_t* info, void* context) {
#if defined(__x86_64__)
  if (sig != SIGSEGV || !info || info->si_code <= 0 || !context) return;
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (reinterpret_cast<std::uintptr_t>(info->si_addr) != static_cast<std::uintptr_t>(regs[REG_RIP])) return;
  const auto sp = static_cast<std::uintptr_t>(regs[REG_RSP]);
  regs[REG_RIP] = static_cast<greg_t>(*reinterpret_cast<const std::uintptr_t*>(sp));
  regs[REG_RSP] = static_cast<greg_t>(sp) + static_cast<greg_t>(sizeof(std::uintptr_t));
#else
  (void)sig, (void)info, (void)context;
#endif
}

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
  struct sigaction dfl{};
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

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (engine_declined_now(context)) {
    errno = saved_errno;
    return;
  }
  if (g_writer.load() == 0 && engine_handled(sig, info, context)) {
    errno = saved_errno;
    return;
  }
  // A handler in front of ours may have blocked them: a fault while the
  // record is written must come back here, not end the process silently.
  unblock_fatal_signals();
  const pid_t self = current_tid();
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
  // A sent signal carries no fault address.
  if ((sig == SIGSEGV || sig == SIGBUS) && info && info->si_code > 0) {
    b.put(" at address ");
    b.put_hex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
  }
  b.put("\nBacktrace:\n");
  write_all(STDERR_FILENO, b.data, b.len);
  const std::size_t head = b.len;
  g_stage.store(kHead);

  step_out_of_bad_call(sig, info, context);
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
  support::ensure_signal_stack();

  g_ours.sa_sigaction = on_fatal_signal;
  sigemptyset(&g_ours.sa_mask);
  // No reset on entry: a fault inside the handler comes back here to finish
  // the record; the handler itself restores the default before it ends.
  g_ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (int sig : kSignals) ::sigaction(sig, &g_ours, nullptr);
}

void reclaim_fatal_signals() {
  if (!g_ours.sa_sigaction) return;  // not installed
  for (int sig : kSignals) {
    struct sigaction now{};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool ours = (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == on_fatal_signal;
    if (ours) continue;
    if (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN && !g_engine_set[sig].load()) {
      g_engine[sig] = now;
      g_engine_set[sig].store(true, std::memory_order_release);
    }
    ::sigaction(sig, &g_ours, nullptr);
  }
}

}  // namespace marovia::crash_report
