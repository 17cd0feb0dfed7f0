// The application shell: single-instance windows, the coordinator that follows incoming requests
// whether or not the main window is open, the tray menu and quitting.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QWidget>

#include <memory>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/FakeEngineApp.hpp"
#include "KeloMacApp/KeloDesktopTray.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MacIncomingConsentSheet.hpp"
#include "KeloMacApp/WinIncomingApprovalView.hpp"
#include "KeloMacApp/WinIncomingSessionBox.hpp"
#include "Support/Qt/ScriptedApplicationState.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;

// The application on fake engines, a hand-driven clock and a scripted application state. Members
// are destroyed in reverse order, so app, declared last, goes first while the state it points to
// and the shared engine list still exist. Keep app last when adding a member.
struct AppHarness {
  AppHarness() {
    testing::modelTestApplication();
    // The tests close the last visible window and go on pumping events, so Qt must not take that
    // as a request to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    auto options = testing::fakeEngineAppOptions(engines, time, host);
    options.applicationState = &state;
    app = std::make_unique<KeloMacApp>(std::move(options));
  }
  QWidget* window(const char* id) { return app->windows().existing(QString::fromLatin1(id)); }
  bool shown(const char* id) { return app->windows().isShown(QString::fromLatin1(id)); }
  // Three bounded passes, so that work queued by one pass gets another to run in. It waits for no
  // condition; a result that may take longer needs pumpUntil.
  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // Rebuilds the menu before reading it, so the texts show the state at the time of the call.
  // Without a tray the list is empty, which is why callers use value(0) or check the size before
  // indexing.
  QStringList trayTexts() {
    QStringList texts;
    if (!app->tray()) return texts;
    app->tray()->rebuild();
    for (auto* action : app->tray()->menu().actions()) texts << action->text();
    return texts;
  }

  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  testing::ScriptedApplicationState state;
  testing::TestHostPasswords host;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::unique_ptr<KeloMacApp> app;
};

TEST(KeloMacApp, ShowingTheMainWindowStartsRegistrationOnceAndWindowsAreSingle) {
  AppHarness h;
  EXPECT_TRUE(h.engines.empty()) << "nothing starts before the main window appears";
  h.app->showMainWindow();
  // The engine need not exist when showMainWindow() returns. Waiting with an ASSERT also protects
  // the later engines.back() calls, which are undefined on an empty vector.
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.engines.empty(); }));
  auto* main = h.window(KeloWindowCoordinator::mainWindowID);
  ASSERT_NE(main, nullptr);
  main->close();
  h.flush();
  h.app->showMainWindow();
  h.flush();
  // Comparing pointers tells a window that was hidden and shown again from one built anew under
  // the same ID.
  EXPECT_EQ(h.window(KeloWindowCoordinator::mainWindowID), main) << "one main window, reopened";
  EXPECT_EQ(h.engines.size(), 1u) << "reopening registers nothing again";
  EXPECT_TRUE(h.app->lifecycle().isStarted());
}

TEST(KeloMacApp, AnIncomingRequestOpensTheApprovalWindowWithTheMainWindowClosed) {
  AppHarness h;
  h.app->showMainWindow();
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.engines.empty(); }));
  h.engines.back()->report(KeloDirectViewerState::ready("123456789"));
  h.flush();
  h.window(KeloWindowCoordinator::mainWindowID)->close();
  h.flush();
  ASSERT_FALSE(h.shown(KeloWindowCoordinator::mainWindowID));
  EXPECT_NE(QCoreApplication::instance(), nullptr) << "closing the last window does not quit";

  // One prompt object serves every state reported below, so its random ID stays the same and the
  // application sees a single request moving on.
  KeloIncomingPrompt prompt;
  prompt.id = *UUID::random();
  prompt.sessionID = 77;
  prompt.viewerCode = 987654321;
  // The state goes in through the engine's own callback while the main window is closed, so
  // opening the approval window cannot depend on that window being shown.
  h.engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
  ASSERT_TRUE(testing::pumpUntil([&] { return h.shown(KeloWindowCoordinator::approvalWindowID); }));
  EXPECT_FALSE(h.shown(KeloWindowCoordinator::mainWindowID));
  EXPECT_EQ(h.trayTexts().value(0), "Velmora · 원격 접속 승인 대기");

  // The same request is not shown again once the user closed its window.
  h.window(KeloWindowCoordinator::approvalWindowID)->close();
  h.engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
  // An absent window gives pumpUntil nothing to wait for, so the events are flushed and the window
  // is then checked.
  h.flush();
  EXPECT_FALSE(h.shown(KeloWindowCoordinator::approvalWindowID));

  // The user having closed the approval window does not hold back the session window: the same
  // prompt, now preparing, still opens it.
  h.engines.back()->setup.events.onIncomingState(KeloIncomingState::preparing(prompt));
  ASSERT_TRUE(testing::pumpUntil([&] { return h.shown(KeloWindowCoordinator::sessionWindowID); }));

  EXPECT_TRUE(h.app->perform(MacDesktopActions::Action::showConnection));
  EXPECT_TRUE(h.shown(KeloWindowCoordinator::mainWindowID));
}

TEST(KeloMacApp, ApprovingInTheApprovalWindowStartsTheSessionBoxWithTheMainWindowClosed) {
  AppHarness h;
  h.app->showMainWindow();
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.engines.empty(); }));
  h.window(KeloWindowCoordinator::mainWindowID)->close();
  KeloIncomingPrompt prompt;
  prompt.id = *UUID::random();
  prompt.sessionID = 78;
  prompt.viewerCode = 987654321;
  h.engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
  ASSERT_TRUE(testing::pumpUntil([&] { return h.shown(KeloWindowCoordinator::approvalWindowID); }));
  // qobject_cast yields null for a window of another class, so the assertion checks both that the
  // window exists and what type it is.
  auto* approval = qobject_cast<WinIncomingApprovalView*>(h.window(KeloWindowCoordinator::approvalWindowID));
  ASSERT_NE(approval, nullptr);
  // The detailed form answers the same request.
  auto* details = approval->findChild<QAbstractButton*>(QStringLiteral("incoming-details"));
  ASSERT_NE(details, nullptr);
  details->click();
  ASSERT_TRUE(testing::pumpUntil([&] { return h.shown(MacIncomingApprovalView::kWindowID); }));
  testing::saveScreenshot(*approval, "incoming-approval-app.png");
  // Both forms are open for the same request here; one approval under the prompt's ID shows that
  // they do not each send one.
  approval->approve();
  ASSERT_EQ(h.engines.back()->approvals.size(), 1u);
  EXPECT_EQ(h.engines.back()->approvals[0].first, prompt.id);

  // The test reports the state that follows approval itself. With the request no longer awaiting
  // an answer, the approval window and the detailed form both have to close.
  h.engines.back()->setup.events.onIncomingState(KeloIncomingState::preparing(prompt));
  ASSERT_TRUE(testing::pumpUntil([&] { return h.shown(KeloWindowCoordinator::sessionWindowID); }));
  EXPECT_NE(qobject_cast<WinIncomingSessionBox*>(h.window(KeloWindowCoordinator::sessionWindowID)), nullptr);
  EXPECT_FALSE(h.shown(KeloWindowCoordinator::approvalWindowID)) << "nothing is pending any more";
  EXPECT_FALSE(h.shown(MacIncomingApprovalView::kWindowID));
  EXPECT_FALSE(h.shown(KeloWindowCoordinator::mainWindowID));
}

TEST(KeloMacApp, TheTrayMenuFollowsRegistrationAndQuitEndsTheEngineOnce) {
  AppHarness h;
  h.app->showMainWindow();
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.engines.empty(); }));
  h.engines.back()->report(KeloDirectViewerState::ready("123456789"));
  h.flush();
  auto texts = h.trayTexts();
  // Guards the fixed indexes below: the status is row 0, the code is row 1 and quitting is the
  // last row, whatever lies between.
  ASSERT_GE(texts.size(), 2);
  EXPECT_EQ(texts[0], "Velmora · 연결 준비됨");
  EXPECT_EQ(texts[1], "내 접속번호 · 123456789");
  EXPECT_EQ(texts.back(), "Velmora 종료");

  h.engines.back()->report(KeloDirectViewerState::failed("gateway_closed"));
  h.flush();
  texts = h.trayTexts();
  // Joining the rows finds the code label at any position, not just in row 1 where it stood
  // before.
  EXPECT_FALSE(texts.join('|').contains("내 접속번호")) << "the code row goes with the registration";

  // Two calls with no events handled between them: the second meets a quit already under way and
  // must not ask the engine for another shutdown.
  h.app->quit();
  h.app->quit();
  ASSERT_TRUE(testing::pumpUntil([&] { return h.engines.back()->shutdowns == 1; }));
  EXPECT_EQ(h.app->actions().status(), MacDesktopActions::Status::quitting);
  EXPECT_TRUE(h.app->model().registration().state().lifecycleSuspended);
}

}  // namespace
}  // namespace velmora
