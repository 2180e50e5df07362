// Preloaded into a marovia process by the crash scenarios: once the file
// named by MAROVIA_TEST_CRASH_FILE appears, the main loop first has
// JavaScriptCore make a context (as a page's script result does, which is
// when the engine installs its fault handlers), then runs into the failure
// MAROVIA_TEST_CRASH names ("segv", "bus", "null-call", "wild-call",
// "stack-overflow", "thread-stack-overflow": the same on a thread GLib
// starts), or ("engine-trap") into a fault that the engine handles
// itself, or ("engine-up") nothing more. The last two write what they did to
// that file's name plus ".result".
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile int g_bottom = -1;  // never reached: the recursion ends by the fault

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == g_bottom) return 0;
  return recurse(depth + 1) + frame[0];
}

// JavaScriptCore's library, already loaded by the backend.
void* engine_library() { return ::dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_NOW | RTLD_NOLOAD); }

// A context of the engine in this process, or null.
void* engine_context() {
  void* jsc = engine_library();
  if (!jsc) return nullptr;
  using NewContext = void* (*)();
  auto new_context = reinterpret_cast<NewContext>(::dlsym(jsc, "jsc_context_new"));
  return new_context ? new_context() : nullptr;
}

// A WebAssembly load past its memory's end, repeated: the engine turns each
// fault into a RuntimeError.
std::string engine_trap(void* context) {
  void* jsc = engine_library();
  if (!jsc || !context) return "no JavaScriptCore loaded";
  using Evaluate = void* (*)(void*, const char*, long);
  using ToString = char* (*)(void*);
  auto evaluate = reinterpret_cast<Evaluate>(::dlsym(jsc, "jsc_context_evaluate"));
  auto to_string = reinterpret_cast<ToString>(::dlsym(jsc, "jsc_value_to_string"));
  if (!evaluate || !to_string) return "no JavaScriptCore functions";
  const char* script =
      "var bytes = new Uint8Array([0,97,115,109,1,0,0,0,1,5,1,96,0,1,127,3,2,1,0,5,3,1,0,1,7,5,1,1,102,0,0,"
      "10,12,1,10,0,65,128,128,192,0,40,2,0,11]);"
      "var f = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f;"
      "var r = 'no fault';"
      "for (var i = 0; i < 2000; i++) { try { f(); r = 'no fault'; } catch (e) { r = String(e); } }"
      "r";
  char* text = to_string(evaluate(context, script, -1));
  std::string result = text ? text : "no result";
  g_free(text);
  return result;
}

void write_result(const std::string& path, const std::string& result) {
  const std::string partial = path + ".part";
  if (FILE* f = std::fopen(partial.c_str(), "w")) {
    std::fputs(result.c_str(), f);
    std::fclose(f);
    std::rename(partial.c_str(), path.c_str());
  }
}

gboolean crash(gpointer data) {
  const std::string cue = static_cast<const char*>(data);
  const auto colon = cue.find(':');
  const std::string kind = cue.substr(0, colon);
  const std::string result = cue.substr(colon + 1) + ".result";
  void* context = engine_context();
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
  } else if (kind == "wild-call") {
    auto* volatile fn = reinterpret_cast<void (*)()>(static_cast<std::uintptr_t>(0x40));
    fn();
  } else if (kind == "stack-overflow") {
    recurse(0);
  } else if (kind == "thread-stack-overflow") {
    g_thread_join(g_thread_new("overflow", [](gpointer) -> gpointer { return GINT_TO_POINTER(recurse(0)); }, nullptr));
  } else if (kind == "engine-trap") {
    write_result(result, engine_trap(context));
  } else if (kind == "engine-up") {
    write_result(result, context ? "up" : "no JavaScriptCore loaded");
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
    g_idle_add(crash, g_strdup((kind + ":" + file).c_str()));
  }).detach();
}

}  // namespace
