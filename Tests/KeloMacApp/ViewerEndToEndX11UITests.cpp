// Two instances of the application on one machine, through the test gateway on loopback: one hosts
// a private X display with the standing pattern on it, the other connects to it from its main
// window by access code and then the host's password, shows the host's screen in its viewer
// window, sends a click and typed text into it, and shows the ended page when the host ends the
// session. Both instances share this process's Qt application on the test's own Xvfb. It runs once
// for each live video surface, forced through the environment as a user would.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleUI/LiveVideoSurfaceChoice.hpp"
#include "KeloAppleUI/MacPeerInputField.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Input/MacViewerKeyboard.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"
#include "KeloMacCore/Platform/X11InputPoster.hpp"
#include "Support/MovingPattern.hpp"
#include "Support/PatternStamp.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/TestGateway.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Page = ViewerWindowPages::Page;
using testing::named;

constexpr int kHostWidth = 1280;
constexpr int kHostHeight = 720;
// Where the host's user would type: a white window in the bottom-right corner of the host display.
constexpr QRect kRecording{880, 460, 380, 240};
// Mean colours after coding and scaling stay this close to what the pattern drew.
constexpr int kColourTolerance = 24;
constexpr auto kSessionLimit = 60s;

AppleDeviceIdentity hostIdentity() {
  return *AppleDeviceIdentity::make("apple-0d9e3c1a-6b2f-4c8e-9a71-3f5e2b8c4d20", std::string(64, 'b'),
                                    "0d9e3c1a-6b2f-4c8e-9a71-3f5e2b8c4d20");
}

// The pattern's mean colour over 13×13 host pixels around (x, y): coding and scaling average its
// fine checkerboard out.
QColor hostMean(int x, int y) {
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -6; dy <= 6; ++dy) {
    for (int dx = -6; dx <= 6; ++dx, ++n) {
      const std::uint32_t c = testing::MovingPattern::stillColour(x + dx, y + dy, kHostWidth);
      r += (c >> 16) & 0xff, g += (c >> 8) & 0xff, b += c & 0xff;
    }
  }
  return QColor(r / n, g / n, b / n);
}

QColor screenMean(const QImage& image, QPoint at) {
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx, ++n) {
      const QColor c = image.pixelColor(at + QPoint(dx, dy));
      r += c.red(), g += c.green(), b += c.blue();
    }
  }
  return QColor(r / n, g / n, b / n);
}

int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

class ViewerEndToEndTest : public testing::ApplicationOnXvfbTest,
                           public ::testing::WithParamInterface<LiveVideoSurfaceKind> {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string variable(LiveVideoSurfaceChoice::environmentVariable);
    ::setenv(variable.c_str(), std::string(toString(GetParam())).c_str(), 1);

    std::string error;
    hostServer_ = testing::XvfbServer::start({kHostWidth, kHostHeight, 24, true}, &error);
    ASSERT_NE(hostServer_, nullptr) << error;
    auto pattern = testing::MovingPattern::connect(hostServer_->display(), {.frameRate = 30, .pixelsPerFrame = 0},
                                                   &error);
    ASSERT_NE(pattern, nullptr) << error;
    patternThread_ = std::jthread([pattern = std::move(pattern)](std::stop_token stop) {
      pattern->run([&] { return !stop.stop_requested(); });
    });
    hostClient_ = testing::X11TestClient::connect(hostServer_->display());
    ASSERT_NE(hostClient_, nullptr);
    ASSERT_TRUE(hostClient_->openRecordingWindow(kRecording.x(), kRecording.y(), kRecording.width(),
                                                 kRecording.height()));
    hostClient_->warpPointer(0, kHostHeight - 1);

    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    testing::TestGateway::Options gatewayOptions;
    gatewayOptions.registry = testing::TestGateway::Registry{};
    gateway_ = std::make_unique<testing::TestGateway>(gatewayOptions);

    auto connection = X11Connection::open(testing::qtTestDisplay());
    ASSERT_TRUE(connection);
    auto poster = X11InputPoster::create(*connection);
    ASSERT_TRUE(poster);
    viewerInput_ = std::move(*poster);

    host_ = makeApp(hostIdentity(), [display = hostServer_->display(), this](KeloDirectViewerSession::Configuration& c) {
      testing::hostDisplay(c, display, *hostPasswords_);
    });
    viewer_ = makeApp(testing::testIdentity(), {});
  }

  void TearDown() override {
    testing::shutDownApps({&viewer_, &host_});
    patternThread_ = {};
    ::unsetenv(std::string(LiveVideoSurfaceChoice::environmentVariable).c_str());
  }

  std::string screenshot(std::string_view name) const {
    return testing::screenshotPath(std::string(name) + "-" + std::string(toString(GetParam())) + ".png").string();
  }

  std::unique_ptr<KeloMacApp> makeApp(AppleDeviceIdentity identity,
                                      std::function<void(KeloDirectViewerSession::Configuration&)> customize) {
    return testing::makeLoopbackApp(std::move(identity), std::move(customize), gateway_->port(), *hostPasswords_);
  }

  MacViewerWindow* viewerWindow() const {
    return qobject_cast<MacViewerWindow*>(
        viewer_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID)));
  }

  // Keeps the host's own windows clear of the viewer window, which is raised above everything.
  void bringViewerForward(MacViewerWindow& window) {
    for (const char* id : {KeloWindowCoordinator::mainWindowID, KeloWindowCoordinator::approvalWindowID}) {
      if (auto* other = host_->windows().existing(QString::fromLatin1(id))) other->move(1300, 0);
    }
    for (auto* top : QApplication::topLevelWidgets()) {
      if (top != &window && top->isVisible() && top->frameGeometry().intersects(window.frameGeometry()))
        top->move(1300, top->y());
    }
    window.move(0, 0);
    window.raise();
    window.activateWindow();
  }

  // Where host pixel `host` shows on the screen: the picture fitted into the video view.
  QPoint onScreen(RemoteVideoView& video, QPoint host) const {
    const double scale = std::min(double(video.width()) / kHostWidth, double(video.height()) / kHostHeight);
    const double left = (video.width() - kHostWidth * scale) / 2;
    const double top = (video.height() - kHostHeight * scale) / 2;
    return video.mapToGlobal(QPoint(int(left + (host.x() + 0.5) * scale), int(top + (host.y() + 0.5) * scale)));
  }

  // The viewer's side runs on this thread's event loop: it keeps running while the host is watched.
  bool hostSees(const std::function<bool()>& condition) {
    return testing::pumpUntil(
        [&] {
          hostClient_->pump();
          return condition();
        },
        20s);
  }

  void post(const X11InputAction& action) { ASSERT_TRUE(viewerInput_->post(action)); }

  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;  // made on the test's own Qt application
  std::unique_ptr<testing::XvfbServer> hostServer_;
  std::jthread patternThread_;
  std::unique_ptr<testing::X11TestClient> hostClient_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<X11InputPoster> viewerInput_;
  std::unique_ptr<KeloMacApp> host_;
  std::unique_ptr<KeloMacApp> viewer_;
};

TEST_P(ViewerEndToEndTest, ConnectByCodeAndPasswordSeeTheHostClickTypeAndSeeTheEnd) {
  host_->showMainWindow();
  viewer_->showMainWindow();
  const QString code = QString::fromStdString(testing::waitUntilRegistered(*host_, *viewer_));
  ASSERT_EQ(code.size(), 9) << host_->model().registration().state().status.toStdString() << " / "
      << viewer_->model().registration().state().status.toStdString();

  // The viewer's user types the host's code into the main window and starts, on route D (this
  // machine has no observation point for the automatic route).
  auto* main = qobject_cast<DesktopConnectionView*>(
      viewer_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::mainWindowID)));
  ASSERT_NE(main, nullptr);
  main->state().setRoute(QStringLiteral("D"));
  auto* target = named<MacPeerInputField>(*main, "kelo-peer-target");
  ASSERT_NE(target, nullptr);
  QTest::keyClicks(target, code);
  EXPECT_EQ(main->state().target(), code);
  auto* start = named<QAbstractButton>(*main, "kelo-peer-connect-start");
  ASSERT_TRUE(testing::pumpUntil([&] { return start->isEnabled(); }));
  testing::clickInView(*main, start);

  // Without a password the host's user is asked; the viewer window offers the password page.
  ASSERT_TRUE(testing::pumpUntil([&] { return viewerWindow() && viewerWindow()->page() == Page::password; }, 30s))
      << viewer_->model().registration().state().status.toStdString() << " / "
      << viewer_->model().registration().state().error.toStdString();
  MacViewerWindow& window = *viewerWindow();
  ASSERT_TRUE(testing::pumpUntil([&] { return host_->model().incoming().awaitingApproval(); }, 30s));
  bringViewerForward(window);
  auto* password = window.findChild<QLineEdit*>(QStringLiteral("viewer-password"));
  ASSERT_NE(password, nullptr);
  QTest::keyClicks(password, QString::fromStdString(hostPasswords_->passwords.oneTime()));
  window.grab().save(QString::fromStdString(screenshot("e2e-viewer-password")));
  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("viewer-password-connect")), Qt::LeftButton);

  // The password reconnect is admitted without asking; the host's screen arrives and is presented.
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        auto* session = window.sessionView();
        return window.page() == Page::session && session && session->videoView()->presentedFrames() > 2;
      },
      kSessionLimit))
      << "page " << int(window.page()) << ", " << viewer_->model().registration().state().status.toStdString() << " / "
      << viewer_->model().registration().state().error.toStdString();
  EXPECT_FALSE(host_->model().incoming().awaitingApproval()) << "admitted by password, nobody asked";
  EXPECT_TRUE(window.windowTitle().startsWith("Velmora  " + Win::spacedCode(code) + " - D - "))
      << window.windowTitle().toStdString();
  RemoteVideoView& video = *window.sessionView()->videoView();
  EXPECT_EQ(video.surface().kind(), GetParam());
  bringViewerForward(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Frames presented after the window came forward are what the screen now shows.
  const auto presented = video.presentedFrames();
  ASSERT_TRUE(testing::pumpUntil([&] { return video.presentedFrames() > presented + 2; }, 20s));

  // The screen as the X server holds it: the host's standing bars, where the picture puts them.
  const QImage screen = window.screen()->grabWindow(0).toImage();
  screen.copy(window.frameGeometry()).save(QString::fromStdString(screenshot("e2e-viewer-streaming")));
  int compared = 0;
  const int period = kHostWidth / 2;  // the pattern's eight bars repeat twice across the display
  for (int x = 24; x < kRecording.left() - 24; x += 40) {
    // Only the middle of a bar: an edge blurs in coding and scaling.
    if ((x - 12) % period * 8 / period != (x + 12) % period * 8 / period) continue;
    for (int y : {testing::PatternStamp::height + 60, 300, kHostHeight - 60}) {
      const QColor expected = hostMean(x, y);
      const QColor shown = screenMean(screen, onScreen(video, {x, y}));
      EXPECT_LE(distance(shown, expected), kColourTolerance)
          << "host pixel " << x << "," << y << " shows " << shown.name().toStdString() << " for "
          << expected.name().toStdString();
      ++compared;
    }
  }
  EXPECT_GT(compared, 20);
  const QColor white = screen.pixelColor(onScreen(video, kRecording.center()));
  EXPECT_LE(distance(white, Qt::white), kColourTolerance) << white.name().toStdString();

  // A click in the host's window lands on the host pixel under the viewer's pointer.
  const QPoint aim{kRecording.left() + 100, kRecording.top() + 80};
  const QPoint at = onScreen(video, aim);
  post(X11InputAction::motion(at.x(), at.y()));
  post(X11InputAction::button(1, true));
  post(X11InputAction::button(1, false));
  std::optional<testing::X11RecordedEvent> press;
  ASSERT_TRUE(hostSees([&] {
    for (const auto& event : hostClient_->events())
      if (event.kind == testing::X11RecordedEvent::Kind::buttonPress) press = event;
    return press.has_value();
  }))
      << "no click reached the host";
  EXPECT_EQ(press->detail, 1u);
  EXPECT_NEAR(press->x, aim.x(), 2);
  EXPECT_NEAR(press->y, aim.y(), 2);

  // Typed on this keyboard, arriving as the host's keys.
  ASSERT_TRUE(testing::pumpUntil([&] { return video.inputView().hasFocus(); })) << "the picture takes the keyboard";
  for (char c : std::string("velmora")) {
    // The key of the letter on this keyboard: letters are HID usages 4 (a) to 29 (z).
    const auto key = MacViewerKeyboard::xKeyCode(static_cast<std::uint16_t>(4 + (c - 'a')));
    ASSERT_TRUE(key) << c;
    post(X11InputAction::key(*key, true));
    post(X11InputAction::key(*key, false));
  }
  EXPECT_TRUE(hostSees([&] { return hostClient_->typedText().find("velmora") != std::string::npos; }))
      << "host saw \"" << hostClient_->typedText() << "\"";
  // The last letter shows on its press; its release follows it.
  EXPECT_TRUE(hostSees([&] { return hostClient_->keysDown() == 0; }))
      << "nothing stays held on the host: " << hostClient_->keysDown() << " keys down";

  // The host's user ends the session: the viewer window shows the ended page.
  host_->model().incoming().stop();
  ASSERT_TRUE(testing::pumpUntil([&] { return window.page() == Page::failure; }, 30s));
  EXPECT_EQ(window.sessionView(), nullptr);
  bool endedShown = false;
  for (auto* label : window.findChildren<QLabel*>())
    endedShown = endedShown || (label->isVisibleTo(&window) && label->text() == "연결이 종료되었습니다");
  EXPECT_TRUE(endedShown);
  // Whichever reaches the viewer first, the closed socket or the gateway's end message.
  EXPECT_EQ(viewer_->model().registration().state().error.toStdString(), "상대 장치가 연결을 종료했습니다.");
  window.grab().save(QString::fromStdString(screenshot("e2e-viewer-ended")));
}

INSTANTIATE_TEST_SUITE_P(Surfaces, ViewerEndToEndTest,
                         ::testing::Values(LiveVideoSurfaceKind::openGL, LiveVideoSurfaceKind::raster),
                         [](const auto& info) { return std::string(toString(info.param)); });

}  // namespace
}  // namespace velmora
