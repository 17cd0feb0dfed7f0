#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct InstallationSettings;

// Facts about the default gateway and the launch-time registration rule.
namespace KeloGatewayEndpoint {

inline constexpr std::uint16_t port = 17984;           // main registration port
inline constexpr std::uint16_t legacyPort = 17885;     // still accepted, dialled as 17984
inline constexpr std::uint16_t protectedPort = 17985;  // registration used with the managed relay

// The default gateway host: the installation setting, compared by exact text. Starts at the
// compiled-in default until configure() is called with the loaded settings.
std::string host();
void configure(const InstallationSettings& settings);
void setHost(std::string host);

bool isOfficial(std::string_view host, int port);
bool isManagedOfficial(std::string_view host, int port);
bool isProtectedOfficial(std::string_view host, int port);

// "localhost", or a dotted-quad IPv4 address in 10/8, 127/8, 172.16/12 or 192.168/16 written
// canonically (no leading zeros).
bool isDevelopmentLANHost(std::string_view host);

// Whether the application registers with the default gateway by itself when the main window
// opens: not under a test harness or with "--qa-no-auto-registration", unless
// "--qa-live-registration-approved" asks for it.
bool shouldAutoRegister(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string, std::less<>>& environment);

}  // namespace KeloGatewayEndpoint

}  // namespace velmora
