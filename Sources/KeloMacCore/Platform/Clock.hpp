#pragma once

#include <chrono>
#include <mutex>

namespace velmora {

// Monotonic time for deadlines and ages, plus the wall clock for dates. State machines take a
// Clock so tests can move time by hand.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  static SystemClock& shared();
};

// Seconds since the Unix epoch as a floating-point value, the form stored and compared by several
// records.
inline double unixSeconds(Clock::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace velmora
