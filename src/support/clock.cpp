/*
 * Supplies the real clock behind the Clock interface, the helpers that turn a Clock's time into
 * Unix seconds and local text, and the FakeClock's methods. The real clock reads system_clock for
 * wall time and steady_clock for monotonic time. It takes its UTC offset from the process's time
 * zone through localtime_r. FakeClock keeps wall time, monotonic time and offset under one mutex,
 * so a test can set or advance them from any thread while other code reads them. format_local asks
 * the given clock for the offset, so a fake offset changes the formatted local time.
 */
#include "support/clock.hpp"

#include <ctime>

#include "support/fake_clock.hpp"

namespace support {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now_wall() const override { return std::chrono::system_clock::now(); }
  MonoTime now_mono() const override { return std::chrono::steady_clock::now(); }
};

std::time_t to_time_t(Clock::WallTime t) { return std::chrono::system_clock::to_time_t(t); }

}  // namespace

long Clock::utc_offset_seconds(WallTime t) const {
  const std::time_t secs = to_time_t(t);
  std::tm local{};
  // When the conversion fails, local time is taken to equal UTC (offset 0).
  if (!::localtime_r(&secs, &local)) return 0;
  return local.tm_gmtoff;
}

Clock& system_clock() {
  // Function-local static: built on first use, thread-safe to initialise, and the same object for
  // every caller.
  static SystemClock clock;
  return clock;
}

std::int64_t unix_seconds(const Clock& clock) {
  // duration_cast truncates toward zero; 1.9 s after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count();
}

std::string format_local(const Clock& clock, Clock::WallTime t, const char* format) {
  const std::time_t secs = to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // A clock whose offset differs from the process's time zone (a fake one)
  // decides the local time itself.
  const long offset = clock.utc_offset_seconds(t);
  // Example: the process is in UTC (tm_gmtoff 0) and the fake offset is 3600. Then secs + 3600,
  // broken down as UTC, reads one hour ahead, as it would in a zone at UTC+1.
  if (offset != tm.tm_gmtoff) {
    const std::time_t shifted = secs + offset;
    ::gmtime_r(&shifted, &tm);
    tm.tm_gmtoff = offset;
    tm.tm_zone = "";
  }
  char buf[512];
  // strftime returns 0 when the result would not fit in 512 bytes, which yields an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// ---------------------------------------------------------------------------

FakeClock::FakeClock() : FakeClock(WallTime{} + std::chrono::seconds(1704067200)) {}

FakeClock::FakeClock(WallTime wall, MonoTime mono, long utc_offset_seconds)
    : wall_(wall), mono_(mono), offset_(utc_offset_seconds) {}

Clock::WallTime FakeClock::now_wall() const {
  std::lock_guard<std::mutex> l(mutex_);
  return wall_;
}

Clock::MonoTime FakeClock::now_mono() const {
  std::lock_guard<std::mutex> l(mutex_);
  return mono_;
}

long FakeClock::utc_offset_seconds(WallTime) const {
  std::lock_guard<std::mutex> l(mutex_);
  return offset_;
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard<std::mutex> l(mutex_);
  wall_ = t;
}

void FakeClock::set_mono(MonoTime t) {
  std::lock_guard<std::mutex> l(mutex_);
  mono_ = t;
}

void FakeClock::set_utc_offset(long seconds) {
  std::lock_guard<std::mutex> l(mutex_);
  offset_ = seconds;
}

void FakeClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard<std::mutex> l(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  // Only a positive step moves the monotonic time, so it never decreases, like steady_clock.
  if (step.count() > 0) mono_ += std::chrono::duration_cast<MonoTime::duration>(step);
}

}  // namespace support
