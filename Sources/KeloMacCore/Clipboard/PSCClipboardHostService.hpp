#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The host-side text and PNG clipboard of one approved connection. Received content waits here
// until the local user applies it; this machine's content leaves only when the user sends it.
// Nothing moves once `revoke()` has run. None of the closures is called with the lock held.
class PSCClipboardHostService : public std::enable_shared_from_this<PSCClipboardHostService> {
 public:
  using Authorized = std::function<bool()>;
  using Sender = std::function<void(Bytes, std::function<void(bool)>)>;
  using Changed = std::function<void()>;
  using ClockNanos = std::function<std::uint64_t()>;
  using Decode = std::function<std::expected<PSCClipboardWire::Content, PSCDataError>(ByteView)>;
  using Submit = std::function<std::expected<void, PSCDataError>(const PSCClipboardWire::Content&)>;

  static constexpr std::uint64_t lifetime = 30'000'000'000ULL;
  static constexpr std::size_t minMessage = PSCClipboardWire::headerSize;
  static constexpr std::size_t maxMessage = PSCClipboardWire::headerSize + PSCClipboardWire::maxPNG;

  class Snapshot {
   public:
    std::uint64_t revision;
    std::uint64_t issued;
    PSCClipboardWire::Content content;
  };

  struct State {
    bool inboundPending = false;
    bool draining = false;
    bool sendInFlight = false;
    bool snapshotHeld = false;
    bool active = false;
  };

  static std::shared_ptr<PSCClipboardHostService> make(Authorized authorized, Sender sender, Changed changed,
                                                       ClockNanos clock, Decode decode, Changed stateChanged);
  ~PSCClipboardHostService();

  // One clipboard message from the viewer; false when refused.
  bool receive(ByteView message);
  std::shared_ptr<const Snapshot> receivedSnapshot();
  // Hands a current snapshot once to `submit`; `stale` otherwise.
  std::expected<void, PSCDataError> consume(const std::shared_ptr<const Snapshot>& snapshot, const Submit& submit);
  // False when refused (the completion is then never called).
  bool send(const PSCClipboardWire::Content& content, std::function<void(bool)> completion);
  void revoke();

  State state() const;
  bool active() const;
  bool sendCurrent() const;

  static std::uint64_t uptimeNanos();

 private:
  struct Outgoing {
    std::uint64_t issued;
    std::function<void(bool)> done;
  };
  struct Work {
    Bytes bytes;
    std::uint64_t revision;
    std::uint64_t issued;
  };

  PSCClipboardHostService(Authorized authorized, Sender sender, Changed changed, ClockNanos clock, Decode decode,
                          Changed stateChanged);
  void drain();
  void finish(const std::shared_ptr<Outgoing>& send, bool success);
  bool sending(const std::shared_ptr<Outgoing>& send) const;
  bool fresh(std::uint64_t issued) const;
  bool current(std::uint64_t revision, std::uint64_t issued) const;

  mutable std::mutex lock_;
  DispatchQueue inbound_;
  DispatchQueue outbound_;
  Authorized authorized_;
  Sender sender_;
  Changed changed_;
  ClockNanos clock_;
  Decode decode_;
  Changed stateChanged_;
  bool active_ = true;
  bool draining_ = false;
  std::uint64_t revision_ = 0;
  std::optional<Work> pending_;
  std::shared_ptr<const Snapshot> latest_;
  std::shared_ptr<Outgoing> outgoing_;
};

}  // namespace velmora
