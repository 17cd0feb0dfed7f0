#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Host/PSCHostStream.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

class UnifiedRelayHostChannel;

// The unified relay channel as the host transport reads and writes it: the channel's deliveries
// are buffered until reads take them, and the channel is let go on with its next delivery only
// once the buffer is down to 64 KiB, so a fast relay can never push more than 128 KiB into a slow
// host. A delivery outside those bounds is reported once through `onOverflow` and dropped.
// Deliveries come from the channel's queue, reads and writes from the transport's.
class HostRelayIngressStream final : public PSCHostStream {
 public:
  static constexpr std::size_t maxDelivery = 65'536;
  static constexpr std::size_t maxBuffered = 131'072;
  static constexpr std::size_t resumeLevel = 65'536;
  // The largest read the transport asks for (a file frame with its header and seal).
  static constexpr std::size_t maxReceive = 32'784;

  explicit HostRelayIngressStream(std::function<void()> onOverflow);

  void attach(std::weak_ptr<UnifiedRelayHostChannel> channel);
  // A chunk from the channel and the function that lets it read on.
  void deliver(Bytes bytes, std::function<void()> resume);

  // PSCHostStream. The stream is ready from the start: the channel paired before it is used.
  void start(StateHandler handler) override { handler(ready()); }
  void clearStateHandler() override {}
  bool ready() const override;
  void receive(std::size_t count, Received done) override;
  void send(Bytes bytes, std::function<void(bool accepted)> done) override;
  void cancel() override;

 private:
  // Under the lock: the pending read when enough bytes are buffered, and the held resume once
  // the buffer has room again.
  void takeReady(std::optional<std::pair<Received, Bytes>>& read, std::function<void()>& resume);

  mutable std::mutex lock_;
  std::function<void()> onOverflow_;
  std::weak_ptr<UnifiedRelayHostChannel> channel_;
  Bytes buffer_;
  std::size_t wanted_ = 0;
  Received pending_;
  std::function<void()> resume_;
  bool failed_ = false;
  bool cancelled_ = false;
};

}  // namespace velmora
