/*
 * Counts decoded frames, logs each one and keeps the newest for saving. Shared state is touched
 * under the mutex, while logging and PNG encoding happen after it is released, so saving a picture
 * does not hold up incoming frames.
 */
#include "Support/Peer/PeerFrameCollector.hpp"

#include "Support/Peer/PeerFrameImage.hpp"

namespace velmora::peer {

bool PeerFrameCollector::add(const AppleDecodedVideoFrame& frame) {
  // Taken before the lock, so waiting for another thread does not count as decoding time.
  const std::uint64_t decoded = PeerEventLog::nowMicros();
  std::uint32_t count = 0;
  {
    std::lock_guard guard(mutex_);
    last_ = frame;
    count = ++count_;
  }
  log_->emit("frame", {{"sequence", JSONValue(static_cast<std::int64_t>(frame.sequence))},
                       {"capture_us", JSONValue(frame.presentationTime)},
                       {"decoded_us", JSONValue(static_cast<std::int64_t>(decoded))}});
  // Compares the local copy, since count_ may have moved on; equality keeps later frames from
  // signalling again.
  return count == wanted_;
}

std::uint32_t PeerFrameCollector::count() const {
  std::lock_guard guard(mutex_);
  return count_;
}

bool PeerFrameCollector::saveLast(const std::string& path) {
  std::optional<AppleDecodedVideoFrame> last;
  {
    std::lock_guard guard(mutex_);
    last = last_;
  }
  if (!last) {
    log_->error("no_frame", "no frame was decoded, so none was saved");
    return false;
  }
  if (auto saved = writePNG(last->pixelBuffer, path); !saved) {
    log_->error("save_frame_failed", saved.error());
    return false;
  }
  log_->emit("saved_frame", {{"path", JSONValue(path)},
                             {"sequence", JSONValue(static_cast<std::int64_t>(last->sequence))},
                             {"width", JSONValue(last->pixelBuffer.width())},
                             {"height", JSONValue(last->pixelBuffer.height())}});
  return true;
}

}  // namespace velmora::peer
