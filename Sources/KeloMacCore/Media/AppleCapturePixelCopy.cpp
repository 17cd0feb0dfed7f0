/*
 * Makes an independent copy of an NV12 or BGRA picture. The size and plane layout are checked
 * first, and each plane's pixel bytes per row and row count are recorded for the budget check and
 * the copy loop. The budget is tested on the source before allocating and on the destination
 * afterwards, since their strides may differ. A failure returns an error and no partly filled
 * buffer.
 */
#include "KeloMacCore/Media/AppleCapturePixelCopy.hpp"

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

using Error = AppleCapturePixelCopyError;

struct PlaneShape {
  std::size_t copyBytes;  // bytes of pixels in one row
  std::size_t rows;
};

std::unexpected<Error> fail(Error::Kind kind, std::int32_t status = 0) { return std::unexpected(Error{kind, status}); }

// The three budget checks, applied to either side of the copy.
bool withinBudget(const ApplePixelBuffer& buffer, const PlaneShape* shapes, int planes) {
  std::size_t total = 0;
  for (int plane = 0; plane < planes; ++plane) {
    const int stride = buffer.bytesPerRow(plane);
    // Checked before the cast, which would turn a negative stride into a huge unsigned value.
    if (stride < 0) return false;
    const auto bytesPerRow = static_cast<std::size_t>(stride);
    if (bytesPerRow < shapes[plane].copyBytes) return false;
    // Dividing first keeps the product below from overflowing. The row count is never zero here,
    // because copy rejects heights under 16 and halves them at most once.
    if (AppleCapturePixelCopy::maximumOwnedBytes / shapes[plane].rows < bytesPerRow) return false;
    total += bytesPerRow * shapes[plane].rows;
    if (total > AppleCapturePixelCopy::maximumOwnedBytes) return false;
  }
  return true;
}

}  // namespace

std::expected<ApplePixelBuffer, AppleCapturePixelCopyError> AppleCapturePixelCopy::copy(const ApplePixelBuffer& source) {
  const int w = source.width();
  const int h = source.height();
  if (w < 16 || w > 7680 || h < 16 || h > 4320) return fail(Error::Kind::invalidLayout);

  PlaneShape shapes[2]{};
  int planes = 0;
  switch (source.format()) {
    case ApplePixelFormat::nv12:
      if (w % 2 != 0 || h % 2 != 0 || source.planeCount() != 2) return fail(Error::Kind::invalidLayout);
      if (source.planeWidth(0) != w || source.planeWidth(1) != w / 2 || source.planeHeight(0) != h ||
          source.planeHeight(1) != h / 2) {
        return fail(Error::Kind::invalidLayout);
      }
      // The chroma plane interleaves Cb and Cr: w / 2 pairs are w bytes.
      shapes[0] = {static_cast<std::size_t>(w), static_cast<std::size_t>(h)};
      // For 1920x1080 the luma plane has 2073600 pixel bytes and this one 1920 times 540, or
      // 1036800.
      shapes[1] = {static_cast<std::size_t>(w), static_cast<std::size_t>(h / 2)};
      planes = 2;
      break;
    case ApplePixelFormat::bgra:
      // A BGRA buffer has to report zero planes, yet its size and data are read through index 0,
      // so the copy loop still runs once.
      if (source.planeCount() != 0 || source.planeWidth(0) != w || source.planeHeight(0) != h) {
        return fail(Error::Kind::invalidLayout);
      }
      shapes[0] = {static_cast<std::size_t>(w) * 4, static_cast<std::size_t>(h)};
      planes = 1;
      break;
    default:
      return fail(Error::Kind::unsupportedFormat);
  }
  if (!withinBudget(source, shapes, planes)) return fail(Error::Kind::byteLimit);

  auto destination = ApplePixelBuffer::allocate(w, h, source.format(), source.range());
  if (!destination) return fail(Error::Kind::coreVideo, -ENOMEM);
  if (!withinBudget(*destination, shapes, planes)) return fail(Error::Kind::byteLimit);

  for (int plane = 0; plane < planes; ++plane) {
    const std::uint8_t* from = source.data(plane);
    std::uint8_t* to = destination->mutableData(plane);
    if (from == nullptr || to == nullptr) return fail(Error::Kind::invalidLayout);
    const auto fromStride = static_cast<std::size_t>(source.bytesPerRow(plane));
    const auto toStride = static_cast<std::size_t>(destination->bytesPerRow(plane));
    const auto [copyBytes, rows] = shapes[plane];
    // Equal strides put every row at the same offset on both sides, so one memcpy moves the whole
    // plane, padding included.
    if (fromStride == toStride) {
      std::memcpy(to, from, toStride * rows);
      continue;
    }
    // The row copies write only copyBytes, so zeroing first gives the padding a defined value. A
    // BGRA row of 1000 pixels in a 4096-byte stride keeps 96 zero bytes.
    std::memset(to, 0, toStride * rows);
    for (std::size_t row = 0; row < rows; ++row) std::memcpy(to + row * toStride, from + row * fromStride, copyBytes);
  }
  // The allocation was given only size, format and range, so the colour tags have to be carried
  // over separately.
  destination->setColorTags(source.colorTags());
  return *std::move(destination);
}

}  // namespace velmora
