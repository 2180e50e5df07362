// System clock local time and the fake clock.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;

// Sets TZ and calls tzset for the guard's lifetime. On destruction it restores the earlier value,
// or unsets TZ when old_ is empty because TZ was unset.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Clock, SystemLocalTimeFollowsTheTimeZone) {
  // 86400 + 3661 = 90061 seconds after the epoch: one day plus 1 h 1 min 1 s.
  const auto t = support::Clock::WallTime{} + 86400s + 3661s;  // 1970-01-02T01:01:01Z
  {
    TzGuard tz("UTC0");
    EXPECT_EQ(support::system_clock().utc_offset_seconds(t), 0);
    EXPECT_EQ(support::format_local(support::system_clock(), t, "%Y-%m-%dT%H:%M:%S"), "1970-01-02T01:01:01");
  }
  {
    // In a POSIX TZ string the sign is inverted, so "CST-8" is eight hours east of UTC. That gives
    // an offset of 28800 and a local time of 09:01:01.
    TzGuard tz("CST-8");
    EXPECT_EQ(support::system_clock().utc_offset_seconds(t), 8 * 3600);
    EXPECT_EQ(support::format_local(support::system_clock(), t, "%Y-%m-%d %H:%M:%S %z"), "1970-01-02 09:01:01 +0800");
  }
  const auto before = support::unix_seconds(support::system_clock());
  EXPECT_GT(before, 1700000000);
  const auto m1 = support::system_clock().now_mono();
  EXPECT_GE(support::system_clock().now_mono(), m1);
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  support::FakeClock clock;
  EXPECT_EQ(support::unix_seconds(clock), 1704067200);
  const auto mono = clock.now_mono();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_mono() - mono, 1500ms);
  // Advancing 1500ms moves the whole-second Unix time by only 1, because the half second is
  // dropped.
  EXPECT_EQ(support::unix_seconds(clock), 1704067201);
  clock.advance(-10s);  // wall clock set back; monotonic time does not go back
  // Going back 10s from 1704067201 gives 1704067191, while the monotonic difference stays 1500ms.
  EXPECT_EQ(support::unix_seconds(clock), 1704067191);
  EXPECT_EQ(clock.now_mono() - mono, 1500ms);

  clock.set_wall(support::Clock::WallTime{} + 1704067200s);
  clock.set_utc_offset(-5 * 3600);
  TzGuard tz("CST-8");  // the fake clock's own offset wins over the process's zone
  // The fake clock's offset of -18000 is applied and the process's +0800 zone is ignored, hence
  // the -0500.
  EXPECT_EQ(support::format_local(clock, clock.now_wall(), "%Y-%m-%d %H:%M:%S %z"), "2023-12-31 19:00:00 -0500");
  clock.set_mono(support::Clock::MonoTime{} + 5s);
  EXPECT_EQ(clock.now_mono().time_since_epoch(), 5s);
}

}  // namespace
