/*
 * Draws the Win widgets into images and checks their look by sampling pixels, so colours, borders,
 * symbols and text are verified without comparing whole pictures. A test sets a widget's state,
 * often by sending it pointer events directly, calls render() and passes the image to pixelIs(),
 * countColour() or heightOf(). The fixture creates the Qt application before the first widget, as
 * Qt requires. Cards and the window are shown and grabbed instead, because their shadow or layout
 * depends on the surroundings. At the end, Gallery puts the components together in one window and
 * their placement is checked.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>
#include <vector>

#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/WinBadge.hpp"
#include "KeloAppleUI/WinBrandText.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinCard.hpp"
#include "KeloAppleUI/WinWindow.hpp"
#include "KeloAppleUI/WinRadio.hpp"
#include "KeloAppleUI/WinRailItem.hpp"
#include "KeloAppleUI/WinStatusPill.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinValueField.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/Qt/QtTestApplication.hpp"

namespace velmora {
namespace {


// The widget drawn over the window background, as it shows inside a window.
QImage render(QWidget& widget, const QColor& background = Win::appBg) {
  // A widget that was never shown has not been styled or laid out yet, so both steps are forced
  // here; without them its children would be drawn with stale geometry.
  widget.ensurePolished();
  if (auto* layout = widget.layout()) layout->activate();
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(background);
  // DrawChildren without DrawWindowBackground keeps Qt from painting the widget's own background
  // over the fill. Cut-away corners and faded parts then show the given colour. One image pixel is
  // one widget unit, so sample points are widget coordinates.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Gives the colour expected when a layer of the given opacity lies over another. With opacity 0.5,
// a channel of 200 over 100 gives 150.
QColor blend(const QColor& top, const QColor& under, qreal opacity) {
  auto mix = [&](int a, int b) { return qRound(a * opacity + b * (1 - opacity)); };
  return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 2) {
  // The largest difference of a single channel decides, not the sum. (10, 20, 30) against (12, 20,
  // 27) gives 3 and fails at the default tolerance of 2. Alpha is not compared.
  const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                          std::abs(actual.blue() - expected.blue())});
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

::testing::AssertionResult pixelIs(const QImage& image, QPoint at, const QColor& expected, int tolerance = 2) {
  // Adds the position only to a failure, so the message tells which sample was wrong.
  auto result = near(image.pixelColor(at), expected, tolerance);
  if (!result) result << " at (" << at.x() << ", " << at.y() << ")";
  return result;
}

// Pixels of `colour` inside `area`: text and symbols are found by their colour, not their shape.
int countColour(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 6) {
  int count = 0;
  // Clipped to the image because some callers pass an area that may reach past a small widget;
  // pixels outside it simply do not count.
  const QRect clipped = area.intersected(image.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      if (near(image.pixelColor(x, y), colour, tolerance)) ++count;
    }
  }
  return count;
}

// The rows covered by pixels of `colour` inside `area`; 0 when there are none.
int heightOf(const QImage& image, const QRect& area, const QColor& colour) {
  // -1 means no row found yet. Unlike countColour() this does not clip, so the area must lie
  // inside the image.
  int top = -1, bottom = -1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      // The wide tolerance of 30 accepts edge pixels softened by antialiasing, which would
      // otherwise make a symbol look shorter than it is.
      if (near(image.pixelColor(x, y), colour, 30)) {
        if (top < 0) top = y;
        bottom = y;
        // One matching pixel is enough for a row, so the rest of it can be skipped.
        break;
      }
    }
  }
  // Counts from the first to the last matching row, including empty rows between them: rows 5 to
  // 25 give 21.
  return top < 0 ? 0 : bottom - top + 1;
}

// Sends the enter event straight to the widget, so hover does not depend on where the real pointer
// is and several widgets can be hovered at once.
void pointerEnters(QWidget& widget) {
  QEnterEvent enter(QPointF(2, 2), widget.mapToGlobal(QPointF(2, 2)), widget.mapToGlobal(QPointF(2, 2)));
  QApplication::sendEvent(&widget, &enter);
}

void pointerLeaves(QWidget& widget) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&widget, &leave);
}

// The application is created once for the suite and before any widget, since Qt cannot build
// widgets without it.
class WinStyleUITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::qtTestApplication(); }
};

TEST_F(WinStyleUITest, TextsUseAHangulFont) {
  for (QFont::Weight weight : {QFont::Normal, QFont::DemiBold, QFont::Bold}) {
    const QFont font = Win::font(13, weight);
    // QFontInfo reports the font that was really matched, while QFont would just repeat the
    // request. A missing family or size would go unnoticed without it.
    EXPECT_EQ(QFontInfo(font).family(), Win::fontFamily()) << "weight " << weight;
    EXPECT_EQ(QFontInfo(font).pixelSize(), 13);
    const QFontMetrics metrics(font);
    // Checks the glyphs in the font itself, because drawn text could quietly borrow them from a
    // fallback font.
    for (char32_t hangul : {U'접', U'속', U'번', U'호', U'설', U'정'}) EXPECT_TRUE(metrics.inFontUcs4(hangul));
  }
}

TEST_F(WinStyleUITest, PrimaryButtonStates) {
  WinButton button(true);
  button.setText("연결 시작");
  button.resize(200, 42);
  // A point in the fill, inside the border and left of the centred label, so neither can be hit by
  // mistake.
  const QPoint background(12, 21);
  EXPECT_TRUE(pixelIs(render(button), background, Win::primary));
  EXPECT_TRUE(pixelIs(render(button), {100, 0}, Win::primary));  // the border
  // More than 20 white pixels are asked for, so that a few stray edge pixels cannot pass for a
  // label.
  EXPECT_GT(countColour(render(button), button.rect(), Qt::white), 20) << "white label";

  pointerEnters(button);
  EXPECT_TRUE(button.hovered());
  EXPECT_TRUE(pixelIs(render(button), background, Win::primaryHover));
  pointerLeaves(button);
  EXPECT_TRUE(pixelIs(render(button), background, Win::primary));

  // Held down without the pointer having moved: the hover colour all the same.
  button.setDown(true);
  EXPECT_FALSE(button.hovered());
  EXPECT_TRUE(pixelIs(render(button), background, Win::primaryHover));
  button.setDown(false);

  button.setEnabled(false);
  // The enter event arrives after the button was disabled and must not turn hover on, so the faded
  // colour is mixed from the normal fill and not from the hover fill.
  pointerEnters(button);
  EXPECT_FALSE(button.hovered());
  EXPECT_TRUE(pixelIs(render(button), background, blend(Win::primary, Win::appBg, WinButtonStyle::kDisabledOpacity)));
}

// A disabled button reads as one at a glance: its fill stands nearer to the window behind it than
// to its enabled fill, and the pointer over it is no hand.
TEST_F(WinStyleUITest, ADisabledButtonLooksDisabled) {
  for (const bool primary : {true, false}) {
    SCOPED_TRACE(primary ? "primary" : "secondary");
    WinButton button(primary);
    button.setText("다시 연결");
    button.resize(184, 44);
    const QPoint fill(12, 22);
    const QColor enabled = render(button).pixelColor(fill);
    button.setEnabled(false);
    const QColor disabled = render(button).pixelColor(fill);
    const QColor behind = Win::appBg;
    // Adds up the differences of the three channels. The disabled fill must lie nearer to the
    // window background than to the enabled fill, so a slight fade is not enough.
    auto distance = [](const QColor& a, const QColor& b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    EXPECT_LT(distance(disabled, behind), distance(disabled, enabled))
        << "disabled " << disabled.name().toStdString() << ", enabled " << enabled.name().toStdString();
    EXPECT_NE(button.cursor().shape(), Qt::PointingHandCursor);
    // The hand cursor has to come back, so the cursor is tied to the enabled state and not set
    // just once.
    button.setEnabled(true);
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(WinStyleUITest, DisablingUnderThePointerDropsTheHoverLook) {
  WinButton button(false);
  button.setText("···");
  button.resize(100, 42);
  pointerEnters(button);
  ASSERT_TRUE(button.hovered());
  // No leave event is sent, so the button must drop its hover state by itself when it is disabled.
  button.setEnabled(false);
  EXPECT_FALSE(button.hovered());
  EXPECT_TRUE(pixelIs(render(button), {10, 21}, blend(Win::surface, Win::appBg, WinButtonStyle::kDisabledOpacity)));
  button.setEnabled(true);
  EXPECT_FALSE(button.hovered()) << "waits for the pointer to enter again";
}

// Walks one button through idle, hovered, held down and left. The fill, border and label colours
// change together on hover, and a press adds nothing of its own.
TEST_F(WinStyleUITest, SecondaryButtonStates) {
  WinButton button(false);
  button.setText("···");
  button.resize(100, 42);
  QImage idle = render(button);
  EXPECT_TRUE(pixelIs(idle, {10, 21}, Win::surface));
  EXPECT_TRUE(pixelIs(idle, {50, 0}, Win::track));
  EXPECT_TRUE(pixelIs(idle, {0, 21}, Win::track));
  EXPECT_GT(countColour(idle, button.rect(), Win::ink), 0);

  pointerEnters(button);
  QImage hover = render(button);
  EXPECT_TRUE(pixelIs(hover, {10, 21}, Win::primaryBg));
  EXPECT_TRUE(pixelIs(hover, {50, 0}, Win::primary));
  // The area is shrunk by 2 pixels on each side because the hovered border has the same accent
  // colour and would satisfy the count without any label.
  EXPECT_GT(countColour(hover, button.rect().adjusted(2, 2, -2, -2), Win::primary), 0) << "label turns red";
  EXPECT_EQ(countColour(hover, button.rect().adjusted(2, 2, -2, -2), Win::ink), 0);

  // A secondary button held down looks as it does without the press.
  button.setDown(true);
  EXPECT_TRUE(pixelIs(render(button), {10, 21}, Win::primaryBg));
  // The button is still held down here, so going back to the idle fill shows that the look follows
  // hover alone.
  pointerLeaves(button);
  EXPECT_TRUE(pixelIs(render(button), {10, 21}, Win::surface));
}

TEST_F(WinStyleUITest, ButtonClicksOnlyInsideTheRoundedShape) {
  WinButton button(true);
  button.resize(100, 42);
  int clicks = 0;
  QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
  // Sends a press and a release at the same point, since a click is reported on release after a
  // press that hit the button. The release carries no held buttons, as a real one would.
  auto click = [&](QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, button.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, button.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&button, &release);
  };
  // The point lies inside the widget's rectangle but outside its rounded outline, so a hit test on
  // the rectangle alone would count a click here.
  click({1, 1});
  EXPECT_EQ(clicks, 0) << "the cut-away corner";
  click({50, 21});
  EXPECT_EQ(clicks, 1);
}

TEST_F(WinStyleUITest, SideButtonSizeSymbolAndTitle) {
  int runs = 0;
  WinSideButton copy("복사", "doc.on.doc", Win::primary, [&] { ++runs; });
  // The size is checked before anything resizes the button, so it comes from the constructor.
  EXPECT_EQ(copy.size(), QSize(76, 42));
  QImage idle = render(copy);
  EXPECT_TRUE(pixelIs(idle, {4, 21}, Win::surface));
  // The two areas split the button into its symbol on the left and its title from x = 30 on. Each
  // is searched for its own colour, so a swapped order or colour fails.
  EXPECT_GT(countColour(idle, {8, 10, 26, 22}, Win::primary), 4) << "red symbol on the leading side";
  EXPECT_GT(countColour(idle, {30, 8, 40, 26}, Win::ink), 4) << "title in ink";
  pointerEnters(copy);
  QImage hover = render(copy);
  // On hover the title takes the accent colour that the symbol already had, so the title area is
  // the one that tells the two states apart.
  EXPECT_GT(countColour(hover, {30, 8, 40, 26}, Win::primary), 4) << "title in the accent while hovered";
  copy.click();
  EXPECT_EQ(runs, 1);

  // Without a symbol colour the symbol takes the text colour.
  WinSideButton renew("재생성", "arrow.clockwise", std::nullopt, {});
  // With nullopt as symbol colour, ink has to appear in the leading area, where the copy button
  // above has its own accent colour.
  EXPECT_GT(countColour(render(renew), {4, 10, 20, 22}, Win::ink), 4);
}

TEST_F(WinStyleUITest, StatusPillOnlineAndOffline) {
  WinStatusPill pill("대기", true);
  EXPECT_EQ(pill.size(), QSize(80, 29));
  QImage online = render(pill);
  EXPECT_TRUE(pixelIs(online, {6, 14}, Win::pillBg));
  EXPECT_TRUE(pixelIs(online, {0, 14}, Win::pillBorder));
  EXPECT_GT(countColour(online, pill.rect(), Win::pillText), 10);
  // Changes text and look on the same widget, so that the last check can prove that none of the
  // online text colour is left after the switch.
  pill.setState("오프라인", false);
  QImage offline = render(pill);
  EXPECT_TRUE(pixelIs(offline, {3, 14}, Win::surfaceAlt));
  EXPECT_TRUE(pixelIs(offline, {40, 0}, Win::border));
  EXPECT_GT(countColour(offline, pill.rect(), Win::muted), 10);
  EXPECT_EQ(countColour(offline, pill.rect(), Win::pillText), 0);
}

TEST_F(WinStyleUITest, RadioMarkerAndTitleFollowSelectionAndHover) {
  int runs = 0;
  WinRadio radio("접속번호", false, [&] { ++runs; });
  radio.resize(radio.sizeHint());
  const QPoint center = radio.markerCenter().toPoint();
  // A point on the ring, 6 pixels left of the marker's centre. The centre itself shows whether the
  // radio is filled.
  const QPoint ring = center - QPoint(6, 0);
  // Starts at x = 22, past the marker, so the marker's colour cannot be counted as title text.
  const QRect title(22, 0, radio.width() - 22, radio.height());

  struct Case {
    const char* name;
    bool selected, hover;
    QColor ring, middle, title;
  };
  const Case cases[] = {
      {"idle", false, false, Win::border, Win::appBg, Win::muted},
      {"hovered", false, true, Win::primary, Win::appBg, Win::ink},
      {"selected", true, false, Win::primary, Win::primary, Win::ink},
      {"selected and hovered", true, true, Win::primary, Win::primary, Win::ink},
  };
  for (const Case& c : cases) {
    // The cases share one radio, so selection and hover are both set explicitly each time and no
    // case depends on the one before.
    radio.setSelected(c.selected);
    c.hover ? pointerEnters(radio) : pointerLeaves(radio);
    QImage image = render(radio);
    // The ring is thin and antialiased, so its sample is allowed to differ by 40, while the filled
    // middle must match within 4.
    EXPECT_TRUE(pixelIs(image, ring, c.ring, 40)) << c.name;
    EXPECT_TRUE(pixelIs(image, center, c.middle, 4)) << c.name;
    EXPECT_GT(countColour(image, title, c.title), 3) << c.name;
  }
  // Disabled, it fades; hover follows the pointer all the same.
  radio.setEnabled(false);
  // The last case left the radio selected and hovered, which is why the faded centre is mixed from
  // the accent colour.
  EXPECT_TRUE(pixelIs(render(radio), center, blend(Win::primary, Win::appBg, WinButtonStyle::kDisabledOpacity), 4));
  // Hover is left over from the last case, so it is cleared first; the enter event that follows
  // must then set it while the radio is disabled, which a WinButton would refuse.
  pointerLeaves(radio);
  pointerEnters(radio);
  EXPECT_TRUE(radio.hovered());
  radio.setEnabled(true);
  radio.click();
  EXPECT_EQ(runs, 1);
  // Holds the height to at least 22: 14 plus 8.
  EXPECT_GE(radio.height(), 14 + 8);
}

// Takes one item through active, hovered and idle and samples the same four points each time, so a
// border, bar or fill left over from the earlier state would show.
TEST_F(WinStyleUITest, RailItemActiveHoveredAndIdle) {
  WinRailItem item("접속", "arrow.up.forward.square", true, {});
  EXPECT_EQ(item.size(), QSize(86, 70));
  // The points are a spot clear of symbol and title, the last pixel column of the 86 wide item,
  // the middle of the indicator bar, and a spot above that bar which shows that it does not run
  // the full height.
  const QPoint side(76, 35), edge(85, 35), bar(10, 35), aboveBar(10, 12);

  QImage active = render(item);
  EXPECT_TRUE(pixelIs(active, side, Win::primarySoft));
  EXPECT_TRUE(pixelIs(active, edge, Win::pcardBorder));
  EXPECT_TRUE(pixelIs(active, bar, Win::primary));
  EXPECT_FALSE(pixelIs(active, aboveBar, Win::primary));
  EXPECT_GT(countColour(active, {20, 40, 46, 26}, Win::primary), 5) << "title in the accent";
  // Measures the symbol in rows 0 to 35, above the title, which has the same colour and would
  // otherwise add to the height.
  const int activeSymbol = heightOf(active, {20, 0, 46, 36}, Win::primary);

  item.setActive(false);
  pointerEnters(item);
  QImage hovered = render(item);
  EXPECT_TRUE(pixelIs(hovered, side, Win::primaryBg));
  EXPECT_TRUE(pixelIs(hovered, edge, Win::primaryBg)) << "no visible border";
  EXPECT_TRUE(pixelIs(hovered, bar, Win::primaryBg)) << "no indicator bar";
  const int hoveredSymbol = heightOf(hovered, {20, 0, 46, 36}, Win::primary);
  EXPECT_GT(activeSymbol, hoveredSymbol) << "24 against 21";
  // The measured heights should have the ratio 24 to 21: a hovered symbol of 14 rows predicts 16
  // for the active one. The tolerance of 2 covers rounding and soft edges.
  EXPECT_NEAR(hoveredSymbol * 24.0 / 21.0, activeSymbol, 2);

  pointerLeaves(item);
  QImage idle = render(item);
  EXPECT_TRUE(pixelIs(idle, side, Win::appBg));
  EXPECT_TRUE(pixelIs(idle, edge, Win::appBg));
  // Searches the whole item, so the idle state has no accent anywhere, neither in the symbol nor
  // in the title, bar or border.
  EXPECT_EQ(countColour(idle, item.rect(), Win::primary), 0);
  EXPECT_GT(countColour(idle, {20, 40, 46, 26}, Win::ink), 5);
}

// Separates what the field shows from what it holds: the shown text may end in an ellipsis, while
// text selection and copying work on the full value.
TEST_F(WinStyleUITest, ValueFieldShortensLongTextButCopiesItWhole) {
  const QString code = Win::spacedCode("123456789");
  WinValueField field("wifi", code, Win::success, Win::success);
  field.resize(300, 60);
  // The resize asked for 60, so a height of 42 shows that the field fixes it. Just the width
  // follows the caller.
  EXPECT_EQ(field.height(), 42);
  EXPECT_EQ(field.shownText(), code);
  QImage image = render(field);
  EXPECT_TRUE(pixelIs(image, {0, 21}, Win::success, 4));
  EXPECT_TRUE(pixelIs(image, {290, 21}, Win::surface));
  EXPECT_GT(countColour(image, {60, 0, 120, 42}, Win::success), 20) << "the text";
  EXPECT_GT(countColour(image, {16, 10, 30, 22}, Win::success), 5) << "the symbol";

  const QString alias = "아주아주긴별칭이름은한줄에다들어가지않습니다-office-desktop";
  field.setValue(alias, Win::ink, Win::track);
  field.resize(220, 42);
  // Checks for U+2026, the single ellipsis character, not three dots. At 220 pixels the alias does
  // not fit.
  EXPECT_TRUE(field.shownText().endsWith(QChar(0x2026))) << field.shownText().toStdString();
  QImage cut = render(field);
  EXPECT_TRUE(pixelIs(cut, {0, 21}, Win::track, 4));
  // Nothing of the text reaches the trailing padding and the minimum gap.
  EXPECT_EQ(countColour(cut, {220 - 10 - 4, 0, 14, 42}, Win::ink), 0);

  // A click selects the whole text, and the copy key copies all of it, also the part cut off.
  QGuiApplication::clipboard()->clear();
  // A point in the text. The press alone has to select, as no release is sent.
  const QPoint inText(100, 21);
  QMouseEvent press(QEvent::MouseButtonPress, inText, field.mapToGlobal(inText), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&field, &press);
  EXPECT_TRUE(field.textSelected());
  QKeyEvent copyKey(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QApplication::sendEvent(&field, &copyKey);
  // The clipboard was emptied before, so its content must come from this key press. It has to
  // equal the whole alias, not the shortened text on screen.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), alias);
  // New text drops the selection.
  field.setValue("482913", Win::ink, Win::track);
  EXPECT_FALSE(field.textSelected());
}

TEST_F(WinStyleUITest, ValueFieldTrailingMark) {
  // The mark is the optional last argument and is drawn in its own colour at the trailing end,
  // where a search can find it apart from the ink text.
  WinValueField field("desktopcomputer", "office-mac", Win::ink, Win::track, QString("✓"));
  field.resize(300, 42);
  QImage image = render(field);
  EXPECT_GT(countColour(image, {250, 0, 40, 42}, Win::success), 5);
  // setValue() without a mark removes the old one, so a caller that wants to keep it has to pass
  // it again.
  field.setValue("office-mac", Win::ink, Win::track);
  EXPECT_EQ(countColour(render(field), {250, 0, 40, 42}, Win::success), 0);
}

// Places both cards in a host window and grabs the host, because the shadow falls outside the card
// and would be missing from an image of the card alone.
TEST_F(WinStyleUITest, CardPaddingGradientBorderAndShadow) {
  QWidget host;
  host.setAutoFillBackground(true);
  QPalette palette;
  palette.setColor(QPalette::Window, Win::appBg);
  host.setPalette(palette);
  auto* layout = new QHBoxLayout(&host);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);
  auto* plain = new WinCard(false);
  auto* security = new WinCard(true);
  auto* label = new QLabel("내 접속번호");
  security->addRow(label);
  plain->addRow(new QLabel("상대 PC 연결"));
  layout->addWidget(security);
  layout->addWidget(plain);
  host.resize(640, 200);
  host.show();
  layout->activate();
  // The first row starts 28 pixels in and 24 down, which is the card's own padding, separate from
  // the host's margin of 20.
  EXPECT_EQ(label->geometry().topLeft(), QPoint(28, 24));

  QImage image = host.grab().toImage();
  // Translates a point on the card to the host image. Points outside the card are allowed, which
  // the shadow checks rely on.
  auto at = [&](WinCard* card, int x, int y) { return card->mapTo(&host, QPoint(x, y)); };
  for (auto [card, top, bottom, border] : {std::tuple{security, Win::pcardTop, Win::pcardBot, Win::pcardBorder},
                                          std::tuple{plain, Win::cardTop, Win::cardBot, Win::border}}) {
    const int w = card->width(), h = card->height();
    // One pixel in from the edge, just past the border, the gradient still has nearly its end
    // colour, hence the tolerance of 3.
    EXPECT_TRUE(pixelIs(image, at(card, w / 2, 1), top, 3));
    EXPECT_TRUE(pixelIs(image, at(card, w / 2, h - 2), bottom, 3));
    EXPECT_TRUE(pixelIs(image, at(card, w / 2, 0), border, 3));
    EXPECT_TRUE(pixelIs(image, at(card, 0, h / 2), border, 3));
    // Below the card the window background is darkened by the shadow, which falls downwards.
    const QColor under = image.pixelColor(at(card, w / 2, h + 2));
    EXPECT_LT(under.lightness(), Win::appBg.lightness()) << under.name().toStdString();
    // Twelve pixels above the card is still inside the 20 pixel margin, so it must show the plain
    // window colour.
    EXPECT_TRUE(pixelIs(image, at(card, w / 2, -12), Win::appBg, 1)) << "nothing above";
  }
}

TEST_F(WinStyleUITest, BadgeFallbackTile) {
  // The name matches no image, so the badge draws the symbol on an accent tile instead. This keeps
  // a missing picture from leaving a hole in the layout.
  WinBadge badge("no-such-image", "v.square", 45);
  EXPECT_FALSE(badge.hasImage());
  EXPECT_EQ(badge.size(), QSize(45, 45));
  QImage image = render(badge);
  EXPECT_TRUE(pixelIs(image, {4, 22}, Win::primary));
  EXPECT_TRUE(pixelIs(image, {0, 0}, Win::appBg)) << "rounded corner";
  // The white symbol spans about 45 % of the badge.
  const int symbol = heightOf(image, {0, 0, 45, 45}, Qt::white);
  // 45 percent of 45 pixels is 20.25, and the measured symbol may differ from that by 3 rows.
  EXPECT_NEAR(symbol, 0.45 * 45, 3);
}

TEST_F(WinStyleUITest, BadgeImageIsEnlargedAndClipped) {
  // A blue image with a green rim 5 % wide: the 6 % cut on each side hides the rim.
  test::TempDirectory folder;
  // One pixel of this image is one percent of its width. The rim covers 5 pixels and the cut
  // removes 6, so a badge that drew the image without enlarging it would show about 2 green pixels
  // along each side.
  QImage source(100, 100, QImage::Format_RGB32);
  source.fill(QColor(0, 0, 255));
  QPainter painter(&source);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 255, 0));
  painter.drawRect(0, 0, 100, 5);
  painter.drawRect(0, 95, 100, 5);
  painter.drawRect(0, 0, 5, 100);
  painter.drawRect(95, 0, 5, 100);
  // The painter must finish before the image is saved, since it may not stay active on an image
  // that is used elsewhere.
  painter.end();
  ASSERT_TRUE(source.save(QString::fromStdString((folder.path() / "test_badge.png").string())));
  // The badge finds its picture by name through this search path. The path is registered for the
  // whole process and outlasts the test, while the folder is temporary.
  QDir::addSearchPath(WinBadge::kSearchPrefix, QString::fromStdString(folder.path().string()));

  WinBadge badge("test_badge", "v.square", 45);
  ASSERT_TRUE(badge.hasImage());
  QImage image = render(badge);
  EXPECT_TRUE(pixelIs(image, {22, 22}, QColor(0, 0, 255)));
  // Samples the leftmost column, where the rim would be. The tolerance of 40 allows for smoothing
  // at the clipped edge.
  EXPECT_TRUE(pixelIs(image, {0, 22}, QColor(0, 0, 255), 40));
  EXPECT_EQ(countColour(image, image.rect(), QColor(0, 255, 0), 60), 0) << "the rim is cut away";
  EXPECT_TRUE(pixelIs(image, {0, 0}, Win::appBg));
}

TEST_F(WinStyleUITest, BrandTextTwoColours) {
  WinBrandText brand(18);
  brand.resize(brand.sizeHint());
  QImage image = render(brand);
  // Works out where the first word ends from the same font that the brand text uses, so the test
  // does not rely on a fixed pixel position.
  const int split = QFontMetrics(Win::font(18, QFont::Bold)).horizontalAdvance(WinBrandText::first());
  EXPECT_GT(countColour(image, {0, 0, split, brand.height()}, Win::ink), 20);
  // Each half must hold its own colour and none of the other, so a colour change even one letter
  // early or late fails.
  EXPECT_EQ(countColour(image, {0, 0, split, brand.height()}, Win::primary), 0);
  EXPECT_GT(countColour(image, {split, 0, brand.width() - split, brand.height()}, Win::primary), 20);
  EXPECT_EQ(countColour(image, {split, 0, brand.width() - split, brand.height()}, Win::ink), 0);
}

TEST_F(WinStyleUITest, WindowKeepsTheDesktopFrameAndDrawsNoWindowControls) {
  WinWindow window;
  EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint) << "the desktop's frame moves, resizes and closes it";
  auto* body = new QLabel("본문");
  window.setBody(body);
  window.resize(500, 300);
  window.show();
  ASSERT_TRUE(window.isVisible());
  // The title band takes the full width and 40 pixels of height, and the body starts right below
  // it.
  EXPECT_EQ(window.titleBar()->geometry(), QRect(0, 0, 500, 40));
  EXPECT_EQ(body->geometry().top(), 40);

  QImage image = window.grab().toImage();
  EXPECT_TRUE(pixelIs(image, {300, 20}, Win::surface));
  // Row 39 is the last row of the band, so the divider lies inside the 40 pixels and not below
  // them.
  EXPECT_TRUE(pixelIs(image, {300, 39}, Win::divider));
  EXPECT_TRUE(pixelIs(image, {300, 200}, Win::appBg));
  // The band is the caller's alone: no close, minimise or zoom drawn of its own.
  EXPECT_TRUE(window.titleBar()->findChildren<QAbstractButton*>().isEmpty());
  // Halfway into the indent nothing may be drawn, so the free space at the start really stays
  // empty.
  EXPECT_TRUE(pixelIs(image, {WinTitleBar::kContentIndent / 2, 20}, Win::surface));
  auto* mark = new QLabel("표시");
  window.titleBar()->contentLayout()->addWidget(mark);
  window.titleBar()->contentLayout()->addStretch();
  // The new label gets its position when the layout runs, so pending events are handled before its
  // geometry is read.
  QApplication::processEvents();
  // The first widget a caller adds starts exactly at the indent, so the band keeps that space free
  // on its own.
  EXPECT_EQ(mark->geometry().left(), WinTitleBar::kContentIndent);
}

// Every component in every state, with Korean labels, in one window; the picture is
// kept for review.
class Gallery {
 public:
  // Builds the window from the title band inwards: the rail, two cards side by side, then the grid
  // of states. Components made through keep() are entered in the list that the test checks later;
  // plain labels are not.
  Gallery() {
    window_.setWindowTitle("Velmora");
    window_.titleBar()->contentLayout()->addWidget(keep(new WinBadge("ui_ref_logo_badge", "v.square", 24)));
    window_.titleBar()->contentLayout()->addSpacing(8);
    window_.titleBar()->contentLayout()->addWidget(keep(new WinBrandText(16)));
    window_.titleBar()->contentLayout()->addStretch();

    auto* body = new QWidget;
    auto* columns = new QHBoxLayout(body);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    auto* rail = new QWidget;
    rail->setFixedWidth(122);
    auto* railColumn = new QVBoxLayout(rail);
    railColumn->setContentsMargins(18, 14, 18, 0);
    railColumn->setSpacing(8);
    auto* active = keep(new WinRailItem("접속", "arrow.up.forward.square", true, {}));
    auto* hovered = keep(new WinRailItem("최근", "clock", false, {}));
    // Listed now and hovered later, because showHovers() sends the events once the window is on
    // screen.
    hover_.push_back(hovered);
    railColumn->addWidget(active);
    railColumn->addWidget(hovered);
    railColumn->addWidget(keep(new WinRailItem("즐겨찾기", "star", false, {})));
    railColumn->addWidget(keep(new WinRailItem("주변", "mappin.and.ellipse", false, {})));
    railColumn->addStretch();
    columns->addWidget(rail);

    auto* page = new QVBoxLayout;
    page->setContentsMargins(28, 30, 18, 20);
    page->setSpacing(22);
    auto* cards = new QHBoxLayout;
    cards->setSpacing(20);
    cards->setAlignment(Qt::AlignTop);
    cards->addWidget(securityCard(), 1, Qt::AlignTop);
    cards->addWidget(plainCard(), 1, Qt::AlignTop);
    page->addLayout(cards);
    page->addLayout(stateRows());
    page->addStretch();
    columns->addLayout(page, 1);
    window_.setBody(body);
    // The window has to be large enough for every component to get its minimum size; adding rows
    // may call for a larger one, or the squeeze check fails.
    window_.resize(1120, 860);
  }

  WinWindow& window() { return window_; }
  const std::vector<QWidget*>& components() const { return components_; }

  void showHovers() {
    for (QWidget* widget : hover_) pointerEnters(*widget);
  }

 private:
  template <typename W>
  W* keep(W* widget) {
    // Records the widget and hands it back with its own type, so that it can wrap a constructor
    // call in place. The list does not own anything: Qt parents delete the widgets.
    components_.push_back(widget);
    return widget;
  }

  // Shows the value fields in their variants: a code, an alias too long for most widths, a
  // password beside a hovered button, and a placeholder beside a disabled one.
  QWidget* securityCard() {
    auto* card = keep(new WinCard(true));
    auto* header = new QHBoxLayout;
    header->setSpacing(18);
    header->addWidget(keep(new WinBadge("ui_ref_logo_badge", "v.square", 45)), 0, Qt::AlignTop);
    auto* brand = new QVBoxLayout;
    brand->setSpacing(8);
    brand->setContentsMargins(0, 2, 0, 0);
    brand->addWidget(keep(new WinBrandText(18)));
    auto* share = new QLabel("원격 접속 정보를 공유하세요.");
    share->setFont(Win::font(13));
    share->setStyleSheet(QString("color: %1").arg(Win::muted.name()));
    brand->addWidget(share);
    header->addLayout(brand);
    header->addStretch();
    auto* pill = keep(new WinStatusPill("대기", true));
    header->addWidget(pill, 0, Qt::AlignTop);
    card->addRow(header);
    card->addRow(label("내 접속번호"), 26);
    card->addRow(valueRow(keep(new WinValueField("wifi", Win::spacedCode("123456789"), Win::success, Win::success)),
                          keep(new WinSideButton("복사", "doc.on.doc", Win::primary, {}))),
                 8);
    card->addRow(label("내 별칭"), 14);
    card->addRow(valueRow(keep(new WinValueField("desktopcomputer", "사무실-맥미니-본관-3층-회의실", Win::ink,
                                                 Win::track, QString("✓"))),
                          keep(new WinSideButton("복사", "doc.on.doc", Win::primary, {}))),
                 8);
    card->addRow(label("임시 비밀번호"), 14);
    auto* renew = keep(new WinSideButton("재생성", "arrow.clockwise", std::nullopt, {}));
    hover_.push_back(renew);
    card->addRow(valueRow(keep(new WinValueField("lock", "482913", Win::ink, Win::track)), renew), 8);
    card->addRow(label("접속번호 없음"), 14);
    auto* disabledCopy = keep(new WinSideButton("복사", "doc.on.doc", Win::primary, {}));
    disabledCopy->setEnabled(false);
    card->addRow(valueRow(keep(new WinValueField("wifi", "--- --- ---", Win::muted, Win::track)), disabledCopy), 8);
    return card;
  }

  // Holds the radios, both button kinds and the offline pill. One radio is listed for hover, so
  // idle, hovered and selected radios stand side by side.
  QWidget* plainCard() {
    auto* card = keep(new WinCard(false));
    auto* header = new QHBoxLayout;
    header->setSpacing(18);
    header->addWidget(keep(new WinBadge("ui_ref_arrow_badge", "arrow.right", 45)), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(8);
    auto* title = new QLabel("상대 PC 연결");
    title->setFont(Win::font(22, QFont::Bold));
    title->setStyleSheet(QString("color: %1").arg(Win::ink.name()));
    titles->addWidget(title);
    auto* subtitle = new QLabel("대상을 선택하면 연결 상태를 확인합니다");
    subtitle->setFont(Win::font(13));
    subtitle->setStyleSheet(QString("color: %1").arg(Win::muted.name()));
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch();
    card->addRow(header);
    auto* radios = new QHBoxLayout;
    radios->setSpacing(30);
    radios->addWidget(keep(new WinRadio("접속번호", true, {})));
    auto* alias = keep(new WinRadio("별칭", false, {}));
    hover_.push_back(alias);
    radios->addWidget(alias);
    radios->addWidget(keep(new WinRadio("선택 안 됨", false, {})));
    radios->addStretch();
    card->addRow(radios, 20);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(16);
    auto* start = keep(new WinButton(true));
    start->setText("연결 시작");
    start->setFixedHeight(42);
    actions->addWidget(start, 1);
    auto* more = keep(new WinButton(false));
    more->setText("···");
    more->setFixedSize(100, 42);
    actions->addWidget(more);
    card->addRow(actions, 20);
    auto* offline = keep(new WinStatusPill("오프라인", false));
    card->addRow(offline, 20);
    return card;
  }

  // Rows 0 and 1 hold the buttons, with one state per column; rows 2 and 3 hold the disabled
  // radios and two loose components. The grid has no parent yet and passes to the page layout when
  // it is added.
  QLayout* stateRows() {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    const char* states[] = {"기본", "포인터 위", "누름", "사용 안 함"};
    for (int primary = 0; primary < 2; ++primary) {
      for (int state = 0; state < 4; ++state) {
        // The row index is compared with 0, so row 0 is the primary button and row 1 the secondary
        // one.
        auto* button = keep(new WinButton(primary == 0));
        button->setText(QString("%1 %2").arg(primary == 0 ? "주 버튼" : "보조 버튼", states[state]));
        button->setFixedSize(170, 42);
        // Column 1 is hovered later through the list, while the pressed and disabled states in
        // columns 2 and 3 are set right away.
        if (state == 1) hover_.push_back(button);
        if (state == 2) button->setDown(true);
        if (state == 3) button->setEnabled(false);
        grid->addWidget(button, primary, state);
      }
    }
    auto* disabledRadio = keep(new WinRadio("사용 안 함", true, {}));
    disabledRadio->setEnabled(false);
    grid->addWidget(disabledRadio, 2, 0);
    auto* disabledIdle = keep(new WinRadio("선택 불가", false, {}));
    disabledIdle->setEnabled(false);
    grid->addWidget(disabledIdle, 3, 0);
    grid->addWidget(keep(new WinBadge("", "gearshape.fill", 30)), 2, 1, Qt::AlignLeft);
    grid->addWidget(keep(new WinBrandText(24)), 2, 2, 1, 2, Qt::AlignLeft);
    // Column 4 has no widget in it. It takes up the spare width, so the four button columns stay
    // together on the left.
    grid->setColumnStretch(4, 1);
    return grid;
  }

  // The field stretches and the button keeps its width, so a narrow card shortens the text and not
  // the button. Field and button share this row as parent, which is why the overlap check compares
  // them with each other.
  QWidget* valueRow(WinValueField* field, WinSideButton* button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(28);
    layout->addWidget(field, 1);
    layout->addWidget(button);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rows_.push_back(row);
    return row;
  }

  QLabel* label(const char* text) {
    auto* label = new QLabel(text);
    label->setFont(Win::font(13));
    label->setStyleSheet(QString("color: %1").arg(Win::ink.name()));
    return label;
  }

  // Declared first and so destroyed last. The lists hold bare pointers to widgets inside this
  // window, and they stay valid as long as it lives.
  WinWindow window_;
  std::vector<QWidget*> components_;
  std::vector<QWidget*> hover_;
  std::vector<QWidget*> rows_;
};

// Saves the picture and then checks placement by geometry, so a crowded layout fails even when
// nobody looks at the image.
TEST_F(WinStyleUITest, GalleryOfEveryComponentInEveryState) {
  Gallery gallery;
  gallery.window().show();
  // Sent after the window is shown and before it is grabbed, so the hover looks appear in the
  // picture.
  gallery.showHovers();
  QApplication::processEvents();
  QImage image = gallery.window().grab().toImage();
  const auto path = testing::screenshotPath("win-style-gallery.png");
  ASSERT_TRUE(image.save(QString::fromStdString(path.string())));

  // Nothing is squeezed below what it needs, nothing leaves the window, and no two components
  // of one parent overlap.
  const QRect window = gallery.window().rect();
  for (QWidget* component : gallery.components()) {
    const QString name = component->metaObject()->className();
    // A widget without a minimum hint reports -1 and passes, so the check bites just for
    // components that state one.
    EXPECT_GE(component->width(), component->minimumSizeHint().width()) << name.toStdString();
    EXPECT_GE(component->height(), component->minimumSizeHint().height()) << name.toStdString();
    // Translated to window coordinates, because geometry() is relative to the parent and many
    // components sit several levels deep.
    const QRect placed(component->mapTo(&gallery.window(), QPoint(0, 0)), component->size());
    EXPECT_TRUE(window.contains(placed)) << name.toStdString();
    for (QWidget* other : gallery.components()) {
      // Geometry can be compared only between widgets with the same parent. This also keeps a card
      // from being reported as overlapping its own contents.
      if (other == component || other->parentWidget() != component->parentWidget()) continue;
      EXPECT_FALSE(component->geometry().intersects(other->geometry()))
          << name.toStdString() << " overlaps " << other->metaObject()->className();
    }
  }
  // The value fields keep room for their text: the access code is shown whole.
  for (QWidget* component : gallery.components()) {
    // The cast gives null for other component types. Just the spaced access code is held to being
    // shown in full; the long alias may be cut.
    if (auto* field = qobject_cast<WinValueField*>(component); field && field->text() == "123 456 789") {
      EXPECT_EQ(field->shownText(), field->text());
    }
  }
}

}  // namespace
}  // namespace velmora
