#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KeloMacCore/Gateway/SessionRouteMode.hpp"

namespace velmora {

// The route an automatic viewer session starts on, which the host may let it promote.
struct StartupRoute {
  std::string requestID;  // lower-case UUID text
  std::uint32_t sid = 0;
  SessionRouteMode route = SessionRouteMode::direct;
  std::optional<std::uint64_t> deadline;  // uptime nanoseconds; none until the host grants a promotion
  bool awaitingAck = true;

  bool operator==(const StartupRoute&) const = default;
};

}  // namespace velmora
