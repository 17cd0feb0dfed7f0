#include "KeloAppleUI/RasterVideoRenderer.hpp"

#include <libyuv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"

namespace velmora {
namespace {

bool drawable(const ApplePixelBuffer& buffer) {
  if (!buffer || buffer.width() < 1 || buffer.height() < 1 || buffer.width() > 32768 || buffer.height() > 32768)
    return false;
  const int planes = buffer.format() == ApplePixelFormat::bgra ? 1 : buffer.planeCount();
  if (buffer.format() == ApplePixelFormat::other || planes < (buffer.format() == ApplePixelFormat::yuv420p ? 3 : 1))
    return false;
  if (buffer.format() == ApplePixelFormat::nv12 && planes < 2) return false;
  for (int plane = 0; plane < planes; ++plane)
    if (!buffer.data(plane) || buffer.bytesPerRow(plane) <= 0) return false;
  return true;
}

// BT.709 YCbCr to RGB in tables, 1/2^14 steps: libyuv's own conversion holds the blue weight in
// eight bits and so misses saturated colours by up to a twentieth.
struct Conversion {
  std::array<std::int32_t, 256> y{}, rv{}, gu{}, gv{}, bu{};

  explicit Conversion(ApplePixelRange range) {
    const bool limited = range == ApplePixelRange::video;
    // Rows R, G, B against (Y, Cb, Cr); limited range stretches 16...235 and 16...240 to full.
    const double cy = limited ? 1.164384 : 1.0, crv = limited ? 1.792741 : 1.5748,
                 cgu = limited ? 0.213249 : 0.187324, cgv = limited ? 0.532909 : 0.468124,
                 cbu = limited ? 2.112402 : 1.8556;
    const int floor = limited ? 16 : 0;
    constexpr double one = 1 << 14;
    for (int i = 0; i < 256; ++i) {
      y[i] = static_cast<std::int32_t>(std::lround((i - floor) * cy * one)) + (1 << 13);  // rounds the shift
      rv[i] = static_cast<std::int32_t>(std::lround((i - 128) * crv * one));
      gu[i] = static_cast<std::int32_t>(std::lround((i - 128) * cgu * one));
      gv[i] = static_cast<std::int32_t>(std::lround((i - 128) * cgv * one));
      bu[i] = static_cast<std::int32_t>(std::lround((i - 128) * cbu * one));
    }
  }

  static const Conversion& of(ApplePixelRange range) {
    static const Conversion video(ApplePixelRange::video), full(ApplePixelRange::full);
    return range == ApplePixelRange::video ? video : full;
  }

  static std::uint32_t clamp(std::int32_t value) {
    return static_cast<std::uint32_t>(std::clamp(value >> 14, 0, 255));
  }

  // One row; the chroma samples `step` bytes apart, each covering two pixels.
  void row(const std::uint8_t* luma, const std::uint8_t* cb, const std::uint8_t* cr, int step, int width,
           std::uint32_t* out) const {
    for (int x = 0; x < width; ++x) {
      const int c = (x >> 1) * step;
      const std::int32_t l = y[luma[x]];
      const std::uint32_t r = clamp(l + rv[cr[c]]);
      const std::uint32_t g = clamp(l - gu[cb[c]] - gv[cr[c]]);
      const std::uint32_t b = clamp(l + bu[cb[c]]);
      out[x] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  }
};

// The content rectangle on whole pixels: fractional edges round to the nearest.
QRect onPixels(const ViewerInputGeometry::Rect& r, QSize target) {
  const int left = std::clamp(int(std::lround(r.x)), 0, target.width());
  const int top = std::clamp(int(std::lround(r.y)), 0, target.height());
  const int right = std::clamp(int(std::lround(r.x + r.width)), left, target.width());
  const int bottom = std::clamp(int(std::lround(r.y + r.height)), top, target.height());
  return QRect(left, top, right - left, bottom - top);
}

}  // namespace

std::string_view toString(RasterVideoRendererError error) {
  switch (error) {
    case RasterVideoRendererError::invalidFrame:
      return "invalid frame";
  }
  return "unknown";
}

std::expected<void, RasterVideoRendererError> RasterVideoRenderer::render(const AppleDecodedVideoFrame& frame,
                                                                          QSize target, MobileScreenMode mode,
                                                                          QImage& picture) {
  const ApplePixelBuffer& buffer = frame.pixelBuffer;
  if (target.width() <= 0 || target.height() <= 0 || target.width() > 32768 || target.height() > 32768 ||
      !drawable(buffer))
    return std::unexpected(RasterVideoRendererError::invalidFrame);
  // The same layout rule as the pointer mapping.
  const QRect content = onPixels(ViewerInputGeometry::content({double(target.width()), double(target.height())},
                                                              {double(buffer.width()), double(buffer.height())}, mode),
                                 target);
  if (picture.size() != target || picture.format() != QImage::Format_RGB32) {
    picture = QImage(target, QImage::Format_RGB32);
    if (picture.isNull()) return std::unexpected(RasterVideoRendererError::invalidFrame);
    content_ = QRect();
  }
  if (content != content_) {
    picture.fill(Qt::black);
    content_ = content;
  }
  if (content.isEmpty()) return {};

  const int w = content.width();
  const int h = content.height();
  std::uint8_t* out = picture.scanLine(content.y()) + static_cast<std::ptrdiff_t>(content.x()) * 4;
  const int outStride = static_cast<int>(picture.bytesPerLine());
  const bool same = w == buffer.width() && h == buffer.height();
  const Conversion& conversion = Conversion::of(buffer.range());
  const int chromaW = (w + 1) / 2;
  const int chromaH = (h + 1) / 2;
  int status = 0;
  switch (buffer.format()) {
    case ApplePixelFormat::bgra:
      // Bytes B, G, R, A: what libyuv calls ARGB and the picture holds.
      status = libyuv::ARGBScale(buffer.data(0), buffer.bytesPerRow(0), buffer.width(), buffer.height(), out,
                                 outStride, w, h, libyuv::kFilterBilinear);
      break;
    case ApplePixelFormat::yuv420p: {
      const std::uint8_t* y = buffer.data(0);
      const std::uint8_t* u = buffer.data(1);
      const std::uint8_t* v = buffer.data(2);
      int yStride = buffer.bytesPerRow(0), uStride = buffer.bytesPerRow(1), vStride = buffer.bytesPerRow(2);
      if (!same) {
        scaled_.resize(static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(chromaW) * chromaH);
        std::uint8_t* sy = scaled_.data();
        std::uint8_t* su = sy + static_cast<std::size_t>(w) * h;
        std::uint8_t* sv = su + static_cast<std::size_t>(chromaW) * chromaH;
        status = libyuv::I420Scale(y, yStride, u, uStride, v, vStride, buffer.width(), buffer.height(), sy, w, su,
                                   chromaW, sv, chromaW, w, h, libyuv::kFilterBilinear);
        y = sy, u = su, v = sv;
        yStride = w, uStride = vStride = chromaW;
      }
      if (status == 0)
        for (int row = 0; row < h; ++row)
          conversion.row(y + static_cast<std::ptrdiff_t>(row) * yStride, u + static_cast<std::ptrdiff_t>(row / 2) * uStride,
                         v + static_cast<std::ptrdiff_t>(row / 2) * vStride, 1, w,
                         reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * outStride));
      break;
    }
    case ApplePixelFormat::nv12: {
      const std::uint8_t* y = buffer.data(0);
      const std::uint8_t* uv = buffer.data(1);
      int yStride = buffer.bytesPerRow(0), uvStride = buffer.bytesPerRow(1);
      if (!same) {
        scaled_.resize(static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>(chromaW) * chromaH);
        std::uint8_t* sy = scaled_.data();
        std::uint8_t* suv = sy + static_cast<std::size_t>(w) * h;
        status = libyuv::NV12Scale(y, yStride, uv, uvStride, buffer.width(), buffer.height(), sy, w, suv, 2 * chromaW,
                                   w, h, libyuv::kFilterBilinear);
        y = sy, uv = suv;
        yStride = w, uvStride = 2 * chromaW;
      }
      if (status == 0)
        for (int row = 0; row < h; ++row) {
          const std::uint8_t* chroma = uv + static_cast<std::ptrdiff_t>(row / 2) * uvStride;
          conversion.row(y + static_cast<std::ptrdiff_t>(row) * yStride, chroma, chroma + 1, 2, w,
                         reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * outStride));
        }
      break;
    }
    case ApplePixelFormat::other:
      return std::unexpected(RasterVideoRendererError::invalidFrame);
  }
  if (status != 0) {
    content_ = QRect();  // the picture may be half written: cleared the next time
    return std::unexpected(RasterVideoRendererError::invalidFrame);
  }
  return {};
}

}  // namespace velmora
