#include "support/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace support {
namespace {

constexpr std::size_t kOurSize = 256 * 1024;  // room for the unwinder and a sanitizer's frames

// The stack this thread was given, freed when the thread ends.
struct OwnStack {
  void* base = nullptr;  // the mapping, its lowest page a guard
  std::size_t size = 0;
  stack_t previous{};

  ~OwnStack() {
    if (!base) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return;  // unknown: keep the mapping
    if (current.ss_sp == usable()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      // The one this thread had before, or none.
      if (::sigaltstack((previous.ss_flags & SS_DISABLE) ? &off : &previous, nullptr) != 0) return;
    }
    ::munmap(base, size);
  }
  void* usable() const { return static_cast<char*>(base) + page(); }
  static std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
};

thread_local OwnStack t_stack;

}  // namespace

bool ensure_signal_stack() {
  if (t_stack.base) return true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return false;
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kMinSignalStack) return true;
  const std::size_t guard = OwnStack::page();
  void* base =
      ::mmap(nullptr, kOurSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return false;
  // A handler that overflows this stack faults on the guard instead of
  // writing over whatever lies below it.
  ::mprotect(base, guard, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(base) + guard;
  ours.ss_size = kOurSize;
  if (::sigaltstack(&ours, nullptr) != 0) {
    ::munmap(base, kOurSize + guard);
    return false;
  }
  t_stack.base = base;
  t_stack.size = kOurSize + guard;
  t_stack.previous = current;
  return true;
}

}  // namespace support
