/*
 * Draws frames of four known colours through RemoteVideoView on the OpenGL and the raster surface
 * and reads the pixels back. quarters() builds a frame, showFrame() hands it to the view,
 * grabPicture() renders it and near() compares single pixels. The fixture's callbacks collect
 * error texts and presented sequence numbers, and the tests run the event loop to receive them.
 * The later tests cover frames that cannot be drawn, a view retired before its report, and a mouse
 * button still held when the session or the view goes away.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "KeloAppleModels/ViewerInputReleases.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/UnconvertedVideoFrame.hpp"

namespace velmora {
namespace {

struct Rgb {
  int r, g, b;
};

// The frame's four quarters: red, green / blue, mid grey.
constexpr Rgb kTopLeft{255, 0, 0};
constexpr Rgb kTopRight{0, 255, 0};
constexpr Rgb kBottomLeft{0, 0, 255};
constexpr Rgb kBottomRight{128, 128, 128};
constexpr Rgb kBlack{0, 0, 0};

// Splits at half the width and height, with the middle pixel going right and down: in 1920 × 1080,
// (959, 539) is red and (960, 540) grey.
Rgb quarter(int x, int y, int width, int height) {
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  return bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
}

// BT.709 limited range, as the host's encoder writes it.
struct Yuv {
  std::uint8_t y, u, v;
};
// The divisors are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which keep both colour differences
// within ±0.5 and so the bytes within 16 to 240. Pure blue: luma 0.0722 gives y = 32, u = 240, v =
// 118; a grey has no difference and gives 128 for both.
Yuv toYuv(Rgb c) {
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {static_cast<std::uint8_t>(std::lround(16 + 219 * luma)),
          static_cast<std::uint8_t>(std::lround(128 + 224 * (b - luma) / 1.8556)),
          static_cast<std::uint8_t>(std::lround(128 + 224 * (r - luma) / 1.5748))};
}

// Fills a 1920 × 1080 buffer pixel by pixel in the given layout. The sequence is what marks a
// frame as new to the view; the same number again counts as the same frame, even in a new buffer.
AppleDecodedVideoFrame quarters(ApplePixelFormat format, std::uint32_t sequence) {
  constexpr int width = 1920, height = 1080;
  auto buffer = ApplePixelBuffer::allocate(width, height, format);
  EXPECT_TRUE(buffer);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = quarter(x, y, width, height);
      if (format == ApplePixelFormat::bgra) {
        auto* p = buffer->mutableData(0) + y * buffer->bytesPerRow(0) + x * 4;
        p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 255;
        continue;
      }
      const Yuv yuv = toYuv(c);
      buffer->mutableData(0)[y * buffer->bytesPerRow(0) + x] = yuv.y;
      // One chroma sample serves a 2 × 2 block and is taken from its top left pixel. The colours
      // meet at x = 960 and y = 540, both even, so no block mixes two of them.
      if (x % 2 || y % 2) continue;
      if (format == ApplePixelFormat::nv12) {
        // Here u and v share a plane: column x / 2 times two bytes is x again, so for x = 4 the
        // pair sits at bytes 4 and 5 of its row.
        auto* p = buffer->mutableData(1) + (y / 2) * buffer->bytesPerRow(1) + x;
        p[0] = yuv.u, p[1] = yuv.v;
      } else {
        buffer->mutableData(1)[(y / 2) * buffer->bytesPerRow(1) + x / 2] = yuv.u;
        buffer->mutableData(2)[(y / 2) * buffer->bytesPerRow(2) + x / 2] = yuv.v;
      }
    }
  }
  // Names the matrix toYuv() used; a surface converting with another one would miss the expected
  // colours.
  buffer->setColorTags(ApplePixelColorTags::bt709());
  return {*buffer, 0, sequence};
}

::testing::AssertionResult near(const QImage& image, QPoint at, Rgb expected) {
  const QColor got = image.pixelColor(at);
  // Eight-bit rounding of y, u and v keeps the way back from being exact: pure blue, stored as 32,
  // 240, 118, returns with red near 1 instead of 0.
  constexpr int tolerance = 4;
  if (std::abs(got.red() - expected.r) <= tolerance && std::abs(got.green() - expected.g) <= tolerance &&
      std::abs(got.blue() - expected.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "at (" << at.x() << ", " << at.y() << ") got (" << got.red() << ", "
                                       << got.green() << ", " << got.blue() << ") expected (" << expected.r
                                       << ", " << expected.g << ", " << expected.b << ")";
}

// Each surface on a real X server (OpenGL through Mesa's software renderer): the process's Qt
// application is made on a private Xvfb.
class RemoteVideoViewTest : public testing::XvfbQtTest, public ::testing::WithParamInterface<LiveVideoSurfaceKind> {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    // An ASSERT or skip in the base SetUp() leaves only that function, so it is checked here
    // before a widget is made.
    if (IsSkipped() || HasFatalFailure()) return;
    view = std::make_unique<RemoteVideoView>(GetParam());
    setMode(MobileScreenMode::fit);
    view->resize(1000, 1000);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    ASSERT_EQ(view->surface().kind(), GetParam());
  }

  std::string screenshot(std::string_view name) const {
    return testing::screenshotPath(std::string(name) + "-" + std::string(toString(GetParam())) + ".png").string();
  }

  // Each call passes a fresh configuration, so whatever is not set here returns to its default,
  // and the callbacks are handed over again with the mode.
  void setMode(MobileScreenMode mode) {
    RemoteVideoView::Configuration configuration;
    configuration.onError = [this](const QString& message) { errors.push_back(message.toStdString()); };
    configuration.onPresented = [this](std::uint32_t sequence) { presented.push_back(sequence); };
    configuration.screenMode = mode;
    view->configure(configuration);
  }

  std::unique_ptr<RemoteVideoView> view;
  std::vector<std::string> errors;
  std::vector<std::uint32_t> presented;
};

TEST_P(RemoteVideoViewTest, DrawsEveryDecoderLayoutFittedWithBarsAndStretchedWhenFull) {
  struct Case {
    const char* name;
    ApplePixelFormat format;
  };
  const Case cases[] = {{"yuv420p", ApplePixelFormat::yuv420p},
                        {"nv12", ApplePixelFormat::nv12},
                        {"bgra", ApplePixelFormat::bgra}};
  // Runs on across the layouts, so each frame is new to the view and none is taken for the one
  // before.
  std::uint32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setMode(MobileScreenMode::fit);
    view->showFrame(quarters(c.format, ++sequence));
    // Fit: 1000 × 562.5 at y 218.75, black above and below.
    QImage fit = view->grabPicture();
    ASSERT_EQ(fit.size(), QSize(1000, 1000));
    EXPECT_TRUE(near(fit, {500, 100}, kBlack));
    EXPECT_TRUE(near(fit, {500, 900}, kBlack));
    EXPECT_TRUE(near(fit, {250, 300}, kTopLeft));
    EXPECT_TRUE(near(fit, {750, 300}, kTopRight));
    EXPECT_TRUE(near(fit, {250, 700}, kBottomLeft));
    EXPECT_TRUE(near(fit, {750, 700}, kBottomRight));
    // The picture starts at 218.75: y = 215 is still bar, y = 222 already picture, which pins the
    // edge to a few pixels.
    EXPECT_TRUE(near(fit, {750, 215}, kBlack));
    EXPECT_TRUE(near(fit, {750, 222}, kTopRight));

    // No new frame is shown: the mode change alone must redraw the last one, now with colour at y
    // = 100 where the bar was.
    setMode(MobileScreenMode::full);
    QImage full = view->grabPicture();
    EXPECT_TRUE(near(full, {250, 100}, kTopLeft));
    EXPECT_TRUE(near(full, {750, 100}, kTopRight));
    EXPECT_TRUE(near(full, {250, 900}, kBottomLeft));
    EXPECT_TRUE(near(full, {750, 900}, kBottomRight));
    if (c.format == ApplePixelFormat::yuv420p) {
      fit.save(QString::fromStdString(screenshot("remote-video-fit")));
      full.save(QString::fromStdString(screenshot("remote-video-full")));
    }
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_P(RemoteVideoViewTest, RedrawsOnlyForANewFrameSizeOrModeAndCountsWhatReachedTheScreen) {
  view->showFrame(quarters(ApplePixelFormat::yuv420p, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !presented.empty(); }));
  EXPECT_EQ(presented.front(), 1u);
  EXPECT_EQ(view->drawnFrames(), 1u);

  // The same frame again, and repaints of the window, draw nothing.
  view->showFrame(quarters(ApplePixelFormat::yuv420p, 1));
  view->update();
  QTest::qWait(0);
  (void)view->grabPicture();
  EXPECT_EQ(view->drawnFrames(), 1u);

  setMode(MobileScreenMode::full);
  (void)view->grabPicture();
  EXPECT_EQ(view->drawnFrames(), 2u);

  view->resize(800, 600);
  (void)view->grabPicture();
  EXPECT_EQ(view->drawnFrames(), 3u);

  view->showFrame(quarters(ApplePixelFormat::yuv420p, 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return presented.back() == 2u; }));
  EXPECT_EQ(view->drawnFrames(), 4u);
  EXPECT_LE(view->presentedFrames(), view->drawnFrames());
}

TEST_P(RemoteVideoViewTest, AFrameItCannotDrawIsReportedOnceFromTheEventLoopAndNotCounted) {
  struct Case {
    std::string name;
    AppleDecodedVideoFrame frame;
  };
  AppleDecodedVideoFrame empty;  // no pixels
  std::vector<Case> cases;
  cases.push_back({"no pixels", empty});
  // What libavcodec decodes but the surfaces do not draw, handed to them unconverted.
  using testing::OddVideoLayout;
  for (auto layout : {OddVideoLayout::yuv444p, OddVideoLayout::yuv422p, OddVideoLayout::yuv420p10,
                      OddVideoLayout::yuv444p10, OddVideoLayout::gray}) {
    // 17 × 9 has odd sides, which halved chroma planes cannot divide evenly. Five layouts in two
    // sizes and the empty frame make eleven cases.
    for (QSize size : {QSize(1280, 720), QSize(17, 9)}) {
      cases.push_back({std::string(toString(layout)) + " " + std::to_string(size.width()) + "x" +
                           std::to_string(size.height()),
                       testing::unconvertedFrame(layout, size.width(), size.height(),
                                                 testing::OddVideoPicture::solid(0x3080C0), 0)});
    }
  }
  const std::string expected = GetParam() == LiveVideoSurfaceKind::openGL ? "invalid texture" : "invalid frame";
  std::uint32_t sequence = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    // A new number for each case, since a failing frame is reported once and a repeat would stay
    // silent.
    c.frame.sequence = ++sequence;
    view->showFrame(c.frame);
    // Drawing it fails; the report waits for the event loop, as it may take the view away.
    (void)view->grabPicture();
    EXPECT_TRUE(errors.empty()) << "reported from inside the paint";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.empty(); }));
    EXPECT_EQ(errors.front(), expected);
    // Painting the same frame again fails again, but the session has heard of it.
    (void)view->grabPicture();
    QCoreApplication::processEvents();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(view->drawnFrames(), 0u);
  }
  // A frame it can draw afterwards is drawn as ever.
  view->showFrame(quarters(ApplePixelFormat::yuv420p, ++sequence));
  EXPECT_TRUE(near(view->grabPicture(), {250, 300}, kTopLeft));
  EXPECT_EQ(view->drawnFrames(), 1u);
}

TEST_P(RemoteVideoViewTest, AFailureReportedAfterTheViewRetiredReachesNobody) {
  // The session ended (or moved on) before the report's turn: the old view is retired and goes
  // with deleteLater, and its failure goes nowhere.
  view->showFrame(testing::unconvertedFrame(testing::OddVideoLayout::yuv444p, 64, 64,
                                            testing::OddVideoPicture::solid(0x3080C0), 1));
  (void)view->grabPicture();
  // Turns null when the view is deleted. release() gives up ownership so that deleteLater() is the
  // only deletion.
  QPointer<RemoteVideoView> old(view.get());
  view->retire();
  view.release()->deleteLater();
  ASSERT_TRUE(QTest::qWaitFor([&] { return old.isNull(); }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(errors.empty());
}

TEST_P(RemoteVideoViewTest, TheSessionOrTheSurfaceGoingAwayLetsGoOfHeldInput) {
  std::vector<std::vector<Bytes>> sent;
  ViewerInputReleases releases;
  // The generation must be the same 3 in rebind(), inputGeneration and releaseAll().
  releases.rebind(3);
  RemoteVideoView::Configuration configuration;
  configuration.inputEnabled = true;
  configuration.captureSize = QSize(1920, 1080);
  configuration.onInput = [&sent](ViewerInputEvents batch) { sent.push_back(encodeViewerInput(batch).value()); };
  configuration.inputReleases = &releases;
  configuration.inputGeneration = 3;
  view->configure(configuration);
  view->showFrame(quarters(ApplePixelFormat::yuv420p, 1));
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  auto& input = view->inputView();
  input.setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return input.hasFocus(); }));

  // The picture fills the 1000 × 1000 view's width: its centre is the capture's centre.
  QTest::mousePress(&input, Qt::LeftButton, {}, QPoint(500, 500));
  // The test sends no mouse release itself, so the release in sent can only come from
  // releaseAll(). The point (500, 500) of 1000 × 1000 maps to half of 1920 × 1080, which is (960,
  // 540).
  releases.releaseAll(3);
  const Bytes press = PSCViewerWire::button(1, true, 960, 540).value();
  const Bytes release = PSCViewerWire::button(1, false, 960, 540).value();
  EXPECT_EQ(sent, (std::vector<std::vector<Bytes>>{{press}, {release}}));

  view->configure(configuration);  // registered again for the same generation
  QTest::mousePress(&input, Qt::LeftButton, {}, QPoint(500, 500));
  // Clears the second press, so what is left in sent is what destroying the view sends.
  sent.clear();
  view.reset();
  EXPECT_EQ(sent, (std::vector<std::vector<Bytes>>{{release}}));
}

INSTANTIATE_TEST_SUITE_P(Surfaces, RemoteVideoViewTest,
                         ::testing::Values(LiveVideoSurfaceKind::openGL, LiveVideoSurfaceKind::raster),
                         [](const auto& info) { return std::string(toString(info.param)); });

}  // namespace
}  // namespace velmora
