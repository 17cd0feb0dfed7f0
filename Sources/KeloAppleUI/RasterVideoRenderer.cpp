#include "KeloAppleUI/RasterVideoRenderer.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <latch>

#include "KeloAppleUI/DrawableVideoLayout.hpp"
#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"
#include "KeloMacCore/Platform/SerialThread.hpp"

namespace velmora {
namespace {

// BT.709 YCbCr to RGB in 1/2^14 steps: libyuv's own conversion holds the blue weight in eight bits
// and so misses saturated colours by up to a twentieth. Plain multiplications rather than tables,
// two pixels per chroma sample, so that the compiler can keep a row in vector registers: a 720p
// frame takes about a millisecond instead of nearly four.
struct Conversion {
  std::int32_t floor = 0, cy = 0, crv = 0, cgu = 0, cgv = 0, cbu = 0;

  explicit Conversion(ApplePixelRange range) {
    const bool limited = range == ApplePixelRange::video;
    // Rows R, G, B against (Y, Cb, Cr); limited range stretches 16...235 and 16...240 to full.
    constexpr double one = 1 << 14;
    const auto fixed = [](double weight) { return static_cast<std::int32_t>(std::lround(weight * one)); };
    floor = limited ? 16 : 0;
    cy = fixed(limited ? 1.164384 : 1.0);
    crv = fixed(limited ? 1.792741 : 1.5748);
    cgu = fixed(limited ? 0.213249 : 0.187324);
    cgv = fixed(limited ? 0.532909 : 0.468124);
    cbu = fixed(limited ? 2.112402 : 1.8556);
  }

  static const Conversion& of(ApplePixelRange range) {
    static const Conversion video(ApplePixelRange::video), full(ApplePixelRange::full);
    return range == ApplePixelRange::video ? video : full;
  }

  static std::uint32_t clamp(std::int32_t value) {
    return static_cast<std::uint32_t>(std::min(std::max(value >> 14, 0), 255));
  }
  std::uint32_t pixel(std::int32_t luma, std::int32_t r, std::int32_t g, std::int32_t b) const {
    const std::int32_t l = (luma - floor) * cy + (1 << 13);  // rounds the shift
    return 0xFF000000u | clamp(l + r) << 16 | clamp(l + g) << 8 | clamp(l + b);
  }

  // One row; the chroma samples `Step` bytes apart, each covering two pixels.
  template <int Step>
  void row(const std::uint8_t* __restrict luma, const std::uint8_t* __restrict cb, const std::uint8_t* __restrict cr,
           int width, std::uint32_t* __restrict out) const {
    const int pairs = width / 2;
    for (int j = 0; j < pairs; ++j) {
      const std::int32_t u = cb[j * Step] - 128;
      const std::int32_t v = cr[j * Step] - 128;
      const std::int32_t r = v * crv;
      const std::int32_t g = -u * cgu - v * cgv;
      const std::int32_t b = u * cbu;
      out[2 * j] = pixel(luma[2 * j], r, g, b);
      out[2 * j + 1] = pixel(luma[2 * j + 1], r, g, b);
    }
    if (width % 2 != 0) {
      const std::int32_t u = cb[pairs * Step] - 128;
      const std::int32_t v = cr[pairs * Step] - 128;
      out[width - 1] = pixel(luma[width - 1], v * crv, -u * cgu - v * cgv, u * cbu);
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

// Below this many rows a picture is converted on the caller's thread alone.
constexpr int kSplitRows = 256;

}  // namespace

RasterVideoRenderer::RasterVideoRenderer() = default;
RasterVideoRenderer::~RasterVideoRenderer() = default;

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
      !drawableVideoLayout(buffer))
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
  const bool large = h >= kSplitRows;
  // A large picture's work is shared with the helpers: one step each, this thread's first.
  const auto together = [&](const auto& here, const auto& first, const auto& second) {
    if (!large) {
      here();
      first();
      second();
      return;
    }
    for (auto& helper : helpers_)
      if (!helper) helper = std::make_unique<SerialThread>("velmora-raster");
    std::latch helped(2);
    helpers_[0]->async([&] {
      first();
      helped.count_down();
    });
    helpers_[1]->async([&] {
      second();
      helped.count_down();
    });
    here();
    helped.wait();
  };
  // Rows are independent: a large picture is converted in three bands at once.
  const auto convertRows = [&](int rows, const auto& convert) {
    const auto span = [&](int from, int to) {
      return [&convert, from, to] {
        for (int row = from; row < to; ++row) convert(row);
      };
    };
    together(span(0, rows / 3), span(rows / 3, 2 * rows / 3), span(2 * rows / 3, rows));
  };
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
        // As I420Scale does it, a plane on each thread.
        const int sourceChromaW = (buffer.width() + 1) / 2, sourceChromaH = (buffer.height() + 1) / 2;
        together(
            [&] {
              libyuv::ScalePlane(v, vStride, sourceChromaW, sourceChromaH, sv, chromaW, chromaW, chromaH,
                                 libyuv::kFilterBilinear);
            },
            [&] {
              libyuv::ScalePlane(y, yStride, buffer.width(), buffer.height(), sy, w, w, h, libyuv::kFilterBilinear);
            },
            [&] {
              libyuv::ScalePlane(u, uStride, sourceChromaW, sourceChromaH, su, chromaW, chromaW, chromaH,
                                 libyuv::kFilterBilinear);
            });
        y = sy, u = su, v = sv;
        yStride = w, uStride = vStride = chromaW;
      }
      if (status == 0)
        convertRows(h, [&](int row) {
          conversion.row<1>(y + static_cast<std::ptrdiff_t>(row) * yStride,
                            u + static_cast<std::ptrdiff_t>(row / 2) * uStride,
                            v + static_cast<std::ptrdiff_t>(row / 2) * vStride, w,
                            reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * outStride));
        });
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
        // As NV12Scale does it: the luma on a helper, the chroma here.
        int chromaStatus = 0;
        together(
            [&] {
              chromaStatus = libyuv::UVScale(uv, uvStride, (buffer.width() + 1) / 2, (buffer.height() + 1) / 2, suv,
                                             2 * chromaW, chromaW, chromaH, libyuv::kFilterBilinear);
            },
            [&] {
              libyuv::ScalePlane(y, yStride, buffer.width(), buffer.height(), sy, w, w, h, libyuv::kFilterBilinear);
            },
            [] {});
        status = chromaStatus;
        y = sy, uv = suv;
        yStride = w, uvStride = 2 * chromaW;
      }
      if (status == 0)
        convertRows(h, [&](int row) {
          const std::uint8_t* chroma = uv + static_cast<std::ptrdiff_t>(row / 2) * uvStride;
          conversion.row<2>(y + static_cast<std::ptrdiff_t>(row) * yStride, chroma, chroma + 1, w,
                            reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(row) * outStride));
        });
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
