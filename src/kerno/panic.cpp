/*
 * Keeps one process-wide panic hook behind a mutex and a name for each thread. Exceptions that
 * escape catch_panic become a PanicInfo. report_panic hands that to the hook or, when there is
 * none or it throws, writes it to stderr.
 */
#include "kerno/panic.hpp"

#include <cstdio>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "support/console.hpp"

namespace kerno {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}
// Static initialisation runs on the process's main thread; other threads are
// "<unnamed>" until they name themselves.
const std::thread::id g_main_thread = std::this_thread::get_id();
thread_local std::string t_thread_name = std::this_thread::get_id() == g_main_thread ? "main" : "<unnamed>";

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // set_panic_hook without deadlocking on this non-recursive mutex.
    hook = hook_slot();
  }
  if (hook) {
    try {
      hook(info);
      return;
    } catch (...) {
      // A failing hook must not take the process down; fall back to stderr.
    }
  }
  support::err_line(fmt::format("thread '{}' panicked at {}:\n{}", info.thread, info.location, info.message));
}

std::string describe_current_exception() {
  try {
    // Rethrows the exception in flight; called when none is active, throw; ends in std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null char pointer gets the same placeholder as an unknown type.
    return s ? std::string(s) : std::string("Box<dyn Any>");
  } catch (...) {
    return "Box<dyn Any>";
  }
}

void set_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& thread_name() { return t_thread_name; }

bool catch_panic(const std::string& location, const std::function<void()>& fn) noexcept {
  try {
    // An empty fn counts as success.
    if (fn) fn();
    return true;
  } catch (...) {
    PanicInfo info;
    // Copying strings can throw; if one does, whatever fields were already filled in are still
    // reported.
    try {
      info.message = describe_current_exception();
      info.location = location;
      info.thread = thread_name();
    } catch (...) {
    }
    report_panic(info);
    return false;
  }
}

}  // namespace kerno
