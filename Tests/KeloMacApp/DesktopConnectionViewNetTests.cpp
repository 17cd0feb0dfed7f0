// The main window over the real engine registered with the test gateway on loopback.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloAppleUI/WinValueField.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using testing::named;

// Walks one registration through its whole life in a single test, because each step needs the
// state the one before it left: register, copy the code, renew the password, disconnect, then
// register again by hand. The code is read from the gateway itself, so the window is compared with
// the other end and not with its own model.
TEST(DesktopConnectionViewLoopback, ShowsCopiesRenewsRegistersAndDisconnects) {
  testing::qtTestApplication();
  testing::TestGateway::Options gatewayOptions;
  gatewayOptions.registry = testing::TestGateway::Registry{};
  testing::TestGateway gateway(gatewayOptions);

  auto time = std::make_shared<testing::ManualModelTimers::Shared>();
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
  dependencies.engines = makeDirectEngineFactory();
  dependencies.timers = std::make_unique<testing::ManualModelTimers>(time);
  // The port is taken from the running gateway, so the gateway has to be constructed before these
  // dependencies are filled in.
  dependencies.launch.defaultGatewayHost = "127.0.0.1";
  dependencies.launch.defaultGatewayPort = gateway.port();
  dependencies.launch.autoRegister = true;
  ViewerSessionModel model(std::move(dependencies));
  MacDesktopActions actions(&model, MacDesktopActions::Page::connection);
  testing::TestHostPasswords host;
  auto view = std::make_unique<DesktopConnectionView>(model, actions, host.passwords);
  view->show();

  model.registration().registerDefaultGatewayIfNeeded();
  ASSERT_TRUE(testing::pumpUntil([&] { return model.registration().state().gatewayReady; }))
      << model.registration().state().status.toStdString();
  const auto code = gateway.codeOf(testing::testIdentity().deviceID);
  ASSERT_TRUE(code);
  auto* field = named<WinValueField>(*view, "host-access-code");
  // The model being ready does not mean the field has been redrawn, so the placeholder is waited
  // out separately.
  ASSERT_TRUE(testing::pumpUntil([&] { return field->text() != "--- --- ---"; }));
  EXPECT_TRUE(QRegularExpression("^\\d{3} \\d{3} \\d{3}$").match(field->text()).hasMatch()) << field->text().toStdString();
  // The field shows eleven characters, nine digits and two blanks; the gateway's code has no
  // blanks, so they are removed before comparing.
  EXPECT_EQ(QString(field->text()).remove(' ').toStdString(), *code);
  testing::saveScreenshot(*view, "main-connect-loopback.png");

  testing::clickInView(*view, named(*view, "host-access-code-copy"));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *code);

  // The old text is kept because the new password is random; the only thing to wait for is that
  // the field differs from it.
  auto* oneTime = named<WinValueField>(*view, "host-one-time-password");
  const QString before = oneTime->text();
  testing::clickInView(*view, named(*view, "host-one-time-renew"));
  ASSERT_TRUE(testing::pumpUntil([&] { return oneTime->text() != before; }));
  // Renewal takes effect: the old password no longer proves anything.
  EXPECT_EQ(host.passwords.pskList().size(), 1u);

  actions.select(MacDesktopActions::Page::settings);
  auto* disconnect = named<QAbstractButton>(*view, "gateway-disconnect");
  ASSERT_TRUE(testing::pumpUntil([&] { return disconnect->isEnabled(); }));
  testing::clickInView(*view, disconnect);
  ASSERT_TRUE(testing::pumpUntil([&] { return !model.registration().state().gatewayReady; }));
  EXPECT_TRUE(testing::pumpUntil([&] { return field->text() == "--- --- ---"; }));
  // Index 0 is the first connection the gateway took. Its closing is checked at the gateway's end,
  // since the model could report a disconnect while the socket stayed open.
  const auto first = gateway.waitForSession(0);
  EXPECT_TRUE(testing::pumpUntil([&] { return first->isClosed(); })) << "the gateway connection was torn down";

  auto* hostField = named<QLineEdit>(*view, "gateway-host");
  auto* portField = named<QLineEdit>(*view, "gateway-port");
  // Key clicks insert at the cursor, so text already in the field would end up mixed into the
  // address unless it is cleared first.
  hostField->clear();
  QTest::keyClicks(hostField, "127.0.0.1");
  portField->clear();
  QTest::keyClicks(portField, QString::number(gateway.port()));
  auto* registerButton = named<QAbstractButton>(*view, "gateway-register");
  ASSERT_TRUE(registerButton->isEnabled());
  testing::clickInView(*view, registerButton);
  ASSERT_TRUE(testing::pumpUntil([&] { return model.registration().state().gatewayReady; }))
      << model.registration().state().error.toStdString();
  EXPECT_EQ(QString(field->text()).remove(' ').toStdString(), *code) << "the same identity gets its code back";

  // The view holds on to the model, the actions and the passwords, so it goes first. The shutdown
  // callback writes to a local variable, which is why the test pumps until it has run before
  // leaving the scope.
  view.reset();
  bool done = false;
  model.registration().shutdown(2.0, [&](bool) { done = true; });
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
}

}  // namespace
}  // namespace velmora
