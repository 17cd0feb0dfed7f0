/*
 * Gives the application alias parsing and error texts without exposing gateway types. Typed text
 * goes straight to the gateway's alias rules, and errors are translated to their gateway
 * counterparts so that both layers share one set of messages.
 */
#include "KeloMacCore/Engine/Facade/KeloAliasLookup.hpp"

#include "KeloMacCore/Devices/GatewayAlias.hpp"

namespace velmora {

namespace {

GatewayAliasError gatewayError(KeloAliasError error) {
  using E = KeloAliasError;
  // Has no default case, so a compiler that warns about unhandled enumerators can point out a
  // newly added error.
  switch (error) {
    case E::invalidAlias: return GatewayAliasError::invalidAlias;
    case E::invalidReply: return GatewayAliasError::invalidReply;
    case E::notFound: return GatewayAliasError::notFound;
    case E::offline: return GatewayAliasError::offline;
    case E::timeout: return GatewayAliasError::timeout;
    case E::unavailable: return GatewayAliasError::unavailable;
    case E::busy: return GatewayAliasError::busy;
    case E::cancelled: return GatewayAliasError::cancelled;
    case E::rejected: return GatewayAliasError::rejected;
    case E::invalidPassword: return GatewayAliasError::invalidPassword;
    case E::aliasInUse: return GatewayAliasError::aliasInUse;
    case E::badPassword: return GatewayAliasError::badPassword;
    case E::notOwner: return GatewayAliasError::notOwner;
    case E::uncertain: return GatewayAliasError::uncertain;
    case E::unprotectedConnection: return GatewayAliasError::unprotectedConnection;
  }
  // Reached only by a value outside the enumerators, which still gets a message.
  return GatewayAliasError::unavailable;
}

}  // namespace

// The converted argument selects the gateway's overload, so this does not call itself.
std::string_view message(KeloAliasError error) noexcept { return message(gatewayError(error)); }

namespace KeloAliasLookup {

std::optional<std::string> accessCode(std::string_view text) { return GatewayAliasRules::accessCode(text); }

std::optional<std::string> alias(std::string_view text) {
  // The rules' reason for refusing is dropped here; callers learn only that the text is no alias.
  auto alias = GatewayAliasRules::alias(text);
  if (!alias) return std::nullopt;
  return std::move(*alias);
}

}  // namespace KeloAliasLookup

}  // namespace velmora
