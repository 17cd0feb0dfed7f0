#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

// Signed 32-bit status of a keychain call. The values are the ones the application's user
// messages key on, so every implementation maps its own failures onto exactly these.
using KeychainStatus = std::int32_t;

namespace keychain_status {
inline constexpr KeychainStatus success = 0;
inline constexpr KeychainStatus itemNotFound = -25300;
inline constexpr KeychainStatus duplicateItem = -25299;
// The store is locked, or the call would need a prompt (this layer never shows one).
inline constexpr KeychainStatus interactionNotAllowed = -25308;
// The service refused access (or a prompt was dismissed).
inline constexpr KeychainStatus authFailed = -25293;
// No secret store is reachable (no session bus, no Secret Service on it), or the service failed
// in a way none of the codes above describes. Never means "absent".
inline constexpr KeychainStatus notAvailable = -25291;
// The service or account name cannot name an item (not UTF-8).
inline constexpr KeychainStatus invalidParameter = -50;
}  // namespace keychain_status

// One generic-password item is named by (service, account).
struct KeychainItemKey {
  std::string service;
  std::string account;

  friend bool operator==(const KeychainItemKey&, const KeychainItemKey&) = default;
};

// The generic-password store of the user's default keychain. Calls never show a prompt and may be
// made from any thread, but they are synchronous and may wait on another process: make them on the
// KeychainWorker, never on a dispatch queue.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's data (secret: wiped when released); itemNotFound when there is none.
  virtual std::expected<SecretBytes, KeychainStatus> copy(const KeychainItemKey& key) = 0;
  // Creates the item; duplicateItem when it already exists (the stored data is left as it is).
  virtual KeychainStatus add(const KeychainItemKey& key, ByteView data) = 0;
  // Replaces the data of an existing item; itemNotFound when there is none.
  virtual KeychainStatus update(const KeychainItemKey& key, ByteView data) = 0;
  // Deletes the item; itemNotFound when there is none.
  virtual KeychainStatus remove(const KeychainItemKey& key) = 0;
};

}  // namespace velmora
