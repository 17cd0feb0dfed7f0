#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

// The Korean sentence shown for the reason of a failed viewer or gateway session. Never empty:
// a reason nobody knows gets the general text.
std::string connectionFailureMessage(std::string_view reason);

// How the last dial of the gateway went, as its connection's diagnostics told.
enum class GatewayDialOutcome {
  unknown,     // nothing told, or a failure of another kind
  refused,     // the server refused the connection
  unresolved,  // the server's name did not resolve
  timedOut,    // nothing answered in time
  connected,   // the connection was made (a later end is a loss, not a failed dial)
};

// The sentence for a failure of the registration with the gateway at `host`:`port`. The texts of
// connectionFailureMessage win where they name the failure; a gateway failure they would only
// give the general text (which blames the peer device) is said of the server instead, naming it.
// A reason that is not the gateway's gets connectionFailureMessage.
std::string registrationFailureMessage(std::string_view reason, GatewayDialOutcome dial, std::string_view host,
                                       std::uint16_t port);

// The Korean sentence shown when the device identity cannot be loaded from the keychain. `device`
// true picks the wording for a store locked by the device's own unlock; this application passes
// none.
std::string identityFailureMessage(KeychainStatus status, std::optional<bool> device = std::nullopt);

}  // namespace velmora
