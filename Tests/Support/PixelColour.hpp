#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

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

// The colour (0xRRGGBB) of pixel (x, y) of a BGRA, NV12 or 8-bit planar 4:2:0 picture, its YUV read
// as BT.709 in the picture's range, as the viewer's surfaces draw it; nullopt for any other layout.
inline std::optional<std::uint32_t> colourAt(const ApplePixelBuffer& picture, int x, int y) {
  if (x < 0 || y < 0 || x >= picture.width() || y >= picture.height()) return std::nullopt;
  if (picture.format() == ApplePixelFormat::bgra) {
    const auto* p = picture.data(0) + y * picture.bytesPerRow(0) + x * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  }
  double luma = picture.data(0)[y * picture.bytesPerRow(0) + x];
  double cb = 0, cr = 0;
  if (picture.format() == ApplePixelFormat::yuv420p) {
    cb = picture.data(1)[(y / 2) * picture.bytesPerRow(1) + x / 2];
    cr = picture.data(2)[(y / 2) * picture.bytesPerRow(2) + x / 2];
  } else if (picture.format() == ApplePixelFormat::nv12) {
    cb = picture.data(1)[(y / 2) * picture.bytesPerRow(1) + (x / 2) * 2];
    cr = picture.data(1)[(y / 2) * picture.bytesPerRow(1) + (x / 2) * 2 + 1];
  } else {
    return std::nullopt;
  }
  const bool full = picture.range() == ApplePixelRange::full;
  luma = full ? luma / 255 : (luma - 16) / 219;
  cb = full ? (cb - 128) / 255 : (cb - 128) / 224;
  cr = full ? (cr - 128) / 255 : (cr - 128) / 224;
  const auto channel = [](double value) {
    return static_cast<std::uint32_t>(std::clamp(std::lround(value * 255), 0L, 255L));
  };
  const double r = luma + 1.5748 * cr;
  const double b = luma + 1.8556 * cb;
  const double g = (luma - 0.2126 * r - 0.0722 * b) / 0.7152;
  return channel(r) << 16 | channel(g) << 8 | channel(b);
}

// Whether two colours differ by at most `tolerance` in each of red, green and blue.
inline bool nearColour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)) > tolerance) return false;
  }
  return true;
}

}  // namespace velmora::testing
