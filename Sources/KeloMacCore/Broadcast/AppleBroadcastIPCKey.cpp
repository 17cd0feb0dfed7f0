/*
 * Derives the 32-byte channel key from a device identity, checking and normalising the identity's
 * fields before they reach HKDF. Equal identities therefore give equal keys without any exchange
 * between the processes. An unusable field or a failed derivation gives the same
 * invalidConfiguration error.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastIPCKey.hpp"

#include <algorithm>

#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// Keys are copyable, so each copy wipes its own array when it dies.
AppleBroadcastIPCKey::~AppleBroadcastIPCKey() { secureZero(value_.data(), value_.size()); }

AppleBroadcastIPCResult<AppleBroadcastIPCKey> AppleBroadcastIPCKey::derive(const AppleDeviceIdentity& identity) {
  const auto refused = std::unexpected(AppleBroadcastIPCError::invalidConfiguration());
  const std::string& seedText = identity.deviceSeed;
  // Exactly 64 characters must be present before the loop below indexes up to 2 * 31 + 1 = 63.
  if (seedText.size() != 64 || !PSCUnicode::isValidUTF8(seedText)) return refused;
  if (identity.deviceID.empty() || identity.deviceID.size() > 1024 || !PSCUnicode::isValidUTF8(identity.deviceID))
    return refused;
  const auto install = UUID::parse(identity.installID);
  if (!install) return refused;

  SecretBytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const int high = hexDigitValue(seedText[2 * i]);
    const int low = hexDigitValue(seedText[2 * i + 1]);
    if (high < 0 || low < 0) return refused;
    // High digit first: "a7" becomes 10 * 16 + 7 = 167.
    seed[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  // The canonical text, so that stored forms differing only in case give one key.
  const std::string salt = install->string();
  Bytes info = toBytes(derivationLabel);
  info.insert(info.end(), identity.deviceID.begin(), identity.deviceID.end());
  auto derived = hkdfSha256(seed, asBytes(salt), info, size);
  // The length must match because the copy below writes into a fixed 32-byte array.
  if (!derived || derived->size() != size) return refused;
  AppleBroadcastIPCKey key;
  std::copy(derived->begin(), derived->end(), key.value_.begin());
  return key;
}

}  // namespace velmora
