#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Host/KeloIncomingResource.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

namespace velmora {

class KeloIncomingAuthorization;
struct ManagedRelayHostSession;

// The managed relay's resource factory: a host resource for the granted room, answered once the
// host joined it (any thread).
using KeloManagedHostPrepare =
    std::function<void(ManagedRelayHostSession,
                       std::function<void(std::expected<std::shared_ptr<KeloIncomingResource>, KeloIncomingFailure>)>)>;

// The policy and the resource factories the application gives the relayed-request host. Each
// factory calls its completion exactly once, from any queue.
struct KeloIncomingHostOptions {
  using PrepareResult = std::expected<std::shared_ptr<KeloIncomingHostResource>, KeloIncomingFailure>;
  using PunchResult = std::expected<std::shared_ptr<KeloIncomingPunchHostResource>, KeloIncomingFailure>;
  using Prepare =
      std::function<void(std::shared_ptr<KeloIncomingAuthorization>, std::function<void(PrepareResult)>)>;
  using PreparePunch = std::function<void(std::shared_ptr<KeloIncomingAuthorization>, TCPPunchObservationEndpoint,
                                          std::function<void(PunchResult)>)>;

  KeloIncomingPolicy policy;
  Prepare prepare;            // routes D and R
  PreparePunch preparePunch;  // route DP
  KeloManagedHostPrepare prepareManaged = {};  // route R through the managed relay
};

}  // namespace velmora
