#pragma once

#include <optional>
#include <string>
#include <variant>

#include "KeloMacCore/Gateway/GatewayRegistration.hpp"

namespace velmora {

// What a registered gateway client publishes to its owner; never the same state twice in a row.
struct RegisteredGatewayClientState {
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Registering {
    bool operator==(const Registering&) const = default;
  };
  // The same payloads as the registration machine's.
  using Online = GatewayRegistrationState::Online;
  using Failed = GatewayRegistrationState::Failed;
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };

  std::variant<Connecting, Registering, Online, Failed, Stopped> value;

  static RegisteredGatewayClientState connecting() { return {Connecting{}}; }
  static RegisteredGatewayClientState registering() { return {Registering{}}; }
  static RegisteredGatewayClientState online(std::string code, std::optional<std::string> address = std::nullopt) {
    return {Online{std::move(code), std::move(address)}};
  }
  static RegisteredGatewayClientState failed(std::string reason) { return {Failed{std::move(reason)}}; }
  static RegisteredGatewayClientState stopped() { return {Stopped{}}; }

  const Online* isOnline() const { return std::get_if<Online>(&value); }
  const Failed* isFailed() const { return std::get_if<Failed>(&value); }

  // "connecting", "registering", "online:<code>[@<address>]", "failed:<reason>", "stopped".
  std::string description() const;

  bool operator==(const RegisteredGatewayClientState&) const = default;
};

}  // namespace velmora
