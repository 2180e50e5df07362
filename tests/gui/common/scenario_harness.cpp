/*
 * Reports one scenario per process: report prints its outcome line and turns it into an exit code,
 * list_and_exit answers --list, and start_watchdog starts a detached timer thread that ends a
 * scenario that runs too long.
 */
#include "scenario_harness.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace gui {

int report(const std::string& name, const std::function<void()>& body) {
  int result = 0;
  try {
    body();
    std::printf("PASS %s\n", name.c_str());
  } catch (const Skipped& e) {
    std::printf("SKIP %s: %s\n", name.c_str(), e.what());
    result = kSkipped;
  } catch (const std::exception& e) {
    std::printf("FAIL: %s: %s\n", name.c_str(), e.what());
    result = 1;
  }
  std::fflush(stdout);
  return result;
}

void list_and_exit(const std::vector<std::string>& names) {
  for (const auto& name : names) std::printf("%s\n", name.c_str());
  std::fflush(stdout);
  std::exit(EXIT_SUCCESS);
}

void start_watchdog(const std::string& name, std::chrono::seconds limit) {
  std::thread([name, limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "FAIL: %s timed out\n", name.c_str());
    // _Exit skips atexit handlers and static destructors, so a hung main loop or test thread
    // cannot hold the process open.
    std::_Exit(3);
  }).detach();
}

}  // namespace gui
