#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"

namespace velmora {

// The one error of every alias operation: look-up, registration and deletion.
enum class GatewayAliasError {
  invalidAlias,
  invalidReply,
  notFound,
  offline,
  timeout,
  unavailable,
  busy,
  cancelled,
  rejected,
  invalidPassword,
  aliasInUse,
  badPassword,
  notOwner,
  uncertain,
  unprotectedConnection,
};

// The Korean text shown to the user.
std::string_view message(GatewayAliasError error) noexcept;
// The case name, for logs and test output.
std::string_view name(GatewayAliasError error) noexcept;

// The access-code and alias syntax and the "alias.resolve" look-up. Pure functions, any thread.
struct GatewayAliasRules {
  using Result = std::expected<std::string, GatewayAliasError>;

  static constexpr std::string_view resolveEvent = "alias.resolve";
  static constexpr std::string_view requestIDPrefix = "apple-alias-";
  // How long a look-up waits for its reply.
  static constexpr std::chrono::seconds lookupTimeout{8};

  // The plain nine digits written in the text (spaces and hyphens between digits allowed), or none.
  static std::optional<std::string> accessCode(std::string_view text);
  // The alias trimmed of white space, or invalidAlias.
  static std::expected<std::string, GatewayAliasError> alias(std::string_view text);
  // Whether two aliases name the same alias (equal once lower-cased).
  static bool sameAlias(std::string_view a, std::string_view b);
  // Full lower-casing under the root locale; the text must be valid UTF-8.
  static std::string lowercased(std::string_view text);

  // "apple-alias-" and a new lower-case UUID; none when the secure random source fails.
  static std::optional<std::string> newRequestID(std::string_view prefix = requestIDPrefix);
  // The look-up message for a validated alias.
  static GatewayEvent request(std::string_view alias, std::string_view requestID);
  // None when the event is not the reply to the look-up with this request id and alias; otherwise
  // the access code or the failure.
  static std::optional<Result> reply(const GatewayEvent& event, std::string_view requestID, std::string_view alias);

  // A code member ("accessCode" takes an integer or text, "accessCodeText" only text): none when
  // absent, invalidReply for another type, else its text. Shared with the change replies.
  static std::optional<std::expected<std::string, GatewayAliasError>> codeMember(const JSONValue& data,
                                                                                 std::string_view key);
};

}  // namespace velmora
