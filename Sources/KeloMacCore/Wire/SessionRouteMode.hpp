#pragma once

#include <optional>
#include <string_view>

namespace velmora {

// The route of a session's media connection; the raw texts are the wire's.
enum class SessionRouteMode {
  direct,    // "D": the viewer dials the host's TCP listener
  tcpPunch,  // "DP": TCP hole punching
  relay,     // "R": through a relay room
};

std::string_view rawValue(SessionRouteMode mode) noexcept;
// Exact, case-sensitive raw text; anything else is nullopt.
std::optional<SessionRouteMode> sessionRouteMode(std::string_view raw) noexcept;

}  // namespace velmora
