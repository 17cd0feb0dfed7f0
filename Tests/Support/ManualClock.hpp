#pragma once

#include <chrono>
#include <mutex>

#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

// Time stands still until advance() moves both clocks together. Thread-safe.
class ManualClock final : public Clock {
 public:
  // An arbitrary but non-zero start, so "zero means never" bugs show up; the wall clock starts
  // at 2024-01-01T00:00:00Z unless told otherwise.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1)),
                       WallTime wallStart = WallTime(std::chrono::seconds(1704067200)))
      : now_(start), wall_(wallStart) {}

  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wallNow() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  }

  // Moves only the wall clock, as when the user changes the system time.
  void setWallTime(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  WallTime wall_;
};

}  // namespace velmora
