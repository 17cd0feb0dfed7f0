#pragma once

#include <optional>

#include "KeloMacCore/Input/ViewerInputGeometry.hpp"

namespace velmora {

// A source picture fitted into a frame on whole pixels (centred, aspect kept), and which point of
// the source a frame point stands for. Unlike ViewerInputGeometry the source point is not rounded
// to a pixel, and the source may be any rectangle, not only a capture from the origin.
class ViewportGeometry {
 public:
  using Size = ViewerInputGeometry::Size;
  using Rect = ViewerInputGeometry::Rect;
  using Point = ViewerInputGeometry::Point;

  // Nothing unless every component is finite, the frame and pixel sizes are positive and the
  // bounds have a positive size.
  static std::optional<ViewportGeometry> make(Size frameSize, Size sourcePixelSize, Rect sourceBounds);

  const Size& frameSize() const { return frame_; }
  const Rect& sourceBounds() const { return source_; }
  const Rect& contentRect() const { return content_; }

  // Nothing outside the picture; its right and bottom edges are outside.
  std::optional<Point> sourcePoint(Point framePoint) const;

 private:
  ViewportGeometry(Size frame, Rect source, Rect content) : frame_(frame), source_(source), content_(content) {}
  Size frame_;
  Rect source_;
  Rect content_;
};

}  // namespace velmora
