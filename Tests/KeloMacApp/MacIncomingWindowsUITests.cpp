// The two host windows: the approval window for a pending request and the running-session box,
// over a model whose engine is a fake, with the clock, the timers and the input probe in the
// test's hands.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "KeloAppleModels/FileFinalizationNoticeText.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/IncomingTestSupport.hpp"
#include "KeloMacApp/WinIncomingSessionBox.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "Support/HostClipboardSession.hpp"

namespace velmora {
namespace {

using testing::agreeWithViewer;
using testing::child;
using testing::Hosting;
using testing::text;

// Checks the two time helpers with offsets from one fixed start. The remaining time is 30 seconds
// minus the time gone by, rounded down and held at 0. The elapsed text is the time gone by in
// whole seconds, rounded down, and stays at zero for a moment before the start.
TEST(IncomingWindowTime, CountdownAndElapsedFollowTheStart) {
  const QDateTime start = QDateTime::currentDateTime();
  // Offsets are given in seconds and turned into whole milliseconds, so a case can fall between
  // two seconds: 0.4 becomes 400 ms.
  const auto after = [&](double seconds) { return start.addMSecs(static_cast<qint64>(seconds * 1000)); };
  struct Case {
    double seconds;
    int remaining;
    const char* elapsed;
  };
  // At 0.4 s and at 0.6 s there are 29.6 s and 29.4 s left, and both show 29, so the fraction is
  // cut and not rounded to the nearest second. A start 5 s in the future gives 35, since the count
  // is not capped at 30. 3725.9 s is 1 h, 2 min and 5.9 s, hence 01:02:05, and 100 hours take
  // three digits instead of wrapping at a day.
  for (const Case& c : {Case{0, 30, "00:00:00"}, Case{0.4, 29, "00:00:00"}, Case{0.6, 29, "00:00:00"},
                        Case{-0.9, 30, "00:00:00"}, Case{-5, 35, "00:00:00"}, Case{29.6, 0, "00:00:29"},
                        Case{30, 0, "00:00:30"}, Case{95, 0, "00:01:35"}, Case{3725.9, 0, "01:02:05"},
                        Case{100 * 3600 + 61, 0, "100:01:01"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(incomingRemainingSeconds(start, after(c.seconds)), c.remaining);
    EXPECT_EQ(incomingElapsedText(start, after(c.seconds)), QString::fromLatin1(c.elapsed));
  }
  EXPECT_EQ(incomingRemainingSeconds(QDateTime(), start), 30) << "no start: the whole period";
  EXPECT_EQ(incomingElapsedText(QDateTime(), start), "00:00:00");
}

TEST(WinIncomingApproval, ShowsWhoAsksTheCodeAndTheCountdown) {
  Hosting h;
  // The code is agreed under session 9101 before the request with the same number arrives, and the
  // window's code row is filled from that agreement. The next test skips this step and gets an
  // empty code.
  const std::string viewerCode = agreeWithViewer(9101);
  ASSERT_EQ(viewerCode.size(), 6u);
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(9101, SessionRouteMode::tcpPunch)));
  WinIncomingApprovalView view(*h.model, h.approvalOptions());
  view.show();
  // The probe answers asynchronously and allowInput() below depends on its answer, so events are
  // pumped until it has one.
  ASSERT_TRUE(testing::pumpUntil([&] { return view.inputProbe().checked(); }));
  // at() moves the test's clock and tick() has the view read it. With 0.4 s gone, 29.6 s are left
  // and the label shows 29.
  h.at(0.4);
  view.tick();

  EXPECT_EQ(text(view, "incoming-viewer"), "( 123 456 789 )");
  EXPECT_EQ(text(view, "incoming-security-code").toStdString(), viewerCode) << "the code the viewer computed";
  EXPECT_EQ(text(view, "incoming-countdown"), "남은 승인 시간 29초");
  EXPECT_TRUE(view.allowInput()) << "injection is possible here";
  EXPECT_FALSE(view.allowClipboard());
  EXPECT_EQ(view.width(), WinIncomingApprovalView::kWidth);
  testing::saveScreenshot(view, "incoming-approval.png");

  // 0.4 s are still left here, yet the label already shows 0 because the fraction is cut.
  h.at(29.6);
  view.tick();
  EXPECT_EQ(text(view, "incoming-countdown"), "남은 승인 시간 0초");
  // At 31 s the difference is -1, which must be held at 0.
  h.at(31);
  view.tick();
  EXPECT_EQ(text(view, "incoming-countdown"), "남은 승인 시간 0초") << "never below 0";
  EXPECT_TRUE(view.isVisible()) << "the window waits for the host to end the request";

  // Running out of time hides nothing; the window goes when the model reports the request as
  // ended.
  h.incoming(KeloIncomingState::ended(KeloIncomingFailure::approvalTimeout));
  EXPECT_FALSE(view.isVisible()) << "the request went away";
  // The agreement lives in a shared store and not in the fixture, so it is dropped by its session
  // number to keep it out of later tests.
  SessionE2EStore::shared().forget(9101, true);
}

TEST(WinIncomingApproval, ARequestWithoutCodeHidesTheCodeRow) {
  Hosting h;
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(9102)));
  // A precondition of the test: no code was agreed for 9102, so the model has none to offer.
  ASSERT_TRUE(h.model->incoming().state().securityCode.isEmpty());
  WinIncomingApprovalView view(*h.model, h.approvalOptions());
  view.show();
  h.flush();
  auto* code = child<QLabel>(view, "incoming-security-code");
  ASSERT_NE(code, nullptr);
  // isVisibleTo() asks whether the row would show when the window does, so the answer does not
  // depend on the window being on screen yet.
  EXPECT_FALSE(code->isVisibleTo(&view));
  EXPECT_EQ(text(view, "incoming-viewer"), "( 123 456 789 )");
}

// A request whose password went unchecked because repeated failures paused password logins says
// so in one line; any other request shows no such line.
TEST(WinIncomingApproval, APausedPasswordLoginSaysSoInOneLine) {
  for (const bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "paused" : "not paused");
    Hosting h;
    // The flag is set before the state is handed to the model, so the view is built from a request
    // that already carries it.
    auto state = KeloIncomingState::awaitingApproval(Hosting::prompt(9103));
    state.passwordsPaused = paused;
    h.incoming(state);
    WinIncomingApprovalView view(*h.model, h.approvalOptions());
    view.show();
    ASSERT_TRUE(testing::pumpUntil([&] { return view.inputProbe().checked(); }));
    h.flush();
    // findChild is used directly because null is an expected answer: without the pause the label
    // is not created at all, rather than created and hidden.
    auto* line = view.findChild<QLabel*>(QStringLiteral("incoming-passwords-paused"));
    ASSERT_EQ(line != nullptr, paused);
    if (!paused) continue;
    EXPECT_EQ(line->text(), "비밀번호 접속이 여러 번 실패해 잠시 중지되었습니다. 이 요청은 직접 승인해야 연결됩니다.");
    EXPECT_TRUE(line->isVisibleTo(&view));
    EXPECT_TRUE(line->wordWrap());
    // heightForWidth() is the height the wrapped text needs at the label's present width; a lower
    // label would lose part of its text.
    EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "the line is not cut";
    testing::saveScreenshot(view, "incoming-approval-passwords-paused.png");
  }
}

// A browser's request: labelled as a browser, its own code (or none), no right but the screen,
// and a plain warning when the picture is not sealed end to end.
TEST(WinIncomingApproval, ABrowserOnlyWatches) {
  struct Case {
    const char* name;
    KeloIncomingBrowser browser;
    const char* screenshot;
  };
  // The sealed case brings its own six-digit code. The unsealed one has an empty code, so its code
  // row must hide and the warning must appear instead.
  for (const Case& c : {Case{"sealed", {"204816", true}, "incoming-approval-browser.png"},
                        Case{"not sealed", {"", false}, "incoming-approval-browser-unsealed.png"}}) {
    SCOPED_TRACE(c.name);
    Hosting h;
    // No code is agreed with agreeWithViewer() here: a browser's code reaches the model through
    // state.browser, and the model publishes it as the security code.
    const auto prompt = Hosting::prompt(0, SessionRouteMode::relay);
    auto state = KeloIncomingState::awaitingApproval(prompt);
    state.browser = c.browser;
    h.incoming(state);
    EXPECT_EQ(h.model->incoming().state().securityCode.toStdString(), c.browser.verificationCode);
    WinIncomingApprovalView view(*h.model, h.approvalOptions());
    view.show();
    ASSERT_TRUE(testing::pumpUntil([&] { return view.inputProbe().checked(); }));
    h.flush();

    EXPECT_EQ(text(view, "incoming-browser"), "웹 브라우저에서 보는 요청 · 화면 보기만 가능");
    EXPECT_EQ(child<QLabel>(view, "incoming-security-code")->isVisibleTo(&view), c.browser.sealed);
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("incoming-browser-unsealed")) != nullptr, !c.browser.sealed);
    // The input tile is disabled although this display can inject input. The hint about missing
    // injection stays hidden, because it would name the wrong reason.
    EXPECT_FALSE(child(view, "incoming-input")->isEnabled());
    EXPECT_FALSE(child<QLabel>(view, "incoming-input-hint")->isVisibleTo(&view));
    testing::saveScreenshot(view, c.screenshot);
    QTest::mouseClick(child(view, "incoming-approve"), Qt::LeftButton);
    // The approval itself goes through for a browser. What is withheld is input, the second value
    // of the recorded pair.
    ASSERT_EQ(h.engine->approvals.size(), 1u);
    EXPECT_FALSE(h.engine->approvals[0].second) << "no input for a browser";

    // The running-session box names the browser instead of the route.
    auto active = KeloIncomingState::active(prompt, KeloIncomingActivity::sending({1920, 1080, 0, 1, false, false}));
    // The active state is built anew from the prompt and does not carry the browser over, so it
    // has to be set again.
    active.browser = c.browser;
    h.incoming(active);
    WinIncomingSessionBox box(*h.model, {h.clock(), {}});
    box.show();
    h.flush();
    EXPECT_EQ(text(box, "incoming-session-peer"), "123 456 789");
    EXPECT_EQ(text(box, "incoming-session-rights"), "웹 브라우저 · 화면 보기");
    EXPECT_FALSE(child(box, "incoming-session-stop-files")->isVisibleTo(&box));
    if (c.browser.sealed) testing::saveScreenshot(box, "incoming-session-browser.png");
  }
}

TEST(WinIncomingApproval, ApproveAndRefuseReachTheEngine) {
  struct Case {
    const char* name;
    bool injection;
    bool switchOff;
    bool expectedInput;
  };
  // Input is granted when the display can inject it and the user has not switched it off. In the
  // third case the display could, so the refusal comes from the click alone.
  for (const Case& c : {Case{"input possible", true, false, true}, Case{"no XTEST", false, false, false},
                        Case{"user withheld input", true, true, false}}) {
    SCOPED_TRACE(c.name);
    Hosting h;
    // Set before the view exists, so that the probe's first check already sees it.
    h.injection = c.injection;
    const auto prompt = Hosting::prompt(9103);
    h.incoming(KeloIncomingState::awaitingApproval(prompt));
    WinIncomingApprovalView view(*h.model, h.approvalOptions());
    view.show();
    // A click before the probe has answered would meet a tile that is not decided yet, so the test
    // waits first.
    ASSERT_TRUE(testing::pumpUntil([&] { return view.inputProbe().checked(); }));
    h.flush();
    EXPECT_EQ(child<QLabel>(view, "incoming-input-hint")->isVisible(), !c.injection);
    // The tile is on where injection works, so one click turns it off. This must come before the
    // approve click, which sends the choice as it stands.
    if (c.switchOff) QTest::mouseClick(child(view, "incoming-input"), Qt::LeftButton);
    QTest::mouseClick(child(view, "incoming-approve"), Qt::LeftButton);
    ASSERT_EQ(h.engine->approvals.size(), 1u);
    EXPECT_EQ(h.engine->approvals[0].first, prompt.id);
    EXPECT_EQ(h.engine->approvals[0].second, c.expectedInput);
  }

  // The refusal gets a fixture of its own, so that an empty approvals list means that no approval
  // was sent at all.
  Hosting h;
  const auto prompt = Hosting::prompt(9104);
  h.incoming(KeloIncomingState::awaitingApproval(prompt));
  WinIncomingApprovalView view(*h.model, h.approvalOptions());
  view.show();
  h.flush();
  QTest::mouseClick(child(view, "incoming-reject"), Qt::LeftButton);
  ASSERT_EQ(h.engine->rejections.size(), 1u);
  EXPECT_EQ(h.engine->rejections[0], prompt.id);
  EXPECT_TRUE(h.engine->approvals.empty());
  h.incoming(KeloIncomingState::ended(KeloIncomingFailure::rejected));
  EXPECT_FALSE(view.isVisible());
  // approve() is called directly because the hidden window offers no button to click.
  view.approve();
  EXPECT_TRUE(h.engine->approvals.empty()) << "nothing pending, nothing approved";
}

// Follows the input tile on a display that cannot inject: it stays off after the first check and
// after a tap, and a later tap turns it on once injection has become possible.
TEST(WinIncomingApproval, WithoutInjectionRemoteControlStaysOffAndTheHintShows) {
  Hosting h;
  h.injection = false;
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(9105)));
  WinIncomingApprovalView view(*h.model, h.approvalOptions());
  view.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return view.inputProbe().checked(); }));
  h.flush();
  EXPECT_FALSE(view.allowInput());
  // A tap leads to a new check instead of turning the tile on outright, so the answer is awaited
  // again before the tile is read.
  view.toggleInput();
  ASSERT_TRUE(testing::pumpUntil([&] { return view.inputProbe().checked(); }));
  h.flush();
  EXPECT_FALSE(view.allowInput()) << "the tile turns on only where input can be injected";
  testing::saveScreenshot(view, "incoming-approval-no-input.png");

  // XTEST appears: the next tap finds it.
  h.injection = true;
  view.toggleInput();
  // The tile turns on with the positive answer and not with the tap, so the test waits for the
  // tile itself.
  ASSERT_TRUE(testing::pumpUntil([&] { return view.allowInput(); }));
}

TEST(WinIncomingApproval, ANewRequestStartsOverAndTheEndOfTheRequestClosesTheWindow) {
  Hosting h;
  const auto first = Hosting::prompt(9106);
  h.incoming(KeloIncomingState::awaitingApproval(first));
  WinIncomingApprovalView view(*h.model, h.approvalOptions());
  view.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return view.allowInput(); }));
  // The choice is switched off for the first request, so that finding it on later shows that it
  // was reset.
  view.toggleInput();
  EXPECT_FALSE(view.allowInput());

  const auto second = Hosting::prompt(9107, SessionRouteMode::relay);
  h.incoming(KeloIncomingState::awaitingApproval(second));
  ASSERT_TRUE(testing::pumpUntil([&] { return view.allowInput(); })) << "choices reset for the new request";
  ASSERT_TRUE(view.shownPrompt().has_value());
  EXPECT_EQ(view.shownPrompt()->id, second.id);
  QTest::mouseClick(child(view, "incoming-approve"), Qt::LeftButton);
  ASSERT_EQ(h.engine->approvals.size(), 1u);
  EXPECT_EQ(h.engine->approvals[0].first, second.id);

  // The approved request is no longer pending, and that is enough to hide the window; the session
  // has not ended.
  h.incoming(KeloIncomingState::preparing(second));
  EXPECT_FALSE(view.isVisible());

  // Shown with nothing pending, it closes on its own.
  view.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return !view.isVisible(); }));
}

TEST(WinIncomingApproval, ThePeersFileNoticeNamesTheLinkThatChoosesTheFolder) {
  Hosting h;
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(9108)));
  auto options = h.approvalOptions();
  // The callback does nothing: the test reads the link but does not follow it.
  options.openDetails = [] {};
  WinIncomingApprovalView view(*h.model, std::move(options));
  view.show();
  // The link's text is read from the window rather than written out, so changing the label without
  // the matching change in the notice makes the test fail.
  const QString link = child(view, "incoming-details")->text();
  ASSERT_FALSE(link.isEmpty());
  // One click grants no folder here: a viewer waiting for files is sent to the link.
  EXPECT_TRUE(QString::fromUtf8(FileTransferPermissionNoticeText::computerPeer.data())
                  .contains(QStringLiteral("‘") + link + QStringLiteral("’")))
      << FileTransferPermissionNoticeText::computerPeer;
}

// Takes one session through the box from preparation to its end: the texts while it runs, the two
// stop buttons, and the delay between the end and the closing of the box.
TEST(WinIncomingSessionBox, ShowsTheSessionAndClosesAfterItEnds) {
  Hosting h;
  const std::string code = agreeWithViewer(9201);
  const auto prompt = Hosting::prompt(9201, SessionRouteMode::tcpPunch);
  h.incoming(KeloIncomingState::awaitingApproval(prompt));
  h.incoming(KeloIncomingState::preparing(prompt));
  WinIncomingSessionBox box(*h.model, {h.clock(), {}});
  box.show();
  h.flush();
  // Until the active state arrives, the box claims no more than viewing.
  EXPECT_EQ(text(box, "incoming-session-rights"), "화면 보기");
  // The display values 0 and 1 appear in the status below as 1/1: the index counts from 0, the
  // label from 1.
  h.incoming(KeloIncomingState::active(prompt, KeloIncomingActivity::sending({1920, 1080, 0, 1, true, false})));
  h.at(3725.9);
  box.tick();
  EXPECT_EQ(box.titleText(), "원격 연결 1건");
  EXPECT_EQ(text(box, "incoming-session-peer"), "123 456 789 - DP");
  EXPECT_EQ(text(box, "incoming-session-rights"), "화면 · 원격 제어 허용");
  EXPECT_EQ(text(box, "incoming-session-elapsed"), "01:02:05");
  // The size is the stream's, which need not be the screen's.
  EXPECT_EQ(text(box, "incoming-session-status"), "화면 송신 중 · 스트림 1920×1080 · 모니터 1/1");
  EXPECT_EQ(text(box, "incoming-session-code").toStdString(), code);
  EXPECT_EQ(box.width(), WinIncomingSessionBox::kWidth);
  testing::saveScreenshot(box, "incoming-session.png");

  QTest::mouseClick(child(box, "incoming-session-stop-files"), Qt::LeftButton);
  EXPECT_EQ(h.engine->fileStops, 1);
  // The button is disabled after one click, so the user cannot ask for the same stop twice.
  EXPECT_FALSE(child(box, "incoming-session-stop-files")->isEnabled());
  QTest::mouseClick(child(box, "incoming-session-end"), Qt::LeftButton);
  EXPECT_EQ(h.engine->incomingStops, 1);
  h.incoming(KeloIncomingState::ended());
  EXPECT_EQ(box.titleText(), "연결 종료");
  EXPECT_TRUE(box.isVisible()) << "the end shows for a moment";
  // Still naming the session that ended, not a peer of nobody with rights it never had.
  box.tick();
  EXPECT_EQ(text(box, "incoming-session-peer"), "123 456 789 - DP");
  EXPECT_EQ(text(box, "incoming-session-rights"), "화면 · 원격 제어 허용");
  EXPECT_EQ(text(box, "incoming-session-elapsed"), "01:02:05");
  testing::saveScreenshot(box, "incoming-session-ended.png");
  // runPending() runs the waiting callbacks and returns their delays. A list of exactly one delay
  // shows that the end armed a single close timer and that no other was waiting.
  EXPECT_EQ(h.runPending(), std::vector<int>{WinIncomingSessionBox::kCloseDelayMs});
  EXPECT_FALSE(box.isVisible());
  SessionE2EStore::shared().forget(9201, true);
}

TEST(WinIncomingSessionBox, TheClipboardCanBeStoppedWhileItIsShared) {
  Hosting h;
  const auto prompt = Hosting::prompt(9205);
  h.incoming(KeloIncomingState::awaitingApproval(prompt));
  // This approval gives no input but shares the clipboard through its last argument, and the
  // engine then holds the selection used below.
  h.model->incoming().approve(prompt.id, false, std::nullopt, true);
  ASSERT_TRUE(h.engine->clipboardSelections.back().has_value());
  h.incoming(KeloIncomingState::preparing(prompt));
  WinIncomingSessionBox box(*h.model, {h.clock(), {}});
  box.show();
  h.flush();
  auto* stop = child(box, "incoming-session-stop-clipboard");
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->isVisible()) << "nothing shared yet";
  // The engine is a fake, so the test opens the clipboard session itself over the selection that
  // the approval produced. The flush then lets the box learn of it and show the button.
  testing::HostClipboardSession shared(*h.engine->clipboardSelections.back());
  h.flush();
  ASSERT_TRUE(stop->isVisible());
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(h.engine->clipboardStops, 1);
}

// Each end arms a close, and a close that belongs to an earlier session must leave the box alone.
TEST(WinIncomingSessionBox, ASessionStartedWithinTheDelayKeepsItsBox) {
  Hosting h;
  const auto first = Hosting::prompt(9202);
  h.incoming(KeloIncomingState::preparing(first));
  WinIncomingSessionBox box(*h.model, {h.clock(), {}});
  box.show();
  h.flush();
  h.incoming(KeloIncomingState::ended());
  const auto second = Hosting::prompt(9203);
  h.incoming(KeloIncomingState::awaitingApproval(second));
  h.incoming(KeloIncomingState::preparing(second));
  // Runs the close left by the first session while the second one is being prepared.
  h.runPending();
  EXPECT_TRUE(box.isVisible()) << "the first session's close must not take the second one's box";
  EXPECT_EQ(box.titleText(), "원격 연결 1건");

  // The second session ends, a third starts and ends before the first delay is over: only the
  // last end's delay closes the box.
  h.incoming(KeloIncomingState::ended());
  h.incoming(KeloIncomingState::preparing(Hosting::prompt(9204)));
  h.incoming(KeloIncomingState::ended());
  ASSERT_EQ(h.pending.size(), 2u);
  // The newest callback is taken out of the list so that runPending() runs the older one alone. No
  // session is running at either point, so the box has to tell the two closes apart by the end
  // they belong to.
  auto last = std::move(h.pending.back().second);
  h.pending.pop_back();
  h.runPending();
  EXPECT_TRUE(box.isVisible());
  last();
  EXPECT_FALSE(box.isVisible());
}

// Without a session there is no end to show, so no delay applies: the box goes while events are
// pumped, and the test runs no pending timer for it.
TEST(WinIncomingSessionBox, ShownWithoutASessionItClosesAtOnce) {
  Hosting h;
  WinIncomingSessionBox box(*h.model, {h.clock(), {}});
  box.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return !box.isVisible(); }));
  // Meanwhile it named no peer: no lone separator, no running time.
  EXPECT_EQ(text(box, "incoming-session-peer"), "");
  EXPECT_EQ(text(box, "incoming-session-elapsed"), "");
}

}  // namespace
}  // namespace velmora
