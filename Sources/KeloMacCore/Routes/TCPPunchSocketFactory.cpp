/*
 * Creates the sockets for hole punching without starting them. An observer connection is made
 * first; once it is ready, its local port is read back and reused for the peer sockets, which is
 * why both peer functions take that connection as an argument. They differ only in the kind of
 * socket they build on the port.
 */
#include "KeloMacCore/Routes/TCPPunchSocketFactory.hpp"

namespace velmora::TCPPunchSocketFactory {

namespace {

NetworkParameters parameters(std::optional<std::uint16_t> localPort) {
  NetworkParameters result;
  result.noDelay = true;
  result.keepAlive = true;
  result.allowLocalEndpointReuse = true;
  // Always bound to 0.0.0.0, so that the port stays reusable even when the system picks it.
  result.requiredLocalPort = localPort.value_or(0);
  return result;
}

std::expected<std::uint16_t, TCPPunchError> reusablePort(const NetworkConnection& connection) {
  // The local port is read only from a ready connection, and that connection must itself allow
  // reuse, or a second socket could not share its port.
  if (connection.state() != NetworkConnectionState::ready || !connection.parameters().allowLocalEndpointReuse) {
    return std::unexpected(TCPPunchError::invalidConfiguration);
  }
  auto port = connection.localPort();
  // Port 0 would make the system pick a new port for the peer socket, which would then not share
  // the observer's mapping.
  if (!port || *port == 0) return std::unexpected(TCPPunchError::invalidConfiguration);
  return *port;
}

}  // namespace

std::shared_ptr<NetworkConnection> observer(const TCPPunchObservationEndpoint& observationEndpoint) {
  return NetworkConnection::make(observationEndpoint.host, observationEndpoint.port, parameters(std::nullopt));
}

std::shared_ptr<NetworkConnection> observer(const TCPPunchCandidate& endpoint) {
  return observer(TCPPunchObservationEndpoint(endpoint));
}

std::expected<std::shared_ptr<NetworkConnection>, TCPPunchError> peer(const NetworkConnection& reusing,
                                                                      const TCPPunchCandidate& endpoint) {
  auto port = reusablePort(reusing);
  if (!port) return std::unexpected(port.error());
  return NetworkConnection::make(endpoint.ip, endpoint.port, parameters(*port));
}

std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> activeOpenPeer(const NetworkConnection& reusing,
                                                                             const TCPPunchCandidate& endpoint) {
  auto port = reusablePort(reusing);
  if (!port) return std::unexpected(port.error());
  auto socket = ActiveOpenTCPStream::make(*port, endpoint);
  if (!socket) return std::unexpected(socket.error());
  return std::make_shared<AppleTCPStream>(std::move(*socket));
}

}  // namespace velmora::TCPPunchSocketFactory
