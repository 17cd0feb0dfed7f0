/*
 * Places a remote picture inside a view and converts between view points and capture pixels. The
 * factory checks all six sides before the layout divides by them, and the object keeps just the
 * picture rectangle and the capture size. Both conversions scale offsets within that rectangle and
 * refuse points outside their input range.
 */
#include "KeloMacCore/Input/ViewerInputGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

bool usable(double side) { return std::isfinite(side) && side > 0; }

// Truncates to a pixel index: offset 400 in a content side of 800 with 1920 capture pixels gives
// 960. The min keeps rounding just below the far edge from yielding an index equal to the capture
// side.
int pixel(double offset, double contentSide, double captureSide) {
  const int value = static_cast<int>(captureSide * offset / contentSide);
  return std::min(value, static_cast<int>(captureSide) - 1);
}

}  // namespace

ViewerInputGeometry::Rect ViewerInputGeometry::content(Size view, Size video, MobileScreenMode mode) {
  if (mode == MobileScreenMode::full) return {0, 0, view.width, view.height};
  // The smaller ratio lets both sides fit: 1920x1080 in an 800x600 view becomes 800x450, with bars
  // of 75 above and below.
  const double scale = std::min(view.width / video.width, view.height / video.height);
  const double width = video.width * scale;
  const double height = video.height * scale;
  return {(view.width - width) * 0.5, (view.height - height) * 0.5, width, height};
}

std::optional<ViewerInputGeometry> ViewerInputGeometry::make(Size view, Size video, Size capture,
                                                             MobileScreenMode mode) {
  for (double side : {view.width, view.height, video.width, video.height, capture.width, capture.height})
    if (!usable(side)) return std::nullopt;
  if (capture.width > maximumCaptureSide || capture.height > maximumCaptureSide) return std::nullopt;
  return ViewerInputGeometry(content(view, video, mode), capture);
}

std::optional<ViewerInputGeometry::Pixel> ViewerInputGeometry::capturePoint(Point view) const {
  if (!std::isfinite(view.x) || !std::isfinite(view.y)) return std::nullopt;
  const double dx = view.x - content_.x;
  const double dy = view.y - content_.y;
  if (dx < 0 || dy < 0 || dx >= content_.width || dy >= content_.height) return std::nullopt;
  return Pixel{pixel(dx, content_.width, capture_.width), pixel(dy, content_.height, capture_.height)};
}

std::optional<ViewerInputGeometry::Point> ViewerInputGeometry::viewPoint(Point capture) const {
  if (!std::isfinite(capture.x) || !std::isfinite(capture.y)) return std::nullopt;
  if (capture.x < 0 || capture.y < 0 || capture.x >= capture_.width || capture.y >= capture_.height)
    return std::nullopt;
  // The floor snaps to the pixel first, so 10.2 and 10.9 both give the left edge of pixel 10.
  return Point{content_.x + content_.width * std::floor(capture.x) / capture_.width,
               content_.y + content_.height * std::floor(capture.y) / capture_.height};
}

}  // namespace velmora
