#pragma once

#include <cstdint>

#include "KeloMacCore/Media/AppleHostDisplay.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"

namespace velmora {

// The current stream as the capture and input sides see it: what is encoded, under which stream
// revision, from which display and where that display sits in the catalog.
struct AppleHostStreamContext {
  AppleHostVideoPlan plan;
  std::uint64_t revision = 0;
  AppleHostDisplay display;
  int displayIndex = 0;
  int displayCount = 0;

  bool operator==(const AppleHostStreamContext&) const = default;
};

}  // namespace velmora
