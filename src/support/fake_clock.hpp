#pragma once
// A clock for tests: wall and monotonic time that move only when told, and a
// settable offset of local time from UTC.
#include <atomic>
#include <chrono>
#include <mutex>

#include "support/clock.hpp"

namespace support {

class FakeClock : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z and monotonic time 0, local time = UTC.
  FakeClock();
  explicit FakeClock(WallTime wall, MonoTime mono = MonoTime{}, long utc_offset_seconds = 0);

  WallTime now_wall() const override;
  MonoTime now_mono() const override;
  long utc_offset_seconds(WallTime t) const override;

  void set_wall(WallTime t);
  void set_mono(MonoTime t);
  void set_utc_offset(long seconds);
  // Moves both clocks forward (a negative step moves the wall clock only back).
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  long offset_ = 0;
};

}  // namespace support
