#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"

namespace velmora {

// The hand-over of decoded frames from the engine's queue to the main thread: only the newest frame
// is kept and at most one main-thread delivery is pending, however fast the decoder runs, so the
// interface never falls behind it. Frames of a session the mailbox is not bound to are dropped.
class LatestUIVideoFrame final : public std::enable_shared_from_this<LatestUIVideoFrame> {
 public:
  using Work = std::function<void()>;
  // Runs work later on the main thread; callable from any thread.
  using Post = std::function<void(Work)>;
  // Main thread: the generation bound when the delivery ran, and the frame.
  using Receive = std::function<void(std::uint64_t generation, AppleDecodedVideoFrame frame)>;

  static std::shared_ptr<LatestUIVideoFrame> make(Post post, Receive receive);

  // Engine queue, for every decoded frame that passed the engine's session fence.
  void submit(AppleDecodedVideoFrame frame, std::uint32_t sessionID);

  // Main thread, when a viewer session starts (a session id) or is cleared (none): the undelivered
  // frame is dropped; a delivery already posted still runs and finds nothing or a new frame.
  void bind(std::uint64_t generation, std::optional<std::uint32_t> sessionID);

  LatestUIVideoFrame(const LatestUIVideoFrame&) = delete;
  LatestUIVideoFrame& operator=(const LatestUIVideoFrame&) = delete;

 private:
  LatestUIVideoFrame(Post post, Receive receive);
  void deliver();

  const Post post_;
  const Receive receive_;
  std::mutex lock_;
  std::uint64_t generation_ = 0;
  std::optional<std::uint32_t> sessionID_;
  std::optional<AppleDecodedVideoFrame> latest_;
  bool scheduled_ = false;
};

}  // namespace velmora
