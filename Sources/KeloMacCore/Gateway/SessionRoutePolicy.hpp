#pragma once

#include <optional>
#include <string_view>

#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// The route the user asks for. AUTO tries D, then DP, then R; an explicit route never falls back.
enum class SessionRoutePolicy {
  automatic,  // "AUTO"
  direct,     // "D"
  tcpPunch,   // "DP"
  relay,      // "R"
};

std::string_view rawValue(SessionRoutePolicy policy) noexcept;
std::optional<SessionRoutePolicy> sessionRoutePolicy(std::string_view raw) noexcept;

SessionRouteMode firstMode(SessionRoutePolicy policy) noexcept;
// The mode to try after `failed`, or none.
std::optional<SessionRouteMode> fallback(SessionRoutePolicy policy, SessionRouteMode failed) noexcept;

}  // namespace velmora
