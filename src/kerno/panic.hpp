#pragma once
// Panics are exceptions that escape a task, a callback or a hook. Boundaries
// catch them with `catch_panic` and hand them to the process's panic hook (the
// crash reporter installs one); without a hook they are written to stderr.
#include <exception>
#include <functional>
#include <string>

namespace kerno {

struct PanicInfo {
  std::string message;   // what() of the exception, or a placeholder
  std::string location;  // where it was caught: task or hook name
  std::string thread;    // name of the thread ("main" or the task name)
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs the process-wide hook; returns the previous one.
PanicHook set_panic_hook(PanicHook hook);
// Hands a caught panic to the hook.
void report_panic(const PanicInfo& info);
// Describes the exception currently being handled (inside a catch block).
std::string describe_current_exception();

// Names the calling thread for panic reports.
void set_thread_name(std::string name);
const std::string& thread_name();

// Runs `fn`; a throw is reported as a panic caught at `location`, and false is
// returned. Never throws.
bool catch_panic(const std::string& location, const std::function<void()>& fn) noexcept;

}  // namespace kerno
