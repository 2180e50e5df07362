// Every thread of the program gets an alternate signal stack, also the ones
// GLib and WebKit start, so that a stack overflow on any of them still reaches
// the crash handler and leaves its record. The libraries' calls of
// pthread_create resolve to this definition, an executable's own symbols
// coming before theirs; it starts the thread through the C library's.
//
// Not in sanitizer builds, whose runtimes define pthread_create themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "support/signal_stack.hpp"

namespace {

using Start = void* (*)(void*);
using Create = int (*)(pthread_t*, const pthread_attr_t*, Start, void*);

struct Launch {
  Start start;
  void* arg;
};

void* with_signal_stack(void* raw) {
  const Launch launch = *static_cast<Launch*>(raw);
  delete static_cast<Launch*>(raw);
  // Without one the thread still runs; only its stack overflow goes unrecorded.
  (void)support::ensure_signal_stack();
  return launch.start(launch.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, Start start, void* arg) {
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (!real) return EAGAIN;
  auto* launch = new (std::nothrow) Launch{start, arg};
  if (!launch) return EAGAIN;
  const int code = real(thread, attr, with_signal_stack, launch);
  if (code != 0) delete launch;
  return code;
}

#endif
