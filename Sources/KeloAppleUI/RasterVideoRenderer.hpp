#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"

namespace velmora {

struct AppleDecodedVideoFrame;
class SerialThread;

enum class RasterVideoRendererError {
  invalidFrame,  // a target or frame the renderer cannot draw
};

std::string_view toString(RasterVideoRendererError error);

// Turns one decoded frame into the picture the raster surface shows: the frame's planes scaled to
// the target (bilinear, libyuv) and converted to RGB (BT.709, in the frame's range) on the CPU,
// either kept whole with black bars or stretched over the target. The window then only copies the
// picture: under a software OpenGL renderer the shader, the widget's framebuffer and the window's
// composition each rasterised the whole picture again, an order of magnitude slower than one SIMD
// conversion. Keeps its scratch planes between frames; one thread at a time, with two helper
// threads of its own that scale a large picture's planes and convert its bands beside it.
class RasterVideoRenderer {
 public:
  RasterVideoRenderer();
  ~RasterVideoRenderer();
  RasterVideoRenderer(const RasterVideoRenderer&) = delete;
  RasterVideoRenderer& operator=(const RasterVideoRenderer&) = delete;

  // `target` is in device pixels; `picture` becomes that size, in QImage::Format_RGB32. Nothing
  // changes when it fails.
  std::expected<void, RasterVideoRendererError> render(const AppleDecodedVideoFrame& frame, QSize target,
                                                       MobileScreenMode mode, QImage& picture);

 private:
  std::vector<std::uint8_t> scaled_;      // the planes at the picture's size, before the conversion
  QRect content_;                         // where the last picture went; the rest is black
  std::array<std::unique_ptr<SerialThread>, 2> helpers_;  // made with the first large picture
};

}  // namespace velmora
