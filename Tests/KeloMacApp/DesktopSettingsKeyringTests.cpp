// The main window over the real Secret Service of a private session, whose keyring the test stops
// (SIGSTOP): its name stays on the bus and every call to it waits, as with a service that hangs.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacApp/DesktopSettingsPage.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "Support/PrivateKeyringSession.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::named;
using FixedWrite = KeloHostPasswords::FixedWrite;

// The keychain deadline, shortened so the test does not wait the product's ten seconds.
constexpr std::chrono::milliseconds kDeadline = KeychainWorker::defaultTimeout / 5;
// Far beyond the deadline: only a wait that never ends reaches it.
constexpr std::chrono::milliseconds kHangGuard = 4 * kDeadline + 10s;

// A timer tick posted to the interface thread, and what it saw when it ran.
struct Tick {
  bool ran = false;
  bool keychainWaiting = false;
  std::chrono::milliseconds after{};
};

class StoppedKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::qtTestApplication(); }

  void SetUp() override {
    ASSERT_EQ(session.failure(), "");
    // The application reaches the Secret Service on its session bus: this test's private one.
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", session.busAddress().c_str(), 1), 0);
  }
  void TearDown() override {
    view.reset();
    if (model) {
      bool done = false;
      model->registration().shutdown(1.0, [&](bool) { done = true; });
      testing::pumpUntil([&] { return done; });
    }
    session.resumeKeyring();
  }

  // The store and the main window, as the application builds them when it first shows it.
  void buildMainWindow() {
    passwords = std::make_unique<KeloHostPasswords>(KeloHostPasswords::Dependencies{
        .defaults = defaults,
        .keychain = std::make_shared<SecretServiceKeychain>(),
        .main = mainQueue,
        .execution = &execution,
        .random = {},
        .worker = worker});
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    dependencies.engines = [this](KeloEngineFacade::Setup setup) {
      engines.push_back(std::make_shared<testing::FakeEngine>(std::move(setup)));
      return engines.back();
    };
    dependencies.timers = std::make_unique<testing::ManualModelTimers>(time);
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    actions = std::make_unique<MacDesktopActions>(model.get(), MacDesktopActions::Page::settings);
    view = std::make_unique<DesktopConnectionView>(*model, *actions, *passwords);
    view->show();
  }

  // Posts a tick now and runs the event loop until it has run.
  Tick tickWhile(const std::function<bool()>& keychainWaiting) {
    auto tick = std::make_shared<Tick>();
    const auto posted = std::chrono::steady_clock::now();
    QTimer::singleShot(0, view.get(), [tick, posted, keychainWaiting] {
      tick->ran = true;
      tick->keychainWaiting = keychainWaiting();
      tick->after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - posted);
    });
    testing::pumpUntil([&] { return tick->ran; }, kHangGuard);
    return *tick;
  }

  void save(const QString& password) {
    auto* field = named<QLineEdit>(*view, "host-fixed-password");
    QTest::keyClicks(field, password);
    testing::clickInView(*view, named(*view, "host-fixed-save"));
  }
  // The fixed password's save errors show next to its field.
  QString message() {
    auto* error = named<QLabel>(*view, "host-fixed-error");
    return error->isVisibleTo(view.get()) ? error->text() : QString();
  }
  bool savePending() { return named<QLabel>(*view, "host-fixed-pending")->isVisibleTo(view.get()); }

  test::PrivateKeyringSession session;
  test::TempDirectory temp;
  UserDefaults defaults{temp / "defaults.json"};
  MacKeychainExecution execution{MacKeychainExecution::InteractionAPI::system()};
  QtMainQueue mainQueue;
  KeychainWorker worker{kDeadline};
  std::unique_ptr<KeloHostPasswords> passwords;
  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::vector<std::shared_ptr<testing::FakeEngine>> engines;
  std::unique_ptr<ViewerSessionModel> model;
  std::unique_ptr<MacDesktopActions> actions;
  std::unique_ptr<DesktopConnectionView> view;
};

TEST_F(StoppedKeyringTest, TheMainWindowStaysResponsiveAndASaveFailsAtTheDeadline) {
  ASSERT_TRUE(session.suspendKeyring());

  // Built while the stored fixed password cannot be read: the window is up and the event loop turns.
  buildMainWindow();
  const Tick built = tickWhile([&] { return passwords->fixedLoading(); });
  ASSERT_TRUE(built.ran);
  EXPECT_TRUE(built.keychainWaiting) << "the event loop stood still until the keychain read ended";
  RecordProperty("tick_ms_while_reading", static_cast<int>(built.after.count()));
  ASSERT_TRUE(testing::pumpUntil([&] { return !passwords->fixedLoading(); }, kHangGuard));
  EXPECT_FALSE(passwords->fixedConfigured());

  // A save waits for the stopped service without holding the window up, and fails at its deadline.
  save(QStringLiteral("long-Secret-42"));
  EXPECT_TRUE(savePending());
  EXPECT_EQ(named<QLabel>(*view, "host-fixed-pending")->text(), QString::fromUtf8(DesktopSettingsPage::storingNotice));
  const Tick saving = tickWhile([&] { return passwords->fixedWrite() == FixedWrite::storing; });
  ASSERT_TRUE(saving.ran);
  EXPECT_TRUE(saving.keychainWaiting) << "the tick ran only after the save had ended";
  RecordProperty("tick_ms_while_saving", static_cast<int>(saving.after.count()));
  testing::saveScreenshot(*view->pageArea()->widget(), "main-settings-keychain-waiting.png");
  ASSERT_TRUE(testing::pumpUntil([&] { return !savePending(); }, kHangGuard));
  EXPECT_EQ(message(), QString::fromUtf8(DesktopSettingsPage::keychainNotice));
  EXPECT_TRUE(passwords->fixedConfigured()) << "the password still counts for this run";
  EXPECT_EQ(passwords->pskList().back(), KeloPasswordProof::pskHex("long-Secret-42"));

  // Once the service runs again, a save reaches it and the notice goes.
  ASSERT_TRUE(session.resumeKeyring());
  save(QStringLiteral("long-Secret-43"));
  ASSERT_TRUE(testing::pumpUntil([&] { return !savePending(); }, kHangGuard));
  EXPECT_TRUE(message().isEmpty()) << message().toStdString();
  auto stored = SecretServiceKeychain().copy({std::string(kHostPasswordService), std::string(kHostPasswordAccount)});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(asText(*stored), KeloPasswordProof::pskHex("long-Secret-43"));
}

}  // namespace
}  // namespace velmora
