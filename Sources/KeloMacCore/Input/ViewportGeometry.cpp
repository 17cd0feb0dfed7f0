/*
 * Fits a source picture into a frame and maps frame points back to source coordinates. The
 * picture's rectangle comes from the frame and pixel sizes alone. The source bounds serve only as
 * the target range of sourcePoint, so their size and origin may differ from the pixel size.
 */
#include "KeloMacCore/Input/ViewportGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

std::optional<ViewportGeometry> ViewportGeometry::make(Size frameSize, Size sourcePixelSize, Rect sourceBounds) {
  for (double value : {frameSize.width, frameSize.height, sourcePixelSize.width, sourcePixelSize.height,
                       sourceBounds.width, sourceBounds.height, sourceBounds.x, sourceBounds.y})
    if (!std::isfinite(value)) return std::nullopt;
  for (double side : {frameSize.width, frameSize.height, sourcePixelSize.width, sourcePixelSize.height,
                      sourceBounds.width, sourceBounds.height})
    if (side <= 0) return std::nullopt;
  const double scale =
      std::min(frameSize.height / sourcePixelSize.height, frameSize.width / sourcePixelSize.width);
  // Whole pixels, so the picture's edges fall on the frame's pixel grid; never an empty picture.
  const double width = std::max(1.0, std::floor(sourcePixelSize.width * scale));
  // A 1600x1002 source in a 400x301 frame has scale 0.25; the height 250.5 becomes 250 and the top
  // offset 25.5 becomes 25.
  const double height = std::max(1.0, std::floor(sourcePixelSize.height * scale));
  const Rect content{std::floor((frameSize.width - width) * 0.5), std::floor((frameSize.height - height) * 0.5), width,
                     height};
  return ViewportGeometry(frameSize, sourceBounds, content);
}

std::optional<ViewportGeometry::Point> ViewportGeometry::sourcePoint(Point framePoint) const {
  if (!std::isfinite(framePoint.x) || !std::isfinite(framePoint.y)) return std::nullopt;
  const double dx = framePoint.x - content_.x;
  const double dy = framePoint.y - content_.y;
  if (dx < 0 || dy < 0 || dx >= content_.width || dy >= content_.height) return std::nullopt;
  // The offset counts as a fraction of the picture, so its middle maps to the middle of the
  // bounds: with x -1920 and width 1920 that is -960.
  return Point{source_.x + source_.width * dx / content_.width, source_.y + source_.height * dy / content_.height};
}

}  // namespace velmora
