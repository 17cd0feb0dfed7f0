#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The hand-over of file-clipboard snapshots from the engine's threads to the main thread: only the
// newest snapshot waits, at most one delivery is pending, an exchange's snapshots never arrive out
// of order, and nothing of another connection's context or of a stopped exchange is delivered.
class LatestFileClipboardState final : public std::enable_shared_from_this<LatestFileClipboardState> {
 public:
  using Work = std::function<void()>;
  // Runs work later on the main thread; callable from any thread.
  using Post = std::function<void(Work)>;
  using Deliver = std::function<void(const KeloFileClipboardState&)>;

  static std::shared_ptr<LatestFileClipboardState> make(Post post, Deliver deliver);

  // The context of the connection whose snapshots are wanted (none: nothing is); forgets the
  // waiting snapshot and the order of the last exchange.
  void setContext(std::optional<UUID> context);
  // Any thread.
  void submit(const KeloFileClipboardState& state);

  LatestFileClipboardState(const LatestFileClipboardState&) = delete;
  LatestFileClipboardState& operator=(const LatestFileClipboardState&) = delete;

 private:
  LatestFileClipboardState(Post post, Deliver deliver);
  void drain();

  const Post post_;
  const Deliver deliver_;
  std::mutex lock_;
  std::optional<UUID> context_;
  std::optional<KeloFileClipboardState> pending_;
  bool scheduled_ = false;
  // Held, so that no other exchange can take its identity meanwhile.
  std::shared_ptr<const KeloFileClipboardHandle> lastOwner_;
  std::uint64_t sequence_ = 0;
};

}  // namespace velmora
