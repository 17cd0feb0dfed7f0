#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Platform/ScreenImage.hpp"

namespace velmora {

// Counters of one capture source. They only grow for the life of the source.
struct MacScreenCadenceSnapshot {
  std::uint64_t complete = 0;
  std::uint64_t idle = 0;
  std::uint64_t replayed = 0;
  std::uint64_t invalid = 0;
  std::uint64_t missing = 0;
  std::uint64_t nonMonotonic = 0;
  std::uint64_t cleared = 0;
  std::uint64_t revoked = 0;
  std::uint64_t forwarded = 0;
  long cached = 0;  // 1 while a frame is kept for replay
  bool closed = false;

  bool operator==(const MacScreenCadenceSnapshot&) const = default;
};

// How the capture stream marked a sample: a new frame, or no change since the last one. The
// other values mark samples that carry no usable frame.
enum class MacScreenFrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// One sample as the capture stream delivered it.
struct MacScreenSample {
  bool valid = true;
  std::optional<MacScreenFrameStatus> status;  // absent: the sample said nothing
  std::optional<std::chrono::microseconds> presentationTime;  // absent: not a usable time
  std::shared_ptr<const ScreenImage> image;
  bool dataReady = true;
};

// Classifies every sample of one capture source, keeps the last complete frame so that idle
// samples replay it, and refuses frames that would go out of order. Thread-safe.
class MacScreenCadence {
 public:
  enum class Result {
    forward,  // `frame` goes out with the sample's time
    dropped,  // counted, nothing goes out
    revoked,  // not authorized: counted, the record closed; the source ends
    closed,   // the record was already closed: nothing counted
  };
  struct Outcome {
    Result result = Result::dropped;
    std::shared_ptr<const ScreenImage> frame;
  };

  Outcome classify(const MacScreenSample& sample, bool authorized);
  MacScreenCadenceSnapshot snapshot() const;
  // Drops the kept frame and forwards nothing more; returns the final counters.
  MacScreenCadenceSnapshot close();

 private:
  void clearLocked();

  mutable std::mutex mutex_;
  std::shared_ptr<const ScreenImage> image_;
  std::optional<std::chrono::microseconds> lastTime_;
  MacScreenCadenceSnapshot counters_;
};

}  // namespace velmora
