// The harness of every GUI scenario driver, in-process or not: one scenario
// per process, reported as "PASS <name>", "SKIP <name>: <why>" or
// "FAIL: <name>: <why>", with the exit code ctest reads.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gui {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown by a scenario that cannot run here (on this display, in this
// build): the scenario ends as skipped, saying why.
struct Skipped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void expect(bool cond, const std::string& what) {
  if (!cond) throw Failure(what);
}

// Exit code of a scenario that cannot run here; ctest counts it as skipped.
inline constexpr int kSkipped = 77;

// Runs the scenario `name` and prints its outcome; answers 0 when it passed,
// kSkipped when it threw Skipped, 1 when it threw anything else.
int report(const std::string& name, const std::function<void()>& body);

// Answers `--list`: prints the names, one a line, and ends the process.
// ctest registers one test per name printed (cmake/gui_discover.cmake).
[[noreturn]] void list_and_exit(const std::vector<std::string>& names);

// Ends the process with code 3 when the scenario `name` is still running after `limit`.
void start_watchdog(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(240));

}  // namespace gui
