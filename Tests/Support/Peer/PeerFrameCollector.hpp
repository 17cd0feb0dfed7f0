#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "Support/Peer/PeerRunLog.hpp"

namespace velmora::peer {

// The view role's frames: prints a "frame" event for each decoded picture (its sequence, its
// capture time and the time it came out of the decoder, both in steady-clock microseconds) and
// keeps the latest for --save-frame. Thread-safe.
class PeerFrameCollector {
 public:
  PeerFrameCollector(std::shared_ptr<PeerRunLog> log, std::uint32_t wanted) : log_(std::move(log)), wanted_(wanted) {}

  // True exactly once: for the frame that makes the count reach `wanted`.
  bool add(const AppleDecodedVideoFrame& frame);
  std::uint32_t count() const;
  bool enough() const { return count() >= wanted_; }

  // Writes the latest frame as PNG and prints "saved_frame" with the path; an "error" with
  // reason "save_frame_failed" (or "no_frame") and false otherwise.
  bool saveLast(const std::string& path);

 private:
  const std::shared_ptr<PeerRunLog> log_;
  const std::uint32_t wanted_;
  mutable std::mutex mutex_;
  std::uint32_t count_ = 0;
  std::optional<AppleDecodedVideoFrame> last_;
};

}  // namespace velmora::peer
