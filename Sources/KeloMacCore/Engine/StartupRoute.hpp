#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

class JSONValue;
class SessionInitRequest;

// The route an automatic viewer session starts on, which the host may let it promote.
struct StartupRoute {
  std::string requestID;  // lower-case UUID text
  std::uint32_t sid = 0;
  SessionRouteMode route = SessionRouteMode::direct;
  std::optional<std::uint64_t> deadline;  // uptime nanoseconds; none until the host grants a promotion
  bool awaitingAck = true;

  // Window granted by an acknowledgement of the session; longer ones are not honoured.
  static constexpr std::int64_t maxWindowMilliseconds = 10'000;

  // Reads the host's "startupRoute" answer in the acknowledgement's data. A valid answer for this
  // record opens the promotion window (a repeated one while it is open keeps the first deadline)
  // and returns true; anything else leaves the record as it was.
  bool arm(const JSONValue& acknowledgement, const SessionInitRequest& request, std::string_view deviceID,
           std::uint64_t nowNanos);

  bool operator==(const StartupRoute&) const = default;
};

}  // namespace velmora
