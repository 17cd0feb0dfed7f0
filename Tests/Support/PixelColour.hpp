#pragma once

#include <cstdint>
#include <cstdlib>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

namespace velmora::testing {

// Whether a BGRA picture shows this colour at (x, y), within what lossy coding leaves of a flat colour.
inline bool showsColour(const ApplePixelBuffer& picture, int x, int y, std::uint32_t rgb) {
  const auto* p = picture.data(0) + y * picture.bytesPerRow(0) + x * 4;
  const int got[3] = {p[2], p[1], p[0]};
  const int want[3] = {int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF)};
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 24) return false;
  return true;
}

}  // namespace velmora::testing
