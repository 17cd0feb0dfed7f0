/*
 * Renders a client state as one line of text by visiting its variant; each alternative has its own
 * overload, so one added without an overload fails to compile.
 */
#include "KeloMacCore/Gateway/RegisteredGatewayClientState.hpp"

namespace velmora {

std::string RegisteredGatewayClientState::description() const {
  struct Describe {
    std::string operator()(const Connecting&) const { return "connecting"; }
    std::string operator()(const Registering&) const { return "registering"; }
    std::string operator()(const Online& online) const {
      // With no address the "@" is left out too.
      return "online:" + online.accessCode + (online.publicIP ? "@" + *online.publicIP : std::string());
    }
    std::string operator()(const Failed& failed) const { return "failed:" + failed.reason; }
    std::string operator()(const Stopped&) const { return "stopped"; }
  };
  return std::visit(Describe{}, value);
}

}  // namespace velmora
