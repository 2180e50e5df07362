#pragma once
// Time sources. Code that waits or stamps takes a Clock so that tests can use
// virtual time; `system_clock()` is the real one.
#include <chrono>
#include <cstdint>
#include <string>

namespace support {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual WallTime now_wall() const = 0;
  virtual MonoTime now_mono() const = 0;
  // Offset of local time from UTC at `t`, in seconds (east positive).
  virtual long utc_offset_seconds(WallTime t) const;
};

// The process's real clocks.
Clock& system_clock();

// Unix time in whole seconds.
std::int64_t unix_seconds(const Clock& clock);

// Local time of `t` formatted with strftime's `format` (e.g. "%Y-%m-%dT%H:%M:%S").
std::string format_local(const Clock& clock, Clock::WallTime t, const char* format);

}  // namespace support
