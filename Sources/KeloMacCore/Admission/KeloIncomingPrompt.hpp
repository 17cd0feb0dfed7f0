#pragma once

#include <cstdint>
#include <string>

#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// What the local user is asked to approve. Equal when all five fields are equal.
struct KeloIncomingPrompt {
  UUID id;                    // this approval request; fresh for every admitted request
  std::uint32_t sessionID = 0;
  std::uint32_t viewerCode = 0;
  std::uint32_t hostCode = 0;
  SessionRouteMode route = SessionRouteMode::direct;

  bool operator==(const KeloIncomingPrompt&) const = default;
};

}  // namespace velmora
