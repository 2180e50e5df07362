#pragma once
// Alternate signal stacks. A fatal-signal handler installed with SA_ONSTACK
// runs on the faulting thread's alternate stack, so it still runs when the
// fault was a stack overflow; a thread without one gets no record of it.

#include <cstddef>

namespace support {

// The smallest alternate stack the crash record is written on.
inline constexpr std::size_t kMinSignalStack = 64 * 1024;

// Gives the calling thread an alternate signal stack of at least
// kMinSignalStack bytes, once. A thread that has one that large (set by a
// sanitizer's runtime or earlier) keeps it. A smaller one is put back, and
// ours unmapped, when the thread ends, so whoever set it still finds its own.
// True when the thread has a large enough alternate stack afterwards.
bool ensure_signal_stack();

}  // namespace support
