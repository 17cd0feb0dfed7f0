#pragma once

#include <expected>
#include <memory>

#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

// The one place that configures hole-punch sockets: plain TCP with no-delay and keep-alive, bound
// to 0.0.0.0 with address and port reuse, so that a peer can be dialled from the very port whose
// public mapping the observation service reported.
namespace TCPPunchSocketFactory {

// An unstarted connection to the service from a reusable port the system picks.
std::shared_ptr<NetworkConnection> observer(const TCPPunchObservationEndpoint& observationEndpoint);
std::shared_ptr<NetworkConnection> observer(const TCPPunchCandidate& endpoint);

// An unstarted connection to the peer bound to the local port of a ready observer connection.
// invalidConfiguration when the observer is not ready, not reusable or has no local port.
std::expected<std::shared_ptr<NetworkConnection>, TCPPunchError> peer(const NetworkConnection& reusing,
                                                                      const TCPPunchCandidate& endpoint);

// The same as an unstarted actively opened socket (simultaneous open); its socket errors
// (invalidConfiguration, network) pass through.
std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> activeOpenPeer(const NetworkConnection& reusing,
                                                                             const TCPPunchCandidate& endpoint);

}  // namespace TCPPunchSocketFactory

}  // namespace velmora
