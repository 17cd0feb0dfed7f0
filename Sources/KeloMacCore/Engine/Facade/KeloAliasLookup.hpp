#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Why an alias could not be turned into an access code.
enum class KeloAliasError {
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
std::string_view message(KeloAliasError error) noexcept;

// How a typed target reads: a plain access code, or an alias to look up.
namespace KeloAliasLookup {

// The plain nine digits written in the text (spaces and hyphens between digits allowed), or none.
std::optional<std::string> accessCode(std::string_view text);
// The alias trimmed of white space, or none when it is not one.
std::optional<std::string> alias(std::string_view text);

}  // namespace KeloAliasLookup

}  // namespace velmora
