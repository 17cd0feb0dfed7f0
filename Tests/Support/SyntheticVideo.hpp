#pragma once

#include <cstdint>
#include <stdexcept>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"

// Header-only so the benchmarks can use it without the test main.
namespace velmora::test {

// A BGRA picture with a diagonal gradient that drifts and a bright square that moves with `index`,
// so consecutive frames differ the way a scrolling desktop does.
inline ApplePixelBuffer syntheticFrame(int width, int height, int index) {
  auto buffer = ApplePixelBuffer::allocate(width, height, ApplePixelFormat::bgra, ApplePixelRange::full);
  if (!buffer) throw std::runtime_error("cannot allocate a synthetic frame");
  const int boxSize = height / 6;
  const int boxX = (index * 12) % (width - boxSize);
  const int boxY = (index * 7) % (height - boxSize);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = buffer->mutableData(0) + static_cast<std::ptrdiff_t>(y) * buffer->bytesPerRow(0);
    const bool boxRow = y >= boxY && y < boxY + boxSize;
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = row + 4 * x;
      const bool inBox = boxRow && x >= boxX && x < boxX + boxSize;
      pixel[0] = inBox ? 240 : static_cast<std::uint8_t>((x + index * 3) & 0xFF);
      pixel[1] = inBox ? 240 : static_cast<std::uint8_t>((y + index) & 0xFF);
      pixel[2] = inBox ? 40 : static_cast<std::uint8_t>((x + y) / 8 & 0xFF);
      pixel[3] = 255;
    }
  }
  return *buffer;
}

// A plan that encodes the source at its own size.
inline AppleHostVideoPlan nativePlan(int width, int height, std::uint8_t codec, std::uint8_t fps = 30,
                                     std::uint16_t bitrate = 8) {
  auto options = PSCViewerOptions::make(codec, fps, 2, 0, bitrate);
  if (!options) throw std::runtime_error("invalid test options");
  auto plan = AppleHostVideoPlan::make(width, height, width, height, *options);
  if (!plan) throw std::runtime_error("invalid test plan");
  return *plan;
}

}  // namespace velmora::test
