// The viewer application against a host whose encoder picks what this application's host never
// sends: H.264 High 4:4:4 (at 1280×720 and at an odd 17×9), 10-bit H.264 and HEVC Main 10, and a
// stream that changes from 4:2:0 to 4:4:4 in the middle. The host is scripted, reached by its
// access code through the test gateway on loopback, and streams real libx264/libx265 units of four
// flat colours. On each live video surface, forced through the environment as a user would, the
// viewer window shows the colours where the picture puts them and keeps presenting new frames.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleUI/LiveVideoSurfaceChoice.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "Support/OddVideoStream.hpp"
#include "Support/PixelColour.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedVideoHost.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Page = ViewerWindowPages::Page;
using testing::OddVideoLayout;
using testing::OddVideoPicture;

// Coding, the conversion to 4:2:0 and scaling leave a flat colour this close.
constexpr int kColourTolerance = 24;
constexpr auto kSessionLimit = 60s;

constexpr OddVideoPicture kFirst{{0xD02828, 0x28B040, 0x3040D0, 0xC8C8C8}};
constexpr OddVideoPicture kSecond{{0x28B040, 0xE0C020, 0xC8C8C8, 0xB030B0}};

// One stretch of the host's stream: a new encoder, its first unit a keyframe.
struct Segment {
  PSCVideoCodec codec;
  OddVideoLayout layout;
  OddVideoPicture picture;
};

struct Case {
  const char* name;
  int width, height;
  std::vector<Segment> segments;
};

const Case kCases[] = {
    {"h264-yuv444p-1280x720", 1280, 720, {{PSCVideoCodec::h264, OddVideoLayout::yuv444p, kFirst}}},
    {"h264-yuv444p-17x9", 17, 9, {{PSCVideoCodec::h264, OddVideoLayout::yuv444p, kFirst}}},
    {"h264-high10-1280x720", 1280, 720, {{PSCVideoCodec::h264, OddVideoLayout::yuv420p10, kFirst}}},
    {"hevc-main10-1280x720", 1280, 720, {{PSCVideoCodec::hevc, OddVideoLayout::yuv420p10, kFirst}}},
    {"h264-yuv420p-then-yuv444p", 1280, 720,
     {{PSCVideoCodec::h264, OddVideoLayout::yuv420p, kFirst}, {PSCVideoCodec::h264, OddVideoLayout::yuv444p, kSecond}}},
};

using Param = std::tuple<LiveVideoSurfaceKind, int>;

class ViewerOddVideoEndToEndTest : public testing::ApplicationOnXvfbTest, public ::testing::WithParamInterface<Param> {
 protected:
  static const Case& testCase() { return kCases[std::get<1>(GetParam())]; }
  static LiveVideoSurfaceKind surface() { return std::get<0>(GetParam()); }

  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const auto& segment : testCase().segments) {
      const auto why = testing::OddVideoStream::unavailable(
          {segment.codec, segment.layout, testCase().width, testCase().height, false});
      if (why) GTEST_SKIP() << *why;
    }
    ::setenv(std::string(LiveVideoSurfaceChoice::environmentVariable).c_str(), std::string(toString(surface())).c_str(),
             1);
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    testing::TestGateway::Options gatewayOptions;
    gatewayOptions.registry = testing::TestGateway::Registry{};
    gateway_ = std::make_unique<testing::TestGateway>(gatewayOptions);
    host_ = std::make_unique<testing::ScriptedVideoHost>(
        gateway_->port(), testing::ScriptedVideoHost::Options{.width = testCase().width,
                                                               .height = testCase().height,
                                                               .codec = testCase().segments.front().codec});
    viewer_ = testing::makeLoopbackApp(testing::testIdentity(), {}, gateway_->port(), *hostPasswords_);
  }

  void TearDown() override {
    testing::shutDownApps({&viewer_});
    host_.reset();
    ::unsetenv(std::string(LiveVideoSurfaceChoice::environmentVariable).c_str());
  }

  MacViewerWindow* viewerWindow() const {
    return qobject_cast<MacViewerWindow*>(
        viewer_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID)));
  }
  RemoteVideoView* video() const {
    auto* window = viewerWindow();
    return window && window->sessionView() ? window->sessionView()->videoView() : nullptr;
  }
  std::string failure() const {
    return "page " + std::to_string(viewerWindow() ? int(viewerWindow()->page()) : -1) + ", " +
           viewer_->model().registration().state().status.toStdString() + " / " +
           viewer_->model().registration().state().error.toStdString();
  }

  // The window comes forward over the main window, which the test moves out of its way.
  void bringForward(MacViewerWindow& window) {
    for (auto* top : QApplication::topLevelWidgets())
      if (top != &window && top->isVisible()) top->move(1300, 0);
    window.move(0, 0);
    window.raise();
    window.activateWindow();
  }

  // The colour the screen shows around picture pixel (x, y): the picture fitted into the video view.
  QColor shown(const QImage& screen, RemoteVideoView& view, double x, double y) const {
    const int w = testCase().width, h = testCase().height;
    const double scale = std::min(double(view.width()) / w, double(view.height()) / h);
    const QPoint at = view.mapToGlobal(QPoint(int((view.width() - w * scale) / 2 + x * scale),
                                              int((view.height() - h * scale) / 2 + y * scale)));
    int r = 0, g = 0, b = 0, n = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx, ++n) {
        const QColor c = screen.pixelColor(at + QPoint(dx, dy));
        r += c.red(), g += c.green(), b += c.blue();
      }
    return QColor(r / n, g / n, b / n);
  }

  // Where the screen does not show the quadrants' colours at their middles, said; empty when it does.
  std::string mismatches(const QImage& screen, RemoteVideoView& view, const OddVideoPicture& picture) const {
    const int w = testCase().width, h = testCase().height;
    // The middle of each quadrant (the left half is w / 2 pixels, the top half h / 2 rows).
    const double left = (w / 2) / 2.0, right = w / 2 + (w - w / 2) / 2.0;
    const double top = (h / 2) / 2.0, bottom = h / 2 + (h - h / 2) / 2.0;
    std::string out;
    const std::pair<double, double> points[] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
    for (std::size_t i = 0; i < 4; ++i) {
      const QColor got = shown(screen, view, points[i].first, points[i].second);
      const QColor want(QRgb(picture.quadrants[i]));
      if (std::abs(got.red() - want.red()) > kColourTolerance ||
          std::abs(got.green() - want.green()) > kColourTolerance ||
          std::abs(got.blue() - want.blue()) > kColourTolerance)
        out += "quadrant " + std::to_string(i) + " shows " + got.name().toStdString() + " for " +
               want.name().toStdString() + "; ";
    }
    return out;
  }

  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<testing::ScriptedVideoHost> host_;
  std::unique_ptr<KeloMacApp> viewer_;
};

TEST_P(ViewerOddVideoEndToEndTest, TheWindowShowsThePicturesColoursAndKeepsPresenting) {
  const std::string code = host_->waitForCode();
  ASSERT_FALSE(code.empty());
  viewer_->showMainWindow();
  ASSERT_TRUE(testing::pumpUntil([&] { return viewer_->model().registration().state().gatewayReady; }, 30s));
  MacConnectLaunch::shared().start({code, std::nullopt, std::nullopt, SessionRoutePolicy::direct}, viewer_->model());
  ASSERT_TRUE(testing::pumpUntil([&] { return host_->viewerReady(); }, kSessionLimit)) << failure();

  std::uint32_t sequence = 0;
  // Sends `count` more units of the segment's stream, numbered on from the last one sent.
  const auto send = [&](testing::OddVideoStream& stream, const OddVideoPicture& picture, int count) {
    std::vector<PSCVideoAccessUnit> units;
    for (int i = 0; i < count; ++i) {
      auto unit = stream.encode(picture);
      if (!unit) {
        ADD_FAILURE() << unit.error();
        return false;
      }
      unit->sequence = ++sequence;
      unit->captureTimestamp = 1000ull * sequence;
      units.push_back(std::move(*unit));
    }
    return host_->send(units);
  };

  int index = 0;
  for (const auto& segment : testCase().segments) {
    SCOPED_TRACE("segment " + std::to_string(index) + ": " + std::string(toString(segment.layout)));
    auto stream = testing::OddVideoStream::open(
        {segment.codec, segment.layout, testCase().width, testCase().height, false});
    ASSERT_TRUE(stream) << stream.error();
    // A keyframe and a few more: the window turns to the session view and presents them.
    const std::uint64_t before = video() ? video()->presentedFrames() : 0;
    ASSERT_TRUE(send(**stream, segment.picture, 4));
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return viewerWindow() && viewerWindow()->page() == Page::session && video() &&
                     video()->presentedFrames() > before; },
        kSessionLimit))
        << failure();
    MacViewerWindow& window = *viewerWindow();
    // The session view may go (a failure ends the session): held weakly, so the test fails instead.
    QPointer<RemoteVideoView> view(video());
    EXPECT_EQ(view->surface().kind(), surface());
    bringForward(window);

    // New frames keep reaching the screen, and the screen shows the picture's colours.
    const std::uint64_t presented = view->presentedFrames();
    ASSERT_TRUE(send(**stream, segment.picture, 4));
    ASSERT_TRUE(testing::pumpUntil([&] { return !view || view->presentedFrames() > presented; }, 20s) && view)
        << failure();
    std::string wrong;
    const bool matches = testing::pumpUntil(
        [&] {
          if (!view) return true;
          wrong = mismatches(window.screen()->grabWindow(0).toImage(), *view, segment.picture);
          return wrong.empty();
        },
        10s);
    ASSERT_TRUE(view) << failure();
    EXPECT_TRUE(matches) << wrong;
    window.screen()->grabWindow(0).toImage().copy(window.frameGeometry()).save(QString::fromStdString(
        testing::screenshotPath(std::string("viewer-odd-video-") + testCase().name + "-" + std::to_string(index) +
                                "-" + std::string(toString(surface())) + ".png")
            .string()));
    ++index;
  }
  // Still the same live session, with nothing to report.
  ASSERT_NE(viewerWindow(), nullptr);
  EXPECT_EQ(viewerWindow()->page(), Page::session);
  EXPECT_TRUE(viewer_->model().registration().state().error.isEmpty()) << failure();
  EXPECT_TRUE(viewer_->model().viewer().state().visible);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ViewerOddVideoEndToEndTest,
    ::testing::Combine(::testing::Values(LiveVideoSurfaceKind::openGL, LiveVideoSurfaceKind::raster),
                       ::testing::Range(0, int(std::size(kCases)))),
    [](const auto& info) {
      std::string name = std::string(kCases[std::get<1>(info.param)].name) + "_" +
                         std::string(toString(std::get<0>(info.param)));
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace velmora
