/*
 * Answers the application's questions about gateways by asking the gateway and route layers, so
 * the rules themselves stay in those layers and callers need not include their headers.
 */
#include "KeloMacCore/Engine/Facade/KeloRegistrationRules.hpp"

#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

namespace velmora::KeloRegistrationRules {

std::string defaultGatewayHost() { return KeloGatewayEndpoint::host(); }

// Nothing is kept here: the settings go on to KeloGatewayEndpoint, which defaultGatewayHost() asks
// at each call, so configure first.
void configure(const InstallationSettings& settings) { KeloGatewayEndpoint::configure(settings); }

bool isOfficial(std::string_view host, int port) { return KeloGatewayEndpoint::isOfficial(host, port); }

bool isManagedOfficial(std::string_view host, int port) { return KeloGatewayEndpoint::isManagedOfficial(host, port); }

bool isProtectedOfficial(std::string_view host, int port) {
  return KeloGatewayEndpoint::isProtectedOfficial(host, port);
}

bool isDevelopmentLANHost(std::string_view host) { return KeloGatewayEndpoint::isDevelopmentLANHost(host); }

bool isValidExpectedAccessCode(std::string_view code) {
  // Only whether the check yields a value matters here; the result itself is dropped.
  return RegisteredGatewayClient::validateExpectedAccessCode(code).has_value();
}

std::optional<KeloObservationEndpoint> officialObservation(std::string_view gatewayHost, std::uint16_t gatewayPort) {
  auto official = TCPPunchObservationEndpoint::official(gatewayHost, gatewayPort);
  // Without an official service for this host and port the caller gets nothing; otherwise host and
  // port are copied into the facade's own type.
  if (!official) return std::nullopt;
  return KeloObservationEndpoint{official->host, official->port};
}

bool shouldAutoRegister(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string, std::less<>>& environment) {
  return KeloGatewayEndpoint::shouldAutoRegister(arguments, environment);
}

}  // namespace velmora::KeloRegistrationRules
