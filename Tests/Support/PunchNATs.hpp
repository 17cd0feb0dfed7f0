#pragma once

#include <cstdint>

#include "Support/FakeObservationService.hpp"
#include "Support/PunchSplicer.hpp"

namespace velmora::testing {

// Two observation services that tell each side the public address of one end of a splicer, which
// stands in for the two NATs: whatever each side dials there meets the other side's dial.
struct PunchNATs {
  PunchSplicer splicer;
  FakeObservationService viewer{seenAs(splicer.firstPort())};
  FakeObservationService host{seenAs(splicer.secondPort())};

  static FakeObservationService::Script seenAs(std::uint16_t port) {
    return [port](const FakeObservationService::Seen&) {
      return FakeObservationService::Answer{{FakeObservationService::reply("127.0.0.1", port)}, false};
    };
  }
};

}  // namespace velmora::testing
