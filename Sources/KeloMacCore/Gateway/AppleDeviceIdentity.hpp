#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

struct AppleIdentityError {
  enum class Kind { randomFailed, keychain, invalidIdentity, decodeFailed };

  Kind kind;
  std::int32_t status = 0;  // randomFailed and keychain carry the failing call's status

  static AppleIdentityError randomFailed(std::int32_t status) { return {Kind::randomFailed, status}; }
  static AppleIdentityError keychain(std::int32_t status) { return {Kind::keychain, status}; }
  static AppleIdentityError invalidIdentity() { return {Kind::invalidIdentity, 0}; }
  static AppleIdentityError decodeFailed() { return {Kind::decodeFailed, 0}; }

  friend bool operator==(const AppleIdentityError&, const AppleIdentityError&) = default;
};

// This installation's identity: the gateway knows the device by its id and seed, saved peer
// passwords are keyed by the install id. The seed is a secret: never log or show it.
struct AppleDeviceIdentity {
  std::string deviceID;    // "apple-" + installID for a generated identity
  std::string deviceSeed;  // 64 lower-case hex characters (32 random bytes)
  std::string installID;   // lower-case UUID text

  static constexpr std::string_view kDeviceIDPrefix = "apple-";

  // A fresh identity from the secure random source.
  static std::expected<AppleDeviceIdentity, AppleIdentityError> generate();
  // Validates (non-empty id, 64 hex digits, a UUID) and lower-cases seed and install id.
  static std::expected<AppleDeviceIdentity, AppleIdentityError> make(std::string deviceID, std::string deviceSeed,
                                                                     std::string installID);

  // The stored form: a JSON object with exactly the three text keys. Decoding accepts any three
  // texts (it does not validate); a missing key or a non-text value is decodeFailed.
  std::string encode() const;
  static std::expected<AppleDeviceIdentity, AppleIdentityError> decode(ByteView json);

  friend bool operator==(const AppleDeviceIdentity&, const AppleDeviceIdentity&) = default;
};

class AppleDeviceIdentityStore {
 public:
  virtual ~AppleDeviceIdentityStore() = default;
  // This installation's identity, created when the keychain says there is none.
  virtual std::expected<AppleDeviceIdentity, AppleIdentityError> loadOrCreate() = 0;
};

class AppleExistingIdentityReader {
 public:
  virtual ~AppleExistingIdentityReader() = default;
  // The stored identity, read without any user interaction; never creates one.
  virtual std::expected<AppleDeviceIdentity, AppleIdentityError> loadExisting() = 0;
};

}  // namespace velmora
