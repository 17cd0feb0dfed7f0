#pragma once

#include <optional>

#include "KeloMacCore/Input/MobileScreenMode.hpp"

namespace velmora {

// Where the remote picture lies in a view (origin top left, y down) and which capture pixel of the
// remote screen a view point hits.
class ViewerInputGeometry {
 public:
  struct Size {
    double width = 0;
    double height = 0;
  };
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  struct Point {
    double x = 0;
    double y = 0;
  };
  struct Pixel {
    int x = 0;
    int y = 0;
    bool operator==(const Pixel&) const = default;
  };

  static constexpr double maximumCaptureSide = 32768;

  // Nothing when a side is not finite or not positive, or the capture is wider or taller than the
  // pointer messages can address.
  static std::optional<ViewerInputGeometry> make(Size view, Size video, Size capture, MobileScreenMode mode);

  // The picture's rectangle of a view in a mode; the renderer lays frames out with the same rule.
  static Rect content(Size view, Size video, MobileScreenMode mode);

  const Rect& contentRect() const { return content_; }
  const Size& captureSize() const { return capture_; }

  // Nothing outside the picture; its right and bottom edges are outside.
  std::optional<Pixel> capturePoint(Point view) const;
  // The top-left corner of a capture pixel in the view.
  std::optional<Point> viewPoint(Point capture) const;

 private:
  ViewerInputGeometry(Rect content, Size capture) : content_(content), capture_(capture) {}
  Rect content_;
  Size capture_;
};

}  // namespace velmora
