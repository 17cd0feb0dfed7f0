/*
 * Checks how a picture is placed in a frame and how frame points lead back to the source it shows.
 * make() takes the frame, the picture's pixel size and the source bounds, and yields no geometry
 * when one of them is unusable. The pixel size sets the aspect of the content rectangle, and
 * sourcePoint() then scales a point inside that rectangle to the bounds. The tests go through
 * tables, with SCOPED_TRACE or the row's name telling which row failed.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "KeloMacCore/Input/ViewportGeometry.hpp"

namespace velmora {
namespace {

using Size = ViewportGeometry::Size;
using Rect = ViewportGeometry::Rect;
using Point = ViewportGeometry::Point;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The picture keeps its aspect on whole frame pixels, centred with the odd pixel of a bar on the
// far side; however small the frame, the picture keeps one pixel.
TEST(ViewportGeometry, FitsThePictureOnWholePixels) {
  struct Case {
    const char* name;
    Size frame;
    Size pixels;
    Rect content;
  };
  // For the odd bar, 601 - 450 = 151 leaves 75 above and 76 below. In the 10 x 7 frame, 3 spare
  // columns become 1 on the left and 2 on the right. The thin frame would give a height of 16 /
  // 4096 of a pixel, which is raised to 1, and (100 - 1) / 2 is floored to 49.
  const Case cases[] = {
      {"exact fit", {800, 450}, {1600, 900}, {0, 0, 800, 450}},
      {"bars above and below", {800, 600}, {1600, 900}, {0, 75, 800, 450}},
      {"odd bar floors the origin", {800, 601}, {1600, 900}, {0, 75, 800, 450}},
      {"odd bars left and right", {10, 7}, {2, 2}, {1, 0, 7, 7}},
      {"scaled up", {1000, 1000}, {250, 125}, {0, 250, 1000, 500}},
      {"thinner than a pixel", {1, 100}, {4096, 16}, {0, 49, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto geometry = ViewportGeometry::make(c.frame, c.pixels, {0, 0, c.pixels.width, c.pixels.height});
    ASSERT_TRUE(geometry);
    const Rect& r = geometry->contentRect();
    EXPECT_EQ(r.x, c.content.x);
    EXPECT_EQ(r.y, c.content.y);
    EXPECT_EQ(r.width, c.content.width);
    EXPECT_EQ(r.height, c.content.height);
    EXPECT_EQ(geometry->frameSize().width, c.frame.width);
    EXPECT_EQ(geometry->frameSize().height, c.frame.height);
  }
}

TEST(ViewportGeometry, RefusesSizesItCannotLayOut) {
  struct Case {
    const char* name;
    Size frame;
    Size pixels;
    Rect bounds;
  };
  // Each row spoils a single value. Those that are not a number need their own rows because they
  // compare false with everything, so a test for zero or less does not catch them.
  const Case cases[] = {
      {"empty frame", {0, 450}, {1600, 900}, {0, 0, 1600, 900}},
      {"negative pixel height", {800, 450}, {1600, -900}, {0, 0, 1600, 900}},
      {"empty bounds", {800, 450}, {1600, 900}, {0, 0, 0, 900}},
      {"negative bounds height", {800, 450}, {1600, 900}, {0, 0, 1600, -1}},
      {"infinite frame", {kInfinity, 450}, {1600, 900}, {0, 0, 1600, 900}},
      {"infinite bounds origin", {800, 450}, {1600, 900}, {kInfinity, 0, 1600, 900}},
      {"bounds origin not a number", {800, 450}, {1600, 900}, {0, kNaN, 1600, 900}},
      {"pixel width not a number", {800, 450}, {kNaN, 900}, {0, 0, 1600, 900}},
  };
  for (const auto& c : cases) EXPECT_FALSE(ViewportGeometry::make(c.frame, c.pixels, c.bounds)) << c.name;
  EXPECT_TRUE(ViewportGeometry::make({800, 450}, {1600, 900}, {-1600, -900, 1600, 900}))
      << "a source left of and above the origin is a place, not a fault";
}

// Frame points inside the picture stand for source points, not rounded to a pixel; the bars and
// the picture's right and bottom edges stand for nothing.
TEST(ViewportGeometry, FramePointsMapIntoTheSourceBounds) {
  const auto geometry = ViewportGeometry::make({800, 600}, {1600, 900}, {-1500, 200, 1600, 900});
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->sourceBounds().x, -1500);
  struct Case {
    const char* name;
    Point frame;
    std::optional<Point> source;
  };
  // The content is {0, 75, 800, 450}, so one frame unit is two source units. The centre gives 400
  // * 2 - 1500 = -700 and (300 - 75) * 2 + 200 = 650; the point 799.5, 524.5 gives 99 and 1099,
  // with the fraction scaled and not dropped.
  const Case cases[] = {
      {"top-left corner", {0, 75}, Point{-1500, 200}},
      {"centre", {400, 300}, Point{-700, 650}},
      {"inside the last pixel", {799.5, 524.5}, Point{99, 1099}},
      {"right edge", {800, 100}, std::nullopt},
      {"bottom edge", {10, 525}, std::nullopt},
      {"upper bar", {10, 74.9}, std::nullopt},
      {"left of the frame", {-0.5, 100}, std::nullopt},
      {"not finite", {kNaN, 100}, std::nullopt},
      {"infinite", {10, kInfinity}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto point = geometry->sourcePoint(c.frame);
    // Both sides must agree on whether there is a point before either one is dereferenced below.
    ASSERT_EQ(point.has_value(), c.source.has_value());
    if (!point) continue;
    EXPECT_DOUBLE_EQ(point->x, c.source->x);
    EXPECT_DOUBLE_EQ(point->y, c.source->y);
  }
}

}  // namespace
}  // namespace velmora
