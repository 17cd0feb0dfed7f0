#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

// The Korean sentence shown for the reason of a failed viewer or gateway session. Never empty:
// a reason nobody knows gets the general text.
std::string connectionFailureMessage(std::string_view reason);

// The Korean sentence shown when the device identity cannot be loaded from the keychain. `device`
// true picks the wording for a store locked by the device's own unlock; this application passes
// none.
std::string identityFailureMessage(KeychainStatus status, std::optional<bool> device = std::nullopt);

}  // namespace velmora
