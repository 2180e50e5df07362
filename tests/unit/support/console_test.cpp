// Console lines: captured in tests, written whole otherwise.
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/console.hpp"

namespace {

using Lines = std::vector<std::string>;

// While the inner capture is alive it takes the lines, and the outer capture's lines below never
// include "inner".
TEST(Console, CaptureKeepsStreamsApartAndInOrder) {
  support::ConsoleCapture outer;
  support::out_line("one");
  support::err_line("两");
  {
    support::ConsoleCapture inner;
    support::out_line("inner");
    EXPECT_EQ(inner.out_lines(), Lines{"inner"});
  }
  support::out_line("");
  support::out_line("three");
  EXPECT_EQ(outer.out_lines(), (Lines{"one", "", "three"}));
  EXPECT_EQ(outer.err_lines(), Lines{"两"});
  // all_lines merges both streams in call order with their "out: " or "err: " prefixes, and keeps
  // the empty line.
  EXPECT_EQ(outer.all_lines(), (Lines{"out: one", "err: 两", "out: ", "out: three"}));
  outer.clear();
  EXPECT_TRUE(outer.out_lines().empty());
}

TEST(Console, CaptureCollectsLinesFromEveryThread) {
  support::ConsoleCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) support::out_line("t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  const auto lines = capture.out_lines();
  ASSERT_EQ(lines.size(), 800u);
  // Each thread's lines arrive whole and in its own order.
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    // line[1] is the thread's digit, which works because t stays below 10.
    const int t = line[1] - '0';
    EXPECT_EQ(line, "t" + std::to_string(t) + " line " + std::to_string(next[t]));
    ++next[t];
  }
}

// Points file descriptor 2 at a temporary file with dup2 and restores it afterwards, so the
// uncaptured stderr writes can be read back.
TEST(Console, WithoutCaptureEachLineIsWrittenWhole) {
  char path[] = "/tmp/support-console-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&payload, t] {
      for (int i = 0; i < 50; ++i) support::err_line(std::to_string(t) + payload);
    });
  for (auto& th : threads) th.join();
  ::dup2(saved, 2);
  ::close(saved);
  std::string content;
  ::lseek(fd, 0, SEEK_SET);
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  std::size_t count = 0, start = 0;
  while (start < content.size()) {
    const auto end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = content.substr(start, end - start);
    // Each line must be exactly one digit plus the 3000-byte payload, so any mixing of two
    // threads' writes would change a line's length or content.
    ASSERT_EQ(line.size(), payload.size() + 1);
    EXPECT_EQ(line.substr(1), payload);
    ++count;
    start = end + 1;
  }
  // 4 threads × 50 lines = 200.
  EXPECT_EQ(count, 200u);
}

}  // namespace
