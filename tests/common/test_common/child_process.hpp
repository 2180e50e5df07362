#pragma once
// Child processes of the GUI drivers and benches: a program run to its end,
// and a program kept running while a scenario drives it, ended when its
// owner goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

namespace detail {
inline std::vector<char*> argv_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}
}  // namespace detail

// Runs a program (found on PATH, no shell) and waits for it; its exit code,
// -1 when it did not start or did not exit normally.
inline int run_program(const std::vector<std::string>& argv) {
  auto args = detail::argv_of(argv);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A running program (found on PATH, no shell), its standard output and error
// in the files given (inherited where a path is empty). It gets SIGTERM when
// the object goes, and SIGKILL when it has not ended 5 s later.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& out = {},
                        const std::filesystem::path& err = {}) {
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    if (!out.empty()) ::posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err.empty()) ::posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto args = detail::argv_of(argv);
    started = Clock::now();
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!code && pid > 0) {
      ::kill(pid, SIGTERM);
      if (!wait(std::chrono::seconds(5))) ::kill(pid, SIGKILL), wait(std::chrono::seconds(5));
    }
  }

  // The exit code (128 + the signal for a killed process), waiting at most
  // `limit`; none when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!code) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code;
  }
  // Seconds since the start.
  double seconds() const { return std::chrono::duration<double>(Clock::now() - started).count(); }

  pid_t pid = -1;
  Clock::time_point started;
  std::optional<int> code;
};

}  // namespace test
