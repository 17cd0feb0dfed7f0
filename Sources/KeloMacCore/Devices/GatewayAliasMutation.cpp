/*
 * Builds the body of an alias registration or deletion and judges the answer to it. fields()
 * validates its inputs and puts the password into the message only as digests. reply() takes the
 * request id and alias that were sent, plus this device's own access code, to recognize the answer
 * and check which device it names. Alias syntax, comparison and code parsing come from
 * GatewayAliasRules, so changes and look-ups follow the same rules.
 */
#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"

#include <unicode/uchar.h>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

// Every value other than set maps to "alias.delete", so a new operation needs a branch here and in
// the parser below.
std::string_view rawValue(GatewayAliasMutation operation) noexcept {
  return operation == GatewayAliasMutation::set ? "alias.set" : "alias.delete";
}

std::optional<GatewayAliasMutation> gatewayAliasMutation(std::string_view raw) noexcept {
  if (raw == "alias.set") return GatewayAliasMutation::set;
  if (raw == "alias.delete") return GatewayAliasMutation::delete_;
  return std::nullopt;
}

// Hashes the bytes as they stand, with no trimming or case folding, into 64 hex digits.
std::string GatewayAliasMutationRules::hash(std::string_view text) { return hexEncode(sha256(asBytes(text))); }

bool GatewayAliasMutationRules::validPassword(std::string_view password) {
  // The byte cap bounds the scalar walk and costs no valid password, since 64 UTF-16 units take at
  // most 192 bytes of UTF-8.
  if (password.empty() || password.size() > 256 || !PSCUnicode::isValidUTF8(password)) return false;
  std::size_t units = 0;
  bool clean = PSCUnicode::everyScalar(password, [&](char32_t scalar) {
    // Length is counted in UTF-16 units, so an emoji beyond U+FFFF counts as two: 32 of them fit,
    // 33 make 66 and fail.
    units += scalar > 0xFFFF ? 2 : 1;
    return scalar != 0 && scalar != '\n' && scalar != '\r';
  });
  return clean && units <= 64;
}

namespace {

bool usableHardwareID(std::string_view id) {
  if (id.empty() || id.size() > 256 || !PSCUnicode::isValidUTF8(id)) return false;
  return PSCUnicode::everyScalar(id, [](char32_t scalar) {
    return u_charType(static_cast<UChar32>(scalar)) != U_CONTROL_CHAR;
  });
}

}  // namespace

std::expected<JSONValue::Object, GatewayAliasError> GatewayAliasMutationRules::fields(
    std::string_view alias, std::string_view password, GatewayAliasMutation operation, std::string_view hardwareID,
    std::string_view requestID, std::string_view passwordPrefix) {
  auto valid = GatewayAliasRules::alias(alias);
  if (!valid) return std::unexpected(valid.error());
  if (!validPassword(password)) return std::unexpected(GatewayAliasError::invalidPassword);
  std::string prefixed(passwordPrefix);
  prefixed += password;
  // Uses the trimmed alias, not the argument. The two digests differ in input: one covers the
  // prefix and password joined, the other the password alone.
  JSONValue::Object data{
      {"alias", *valid},
      {"requestId", requestID},
      {"passwordHash", hash(prefixed)},
      {"operatorKeyHash", hash(password)},
  };
  // Must follow the hashing, as zeroing the buffer sooner would change passwordHash. It precedes
  // the hardware id check, so that early return passes through it too.
  secureZero(prefixed.data(), prefixed.size());
  // A deletion ignores the hardware id, so even an empty one is accepted there.
  if (operation == GatewayAliasMutation::set) {
    if (!usableHardwareID(hardwareID)) return std::unexpected(GatewayAliasError::unavailable);
    data.emplace("hardwareId", hardwareID);
  }
  return data;
}

std::optional<GatewayAliasMutationRules::Result> GatewayAliasMutationRules::reply(const GatewayEvent& event,
                                                                                 GatewayAliasMutation operation,
                                                                                 std::string_view requestID,
                                                                                 std::string_view alias,
                                                                                 std::string_view ownCode) {
  const JSONValue& data = event.data;
  const auto* object = data.asObject();
  if (event.event != rawValue(operation) || !object || object->empty()) return std::nullopt;
  // Unlike in a look-up reply, the request id may be missing here, but a different one means the
  // reply is not ours.
  if (const JSONValue* echoed = data.find("requestId")) {
    if (!echoed->isString() || *echoed->asString() != requestID) return std::nullopt;
  }
  // The alias is required, which ties a reply without a request id to this change.
  const std::string* named = data.findString("alias");
  if (!named || !GatewayAliasRules::sameAlias(*named, alias)) return std::nullopt;

  auto ok = data.findBool("ok");
  if (!ok) return std::unexpected(GatewayAliasError::invalidReply);
  // A reply about another device is malformed whatever it says about the change.
  bool confirmed = false;
  for (std::string_view key : {"accessCode", "accessCodeText"}) {
    auto text = GatewayAliasRules::codeMember(data, key);
    if (!text) continue;
    if (!*text) return std::unexpected(text->error());
    // After a deletion, empty text counts as no code; for a registration it goes on to fail below.
    if (operation == GatewayAliasMutation::delete_ && (*text)->empty()) continue;
    auto code = GatewayAliasRules::accessCode(**text);
    // The code is compared in its plain nine-digit form, so an ownCode written with hyphens would
    // never match.
    if (!code || *code != ownCode) return std::unexpected(GatewayAliasError::invalidReply);
    confirmed = true;
  }
  if (*ok) {
    if (operation == GatewayAliasMutation::delete_) return std::string();
    // A registration needs at least one member naming this device, while a successful deletion
    // needs none.
    if (!confirmed) return std::unexpected(GatewayAliasError::invalidReply);
    // Returns the caller's spelling, which may differ in case from the one in the reply.
    return std::string(alias);
  }
  const std::string* reason = data.findString("reason");
  if (!reason) return std::unexpected(GatewayAliasError::rejected);
  if (*reason == "alias-in-use") return std::unexpected(GatewayAliasError::aliasInUse);
  if (*reason == "bad-password") return std::unexpected(GatewayAliasError::badPassword);
  if (*reason == "not-owner") return std::unexpected(GatewayAliasError::notOwner);
  if (*reason == "alias-not-found") return std::unexpected(GatewayAliasError::notFound);
  // An unknown reason is still a refusal, so it ends like a missing one.
  return std::unexpected(GatewayAliasError::rejected);
}

}  // namespace velmora
