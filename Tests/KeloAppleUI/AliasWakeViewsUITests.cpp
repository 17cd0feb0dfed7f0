// The alias form and the wake form over the application model bound to a scripted engine: which
// controls are enabled when, what withdraws a confirmation or a typed password, and what reaches
// the engine. Pictures of both are left for review.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/GatewayWakeModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleUI/AliasManagementView.hpp"
#include "KeloAppleUI/GatewayWakeView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

// Each test builds a Form, which binds a registered model to a fake engine and puts one real view
// on a panel. The test then acts through clicks, keys, setters or reported states, and checks both
// the widgets, found by object name, and the requests the engine recorded. The engine answers only
// when a test calls a recorded completion by hand, so a busy state lasts as long as the test needs
// it. Reports and completions are followed by a flush before widgets are read. Table-driven tests
// make a fresh Form for every case, so no typed text, request or cancellation carries over.
const QString kStopped = "대기를 중단했습니다. 이미 제출된 변경은 취소됐다고 보장할 수 없습니다. 서버에 다시 연결해 확인하세요.";

// Searches the whole tree below root, not just its direct children. The default type suits checks
// that any widget can answer, such as visibility; a caller that needs text or clicks names the
// class. A missing name, or one on a widget of another class, records a failure and returns null.
template <class T = QWidget>
T* named(QWidget& root, const char* name) {
  auto* found = root.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// The result of saving is not checked, so a picture never decides whether a test passes.
void save(QWidget& widget, const char* name) {
  widget.grab().save(QString::fromStdString(testing::screenshotPath(name).string()));
}

// The host code is the same 555666777 that the wake tests treat as this device's own, so the
// request reads as one addressed to this device. The id is new on every call.
KeloIncomingPrompt prompt() {
  KeloIncomingPrompt p;
  p.id = *UUID::random();
  p.sessionID = 41;
  p.viewerCode = 123456789;
  p.hostCode = 555666777;
  return p;
}

// The application model, registered and bound over a verified connection unless told otherwise,
// with one of the forms on a dark panel as the main window shows them.
template <class View>
struct Form : testing::RegisteredModel {
  // The connection is reported and flushed before the view exists, so the view is built over a
  // settled model and its first state already reflects the verified flag. Later changes then test
  // its updates rather than its construction.
  explicit Form(bool verified = true, testing::RegisteredModelOptions options = {}) : RegisteredModel(std::move(options)) {
    connection = engine->reportConnection(verified);
    flush();
    panel.setPalette(Win::darkPalette());
    panel.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(16, 16, 16, 16);
    view = new View(*model, &panel);
    layout->addWidget(view);
    // The two 16-pixel margins leave 376 of the 408 pixels to the form. The height of 10 is only a
    // start, since the layout's minimum height raises it.
    panel.resize(408, 10);
    panel.show();
    flush();
  }
  // Accepts push buttons and tool buttons alike through their common base. A disabled button is a
  // failure here, because a click on it would be ignored and the later checks would mislead. The
  // assertion leaves only this method, so the calling test goes on. The flush lets callers read
  // the outcome at once.
  void click(const char* name) {
    auto* button = named<QAbstractButton>(panel, name);
    ASSERT_TRUE(button->isEnabled()) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    flush();
  }
  // Asks whether the widget would be visible if the panel were, so the answer depends on what the
  // form hides and not on the panel's own visibility.
  bool shown(const char* name) { return named(panel, name)->isVisibleTo(&panel); }
  bool enabled(const char* name) { return named(panel, name)->isEnabled(); }
  QString text(const char* name) { return named<QLabel>(panel, name)->text(); }
  void picture(const char* name) {
    // Rows come and go with the state, so the panel is fitted to its present contents before it is
    // drawn.
    panel.adjustSize();
    flush();
    save(panel, name);
  }

  // Owns the view through Qt's parent relation. As a member it is destroyed before the
  // RegisteredModel base, so the view goes while the model it refers to is still alive.
  QWidget panel;
  View* view = nullptr;
  std::shared_ptr<testing::FakeEngine::Connection> connection;
};

using WakeForm = Form<GatewayWakeView>;
using AliasForm = Form<AliasManagementView>;

// Rows with a verified connection and no arrange step differ only in the target, so they test how
// it is read: 123-456-789 counts as nine digits, while 555 666 777 is still recognised as this
// device's own code despite its spaces.
TEST(GatewayWakeView, TheButtonWantsAnotherDevicesCodeAndAnIdleVerifiedRegistration) {
  struct Case {
    const char* name;
    QString target;
    bool verified;
    std::function<void(WakeForm&)> arrange;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"a code", "123456789", true, {}, true},
      {"a code with hyphens", "123-456-789", true, {}, true},
      {"an alias", "office-mac", true, {}, false},
      {"eight digits", "12345678", true, {}, false},
      {"a first digit 0", "012345678", true, {}, false},
      {"this device's own code", "555 666 777", true, {}, false},
      {"an unverified connection", "123456789", false, {}, false},
      {"a request running", "123456789", true,
       [](WakeForm& f) { ASSERT_TRUE(f.model->wake().submit("987654321")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WakeForm f(c.verified);
    f.view->setTarget(c.target);
    // Most rows leave this function empty, and calling an empty std::function would throw. The
    // running request goes straight to the model with another target, so the valid code in the
    // form stays and only the busy state can disable the button.
    if (c.arrange) c.arrange(f);
    f.flush();
    EXPECT_EQ(f.enabled("gateway-wake-request"), c.enabled);
    // The expected value comes from the model rather than from the table, so the requirement text
    // is checked separately from the button.
    EXPECT_EQ(f.shown("gateway-wake-requirement"), !f.model->wake().available());
  }
}

TEST(GatewayWakeView, ConfirmsSendsAndShowsTheResult) {
  WakeForm f;
  f.view->setTarget("123 456 789");
  f.click("gateway-wake-request");
  ASSERT_TRUE(f.shown("gateway-wake-confirmation"));
  EXPECT_EQ(f.text("gateway-wake-confirmation-title"), "123 456 789 장치의 깨우기를 요청할까요?");
  EXPECT_TRUE(f.engine->wakeRequests.empty()) << "nothing before the confirmation";
  f.picture("wake-form-confirmation.png");

  f.click("gateway-wake-confirm");
  EXPECT_FALSE(f.shown("gateway-wake-confirmation"));
  ASSERT_EQ(f.engine->wakeRequests.size(), 1u);
  // The spaces shown in the confirmation title are gone by the time the code reaches the engine.
  EXPECT_EQ(f.engine->wakeRequests[0].target, "123456789");
  EXPECT_TRUE(f.shown("gateway-wake-busy"));
  EXPECT_FALSE(f.enabled("gateway-wake-request"));
  f.picture("wake-form-busy.png");

  f.engine->wakeRequests[0].completion(3);
  // The completion's outcome is picked up in two steps: the main queue is drained first, then the
  // flush brings the form up to date.
  ASSERT_TRUE(testing::drainMain());
  f.flush();
  EXPECT_FALSE(f.shown("gateway-wake-busy"));
  EXPECT_EQ(f.text("gateway-wake-result"), GatewayWakeModel::acceptedText(3));
  f.picture("wake-form-result.png");

  // "취소" withdraws the confirmation without sending.
  f.click("gateway-wake-request");
  f.click("gateway-wake-cancel");
  EXPECT_FALSE(f.shown("gateway-wake-confirmation"));
  EXPECT_EQ(f.engine->wakeRequests.size(), 1u);
}

// Every change is applied twice, to separate forms: once while the question is open and nothing
// has been sent, and once while a sent request waits. The first must close the question, the
// second must cancel exactly that request.
TEST(GatewayWakeView, ChangesAroundTheFormWithdrawTheConfirmationAndStopTheWait) {
  struct Case {
    const char* name;
    std::function<void(WakeForm&)> change;
  };
  const std::vector<Case> cases = {
      {"the target edited", [](WakeForm& f) { f.view->setTarget("123456788"); }},
      {"a gateway reconnect",
       [](WakeForm& f) {
         // The same code comes back after the reconnect, so it is the passage through registering
         // that counts. The next case is the reverse: the code changes without a registering state
         // in between.
         f.report(KeloDirectViewerState::registering());
         f.report(KeloDirectViewerState::ready(testing::RegisteredModel::kOwnCode));
       }},
      {"another access code", [](WakeForm& f) { f.report(KeloDirectViewerState::ready("111222333")); }},
      {"the user stopped everything", [](WakeForm& f) { f.model->registration().endAllRemoteConnectionsFromUser(); }},
      {"the user left",
       [](WakeForm& f) { f.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive); }},
      {"sleep", [](WakeForm& f) { f.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep); }},
      {"the form hidden", [](WakeForm& f) { f.panel.hide(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block destroys this form before the second one is built, so the two phases never
      // share an engine.
      WakeForm f;
      f.view->setTarget("123456789");
      f.click("gateway-wake-request");
      ASSERT_TRUE(f.view->confirming());
      c.change(f);
      f.flush();
      EXPECT_FALSE(f.view->confirming());
    }
    WakeForm f;
    f.view->setTarget("123456789");
    f.click("gateway-wake-request");
    f.click("gateway-wake-confirm");
    ASSERT_EQ(f.engine->wakeRequests.size(), 1u);
    c.change(f);
    f.flush();
    EXPECT_FALSE(f.model->wake().state().busy);
    ASSERT_EQ(f.engine->cancelledWakes.size(), 1u);
    // Comparing ids shows that the cancellation names the request that was sent, which a count
    // alone would not.
    EXPECT_EQ(f.engine->cancelledWakes[0], f.engine->wakeRequests[0].id);
    EXPECT_EQ(f.engine->wakeRequests.size(), 1u) << "nothing is sent again by itself";
  }
}

TEST(AliasManagementView, TheActionsWantAnAliasAPasswordAndAnIdleVerifiedRegistration) {
  struct Case {
    const char* name;
    bool verified;
    const char* alias;
    const char* password;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"both typed", true, "office", "manage-1", true},
      {"no password", true, "office", "", false},
      {"no alias", true, "", "manage-1", false},
      {"an unverified connection", false, "office", "manage-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AliasForm f(c.verified);
    // The section starts closed, so it is opened before its fields are examined.
    f.view->setExpanded(true);
    f.flush();
    // The password field itself is closed while the form cannot act.
    EXPECT_EQ(f.enabled("own-alias-password"), c.verified);
    named<QLineEdit>(f.panel, "own-alias-name")->setText(c.alias);
    // setText works on a disabled field too, so the unverified row is given both values and its
    // buttons have to stay disabled because of the connection, not because of a missing entry.
    named<QLineEdit>(f.panel, "own-alias-password")->setText(c.password);
    f.flush();
    EXPECT_EQ(f.enabled("own-alias-set"), c.enabled);
    EXPECT_EQ(f.enabled("own-alias-delete"), c.enabled);
    EXPECT_EQ(f.shown("own-alias-unavailable"), !c.verified);
  }
}

// Going past a limit clears the whole field instead of cutting the text to fit, so a shortened
// password or alias can't be submitted unnoticed. The limits themselves, 64 password characters
// and 128 alias bytes, are still accepted.
TEST(AliasManagementView, FieldLimitsEmptyTheField) {
  AliasForm f;
  f.view->setExpanded(true);
  auto* password = named<QLineEdit>(f.panel, "own-alias-password");
  QTest::keyClicks(password, QString(64, u'p'));
  EXPECT_EQ(password->text().size(), 64);
  QTest::keyClicks(password, "p");
  EXPECT_TRUE(password->text().isEmpty()) << "a 65th character";
  password->insert(QString(65, u'가').left(86));  // 258 UTF-8 bytes
  EXPECT_TRUE(password->text().isEmpty());

  auto* alias = named<QLineEdit>(f.panel, "own-alias-name");
  alias->insert(QString(128, u'a'));
  EXPECT_EQ(alias->text().size(), 128);
  // Without this the next insertion would be added to the 128 characters already there, and the
  // test would measure 257 instead of 129.
  alias->clear();
  alias->insert(QString(129, u'a'));
  EXPECT_TRUE(alias->text().isEmpty()) << "129 bytes pasted";
}

// Follows one alias through registration, a cancelled release and a confirmed one. The password is
// typed anew before each action because both sending and cancelling empty the field, while the
// alias is typed once and stays.
TEST(AliasManagementView, RegistersAndReleasesThroughTheModelEmptyingThePassword) {
  AliasForm f;
  EXPECT_FALSE(f.view->expanded());
  EXPECT_FALSE(f.shown("own-alias-name")) << "closed at first";
  EXPECT_EQ(named<QToolButton>(f.panel, "own-alias-disclosure")->text(), "내 별칭 · 등록 상태 미확인");
  f.click("own-alias-disclosure");
  ASSERT_TRUE(f.shown("own-alias-name"));
  QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-name"), "office-pc");
  QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-password"), "manage-1");
  QTest::keyClick(named<QLineEdit>(f.panel, "own-alias-password"), Qt::Key_Return);
  EXPECT_TRUE(f.engine->aliasChanges.empty()) << "return does nothing";
  f.click("own-alias-set");
  ASSERT_EQ(f.engine->aliasChanges.size(), 1u);
  EXPECT_EQ(f.engine->aliasChanges[0].alias, "office-pc");
  EXPECT_EQ(f.engine->aliasChanges[0].password, "manage-1");
  EXPECT_EQ(f.engine->aliasChanges[0].operation, KeloAliasOperation::set);
  // Emptied as soon as the change is handed over, before the engine has answered.
  EXPECT_TRUE(named<QLineEdit>(f.panel, "own-alias-password")->text().isEmpty());
  EXPECT_EQ(named<QLineEdit>(f.panel, "own-alias-name")->text(), "office-pc") << "the alias stays";
  EXPECT_TRUE(f.shown("own-alias-busy"));
  // The engine answers with the alias as confirmed, and the disclosure button then shows it in
  // place of the unknown status.
  f.engine->aliasChanges[0].completion(std::string("office-pc"));
  ASSERT_TRUE(testing::drainMain());
  f.flush();
  EXPECT_EQ(f.text("own-alias-result"), "서버가 별칭 등록을 확인했습니다.");
  EXPECT_EQ(named<QToolButton>(f.panel, "own-alias-disclosure")->text(), "내 별칭 · office-pc");
  EXPECT_TRUE(f.shown("own-alias-history-forget"));
  f.picture("alias-form-confirmed.png");

  // Releasing asks first; its "취소" sends nothing and empties the password.
  QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-password"), "manage-1");
  f.click("own-alias-delete");
  // The click has already returned while the question is open, so the box is reached through the
  // view and its buttons are searched for in the box, not in the panel.
  auto* box = f.view->deleteConfirmation();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "이 별칭을 서버에서 해제할까요?");
  EXPECT_EQ(f.engine->aliasChanges.size(), 1u);
  QTest::mouseClick(box->findChild<QPushButton*>("own-alias-delete-cancel"), Qt::LeftButton);
  f.flush();
  EXPECT_EQ(f.view->deleteConfirmation(), nullptr);
  EXPECT_EQ(f.engine->aliasChanges.size(), 1u);
  EXPECT_TRUE(named<QLineEdit>(f.panel, "own-alias-password")->text().isEmpty());

  QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-password"), "manage-1");
  f.click("own-alias-delete");
  // Fetched again because the earlier box was dismissed and the old pointer must not be used.
  box = f.view->deleteConfirmation();
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box->findChild<QPushButton*>("own-alias-delete-confirm"), Qt::LeftButton);
  f.flush();
  ASSERT_EQ(f.engine->aliasChanges.size(), 2u);
  EXPECT_EQ(f.engine->aliasChanges[1].operation, KeloAliasOperation::release);
  // The password typed before the question is held until the answer and sent with the release.
  EXPECT_EQ(f.engine->aliasChanges[1].password, "manage-1");
}

TEST(AliasManagementView, ChangesAroundTheFormEmptyThePasswordAndStopTheWait) {
  struct Case {
    const char* name;
    std::function<void(AliasForm&)> change;
  };
  const std::vector<Case> cases = {
      {"the section closed", [](AliasForm& f) { f.view->setExpanded(false); }},
      {"an incoming request",
       [](AliasForm& f) { f.incoming(KeloIncomingState::awaitingApproval(prompt())); }},
      {"the user left",
       [](AliasForm& f) { f.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive); }},
      {"a gateway reconnect", [](AliasForm& f) { f.report(KeloDirectViewerState::registering()); }},
      {"the form hidden", [](AliasForm& f) { f.panel.hide(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AliasForm f;
    f.view->setExpanded(true);
    QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-name"), "office");
    QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-password"), "manage-1");
    f.click("own-alias-set");
    ASSERT_EQ(f.engine->aliasChanges.size(), 1u);
    // Sending has already emptied the field, so without this second entry the check for an empty
    // password would pass whatever the change did. It also shows that the field takes input while
    // a change is waiting.
    QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-password"), "typed-again");
    c.change(f);
    f.flush();
    EXPECT_TRUE(named<QLineEdit>(f.panel, "own-alias-password")->text().isEmpty());
    EXPECT_FALSE(f.model->aliasManagement().state().busy);
    ASSERT_EQ(f.engine->cancelledChanges.size(), 1u);
    // The change already handed to the engine is cancelled by its own id; clearing the field alone
    // would leave it waiting.
    EXPECT_EQ(f.engine->cancelledChanges[0], f.engine->aliasChanges[0].id);
  }
}

TEST(AliasManagementView, AFullHistorySaysThatThisGatewaysChangesAreNotRecorded) {
  test::TempDirectory folder;
  // Declared before the form, which keeps a pointer to it, so that it outlives the form. The
  // folder comes first for the same reason: it holds the file behind these defaults.
  UserDefaults defaults(folder.path() / "defaults.json");
  OwnAliasHistory full;
  // The host name differs in each round, from gateway-0.invalid to gateway-15.invalid, so the same
  // access code makes sixteen separate entries instead of one overwritten entry. Each update must
  // succeed, which shows that sixteen still fit.
  for (int i = 0; i < 16; ++i) {
    const auto scope = OwnAliasScope::make(SavedGatewayScope{"gateway-" + std::to_string(i) + ".invalid", 17984},
                                           testing::testIdentity().installID);
    ASSERT_TRUE(full.update(*scope, "555666777", "alias" + std::to_string(i), 1'765'000'000'000));
  }
  // Written before the form is made, so the model finds a full history when it starts.
  ASSERT_TRUE(DefaultsOwnAliasPersistence(defaults).write(*full.encoded()));
  AliasForm f(true, {.defaults = &defaults});
  f.view->setExpanded(true);
  f.flush();
  EXPECT_TRUE(f.shown("own-alias-history-full"));
  EXPECT_TRUE(f.enabled("own-alias-password")) << "changes still go";
  f.picture("alias-form-history-full.png");
}

// The engine's completion is never called here, so the outcome stays unknown after the stop. The
// form then closes its password field and shows itself as unavailable even though the connection
// was verified and no reconnect was reported.
TEST(AliasManagementView, AStoppedWaitStaysUncertainUntilTheNextRegistration) {
  AliasForm f;
  f.view->setExpanded(true);
  QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-name"), "office");
  QTest::keyClicks(named<QLineEdit>(f.panel, "own-alias-password"), "manage-1");
  f.click("own-alias-set");
  f.click("own-alias-stop");
  EXPECT_EQ(f.text("own-alias-result"), kStopped);
  EXPECT_TRUE(f.shown("own-alias-unavailable"));
  EXPECT_FALSE(f.enabled("own-alias-password"));
  EXPECT_EQ(f.text("own-alias-history"), "이전 변경 결과 미확인 · 서버에 다시 확인하세요.");
  f.picture("alias-form-uncertain.png");
}

}  // namespace
}  // namespace velmora
