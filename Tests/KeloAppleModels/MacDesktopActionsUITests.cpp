// The application status, the actions and the menu rows, as tables; the model is a real one over
// a stand-in engine where a row needs it.
#include <gtest/gtest.h>

#include <QStringList>

#include <memory>

#include "KeloAppleModels/MacDesktopActions.hpp"
#include "KeloAppleModels/MacDesktopMenu.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {
namespace {

using Status = MacDesktopActions::Status;
using Action = MacDesktopActions::Action;
using Facts = MacDesktopActions::ModelFacts;

// The rows that set more than one fact pair the deciding fact with others it has to outrank. Read
// together they give the order: quitting, the identity read, suspension, an approval, an incoming
// session, the viewer, an alias lookup, reconnecting, registered, and offline when nothing
// applies. A new status needs a row that also sets the facts it must beat.
TEST(MacDesktopActions, StatusFollowsThePriorityOfItsRules) {
  // Builds a Facts value inside an expression: the row's lambda changes only the facts it names
  // and the rest keep their defaults.
  auto with = [](auto set) {
    Facts facts;
    set(facts);
    return facts;
  };
  struct Case {
    const char* name;
    bool quitting;
    // Empty means there is no model at all, which must read the same as a model with nothing going
    // on: both rows expect offline.
    std::optional<Facts> facts;
    Status status;
  } cases[] = {
      {"quitting wins", true, with([](Facts& f) { f.identityLoading = true; }), Status::quitting},
      {"no model", false, std::nullopt, Status::offline},
      {"nothing", false, Facts{}, Status::offline},
      {"keychain", false, with([](Facts& f) { f.identityLoading = f.lifecycleSuspended = true; }), Status::checkingIdentity},
      {"cancelled keychain beats suspension and requests", false,
       with([](Facts& f) { f.identityLoading = f.identityRequestCancelled = f.lifecycleSuspended = f.incomingBusy = true; }),
       Status::cancellingIdentity},
      {"suspended", false, with([](Facts& f) { f.lifecycleSuspended = f.gatewayReady = true; }), Status::suspended},
      {"approval beats viewer", false,
       with([](Facts& f) { f.incomingAwaitingApproval = f.incomingBusy = f.viewerVisible = true; }), Status::incomingApproval},
      {"incoming session", false, with([](Facts& f) { f.incomingBusy = f.viewerVisible = true; }), Status::incomingSession},
      {"viewer", false, with([](Facts& f) { f.viewerVisible = f.aliasLoading = true; }), Status::viewer},
      {"alias", false, with([](Facts& f) { f.aliasLoading = f.gatewayConnectionBusy = true; }), Status::resolvingAlias},
      {"reconnecting", false, with([](Facts& f) { f.gatewayConnectionBusy = f.gatewayReady = true; }), Status::reconnecting},
      {"registered", false, with([](Facts& f) { f.gatewayReady = true; }), Status::registered},
  };
  // The row's name goes into the failure message, since the loop reports the same source line for
  // each row.
  for (const auto& c : cases) EXPECT_EQ(MacDesktopActions::statusFor(c.quitting, c.facts), c.status) << c.name;
}

TEST(MacDesktopActions, LabelsAndPagesReadBothWays) {
  // The order matters: a label's index is cast to Status below, so the list has to follow the
  // enum's numeric values. Index 1, for example, is the label the menu test expects for
  // registered. Inserting a status in the middle of the enum shifts the later entries here too.
  const QStringList labels{"서버 미연결",          "연결 준비됨",      "키링 확인 대기",
                           "취소한 키링 응답 대기", "사용자 세션 복귀 대기", "원격 접속 승인 대기",
                           "이 컴퓨터의 수신 연결 진행 중", "다른 장치에 원격 접속 중", "별칭 확인 중",
                           "연결 정리 후 종료 중",     "서버 연결 또는 재접속 대기"};
  for (int i = 0; i < labels.size(); ++i) {
    const auto status = static_cast<Status>(i);
    EXPECT_EQ(MacDesktopActions::label(status), labels[i]);
    // The reverse lookup has to return the same status, which also requires the labels to differ
    // from each other; two equal texts could not both map back.
    EXPECT_EQ(MacDesktopActions::status(labels[i]), status);
  }
  // This is the label at index 1 without its last syllable, so a prefix is not enough for a match.
  EXPECT_FALSE(MacDesktopActions::status("연결 준비"));
  EXPECT_EQ(MacDesktopActions::page(4), MacDesktopActions::Page::settings);
  // Index 4 is the last page, so 5 is the first value past the end; it and a negative index give
  // an empty result, not a clamped page.
  EXPECT_FALSE(MacDesktopActions::page(5));
  EXPECT_FALSE(MacDesktopActions::page(-1));
}

TEST(MacDesktopActions, StopAllNeedsSomethingToStop) {
  EXPECT_FALSE(MacDesktopActions::stopAllPossible(Facts{}));
  // The unary plus turns each captureless lambda into a plain function pointer. Without it every
  // lambda has its own type and the braced list could not be deduced. A lambda added here must
  // therefore capture nothing.
  for (auto set : {+[](Facts& f) { f.gatewayReady = true; }, +[](Facts& f) { f.gatewayConnectionBusy = true; },
                   +[](Facts& f) { f.identityLoading = true; }, +[](Facts& f) { f.viewerVisible = true; },
                   +[](Facts& f) { f.incomingBusy = true; }, +[](Facts& f) { f.aliasLoading = true; }}) {
    // Fresh facts on each pass, so every fact is shown to be enough by itself.
    Facts facts;
    set(facts);
    EXPECT_TRUE(MacDesktopActions::stopAllPossible(facts));
  }
}

TEST(MacDesktopMenu, RowsShowTheStatusTheCodeAndTheirEnabling) {
  // The default state has no access code, no viewer and nothing to stop, which gives the shortest
  // form of the rows above the quit entry.
  MacDesktopMenuState offline;
  auto rows = macDesktopMenuRows(offline, true);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].text, "Velmora · 서버 미연결");
  EXPECT_EQ(rows[1].kind, MacDesktopMenuRow::Kind::separator);
  const QStringList buttons{"Velmora 열기", "설정", "로그 보기", "원격 화면 보기"};
  // The buttons start after the status row and the separator, so button i sits at row 2 + i: the
  // last one, the remote screen, is row 5.
  for (int i = 0; i < buttons.size(); ++i) EXPECT_EQ(rows[2 + i].text, buttons[i]);
  EXPECT_EQ(rows[3].shortcut, "") << "no shortcut a tray menu could not take";
  EXPECT_FALSE(rows[5].enabled) << "no viewer to show";
  EXPECT_EQ(rows[7].action, Action::stopAll);
  EXPECT_FALSE(rows[7].enabled) << "nothing to stop";
  // The destructive mark does not depend on enabling: the row carries it even while it is
  // disabled.
  EXPECT_TRUE(rows[7].destructive);
  EXPECT_FALSE(rows[7].toolTip.isEmpty());
  EXPECT_EQ(rows[9].text, "Velmora 종료");
  EXPECT_EQ(rows[9].shortcut, "Ctrl+Q");

  // With a code present a row is inserted after the status, so what follows moves down by one: the
  // viewer button goes from row 5 to 6 and stop-all from 7 to 8. Leaving out the quit entry also
  // drops the row before it, hence 10 + 1 - 2 = 9.
  MacDesktopMenuState registered{Status::registered, QStringLiteral("123456789"), true, true};
  rows = macDesktopMenuRows(registered, false);
  ASSERT_EQ(rows.size(), 9u) << "the tools menu has no quit row";
  EXPECT_EQ(rows[0].text, "Velmora · 연결 준비됨");
  EXPECT_EQ(rows[1].text, "내 접속번호 · 123456789");
  EXPECT_TRUE(rows[6].enabled);
  EXPECT_TRUE(rows[8].enabled);
  EXPECT_EQ(rows.back().action, Action::stopAll);
}

// Builds a model that is never asked to register, so it has no session and nothing to stop. The
// manual clock's shared state is not kept by the caller, so time stands still and delayed work
// never falls due.
std::unique_ptr<ViewerSessionModel> idleModel() {
  testing::modelTestApplication();
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
  dependencies.engines = [](KeloEngineFacade::Setup setup) {
    return std::make_shared<testing::FakeEngine>(std::move(setup));
  };
  dependencies.timers = std::make_unique<testing::ManualModelTimers>(std::make_shared<testing::ManualModelTimers::Shared>());
  return std::make_unique<ViewerSessionModel>(std::move(dependencies));
}

TEST(MacDesktopActions, ActionsOpenWindowsAndQuitOnlyOnce) {
  auto model = idleModel();
  MacDesktopActions actions(model.get(), MacDesktopActions::Page::connection);
  QStringList opened;
  int activations = 0;
  int terminations = 0;
  // The three callbacks only record their calls, so a quit can be performed here without ending
  // the test process.
  auto open = [&](const QString& id) { opened << id; };
  auto activate = [&] { ++activations; };
  auto terminate = [&] { ++terminations; };

  EXPECT_FALSE(actions.perform(Action::showViewer, open, activate, terminate)) << "no viewer session";
  EXPECT_FALSE(actions.perform(Action::stopAll, open, activate, terminate)) << "nothing to stop";

  // Both requests succeed although the second changes neither page nor flag; the revision is what
  // tells them apart, going from 0 to 2.
  EXPECT_TRUE(actions.perform(Action::showDiagnostics, open, activate, terminate));
  EXPECT_TRUE(actions.perform(Action::showDiagnostics, open, activate, terminate));
  EXPECT_EQ(actions.page(), MacDesktopActions::Page::settings);
  EXPECT_TRUE(actions.diagnosticsRequested());
  EXPECT_EQ(actions.diagnosticsRevision(), 2u) << "a second request scrolls again";
  // Choosing a page by hand withdraws the pending diagnostics request.
  actions.select(MacDesktopActions::Page::recents);
  EXPECT_FALSE(actions.diagnosticsRequested());

  EXPECT_TRUE(actions.perform(Action::showConnection, open, activate, terminate));
  EXPECT_EQ(actions.page(), MacDesktopActions::Page::connection);
  // Two diagnostics requests and one connection request make three openings of the same window.
  // The exact list also proves that the two refused actions opened nothing.
  EXPECT_EQ(opened, QStringList({"kelo-main", "kelo-main", "kelo-main"}));
  EXPECT_EQ(activations, 3);

  // The first quit calls terminate before the event loop gets a chance to run, as the model is
  // idle; the second is refused and must not call it again.
  EXPECT_TRUE(actions.perform(Action::quit, open, activate, terminate));
  EXPECT_FALSE(actions.perform(Action::quit, open, activate, terminate));
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(actions.status(), Status::quitting);
  EXPECT_TRUE(model->registration().state().lifecycleSuspended);
  EXPECT_EQ(model->registration().state().lifecycleMessage,
            "앱 종료를 위해 연결을 정리했습니다. 복귀 시 기존 등록이 확인된 장치의 서버 연결만 복구합니다.");
  // The page stays at connection, the one chosen before the quit, because select is ignored from
  // then on.
  actions.select(MacDesktopActions::Page::settings);
  EXPECT_EQ(actions.page(), MacDesktopActions::Page::connection) << "nothing is accepted after a quit";
}

TEST(MacDesktopActions, AReleasedModelReadsOfflineAndRefusesEverything) {
  auto model = idleModel();
  MacDesktopActions actions(model.get(), MacDesktopActions::Page::connection);
  // The actions were given a plain pointer and do not own the model, so they have to notice its
  // destruction themselves. Showing the connection page, which works with a live model, is then
  // refused.
  model.reset();
  EXPECT_EQ(actions.status(), Status::offline);
  EXPECT_FALSE(actions.perform(Action::showConnection, [](const QString&) {}, [] {}, [] {}));
}

}  // namespace
}  // namespace velmora
