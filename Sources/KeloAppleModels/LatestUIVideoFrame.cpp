#include "KeloAppleModels/LatestUIVideoFrame.hpp"

#include <utility>

namespace velmora {

std::shared_ptr<LatestUIVideoFrame> LatestUIVideoFrame::make(Post post, Receive receive) {
  return std::shared_ptr<LatestUIVideoFrame>(new LatestUIVideoFrame(std::move(post), std::move(receive)));
}

LatestUIVideoFrame::LatestUIVideoFrame(Post post, Receive receive)
    : post_(std::move(post)), receive_(std::move(receive)) {}

void LatestUIVideoFrame::submit(AppleDecodedVideoFrame frame, std::uint32_t sessionID) {
  {
    std::lock_guard guard(lock_);
    if (!sessionID_ || *sessionID_ != sessionID) return;
    // The frame replaced here is released undelivered: only the newest one is worth drawing.
    latest_ = std::move(frame);
    if (scheduled_) return;
    scheduled_ = true;
  }
  // Posted outside the lock: the main thread may be waiting for it in bind().
  post_([weak = weak_from_this()] {
    if (auto mailbox = weak.lock()) mailbox->deliver();
  });
}

void LatestUIVideoFrame::deliver() {
  std::optional<AppleDecodedVideoFrame> frame;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    frame = std::exchange(latest_, std::nullopt);
    generation = generation_;
    scheduled_ = false;
  }
  if (frame && receive_) receive_(generation, std::move(*frame));
}

void LatestUIVideoFrame::bind(std::uint64_t generation, std::optional<std::uint32_t> sessionID) {
  std::lock_guard guard(lock_);
  generation_ = generation;
  sessionID_ = sessionID;
  latest_.reset();
}

}  // namespace velmora
