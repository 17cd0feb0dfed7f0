#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"

namespace velmora {

// The hand-over of the file client's states from the engine's queue to the main thread: only the
// newest state waits and at most one delivery is pending, so however fast the states come the main
// thread takes each at most once per turn of its loop.
class LatestFileTransferState final : public std::enable_shared_from_this<LatestFileTransferState> {
 public:
  using Work = std::function<void()>;
  // Runs work later on the main thread; callable from any thread.
  using Post = std::function<void(Work)>;
  using Deliver = std::function<void(const KeloFileTransferState&)>;

  static std::shared_ptr<LatestFileTransferState> make(Post post, Deliver deliver);

  // Any thread.
  void submit(const KeloFileTransferState& state);

  LatestFileTransferState(const LatestFileTransferState&) = delete;
  LatestFileTransferState& operator=(const LatestFileTransferState&) = delete;

 private:
  LatestFileTransferState(Post post, Deliver deliver);
  void drain();

  const Post post_;
  const Deliver deliver_;
  std::mutex lock_;
  std::optional<KeloFileTransferState> pending_;
  bool scheduled_ = false;
};

}  // namespace velmora
