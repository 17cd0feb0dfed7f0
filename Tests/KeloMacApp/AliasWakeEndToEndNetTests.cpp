// This computer's alias and a wake request through the main window, the real engine and the test
// gateway standing in for the installation's default gateway over verified TLS on loopback.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/GatewayWakeModel.hpp"
#include "KeloAppleUI/AliasManagementView.hpp"
#include "KeloAppleUI/GatewayWakeView.hpp"
#include "KeloMacApp/DesktopConnectPage.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

// Not spelt like the request ids ("apple-alias-manage-<uuid>"), so finding it in a message means it travelled.
constexpr const char* kAliasPassword = "ops-keyword";

using testing::named;

// The exact caption the sheet must show right after "own-alias-stop"; the test compares the whole
// string, so a reworded caption has to change here too.
const QString kStopped = "대기를 중단했습니다. 이미 제출된 변경은 취소됐다고 보장할 수 없습니다. 서버에 다시 연결해 확인하세요.";

std::string randomLoopbackAddress() {
  std::random_device random;
  return "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 250) + "." +
         std::to_string(2 + random() % 250);
}

// The result of make is dereferenced unchecked, so these literals must remain ones it accepts. The
// uuid after "apple-" repeats as the last argument; edit both together.
AppleDeviceIdentity otherIdentity() {
  return *AppleDeviceIdentity::make("apple-0b6f3c1e-2d4a-4f5b-8c7d-9e0f1a2b3c4d", std::string(64, 'b'),
                                    "0b6f3c1e-2d4a-4f5b-8c7d-9e0f1a2b3c4d");
}

// A device registered with the gateway; the first carries the main window.
struct Device {
  // Only the address of defaults is kept, so the caller's object must outlive this Device; the
  // test declares it first for that reason. The timers share the time member, which its default
  // initialiser has filled before this body runs.
  Device(AppleDeviceIdentity identity, const std::string& host, UserDefaults& defaults) {
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(std::move(identity));
    dependencies.engines = makeDirectEngineFactory();
    dependencies.timers = std::make_unique<testing::ManualModelTimers>(time);
    dependencies.defaults = &defaults;
    dependencies.launch.defaultGatewayHost = host;
    dependencies.launch.defaultGatewayPort = KeloGatewayEndpoint::port;
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
  }
  // The callback writes to a local by reference, so the destructor pumps until it has run before
  // the frame and then the model go away. The gateway is a fixture member and still exists at this
  // point.
  ~Device() {
    bool done = false;
    model->registration().shutdown(2.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }
  // Starts the registration, then pumps until gatewayReady turns true; false means the pump gave
  // up. It looks only at the current state, so on a model that is still ready it would return
  // without waiting for the new registration.
  bool registerAt(const std::string& host) {
    model->registration().registerGateway(host, KeloGatewayEndpoint::port);
    return testing::pumpUntil([&] { return model->registration().state().gatewayReady; });
  }
  std::string code() const { return model->registration().state().accessCode.toStdString(); }

  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::unique_ptr<ViewerSessionModel> model;
};

// Runs a gateway on a random loopback address, with its certificate authority in a temporary
// directory, and offers helpers that drive widgets by object name. The environment is set while
// the members are built; SetUp then writes the roots file, starts the gateway and redirects the
// endpoint host, so models created in the test body find all three in place.
class AliasWakeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtTestApplication();
    address_ = randomLoopbackAddress();
    // Fills the file that SSL_CERT_FILE already names; it has to exist before the first TLS
    // connection is verified.
    authority_.writeCertificatePEM(directory_.path() / "roots.pem");
    try {
      // The certificate is issued for the same address the gateway listens on, since a client that
      // verifies the peer compares the two.
      gateway_ = std::make_unique<testing::TestGateway>(testing::TestGateway::Options{
          .tls = testing::TestGateway::TLS{authority_.issue({}, {address_})},
          .registry = testing::TestGateway::Registry{},
          .listenAddress = address_,
          .listenPort = KeloGatewayEndpoint::port,
      });
    } catch (const std::system_error& error) {
      // An address or port that cannot be bound skips the test instead of failing it. The skip
      // returns before previousHost_ is set, so TearDown leaves the endpoint alone.
      GTEST_SKIP() << "cannot listen on " << address_ << ": " << error.what();
    }
    // Read before the override, otherwise TearDown would restore this test's own address.
    previousHost_ = KeloGatewayEndpoint::host();
    KeloGatewayEndpoint::setHost(address_);
  }
  void TearDown() override {
    if (previousHost_) KeloGatewayEndpoint::setHost(*previousHost_);
  }

  // Several rounds let events posted by one handler reach the next. It does not wait for new
  // events, so anything that depends on a gateway answer needs pumpUntil instead.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Sends a real mouse click, after checking that the button exists and is enabled. A failed
  // ASSERT here leaves only this helper; the test body carries on.
  void click(QWidget& root, const char* name) {
    auto* button = named<QAbstractButton>(root, name);
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled()) << name;
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    flush();
  }
  // Clears first because keyClicks adds to the text already there: without it, "office-pc-2" would
  // follow the earlier "office-pc".
  void type(QWidget& root, const char* name, const QString& text) {
    auto* field = named<QLineEdit>(root, name);
    ASSERT_TRUE(field);
    field->clear();
    QTest::keyClicks(field, text);
    flush();
  }
  // A missing label reads as an empty string, so a wait on its text stays false rather than
  // dereferencing null.
  QString label(QWidget& root, const char* name) {
    auto* found = named<QLabel>(root, name);
    return found ? found->text() : QString();
  }
  std::optional<OwnAliasRecord> remembered(const ViewerSessionModel& model) const {
    return model.aliasManagement().state().remembered;
  }

  std::string address_;
  testing::TestCertificateAuthority authority_;
  // Must stay above the two environment members, whose initialisers call directory_.path();
  // reverse destruction also restores the environment before the directory goes.
  test::TempDirectory directory_;
  test::ScopedEnvironment trust_{"SSL_CERT_FILE", (directory_.path() / "roots.pem").string()};
  test::ScopedEnvironment config_{"XDG_CONFIG_HOME", (directory_.path() / "config").string()};
  std::unique_ptr<testing::TestGateway> gateway_;
  std::optional<std::string> previousHost_;
};

// Two devices register with one gateway, and the first drives its window through setting,
// changing, releasing and abandoning an alias, then a wake request. The steps build on each other,
// and most are checked on both the window or model side and the gateway side.
TEST_F(AliasWakeEndToEnd, RegistersChangesAndReleasesTheAliasThenWakesAnotherDevice) {
  UserDefaults defaults(directory_.path() / "defaults.json");
  UserDefaults otherDefaults(directory_.path() / "other.json");
  Device device(testing::testIdentity(), address_, defaults);
  Device other(otherIdentity(), address_, otherDefaults);
  ASSERT_TRUE(device.registerAt(address_)) << device.model->registration().state().error.toStdString();
  ASSERT_TRUE(other.registerAt(address_)) << other.model->registration().state().error.toStdString();
  auto& model = *device.model;
  // registerAt waits for gatewayReady alone, so the alias part's readiness is pumped for
  // separately.
  ASSERT_TRUE(testing::pumpUntil([&] { return model.aliasManagement().available(); }))
      << "bound over the verified connection";

  MacDesktopActions actions(&model, MacDesktopActions::Page::connection);
  testing::TestHostPasswords host;
  auto view = std::make_unique<DesktopConnectionView>(model, actions, host.passwords);
  view->show();
  flush();

  // Registering: the sheet's form, opened and filled as a user does.
  click(*view, "host-alias-register");
  auto* sheet = view->connectPage()->aliasSheet();
  ASSERT_TRUE(sheet->isVisible());
  click(*sheet, "own-alias-disclosure");
  type(*sheet, "own-alias-name", "office-pc");
  type(*sheet, "own-alias-password", kAliasPassword);
  click(*sheet, "own-alias-set");
  // The field is emptied on submission, which is why each later change types the password again.
  EXPECT_TRUE(named<QLineEdit>(*sheet, "own-alias-password")->text().isEmpty());
  ASSERT_TRUE(testing::pumpUntil([&] { return label(*sheet, "own-alias-result") == "서버가 별칭 등록을 확인했습니다."; }))
      << label(*sheet, "own-alias-result").toStdString();
  EXPECT_EQ(gateway_->aliasOwner("office-pc"), device.code());
  EXPECT_EQ(gateway_->aliasOperatorKeyHash("office-pc"), GatewayAliasMutationRules::hash(kAliasPassword));
  for (const auto& event : gateway_->received()) {
    EXPECT_EQ(event.data.serialize().value_or("").find(kAliasPassword), std::string::npos)
        << "the password itself never travels";
  }
  ASSERT_TRUE(remembered(model));
  EXPECT_EQ(remembered(model)->outcome, OwnAliasRecord::Outcome::set);
  EXPECT_EQ(view->connectPage()->ownAlias(), QString("office-pc"));
  testing::saveScreenshot(*sheet, "alias-sheet-registered.png");

  // Changing it to another alias.
  type(*sheet, "own-alias-name", "office-pc-2");
  type(*sheet, "own-alias-password", kAliasPassword);
  click(*sheet, "own-alias-set");
  // Waits on the model's confirmed alias, because the result label may still hold the success text
  // of the first registration and would end the wait too early.
  ASSERT_TRUE(testing::pumpUntil([&] { return model.aliasManagement().state().confirmedAlias == "office-pc-2"; }));
  EXPECT_EQ(gateway_->aliasOwner("office-pc-2"), device.code());
  EXPECT_EQ(remembered(model)->alias, "office-pc-2");

  // Releasing it, after the confirmation.
  type(*sheet, "own-alias-password", kAliasPassword);
  click(*sheet, "own-alias-delete");
  // The delete button only opens this box; the request follows from the confirm button inside it.
  auto* box = view->connectPage()->aliasForm()->deleteConfirmation();
  ASSERT_TRUE(box);
  QTest::mouseClick(box->findChild<QAbstractButton*>("own-alias-delete-confirm"), Qt::LeftButton);
  ASSERT_TRUE(testing::pumpUntil([&] { return label(*sheet, "own-alias-result") == "서버가 별칭 해제를 확인했습니다."; }))
      << label(*sheet, "own-alias-result").toStdString();
  EXPECT_FALSE(gateway_->aliasOwner("office-pc-2"));
  EXPECT_EQ(remembered(model)->outcome, OwnAliasRecord::Outcome::deleted);
  EXPECT_FALSE(view->connectPage()->ownAlias());

  // A change whose answer never comes: the wait is stopped, the outcome stays uncertain and the
  // form closed until the next registration, which still shows the uncertain record.
  gateway_->on("alias.set", [](testing::TestGateway::Session&, const GatewayEvent&) {});
  type(*sheet, "own-alias-name", "office-pc-3");
  type(*sheet, "own-alias-password", kAliasPassword);
  click(*sheet, "own-alias-set");
  // Stopping must come after the gateway has the request, or the outcome would not be uncertain.
  // Event name and alias are both compared because the two earlier alias.set events are also in
  // received().
  ASSERT_TRUE(gateway_->waitUntil([&] {
    for (const auto& event : gateway_->received()) {
      const auto* alias = event.data.findString("alias");
      if (event.event == "alias.set" && alias && *alias == "office-pc-3") return true;
    }
    return false;
  }));
  click(*sheet, "own-alias-stop");
  EXPECT_EQ(label(*sheet, "own-alias-result"), kStopped);
  EXPECT_FALSE(named<QWidget>(*sheet, "own-alias-password")->isEnabled());
  EXPECT_EQ(remembered(model)->outcome, OwnAliasRecord::Outcome::uncertain);
  EXPECT_EQ(label(*sheet, "own-alias-history"), "이전 변경 결과 미확인 · 서버에 다시 확인하세요.");
  testing::saveScreenshot(*sheet, "alias-sheet-uncertain.png");
  click(*sheet, "kelo-alias-sheet-close");

  model.registration().disconnect();
  // Readiness has to be seen to drop first, since registerAt would otherwise accept the old
  // connection's state.
  ASSERT_TRUE(testing::pumpUntil([&] { return !model.registration().state().gatewayReady; }));
  ASSERT_TRUE(device.registerAt(address_));
  ASSERT_TRUE(testing::pumpUntil([&] { return model.aliasManagement().available(); }));
  EXPECT_EQ(model.aliasManagement().historyCaption(), "이전 변경 결과 미확인 · 서버에 다시 확인하세요.");

  // Waking a sleeping device (not online) from the connect page's popover: the gateway hands it
  // to the one other device online; a second request at once meets the spacing limit.
  const std::string sleeping = "987654321";
  // Guards the scenario: if the second device had been given this code, the target would be
  // online.
  ASSERT_NE(other.code(), sleeping);
  // Entered with spaces, while the gateway must receive the digits alone, as the targetUniqueId
  // check below shows.
  view->state().setTarget("987 654 321");
  click(*view, "kelo-peer-more");
  auto* panel = view->connectPage()->morePanel();
  ASSERT_TRUE(panel->isVisible());
  click(*panel, "gateway-wake-request");
  ASSERT_TRUE(view->connectPage()->wakeForm()->confirming());
  panel->adjustSize();
  testing::saveScreenshot(*panel, "main-wake-confirmation.png");
  click(*panel, "gateway-wake-confirm");
  // The count is 1 because, of the two registered devices, one is the requester; the other must
  // stay registered until here.
  ASSERT_TRUE(testing::pumpUntil([&] { return label(*panel, "gateway-wake-result") == GatewayWakeModel::acceptedText(1); }))
      << label(*panel, "gateway-wake-result").toStdString();
  // Without this flag the loop would pass even if no wakeOnLan event had arrived. A missing field
  // compares as an empty string and so fails the check.
  bool sent = false;
  for (const auto& event : gateway_->received()) {
    if (event.event != "wakeOnLan") continue;
    sent = true;
    EXPECT_EQ(event.data.findString("targetUniqueId") ? *event.data.findString("targetUniqueId") : "", sleeping);
    EXPECT_EQ(event.data.findString("srcUniqueId") ? *event.data.findString("srcUniqueId") : "", device.code());
  }
  EXPECT_TRUE(sent);
  panel->adjustSize();
  testing::saveScreenshot(*panel, "main-wake-result.png");

  // Sent with no pause after the first request, which is what brings on the limit. The label still
  // shows the accepted text, so the wait is for a different one.
  click(*panel, "gateway-wake-request");
  click(*panel, "gateway-wake-confirm");
  ASSERT_TRUE(testing::pumpUntil([&] {
    return label(*panel, "gateway-wake-result") == QString::fromUtf8(message(GatewayWakeError::limit));
  })) << label(*panel, "gateway-wake-result").toStdString();

  // This device's own code is no wake target.
  view->state().setTarget(QString::fromStdString(device.code()));
  // setTarget is called directly rather than through click or type, so pending events are
  // processed here before the button is read.
  flush();
  EXPECT_FALSE(named<QWidget>(*panel, "gateway-wake-request")->isEnabled());
  // The view was built on the model, the actions and the host passwords, so it goes before them.
  view.reset();
}

}  // namespace
}  // namespace velmora
