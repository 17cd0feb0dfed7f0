#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct InstallationSettings;

// A NAT observation service, which tells a host its public TCP mappings.
struct KeloObservationEndpoint {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const KeloObservationEndpoint&) const = default;
};

// Which gateways this application registers with, and how.
namespace KeloRegistrationRules {

// The installation's default gateway; configure() sets it from the loaded settings.
std::string defaultGatewayHost();
void configure(const InstallationSettings& settings);

bool isOfficial(std::string_view host, int port);
bool isManagedOfficial(std::string_view host, int port);
bool isProtectedOfficial(std::string_view host, int port);
// "localhost", or a canonical private or loopback IPv4 address.
bool isDevelopmentLANHost(std::string_view host);
// Whether a registration may ask the gateway for exactly this access code again.
bool isValidExpectedAccessCode(std::string_view code);

// The observation service of the default gateway, offered only for that gateway's own ports.
std::optional<KeloObservationEndpoint> officialObservation(std::string_view gatewayHost, std::uint16_t gatewayPort);

// Whether the application registers with the default gateway by itself when the main window opens.
bool shouldAutoRegister(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string, std::less<>>& environment);

}  // namespace KeloRegistrationRules

}  // namespace velmora
