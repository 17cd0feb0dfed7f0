#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"

namespace velmora {

class ManagedRelayControlling;

// What the managed relay's host operations see of a registered gateway client, on the client's
// queue and only while the client lives.
class ManagedGatewayScope {
 public:
  // The managed control while there is one.
  virtual ManagedRelayControlling* managedControl() = 0;
  virtual std::optional<std::uint32_t> localCode() const = 0;
  virtual bool connected() const = 0;
  // Adds this device's end-to-end answer to a relayed body; notReady once the owner let go.
  virtual std::error_code addAnswer(JSONValue& data, std::uint32_t hostCode) = 0;
  // Sends on the current connection while `holds`. The completion runs on the queue while the
  // client lives (never after), with whether the connection and the managed registration are still
  // those the message was sent in.
  virtual void sendManaged(GatewayEvent event, std::function<bool()> holds,
                           std::function<void(ManagedGatewayScope&, std::error_code, bool sameScope)> completion) = 0;
  // Runs `work` through the owner's gate: never once the owner let go of the client.
  virtual void throughOwnerGate(const std::function<void()>& work) = 0;

 protected:
  ~ManagedGatewayScope() = default;
};

}  // namespace velmora
