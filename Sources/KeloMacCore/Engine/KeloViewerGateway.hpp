#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"

namespace velmora {

// The gateway registration as the outgoing session uses it: what the registration told and the
// current client's viewer-side sends. Called on the engine's queue only.
class KeloViewerGateway {
 public:
  using Authorization = std::function<bool()>;
  using SendCompletion = std::function<void(std::error_code)>;

  virtual ~KeloViewerGateway() = default;

  virtual const std::optional<std::string>& accessCode() const = 0;
  virtual const std::optional<std::string>& publicIP() const = 0;
  // Moves with every new client; a recovery's proof is bound to it.
  virtual std::uint64_t generation() const = 0;

  virtual bool managedEnabled() const = 0;
  virtual bool managedOptional() const = 0;
  virtual const std::optional<std::uint64_t>& managedEpoch() const = 0;
  virtual bool needsReconnect() const = 0;
  // The managed relay refused a request as not ready: the registration must be made again.
  virtual void markNeedsReconnect() = 0;

  // A current client exists; without one every send below completes notReady at once.
  virtual bool connected() const = 0;
  virtual void send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
                    SendCompletion completion) = 0;
  virtual void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                                    Authorization authorization, SendCompletion completion) = 0;
  virtual void closeManagedViewer(const SessionInitRequest& request, bool notifyPeer) = 0;
};

}  // namespace velmora
