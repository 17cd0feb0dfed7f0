#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"

namespace velmora {

// A change of this device's own alias at the gateway; the raw value is the event name of the
// request and of its reply.
enum class GatewayAliasMutation { set, delete_ };

std::string_view rawValue(GatewayAliasMutation operation) noexcept;
// "alias.set" or "alias.delete"; anything else is none.
std::optional<GatewayAliasMutation> gatewayAliasMutation(std::string_view raw) noexcept;

// The "alias.set" and "alias.delete" messages: management password rules, the two hashes the
// gateway checks, and the classification of the reply. Pure functions, any thread.
struct GatewayAliasMutationRules {
  using Result = std::expected<std::string, GatewayAliasError>;

  static constexpr std::string_view requestIDPrefix = "apple-alias-manage-";
  // How long a change waits for its reply.
  static constexpr std::chrono::seconds changeTimeout{8};

  // The request data: "alias", "requestId", "passwordHash" (hash of the installation's 12-character
  // prefix followed by the password), "operatorKeyHash" (hash of the password) and, for set only,
  // "hardwareId". invalidAlias, invalidPassword, or unavailable for an unusable hardware id.
  static std::expected<JSONValue::Object, GatewayAliasError> fields(std::string_view alias, std::string_view password,
                                                                   GatewayAliasMutation operation,
                                                                   std::string_view hardwareID,
                                                                   std::string_view requestID,
                                                                   std::string_view passwordPrefix);
  // 64 lower-case hex digits of the SHA-256 of the text's bytes.
  static std::string hash(std::string_view text);
  // 1 to 64 UTF-16 code units, at most 256 UTF-8 bytes, no NUL, line feed or carriage return.
  static bool validPassword(std::string_view password);

  // None when the event is not the reply to this request; else the alias as sent (set), the empty
  // text (delete) or the failure.
  static std::optional<Result> reply(const GatewayEvent& event, GatewayAliasMutation operation,
                                     std::string_view requestID, std::string_view alias, std::string_view ownCode);
};

}  // namespace velmora
