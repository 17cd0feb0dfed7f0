// Two instances of the application through the test gateway on loopback: a device the viewer
// reached from its connect page appears on its recents page once its picture was shown, and that
// row's connect button reaches the host again the connect page's way; with "자동 로그인" ticked the
// row signs in with the saved password until that password is removed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QTest>

#include <memory>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleUI/MacPeerInputField.hpp"
#include "KeloAppleUI/PeerPasswordControls.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloAppleUI/SavedDeviceCard.hpp"
#include "KeloAppleUI/SavedDevicesView.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "Support/InMemoryKeychain.hpp"
#include "Support/TestGateway.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Page = ViewerWindowPages::Page;
using testing::named;

AppleDeviceIdentity hostIdentity() {
  return *AppleDeviceIdentity::make("apple-5b7e1d2c-3a4f-4e6b-8c9d-0e1f2a3b4c5d", std::string(64, 'c'),
                                    "5b7e1d2c-3a4f-4e6b-8c9d-0e1f2a3b4c5d");
}

class SavedDevicesEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    hostServer_ = testing::XvfbServer::start({640, 360, 24, true}, &error);
    ASSERT_NE(hostServer_, nullptr) << error;
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    testing::TestGateway::Options gatewayOptions;
    gatewayOptions.registry = testing::TestGateway::Registry{};
    gateway_ = std::make_unique<testing::TestGateway>(gatewayOptions);
    host_ = testing::makeLoopbackApp(
        hostIdentity(),
        [display = hostServer_->display(), this](KeloDirectViewerSession::Configuration& c) {
          testing::hostDisplay(c, display, *hostPasswords_);
        },
        gateway_->port(), *hostPasswords_);
    viewer_ = testing::makeLoopbackApp(testing::testIdentity(), {}, gateway_->port(), *hostPasswords_, peerStore_);
  }

  void TearDown() override { testing::shutDownApps({&viewer_, &host_}); }

  MacViewerWindow* viewerWindow() const {
    return qobject_cast<MacViewerWindow*>(
        viewer_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID)));
  }

  // Both main windows up and registered: the host's access code and the viewer's main view.
  void showBothRegistered(std::string& code, DesktopConnectionView*& main) {
    host_->showMainWindow();
    viewer_->showMainWindow();
    code = testing::waitUntilRegistered(*host_, *viewer_);
    ASSERT_EQ(code.size(), 9u) << host_->model().registration().state().status.toStdString() << " / "
        << viewer_->model().registration().state().status.toStdString();
    main = qobject_cast<DesktopConnectionView*>(
        viewer_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::mainWindowID)));
    ASSERT_NE(main, nullptr);
  }

  // The connect page's route D to `code`, until the viewer window asks for the host's password.
  void connectToPasswordPage(DesktopConnectionView& main, const std::string& code) {
    main.state().setRoute(QStringLiteral("D"));
    QTest::keyClicks(named<MacPeerInputField>(main, "kelo-peer-target"), QString::fromStdString(code));
    auto* start = named<QAbstractButton>(main, "kelo-peer-connect-start");
    ASSERT_TRUE(testing::pumpUntil([&] { return start->isEnabled(); }));
    testing::clickInView(main, start);
    ASSERT_TRUE(testing::pumpUntil([&] { return viewerWindow() && viewerWindow()->page() == Page::password; }, 30s))
        << viewer_->model().registration().state().error.toStdString();
  }

  // The viewer's saved peer passwords: the application's keychain store, over a keychain in memory.
  std::shared_ptr<InMemoryKeychain> peerKeychain_ = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<KeychainPeerPasswordStore> peerStore_ = std::make_shared<KeychainPeerPasswordStore>(
      KeychainPeerPasswordStore::Dependencies{.keychain = peerKeychain_, .execution = nullptr, .qaNamespace = std::nullopt, .privileged = false});
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::XvfbServer> hostServer_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<KeloMacApp> host_;
  std::unique_ptr<KeloMacApp> viewer_;
};

TEST_F(SavedDevicesEndToEndTest, AReachedDeviceIsOnTheRecentsPageAndItsRowConnectsAgain) {
  std::string code;
  DesktopConnectionView* main = nullptr;
  ASSERT_NO_FATAL_FAILURE(showBothRegistered(code, main));
  EXPECT_EQ(main->recentsPage()->card(code), nullptr);

  // The first connection from the connect page, on route D, admitted by the host's password.
  ASSERT_NO_FATAL_FAILURE(connectToPasswordPage(*main, code));
  MacViewerWindow& window = *viewerWindow();
  QTest::keyClicks(window.findChild<QLineEdit*>(QStringLiteral("viewer-password")),
                   QString::fromStdString(hostPasswords_->passwords.oneTime()));
  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("viewer-password-connect")), Qt::LeftButton);
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        auto* session = window.sessionView();
        return window.page() == Page::session && session && session->videoView()->presentedFrames() > 0;
      },
      60s))
      << viewer_->model().registration().state().error.toStdString();

  // Once its picture was shown the device is a recent of this gateway, with the route and codec asked for.
  ASSERT_TRUE(testing::pumpUntil([&] { return main->recentsPage()->card(code) != nullptr; }, 10s));
  const SavedDeviceEntry recent = main->recentsPage()->card(code)->entry();
  EXPECT_EQ(recent.requestedRoute, "D");
  EXPECT_EQ(recent.codec, "H.264");
  EXPECT_TRUE(recent.lastConnectedAtMillis.has_value());
  EXPECT_EQ(main->favoritesPage()->card(code), nullptr);

  // While the viewer shows, the row offers no connection; after it ends, it does.
  testing::clickInView(*main, named<QAbstractButton>(*main, "kelo-nav-1"));
  auto* connect = main->recentsPage()->card(code)->connectButton();
  EXPECT_FALSE(connect->isEnabled());
  viewer_->model().viewer().stop();
  ASSERT_TRUE(testing::pumpUntil([&] { return !viewer_->model().viewer().state().visible; }, 10s));
  ASSERT_TRUE(testing::pumpUntil([&] { return connect->isEnabled(); }));
  testing::saveScreenshot(*main, "e2e-main-recents.png");
  testing::clickInView(*main, connect);
  EXPECT_EQ(viewer_->actions().page(), MacDesktopActions::Page::connection);
  EXPECT_EQ(main->state().target().toStdString(), code);
  EXPECT_EQ(main->state().targetMode(), 0);

  // The same launch as the connect page's: no password first, so the host's user is asked.
  EXPECT_TRUE(testing::pumpUntil([&] { return host_->model().incoming().awaitingApproval(); }, 30s))
      << viewer_->model().registration().state().error.toStdString();
  EXPECT_TRUE(testing::pumpUntil([&] { return viewerWindow() && viewerWindow()->page() == Page::password; }, 30s));
}

TEST_F(SavedDevicesEndToEndTest, AutoLoginSavesThePasswordAndTheRecentsRowSignsInUntilItIsRemoved) {
  constexpr const char* kFixed = "velmora-e2e-fixed";
  hostPasswords_->passwords.setFixed(kFixed);
  std::string code;
  DesktopConnectionView* main = nullptr;
  ASSERT_NO_FATAL_FAILURE(showBothRegistered(code, main));
  const auto address = viewer_->model().peerPasswords().address(code);
  ASSERT_TRUE(address);
  auto saved = [&]() -> std::optional<std::string> {
    auto value = peerStore_->read(*address);
    if (!value || !*value) return std::nullopt;
    return std::string(asText(**value));
  };

  // The first connection: the host's password typed on the password page with "자동 로그인" ticked.
  ASSERT_NO_FATAL_FAILURE(connectToPasswordPage(*main, code));
  MacViewerWindow& window = *viewerWindow();
  auto* autoLogin = window.findChild<QCheckBox*>(QStringLiteral("viewer-password-auto-login"));
  ASSERT_NE(autoLogin, nullptr);
  EXPECT_FALSE(autoLogin->isChecked());
  QTest::keyClicks(window.findChild<QLineEdit*>(QStringLiteral("viewer-password")), QString::fromLatin1(kFixed));
  autoLogin->setChecked(true);
  testing::saveScreenshot(window, "e2e-viewer-password-auto-login.png");
  EXPECT_EQ(saved(), std::nullopt);
  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("viewer-password-connect")), Qt::LeftButton);
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        auto* session = window.sessionView();
        return window.page() == Page::session && session && session->videoView()->presentedFrames() > 0;
      },
      60s))
      << viewer_->model().registration().state().error.toStdString();

  // Its first picture puts the device in recents and the password in the store.
  ASSERT_TRUE(testing::pumpUntil([&] { return main->recentsPage()->card(code) != nullptr && saved().has_value(); }, 10s));
  EXPECT_EQ(saved(), kFixed);
  EXPECT_TRUE(testing::pumpUntil([&] {
    return viewer_->model().peerPasswords().coordinator().state().message == PeerPasswordCoordinator::savedText;
  }));
  viewer_->model().viewer().stop();
  ASSERT_TRUE(testing::pumpUntil([&] { return !viewer_->model().viewer().state().visible; }, 10s));

  // The recents row connects with the saved password: the stream comes with no password page and
  // nobody asked on the host.
  testing::clickInView(*main, named<QAbstractButton>(*main, "kelo-nav-1"));
  // Cards are rebuilt as the book changes: the row's button is looked up each time.
  auto connect = [&] { return main->recentsPage()->card(code)->connectButton(); };
  ASSERT_TRUE(testing::pumpUntil([&] { return connect()->isEnabled(); }));
  testing::saveScreenshot(*main, "e2e-main-recents-auto-login.png");
  bool passwordPage = false;
  bool hostAsked = false;
  testing::clickInView(*main, connect());
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        auto* shown = viewerWindow();
        passwordPage = passwordPage || (shown && shown->page() == Page::password);
        hostAsked = hostAsked || host_->model().incoming().awaitingApproval();
        auto* session = shown ? shown->sessionView() : nullptr;
        return shown && shown->page() == Page::session && session && session->videoView()->presentedFrames() > 0;
      },
      60s))
      << viewer_->model().registration().state().error.toStdString();
  EXPECT_FALSE(passwordPage);
  EXPECT_FALSE(hostAsked);
  EXPECT_TRUE(viewer_->model().viewer().state().usesPassword);
  testing::saveScreenshot(*viewerWindow(), "e2e-viewer-auto-login-streaming.png");
  viewer_->model().viewer().stop();
  ASSERT_TRUE(testing::pumpUntil([&] { return !viewer_->model().viewer().state().visible; }, 10s));

  // The saved-password controls remove it after their confirmation.
  PeerPasswordControls controls(viewer_->model(), {});
  controls.setTarget(QString::fromStdString(code), false);
  controls.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return controls.removeButton()->isEnabled(); }));
  controls.removeButton()->click();
  ASSERT_TRUE(testing::pumpUntil([&] { return controls.confirmation() != nullptr; }));
  controls.confirmation()->findChild<QAbstractButton*>(QStringLiteral("peer-password-remove-confirm"))->click();
  ASSERT_TRUE(testing::pumpUntil([&] { return !saved().has_value(); }, 15s));
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return controls.statusLabel()->text().toStdString() == PeerPasswordCoordinator::removedText; }));
  testing::saveScreenshot(controls, "e2e-peer-password-controls-removed.png");
  controls.hide();

  // Without it the row asks the host again and the password page is back.
  ASSERT_TRUE(testing::pumpUntil([&] { return connect()->isEnabled(); }));
  testing::clickInView(*main, connect());
  EXPECT_TRUE(testing::pumpUntil([&] { return viewerWindow() && viewerWindow()->page() == Page::password; }, 30s))
      << viewer_->model().registration().state().error.toStdString();
  EXPECT_TRUE(testing::pumpUntil([&] { return host_->model().incoming().awaitingApproval(); }, 30s));
  EXPECT_FALSE(viewer_->model().viewer().state().usesPassword);
}

}  // namespace
}  // namespace velmora
