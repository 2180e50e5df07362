// Real processes killed with SIGKILL while they persist: the queue a new
// start reads holds exactly the records that were acknowledged, or those
// plus the one in flight.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <random>
#include <set>

#include "queue_fixture.hpp"

namespace marovia::zmr_report {
namespace {

using namespace testing;

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the acknowledgement pipe
};

Child start_child(const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl(ZMR_PERSIST_CHILD, ZMR_PERSIST_CHILD, folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// The queue files and their sizes, for failure messages.
std::string listing(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out += e.path().filename().string() + "=" + std::to_string(e.file_size()) + " ";
  return out;
}

// Every acknowledged number, read until the pipe closes.
long last_ack(std::string data, int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(n));
  long last = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1)
    last = std::stol(data.substr(start, nl - start));
  return last;
}

// Each child goes on numbering from what the queue holds when it starts and
// is killed at a random moment. After every kill the queue must hold every
// answered number, and above the highest answered one only numbers that some
// child had in flight (answer not yet received) when it was killed.
TEST(QueueCrashSafety, SigkillAtRandomMomentsNeverLosesAnAnsweredRecord) {
  test::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);

  long max_answered = 0;
  long last_before = 0;      // the queue's last number when the child started
  std::set<long> in_flight;  // the number each killed child was queuing
  int kills = 0;
  int runs_with_progress = 0;
  for (; kills < 100 && std::chrono::steady_clock::now() < deadline; ++kills) {
    Child child = start_child(dir.path);
    ASSERT_GT(child.pid, 0);
    // Half the kills wait for the child's first answer, so that they land in
    // the middle of its persists; the others may also hit its start.
    std::string early;
    if (kills % 2) {
      char c;
      while (::read(child.out, &c, 1) == 1 && c != '\n') early += c;
      early += '\n';
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own, status " << status;
    long answered = last_ack(early, child.out);
    ::close(child.out);
    if (answered > 0) {
      ++runs_with_progress;
      max_answered = answered;  // a child's numbers are above everything queued before it
    }
    in_flight.insert(std::max(answered, last_before) + 1);

    // A new start reads the queue (read only: the files stay as the kill left them).
    auto list = recover_queue(dir.path);
    SCOPED_TRACE(::testing::Message() << "kill " << kills << ", answered up to " << max_answered << ", files "
                                      << listing(dir.path));
    long last = list.empty() ? 0 : std::stol(list.back().payload["msg"].get<std::string>());
    ASSERT_GE(last, max_answered) << "an answered record is missing; queue ends at " << last;
    for (long n = max_answered + 1; n <= last; ++n)
      ASSERT_TRUE(in_flight.count(n)) << "record " << n << " was never queued by a killed child";
    // Whole: consecutive numbers ending at `last`, the newest 1000 of them.
    ASSERT_EQ(static_cast<long>(list.size()), std::min(last, 1000L));
    for (std::size_t i = 0; i < list.size(); ++i) {
      ASSERT_EQ(list[i].payload["msg"],
                std::to_string(last - static_cast<long>(list.size()) + 1 + static_cast<long>(i)));
      ASSERT_EQ(list[i].payload["code"], "seq");
    }
    last_before = last;
  }
  EXPECT_GE(kills, 50);
  // The kills must land while records are being written, not only before.
  EXPECT_GT(runs_with_progress, kills / 4);
}

}  // namespace
}  // namespace marovia::zmr_report
