/*
 * Creates a device identity from random bytes and converts it to and from JSON text. A new
 * identity passes through make(), which checks the three values and brings the seed and install ID
 * to lowercase. encode() and decode() use the same three member names, so a name changed in one
 * must change in the other. Failures come back as error values: random, invalid or decode.
 */
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

namespace {

constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kSeedHexLength = 2 * kSeedBytes;
// SecureRandom reports no platform status of its own.
constexpr std::int32_t kRandomFailureStatus = -1;

std::string lowerASCII(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isHexSeed(std::string_view seed) {
  return seed.size() == kSeedHexLength &&
         std::all_of(seed.begin(), seed.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::expected<AppleDeviceIdentity, AppleIdentityError> AppleDeviceIdentity::generate() {
  auto seed = SecureRandom::bytes(kSeedBytes);
  if (!seed) return std::unexpected(AppleIdentityError::randomFailed(kRandomFailureStatus));
  auto uuid = UUID::random();
  if (!uuid) return std::unexpected(AppleIdentityError::randomFailed(kRandomFailureStatus));
  std::string installID = uuid->lowercaseString();
  // One UUID serves both IDs: the device ID is the prefix followed by the install ID. The 32 seed
  // bytes become 64 hex digits, the length isHexSeed() requires.
  return make(std::string(kDeviceIDPrefix) + installID, hexEncode(*seed), installID);
}

std::expected<AppleDeviceIdentity, AppleIdentityError> AppleDeviceIdentity::make(std::string deviceID,
                                                                                 std::string deviceSeed,
                                                                                 std::string installID) {
  // Checked before anything is moved from. The device ID only has to be non-empty and keeps its
  // case.
  if (deviceID.empty() || !isHexSeed(deviceSeed) || !UUID::parse(installID)) {
    return std::unexpected(AppleIdentityError::invalidIdentity());
  }
  return AppleDeviceIdentity{std::move(deviceID), lowerASCII(std::move(deviceSeed)), lowerASCII(std::move(installID))};
}

std::string AppleDeviceIdentity::encode() const {
  nlohmann::json object = {{"deviceID", deviceID}, {"deviceSeed", deviceSeed}, {"installID", installID}};
  return object.dump();
}

std::expected<AppleDeviceIdentity, AppleIdentityError> AppleDeviceIdentity::decode(ByteView json) {
  // With exceptions off, malformed text yields a discarded value, for which is_object() is false,
  // so it fails like valid JSON of another type.
  nlohmann::json object = nlohmann::json::parse(asText(json), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::unexpected(AppleIdentityError::decodeFailed());
  AppleDeviceIdentity identity;
  for (auto [key, field] : {std::pair{"deviceID", &identity.deviceID}, std::pair{"deviceSeed", &identity.deviceSeed},
                            std::pair{"installID", &identity.installID}}) {
    auto it = object.find(key);
    // A missing member and one of another type, such as a number, fail alike; members with other
    // names are ignored.
    if (it == object.end() || !it->is_string()) return std::unexpected(AppleIdentityError::decodeFailed());
    *field = it->get<std::string>();
  }
  return identity;
}

}  // namespace velmora
