// The host side's model alone: a stand-in engine and the rest of the application as plain values.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <string>

#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "Support/HostClipboardSession.hpp"

namespace velmora {
namespace {

using Sending = KeloIncomingActivity::Sending;

// The model under test gets its surroundings through callbacks that read the fields below at the
// moment they are called. A test therefore changes the engine, the registration or the user's
// presence by assigning to a field, and the next call into the model sees it.
struct Host {
  Host() {
    testing::modelTestApplication();
    // These tests ask whether the box is attached and do not send or apply content, so a default
    // ClipboardAccess is enough.
    clipboard = std::make_unique<IncomingClipboardModel>([this] { return localInput; }, ClipboardAccess{});
    model = std::make_unique<IncomingRequestModel>(IncomingRequestModel::Context{
        [this] { return engine; }, [this] { return registration; }, [this] { return localInput; },
        [this] { ++busyReports; }, clipboard.get()});
  }

  // The id is random, so two prompts with the same session number are still different requests. A
  // test that reports one request several times must keep the returned value.
  static KeloIncomingPrompt prompt(std::uint32_t session) {
    KeloIncomingPrompt p;
    p.id = *UUID::random();
    p.sessionID = session;
    p.viewerCode = 123456789;
    p.hostCode = 555666777;
    return p;
  }
  void apply(const KeloIncomingState& state, std::string code = {}) { model->apply({state, std::move(code)}); }
  // Several rounds, so that posted work which posts more work is run too. It does not wait for
  // other threads.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>(KeloEngineFacade::Setup{});
  std::uint64_t registration = 1;
  bool localInput = true;
  int busyReports = 0;
  // Declared before the model, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the model goes first.
  std::unique_ptr<IncomingClipboardModel> clipboard;
  std::unique_ptr<IncomingRequestModel> model;
};

TEST(IncomingRequestModel, TheCodeAndStartAreTheRequestsOwnUntilItEnds) {
  Host h;
  QSignalSpy changes(h.model.get(), &IncomingRequestModel::changed);
  const auto first = Host::prompt(41);
  h.apply(KeloIncomingState::awaitingApproval(first), "204816");
  EXPECT_EQ(changes.count(), 1) << "one change for the whole request";
  EXPECT_EQ(h.model->state().securityCode, "204816");
  const auto started = h.model->state().startedAt;
  ASSERT_TRUE(started.isValid());
  // Later reports of the same request keep what the first one said, whatever they carry.
  h.apply(KeloIncomingState::listening(first), "");
  EXPECT_EQ(h.model->state().securityCode, "204816");
  EXPECT_EQ(h.model->state().startedAt, started);
  // Same state and same code as the report before, so the count stays at 2: one for the approval
  // wait, one for listening.
  h.apply(KeloIncomingState::listening(first), "");
  EXPECT_EQ(changes.count(), 2) << "an identical report changes nothing";

  // The report still carries the old code, yet the end of the request clears it. What counts is
  // that no request is left, not what the report brings.
  h.apply(KeloIncomingState::ended(KeloIncomingFailure::rejected), "204816");
  EXPECT_TRUE(h.model->state().securityCode.isEmpty());
  EXPECT_FALSE(h.model->state().startedAt.isValid());
  EXPECT_EQ(h.model->state().message, "요청을 거절했습니다.");
  h.apply(KeloIncomingState::awaitingApproval(Host::prompt(42)), "771003");
  EXPECT_EQ(h.model->state().securityCode, "771003") << "a new request brings its own code";
}

TEST(IncomingRequestModel, EachStateHasItsStatusAndOnlyARequestMakesTheHostSideBusy) {
  Host h;
  const auto request = Host::prompt(7);
  // A request waiting for approval is busy but not yet active. Busy covers the request from its
  // arrival, active from the approval on.
  struct Case {
    KeloIncomingState state;
    const char* status;
    bool busy;
    bool active;
  };
  // The cases run in order through one model, so each is also a step from the one before. The
  // sending case gives monitor index 1 of 3 and expects "2/3": the index counts from zero, the
  // status text from one.
  const Case cases[] = {
      {KeloIncomingState::idle(), "수신 대기", false, false},
      {KeloIncomingState::awaitingApproval(request), "원격 요청 · 사용자 승인 대기", true, false},
      {KeloIncomingState::preparing(request), "승인 완료 · 화면 송신기 준비 중", true, true},
      {KeloIncomingState::listening(request), "수신기 준비됨 · 상대 인증 대기", true, true},
      {KeloIncomingState::active(request, KeloIncomingActivity::captureStarting()), "화면 캡처 시작 중", true, true},
      {KeloIncomingState::active(request, KeloIncomingActivity::sending(Sending{1280, 720, 1, 3, true, false})),
       "화면 송신 중 · 스트림 1280×720 · 모니터 2/3", true, true},
      {KeloIncomingState::punchWaiting(request), "TCP 후보 준비됨 · 상대 후보 대기", true, true},
      {KeloIncomingState::punching(request), "승인된 TCP 직접 연결 시도 중", true, true},
      {KeloIncomingState::ended(), "수신 요청 종료", false, false},
  };
  for (const auto& c : cases) {
    // The counter runs on over all cases, so the difference is compared. A busy state reports once
    // even if the state before it was busy as well, as from awaiting approval to preparing.
    const int reportsBefore = h.busyReports;
    h.apply(c.state);
    EXPECT_EQ(h.model->state().status, QString::fromUtf8(c.status));
    EXPECT_EQ(h.model->busy(), c.busy) << c.status;
    EXPECT_EQ(h.model->sessionActive(), c.active) << c.status;
    EXPECT_EQ(h.busyReports - reportsBefore, c.busy ? 1 : 0) << c.status;
  }
  EXPECT_TRUE(h.model->state().message.isEmpty()) << "a normal end needs no notice";
}

TEST(IncomingRequestModel, AClipboardSessionReachesOnlyTheRequestAndRegistrationItWasGrantedIn) {
  struct Case {
    const char* name;
    // Runs between the approval and the arrival of the session, which is when a grant can go
    // stale.
    std::function<void(Host&)> meanwhile;
    bool kept;
  };
  const Case cases[] = {
      {"nothing changed", [](Host&) {}, true},
      {"registered again", [](Host& h) { ++h.registration; }, false},
      {"the user left", [](Host& h) { h.localInput = false; }, false},
      {"another request", [](Host& h) { h.apply(KeloIncomingState::awaitingApproval(Host::prompt(9))); }, false},
  };
  for (const auto& c : cases) {
    Host h;
    const auto request = Host::prompt(8);
    h.apply(KeloIncomingState::awaitingApproval(request));
    h.model->approve(request.id, false, std::nullopt, true);
    // The engine records a selection for an approval without clipboard too, but an empty one.
    // Hence the count is checked first and then that the entry holds something.
    ASSERT_EQ(h.engine->clipboardSelections.size(), 1u) << c.name;
    ASSERT_TRUE(h.engine->clipboardSelections.back()) << c.name;
    h.apply(KeloIncomingState::preparing(request));
    c.meanwhile(h);
    // Building the session hands it over through the selection's callback. The box hears of it
    // through the event loop, so the flush must come before the check.
    testing::HostClipboardSession shared(*h.engine->clipboardSelections.back());
    h.flush();
    EXPECT_EQ(h.clipboard->canAct(), c.kept) << c.name;
  }
}

TEST(IncomingRequestModel, StoppingTheRequestOrItsClipboardEndsTheSharingBeforeTheEngineHears) {
  struct Case {
    const char* name;
    std::function<void(IncomingRequestModel&)> stop;
    // False for stopping the files, the control case: it must leave the clipboard sharing as it
    // was.
    bool clipboardEnds;
  };
  const Case cases[] = {
      {"stop", [](IncomingRequestModel& m) { m.stop(); }, true},
      {"stop the clipboard", [](IncomingRequestModel& m) { m.stopClipboard(); }, true},
      {"stop the files", [](IncomingRequestModel& m) { m.stopFiles(); }, false},
      {"the registration went", [](IncomingRequestModel& m) { m.reset(); }, true},
  };
  for (const auto& c : cases) {
    Host h;
    const auto request = Host::prompt(12);
    h.apply(KeloIncomingState::awaitingApproval(request));
    h.model->approve(request.id, false, std::nullopt, true);
    h.apply(KeloIncomingState::active(request, KeloIncomingActivity::authenticated()));
    testing::HostClipboardSession shared(*h.engine->clipboardSelections.back());
    h.flush();
    ASSERT_TRUE(h.clipboard->canAct()) << c.name;
    // No flush follows. The session and the box must both have ended when the call returns, not
    // through an event posted for later.
    c.stop(*h.model);
    EXPECT_EQ(!shared.available(), c.clipboardEnds) << c.name;
    EXPECT_EQ(!h.clipboard->state().enabled, c.clipboardEnds) << c.name;
  }
}

// The notice while sending tells the truth about the clipboard: shared once the approved session
// attached it, not shared without the grant or after it was stopped or revoked.
TEST(IncomingRequestModel, TheSendingNoticeSaysWhetherTheClipboardIsShared) {
  // The two possible endings of the same notice. The rest of the text is checked separately at the
  // end of the test.
  const QString notShared = QStringLiteral("클립보드 수신 권한은 허용하지 않습니다.");
  const QString shared = QStringLiteral("텍스트·PNG 클립보드는 설정의 ‘보내기’·‘적용’ 버튼을 누를 때만 주고받습니다.");
  struct Case {
    const char* name;
    bool granted;
    bool attachFirst;  // the clipboard session arrives before the first picture is sent
    std::function<void(Host&, testing::HostClipboardSession&)> meanwhile;
    bool sharedAfter;
  };
  const Case cases[] = {
      {"granted, attached before sending", true, true, [](Host&, auto&) {}, true},
      {"granted, attached while sending", true, false, [](Host&, auto&) {}, true},
      {"not granted", false, false, [](Host&, auto&) {}, false},
      {"the user stopped the clipboard", true, true, [](Host& h, auto&) { h.model->stopClipboard(); }, false},
      {"the transport ended it", true, true, [](Host&, auto& session) { session.end(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    const auto request = Host::prompt(14);
    const auto sending =
        KeloIncomingState::active(request, KeloIncomingActivity::sending(Sending{1280, 720, 0, 1, false, false}));
    h.apply(KeloIncomingState::awaitingApproval(request));
    h.model->approve(request.id, false, std::nullopt, c.granted);
    ASSERT_EQ(h.engine->clipboardSelections.size(), 1u);
    std::unique_ptr<testing::HostClipboardSession> session;
    // Without a grant the recorded selection is empty, so the early return keeps it from being
    // dereferenced and leaves the session null.
    auto attach = [&] {
      if (!c.granted) return;
      session = std::make_unique<testing::HostClipboardSession>(*h.engine->clipboardSelections.back());
      h.flush();
    };
    if (c.attachFirst) attach();
    h.apply(sending);
    if (!c.attachFirst) {
      EXPECT_TRUE(h.model->state().message.endsWith(notShared)) << "not shared until the session attached";
      attach();
    }
    // Both orders must lead here. If the session attached after sending began, no new engine
    // report came in between, so the attachment itself has to renew the notice.
    if (c.granted) {
      EXPECT_TRUE(h.model->state().message.endsWith(shared)) << h.model->state().message.toStdString();
    }
    // The case without a grant has no session to pass on, and its notice must simply stay as it
    // was.
    if (session) c.meanwhile(h, *session);
    h.flush();
    const QString& message = h.model->state().message;
    EXPECT_TRUE(message.endsWith(c.sharedAfter ? shared : notShared)) << message.toStdString();
    // Sharing or stopping the clipboard may change the ending alone; the statements on display,
    // input and files stay the same in all cases.
    EXPECT_TRUE(message.startsWith(QStringLiteral("상대 화면의 실제 표시 여부는 확인되지 않았습니다. 키보드·마우스 입력을 "
                                                  "허용하지 않습니다. 파일은 승인 창에서 고른 폴더만, 비밀번호로 접속한 "
                                                  "경우 홈 폴더를 쓰기 가능으로 제공하며, ")))
        << message.toStdString();
  }
}

TEST(IncomingRequestModel, ClipboardSharingIsAskedOnlyWhileThisUserHoldsTheInput) {
  Host h;
  const auto request = Host::prompt(10);
  h.apply(KeloIncomingState::awaitingApproval(request));
  h.localInput = false;
  h.model->approve(request.id, true, std::nullopt, true);
  // Nothing reaches the engine, not even an approval with the clipboard left out. The request
  // stays open, so it can be approved again below.
  EXPECT_TRUE(h.engine->approvals.empty()) << "the whole approval waits for the user";
  // The user is still away, but without the clipboard the same approval goes through, with an
  // empty selection.
  h.model->approve(request.id, true, std::nullopt, false);
  ASSERT_EQ(h.engine->approvals.size(), 1u);
  EXPECT_FALSE(h.engine->clipboardSelections.back());
  // The model fetches the engine through its callback and now gets null. Rejecting and stopping
  // must get through that without a crash, which is all that is checked here.
  h.engine.reset();
  h.model->reject(request.id);
  h.model->stop();
  SUCCEED() << "without an engine the decisions go nowhere";
}

}  // namespace
}  // namespace velmora
