/*
 * Checks a decoded buffer's size, format, planes and row lengths before its pixels are read. The
 * size test comes first, so the row arithmetic works only on sides within range.
 */
#include "KeloAppleUI/DrawableVideoLayout.hpp"

#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"

namespace velmora {
namespace {

constexpr int kLargestSide = 32768;

// Plane `plane` is there and each row holds `bytes` bytes at least.
bool plane(const ApplePixelBuffer& buffer, int plane, long long bytes) {
  return buffer.data(plane) != nullptr && buffer.bytesPerRow(plane) >= bytes;
}

}  // namespace

bool drawableVideoLayout(const ApplePixelBuffer& buffer) {
  if (!buffer) return false;
  const long long width = buffer.width();
  const long long height = buffer.height();
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) return false;
  // Rounded up, so an odd width keeps its last column: 1921 gives 961 chroma samples. NV12
  // interleaves two chroma values per sample and needs 1922 bytes there; planar needs 961 in each
  // plane.
  const long long chromaWidth = (width + 1) / 2;
  switch (buffer.format()) {
    case ApplePixelFormat::bgra:
      return plane(buffer, 0, 4 * width);
    case ApplePixelFormat::nv12:
      return buffer.planeCount() == 2 && plane(buffer, 0, width) && plane(buffer, 1, 2 * chromaWidth);
    case ApplePixelFormat::yuv420p:
      return buffer.planeCount() == 3 && plane(buffer, 0, width) && plane(buffer, 1, chromaWidth) &&
             plane(buffer, 2, chromaWidth);
    case ApplePixelFormat::other:
      break;
  }
  return false;
}

}  // namespace velmora
