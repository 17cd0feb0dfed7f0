#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Ports/GatewayWakeError.hpp"

namespace velmora {

// What the session engine needs of objects that lower layers build: the three incoming hosts and
// the wake requests. Each is called on the engine's queue only, and implements every call: an
// engine built without one refuses what it would have done (an incoming request is answered
// "screen_share_not_started") rather than pretend.

// The host of gateway-relayed requests.
class KeloEngineDirectHost {
 public:
  virtual ~KeloEngineDirectHost() = default;
  // Ends another host's request that only waits for the local user's approval.
  using MakeWay = std::function<void()>;
  // True when the event was a relayed session message for this host; it then owns it. `waiting`
  // is given while another host holds nothing but such a request (which `viewerBusy` leaves out):
  // a request with a verified password ends it and goes in.
  virtual bool receive(const GatewayEvent& event, bool viewerBusy, MakeWay waiting) = 0;
  // A code outside 100,000,000 ... 999,999,999 or epoch 0 unregisters.
  virtual void registerCode(std::uint32_t code, std::uint64_t epoch) = 0;
  virtual void unregister() = 0;
  virtual void reset(bool notifyPeer) = 0;
  // A request is being admitted, prepared or served.
  virtual bool busy() const = 0;
};

// The host of browser viewers.
class KeloEngineWebHost {
 public:
  virtual ~KeloEngineWebHost() = default;
  virtual bool receive(const GatewayEvent& event, std::optional<std::uint32_t> host, bool trusted, bool otherBusy) = 0;
  // Whether the current request's prompt has this id; the local user's answers go here first.
  virtual bool owns(const UUID& promptID) const = 0;
  virtual void approve(const UUID& promptID) = 0;
  virtual void reject(const UUID& promptID) = 0;
  virtual void reset(bool notifyPeer) = 0;
  // Releases the current request without telling anybody; the engine publishes its end.
  virtual void clearRequest() = 0;
  virtual bool busy() const = 0;
  // The prompt of a request that only waits for the local user's approval.
  virtual std::optional<UUID> waitingPrompt() const = 0;
};

// The host of managed relay sessions.
class KeloEngineManagedHost {
 public:
  virtual ~KeloEngineManagedHost() = default;
  // Every update of the managed relay control; otherBusy: the viewer or another host is engaged.
  virtual void receive(const ManagedRelayUpdate& update, bool otherBusy) = 0;
  virtual void finish(bool notifyPeer, bool preserveContinuation) = 0;
  // A managed relay request waits or runs.
  virtual bool busy() const = 0;
  // A prompted or granted session is held.
  virtual bool holdsTicket() const = 0;
  // The user's decisions and withdrawals, for the prompt this host holds.
  virtual bool owns(const UUID& id) const = 0;
  virtual void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                       std::optional<KeloIncomingClipboardSelection> clipboard) = 0;
  virtual void reject(const UUID& id) = 0;
  virtual void revokeFiles() = 0;
  virtual void revokeClipboard() = 0;
  // The prompt of a request that only waits for the local user's approval.
  virtual std::optional<UUID> waitingPrompt() const = 0;
};

// The wake-on-LAN requests (GatewayWakeRequests). request() may be called from any thread and ends
// in exactly one completion; the rest runs on the engine's queue.
class KeloEngineWakeRequests {
 public:
  using WakeCompletion = std::function<void(GatewayWakeResult)>;

  virtual ~KeloEngineWakeRequests() = default;
  // The engine's requestWake and cancelWake.
  virtual void request(std::string target, UUID id, WakeCompletion completion) = 0;
  virtual void cancel(UUID id) = 0;
  // Every "wakeOnLan" event of the gateway.
  virtual void receive(const GatewayEvent& event) = 0;
  // A new gateway connection: fails what is pending with unavailable and forgets the use count
  // and the time of the last send.
  virtual void reset() = 0;
  // Fails what is pending with unavailable, keeping the count and the time of the last send (a
  // failed alias look-up abandons the wake request too).
  virtual void abandon() = 0;
  virtual bool pending() const = 0;
};

}  // namespace velmora
