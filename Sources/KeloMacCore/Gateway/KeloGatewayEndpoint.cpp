/*
 * Keeps one process-wide default gateway host and classifies hosts, ports and launch arguments.
 * configure and setHost replace the host under a mutex, and the official checks compare with a
 * copy that host() takes under the same mutex. The LAN and registration rules depend only on their
 * arguments.
 */
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"

#include <mutex>

#include "KeloMacCore/Platform/IPv4Text.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"

namespace velmora::KeloGatewayEndpoint {

namespace {

struct DefaultHost {
  std::mutex lock;
  std::string host = InstallationSettings{}.defaultGatewayHost;
};

DefaultHost& defaultHost() {
  static DefaultHost shared;
  return shared;
}

bool contains(const std::vector<std::string>& arguments, std::string_view argument) {
  for (const auto& item : arguments) {
    if (item == argument) return true;
  }
  return false;
}

}  // namespace

std::string host() {
  auto& shared = defaultHost();
  std::lock_guard guard(shared.lock);
  // The copy is made before the guard unlocks, so a later setHost cannot change it.
  return shared.host;
}

void setHost(std::string host) {
  auto& shared = defaultHost();
  std::lock_guard guard(shared.lock);
  shared.host = std::move(host);
}

void configure(const InstallationSettings& settings) { setHost(settings.defaultGatewayHost); }

bool isOfficial(std::string_view candidate, int port) {
  // The parameter hides the constant of the same name; without the qualifier the port would be
  // compared with itself.
  return candidate == host() && (port == KeloGatewayEndpoint::port || port == legacyPort);
}

bool isManagedOfficial(std::string_view candidate, int port) { return candidate == host() && port == protectedPort; }

bool isProtectedOfficial(std::string_view candidate, int port) {
  return isOfficial(candidate, port) || isManagedOfficial(candidate, port);
}

bool isDevelopmentLANHost(std::string_view text) {
  if (text == "localhost") return true;
  auto parsed = parseCanonicalIPv4(text);
  if (!parsed) return false;
  const auto& numbers = *parsed;
  return numbers[0] == 10 || numbers[0] == 127 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
         (numbers[0] == 192 && numbers[1] == 168);
}

bool shouldAutoRegister(const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string, std::less<>>& environment) {
  bool suppressed = contains(arguments, "--qa-no-auto-registration");
  // Approval overrides the harness check below but not the suppressing flag: with both flags
  // present the result is false.
  if (contains(arguments, "--qa-live-registration-approved")) return !suppressed;
  bool underHarness = environment.contains("XCTestConfigurationFilePath") || environment.contains("XCTestBundlePath");
  return !suppressed && !underHarness;
}

}  // namespace velmora::KeloGatewayEndpoint
