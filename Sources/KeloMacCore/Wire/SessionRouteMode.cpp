/*
 * Maps each route to its wire text and back; parsing compares the input with what rawValue
 * returns, so a new mode also has to join the loop's list to be parsed.
 */
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

std::string_view rawValue(SessionRouteMode mode) noexcept {
  switch (mode) {
    case SessionRouteMode::direct: return "D";
    case SessionRouteMode::tcpPunch: return "DP";
    case SessionRouteMode::relay: return "R";
  }
  return "D";
}

std::optional<SessionRouteMode> sessionRouteMode(std::string_view raw) noexcept {
  for (auto mode : {SessionRouteMode::direct, SessionRouteMode::tcpPunch, SessionRouteMode::relay}) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

}  // namespace velmora
