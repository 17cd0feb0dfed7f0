/*
 * Translates route policies to and from their short text and decides which mode to try. A caller
 * starts with firstMode() and hands each failed mode to fallback() until it returns nothing; no
 * state is kept between the calls.
 */
#include "KeloMacCore/Gateway/SessionRoutePolicy.hpp"

namespace velmora {

std::string_view rawValue(SessionRoutePolicy policy) noexcept {
  switch (policy) {
    case SessionRoutePolicy::automatic: return "AUTO";
    case SessionRoutePolicy::direct: return "D";
    case SessionRoutePolicy::tcpPunch: return "DP";
    case SessionRoutePolicy::relay: return "R";
  }
  return "AUTO";
}

std::optional<SessionRoutePolicy> sessionRoutePolicy(std::string_view raw) noexcept {
  for (auto policy : {SessionRoutePolicy::automatic, SessionRoutePolicy::direct, SessionRoutePolicy::tcpPunch,
                      SessionRoutePolicy::relay}) {
    // Parsing reuses rawValue(), so both directions agree. The match is exact: "auto" gives
    // nullopt. A new policy must also join the list above.
    if (rawValue(policy) == raw) return policy;
  }
  return std::nullopt;
}

SessionRouteMode firstMode(SessionRoutePolicy policy) noexcept {
  switch (policy) {
    case SessionRoutePolicy::automatic:
    case SessionRoutePolicy::direct: return SessionRouteMode::direct;
    case SessionRoutePolicy::tcpPunch: return SessionRouteMode::tcpPunch;
    case SessionRoutePolicy::relay: return SessionRouteMode::relay;
  }
  return SessionRouteMode::direct;
}

std::optional<SessionRouteMode> fallback(SessionRoutePolicy policy, SessionRouteMode failed) noexcept {
  if (policy != SessionRoutePolicy::automatic) return std::nullopt;
  switch (failed) {
    case SessionRouteMode::direct: return SessionRouteMode::tcpPunch;
    case SessionRouteMode::tcpPunch: return SessionRouteMode::relay;
    // Relay ends the chain, so repeated fallback cannot loop.
    case SessionRouteMode::relay: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velmora
