#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

// The steps a video frame takes from the host's screen to the viewer's decoded picture.
enum class MediaStage : std::uint8_t {
  capture,         // the screen read (host)
  conversion,      // BGRA to 4:2:0 (host)
  encode,          // the codec, picture in to unit out (host)
  sealAndSend,     // framing, sealing and writing to the socket (host)
  receiveAndOpen,  // the read that completed the unit, opening and parsing it (viewer)
  decode,          // the codec, unit in to picture out (viewer)
};
inline constexpr int mediaStageCount = 6;

// Where a frame's time goes, for the benchmarks: each stage tells an installed recorder when it
// started and ended work on the frame captured at `frame` (the capture timestamp the unit carries
// to the viewer). Without a recorder a stage pays one atomic load. The recorder must outlive
// every stage that may still report; install it before the media start and clear it after.
class MediaStageRecorder {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MediaStageRecorder() = default;
  // Any thread, concurrently.
  virtual void record(MediaStage stage, std::uint64_t frame, TimePoint begin, TimePoint end) = 0;

  static void install(MediaStageRecorder* recorder) { slot().store(recorder, std::memory_order_release); }
  static void report(MediaStage stage, std::uint64_t frame, TimePoint begin, TimePoint end) {
    if (auto* recorder = slot().load(std::memory_order_acquire)) recorder->record(stage, frame, begin, end);
  }
  static void report(MediaStage stage, std::uint64_t frame, TimePoint begin) {
    if (auto* recorder = slot().load(std::memory_order_acquire))
      recorder->record(stage, frame, begin, std::chrono::steady_clock::now());
  }

 private:
  static std::atomic<MediaStageRecorder*>& slot() {
    static std::atomic<MediaStageRecorder*> recorder{nullptr};
    return recorder;
  }
};

}  // namespace velmora
