// Preloaded into a marovia process by the crash scenarios: once the file
// named by MAROVIA_TEST_CRASH_FILE appears, the main loop runs into the
// failure MAROVIA_TEST_CRASH names ("segv", "bus" or "null-call").
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

gboolean crash(gpointer data) {
  const std::string kind = static_cast<const char*>(data);
  if (kind == "segv") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (kind == "bus") {
    // A mapped page past the end of its file.
    char path[] = "/tmp/marovia-bus-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    page[0] = 1;
  } else if (kind == "null-call") {
    auto* volatile fn = reinterpret_cast<void (*)()>(std::getenv("MAROVIA_TEST_NO_SUCH_VARIABLE"));
    fn();
  }
  return G_SOURCE_REMOVE;
}

__attribute__((constructor)) void arm() {
  const char* kind = std::getenv("MAROVIA_TEST_CRASH");
  const char* file = std::getenv("MAROVIA_TEST_CRASH_FILE");
  if (!kind || !file) return;
  std::string what = kind, trigger = file;
  // Only this process: the web processes it starts inherit no trigger.
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("MAROVIA_TEST_CRASH");
  std::thread([kind = what, file = trigger] {
    while (::access(file.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_idle_add(crash, g_strdup(kind.c_str()));
  }).detach();
}

}  // namespace
