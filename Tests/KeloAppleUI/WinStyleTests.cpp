#include <gtest/gtest.h>

#include <QString>

#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {
namespace {

TEST(WinSpacedCodeTest, GroupsExactlyNineNumericCharacters) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"123456789", "123 456 789"},
      {"12345678", "12345678"},
      {"1234567890", "1234567890"},
      {"123-456-789", "123 456 789"},
      {"  123 456 789  ", "123 456 789"},
      {"1 2 3 4 5 6 7 8 9", "123 456 789"},
      {"12a3456789", "123 456 789"},
      {"abc", "abc"},
      // Eight digits: returned as typed, hyphen included, not as the filtered digits.
      {"1234-5678", "1234-5678"},
      // Other scripts' digits have the numeric property too and are kept as they are.
      {"١٢٣٤٥٦٧٨٩", "١٢٣ ٤٥٦ ٧٨٩"},
      {"123456789\xF0\x9D\x9F\x8E", "123456789\xF0\x9D\x9F\x8E"},
      {"12345678\xF0\x9D\x9F\x8E", "123 456 78\xF0\x9D\x9F\x8E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Win::spacedCode(QString::fromUtf8(c.input)).toStdString(), std::string(c.expected))
        << "input: " << c.input;
  }
}

TEST(WinButtonStyleTest, LooksFollowPrimaryHoverPressAndEnabling) {
  struct Case {
    bool primary, hover, pressed, enabled;
    WinButtonLook expected;
  };
  const QColor white = Qt::white;
  const Case cases[] = {
      {true, false, false, true, {white, Win::primary, Win::primary, 1}},
      {true, true, false, true, {white, Win::primaryHover, Win::primary, 1}},
      {true, false, true, true, {white, Win::primaryHover, Win::primary, 1}},
      {true, true, true, false, {white, Win::primary, Win::primary, WinButtonStyle::kDisabledOpacity}},
      {false, false, false, true, {Win::ink, Win::surface, Win::track, 1}},
      {false, true, false, true, {Win::primary, Win::primaryBg, Win::primary, 1}},
      // Pressing changes only the primary look.
      {false, false, true, true, {Win::ink, Win::surface, Win::track, 1}},
      {false, true, true, true, {Win::primary, Win::primaryBg, Win::primary, 1}},
      {false, true, false, false, {Win::ink, Win::surface, Win::track, WinButtonStyle::kDisabledOpacity}},
  };
  for (const Case& c : cases) {
    const WinButtonLook look = WinButtonStyle(c.primary).look(c.hover, c.pressed, c.enabled);
    EXPECT_EQ(look, c.expected) << "primary " << c.primary << " hover " << c.hover << " pressed " << c.pressed
                                << " enabled " << c.enabled;
  }
}

TEST(WinRoundedRectTest, CornersEaseInsideTheRectangle) {
  const QRectF box(10, 20, 100, 42);
  const QPainterPath path = Win::roundedRect(box, 14);
  EXPECT_EQ(path.boundingRect(), box);
  EXPECT_TRUE(path.contains(box.center()));
  // The very corner is cut away; the middle of every side is reached.
  EXPECT_FALSE(path.contains(box.topLeft() + QPointF(1, 1)));
  EXPECT_FALSE(path.contains(box.bottomRight() - QPointF(1, 1)));
  EXPECT_TRUE(path.contains(QPointF(box.center().x(), box.top() + 0.5)));
  EXPECT_TRUE(path.contains(QPointF(box.left() + 0.5, box.center().y())));
  // A radius larger than the box allows still gives a closed shape inside it.
  const QPainterPath tight = Win::roundedRect(QRectF(0, 0, 4, 42), 2);
  EXPECT_EQ(tight.boundingRect(), QRectF(0, 0, 4, 42));
  EXPECT_TRUE(tight.contains(QPointF(2, 21)));
  EXPECT_TRUE(Win::roundedRect(QRectF(), 10).isEmpty());
}

}  // namespace
}  // namespace velmora
