// The main window and a saved-device row whose saved-password read is still running, as against a
// Secret Service that is slow or locked: whatever the user chose since, the late read connects nowhere.
// The whole application on the offscreen platform over a scripted engine; the saved passwords are
// the application's keychain store over a keychain in memory that the test holds.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleUI/SavedDeviceCard.hpp"
#include "KeloAppleUI/SavedDevicesView.hpp"
#include "KeloMacApp/DesktopManualOptions.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacCore/Devices/PeerPasswordStore.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;
using testing::named;

constexpr const char* kSaved = "987654321";
constexpr const char* kSavedPassword = "saved-secret";
constexpr const char* kTyped = "555666777";

class DesktopSavedPasswordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::qtTestApplication(); }

  void SetUp() override {
    KeloMacApp::Options options;
    options.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    options.engines = [this](KeloEngineFacade::Setup setup) {
      engines.push_back(std::make_shared<FakeEngine>(std::move(setup)));
      return engines.back();
    };
    options.timers = std::make_unique<testing::ManualModelTimers>(time);
    options.launch.defaultGatewayHost = "127.0.0.1";
    options.launch.defaultGatewayPort = 9000;
    options.launch.autoRegister = true;
    options.hostPasswords = &host.passwords;
    options.peerPasswordStore = peerStore;
    options.tray = false;
    app = std::make_unique<KeloMacApp>(std::move(options));
    app->showMainWindow();
    ASSERT_TRUE(testing::pumpUntil([&] { return !engines.empty(); }));
    engines.back()->report(KeloDirectViewerState::ready("123456789"));
    ASSERT_TRUE(testing::pumpUntil([&] { return app->model().registration().state().gatewayReady; }));
    view = qobject_cast<DesktopConnectionView*>(app->windows().existing(KeloWindowCoordinator::mainWindowID));
    ASSERT_NE(view, nullptr);
    // This gateway offers no DP observation, so AUTO would be refused before anything starts.
    view->state().setRoute("D");

    ASSERT_TRUE(app->model().savedDevices().saveFavorite(kSaved, "사무실 컴퓨터", SavedGatewayScope{"127.0.0.1", 9000}));
    const auto address = app->model().peerPasswords().address(kSaved);
    ASSERT_TRUE(address);
    ASSERT_TRUE(peerStore->write(asBytes(kSavedPassword), *address));
  }

  void TearDown() override {
    stalling->resume();
    if (!app) return;
    bool done = false;
    app->model().registration().shutdown(1.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }

  FakeEngine& engine() { return *engines.back(); }
  // The codes the engine was asked to connect to, for a failure's message.
  std::string reached() {
    std::string codes;
    for (const auto& connect : engine().connects) codes += " " + connect.code;
    return codes.empty() ? " nothing" : codes;
  }
  const PeerPasswordCoordinator::State& credentials() {
    return app->model().peerPasswords().coordinator().state();
  }

  // The favourites row's connect button, while the keychain holds every call: returns once the
  // row's read of the saved password waits in it.
  void clickSavedDeviceWhileTheKeychainHolds() {
    stalling->stall();
    testing::clickInView(*view, named<QAbstractButton>(*view, "kelo-nav-2"));
    ASSERT_TRUE(testing::pumpUntil([&] {
      auto* card = view->favoritesPage()->card(kSaved);
      return card && card->connectButton()->isEnabled();
    }));
    testing::clickInView(*view, view->favoritesPage()->card(kSaved)->connectButton());
    ASSERT_EQ(view->state().target(), kSaved);
    ASSERT_TRUE(stalling->waitUntilStalled());
    ASSERT_TRUE(credentials().busy);
  }

  // The keychain answers; returns once the read's outcome reached the main thread.
  void releaseTheKeychain() {
    stalling->resume();
    ASSERT_TRUE(testing::pumpUntil([&] { return !credentials().busy; }));
    ASSERT_TRUE(testing::drainMain());
  }

  void typeTarget(const QString& text) {
    auto* field = named<QLineEdit>(*view, "kelo-peer-target");
    field->selectAll();
    QTest::keyClicks(field, text);
    ASSERT_EQ(view->state().target(), text);
  }

  void clickStart() { testing::clickInView(*view, named<QAbstractButton>(*view, "kelo-peer-connect-start")); }

  // Back to no viewer and no recorded connects, for the next case.
  void reset() {
    app->model().viewer().stop();
    ASSERT_TRUE(testing::pumpUntil([&] { return !app->model().viewer().state().visible; }));
    engine().connects.clear();
  }

  // A choice of the manual options sheet, made there as the user makes it.
  void pick(QComboBox* (DesktopManualOptions::*picker)() const, const QVariant& value) {
    view->state().setManual(true);
    ASSERT_TRUE(testing::pumpUntil([&] { return view->manualOptions()->isVisible(); }));
    QComboBox* box = (view->manualOptions()->*picker)();
    const int index = value.isValid() ? box->findData(value) : box->currentIndex();
    ASSERT_GE(index, 0);
    box->setCurrentIndex(index);
    emit box->activated(index);
    view->state().setManual(false);
  }

  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::vector<std::shared_ptr<FakeEngine>> engines;
  testing::TestHostPasswords host;
  std::shared_ptr<InMemoryKeychain> peerKeychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<StallingKeychain> stalling = std::make_shared<StallingKeychain>(peerKeychain);
  std::shared_ptr<KeychainPeerPasswordStore> peerStore =
      std::make_shared<KeychainPeerPasswordStore>(KeychainPeerPasswordStore::Dependencies{
          .keychain = stalling, .execution = nullptr, .qaNamespace = std::nullopt, .privileged = false});
  std::unique_ptr<KeloMacApp> app;
  DesktopConnectionView* view = nullptr;
};

TEST_F(DesktopSavedPasswordTest, AfterASavedDeviceClickOnlyTheTypedDeviceIsReached) {
  const struct {
    const char* name;
    bool answersBeforeTheConnect;  // the keychain answers between the typing and the connect
  } cases[] = {
      {"the keychain answers once the typed device is connected", false},
      {"the keychain answers while the typed code waits to be connected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clickSavedDeviceWhileTheKeychainHolds());
    ASSERT_NO_FATAL_FAILURE(typeTarget(QString::fromLatin1(kTyped)));
    if (c.answersBeforeTheConnect) {
      ASSERT_NO_FATAL_FAILURE(releaseTheKeychain());
    }
    clickStart();
    if (!c.answersBeforeTheConnect) {
      ASSERT_NO_FATAL_FAILURE(releaseTheKeychain());
    }

    ASSERT_EQ(engine().connects.size(), 1u) << "reached" << reached();
    EXPECT_EQ(engine().connects[0].code, kTyped);
    EXPECT_EQ(engine().connects[0].password, "") << "the main window carries no password";
    EXPECT_EQ(app->model().viewer().state().target.toStdString(), kTyped);
    EXPECT_EQ(MacConnectLaunch::shared().request()->target, kTyped);
    ASSERT_NO_FATAL_FAILURE(reset());
  }
}

TEST_F(DesktopSavedPasswordTest, ChangingAConnectionChoiceDropsThePendingSavedPasswordRead) {
  using Manual = DesktopManualOptions;
  const struct {
    const char* name;
    std::function<void()> change;
    bool drops;
  } cases[] = {
      {"the target", [&] { typeTarget(QStringLiteral("111 222 333")); }, true},
      {"the target mode", [&] { testing::clickInView(*view, named(*view, "kelo-peer-kind-alias")); }, true},
      {"the route", [&] { pick(&Manual::routePicker, QStringLiteral("R")); }, true},
      {"the codec", [&] { pick(&Manual::codecPicker, QStringLiteral("HEVC")); }, true},
      {"the frame rate", [&] { pick(&Manual::fpsPicker, 30); }, true},
      // Choosing what is already chosen changes nothing: the row connects with its password.
      {"the same target mode again", [&] { testing::clickInView(*view, named(*view, "kelo-peer-kind-code")); },
       false},
      {"the same route, codec and frame rate again",
       [&] {
         pick(&Manual::routePicker, {});
         pick(&Manual::codecPicker, {});
         pick(&Manual::fpsPicker, {});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clickSavedDeviceWhileTheKeychainHolds());
    ASSERT_NO_FATAL_FAILURE(c.change());
    ASSERT_NO_FATAL_FAILURE(releaseTheKeychain());
    if (c.drops) {
      EXPECT_TRUE(engine().connects.empty()) << "reached" << reached();
      EXPECT_FALSE(app->model().viewer().state().visible);
      EXPECT_EQ(credentials().message, "") << "a dropped read says nothing";
    } else {
      ASSERT_EQ(engine().connects.size(), 1u) << "reached" << reached();
      EXPECT_EQ(engine().connects[0].code, kSaved);
      EXPECT_EQ(engine().connects[0].password, kSavedPassword);
    }
    ASSERT_NO_FATAL_FAILURE(reset());
  }
}

// The connect action drops the read itself, before it hands anything on: the launch is only
// recorded here, so the model's own connect step does not get the chance to.
TEST_F(DesktopSavedPasswordTest, TheConnectActionDropsAPendingReadBeforeItHandsOn) {
  std::vector<DesktopConnectRequest> handedOn;
  std::vector<std::string> messageAtHandOn;
  view->setConnectHandler([&](const DesktopConnectRequest& request) {
    const MacConnectLaunch::Request launch{request.target.toStdString(), request.asAlias, request.options,
                                           request.policy};
    if (request.savedPassword) {
      MacConnectLaunch::shared().startWithSavedPassword(launch, app->model());
      return;
    }
    handedOn.push_back(request);
    messageAtHandOn.push_back(credentials().message);
  });
  ASSERT_NO_FATAL_FAILURE(clickSavedDeviceWhileTheKeychainHolds());
  ASSERT_EQ(credentials().message, PeerPasswordCoordinator::workingText);
  clickStart();
  ASSERT_EQ(handedOn.size(), 1u);
  EXPECT_EQ(handedOn[0].target, kSaved);
  EXPECT_FALSE(handedOn[0].savedPassword);
  EXPECT_EQ(messageAtHandOn[0], "") << "the read was still under way when the request was handed on";
  ASSERT_NO_FATAL_FAILURE(releaseTheKeychain());
  EXPECT_TRUE(engine().connects.empty()) << "reached" << reached();
}

}  // namespace
}  // namespace velmora
