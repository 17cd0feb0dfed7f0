/*
 * Decides whether a gateway is given the official observation service, and keeps that service's
 * host name in one process-wide value behind a mutex. official() copies the name into the endpoint
 * it returns, so an endpoint made before a change of name keeps the old one.
 */
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

#include <mutex>

#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"

namespace velmora {

namespace {

struct ServiceHost {
  std::mutex lock;
  std::string host = InstallationSettings{}.natObservationHost;
};

ServiceHost& shared() {
  // Built on first use, which C++ makes thread-safe, so the default name is in place before the
  // first read or write.
  static ServiceHost instance;
  return instance;
}

}  // namespace

std::optional<TCPPunchObservationEndpoint> TCPPunchObservationEndpoint::official(std::string_view gatewayHost,
                                                                                 std::uint16_t gatewayPort) {
  if (gatewayHost != KeloGatewayEndpoint::host()) return std::nullopt;
  if (gatewayPort != KeloGatewayEndpoint::legacyPort && gatewayPort != KeloGatewayEndpoint::port &&
      gatewayPort != KeloGatewayEndpoint::protectedPort) {
    return std::nullopt;
  }
  return TCPPunchObservationEndpoint{serviceHost(), officialPort};
}

std::string TCPPunchObservationEndpoint::serviceHost() {
  auto& service = shared();
  std::lock_guard guard(service.lock);
  return service.host;
}

void TCPPunchObservationEndpoint::configure(const InstallationSettings& settings) {
  setServiceHost(settings.natObservationHost);
}

void TCPPunchObservationEndpoint::setServiceHost(std::string host) {
  auto& service = shared();
  std::lock_guard guard(service.lock);
  service.host = std::move(host);
}

}  // namespace velmora
