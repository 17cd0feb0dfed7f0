// The host side on the model: incoming states as status, notice, start time, verification code and
// input flag, and the local user's decisions reaching the engine.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "Support/HostClipboardSession.hpp"

namespace velmora {
namespace {

// Plays the host side of the model through scripted incoming states and checks what the user would
// read and what the engine is told. Each test pushes states through the harness, which passes them
// to the model, and then reads the published state. Decisions go the other way, from the model's
// calls to the lists and counters of the engine. A prompt gets a fresh random id, so two prompts
// with the same session number are still different requests, and the clipboard tests rely on that
// id to tell the current request from another.
struct Hosting : testing::RegisteredModel {
  static KeloIncomingPrompt prompt(std::uint32_t session) {
    KeloIncomingPrompt p;
    p.id = *UUID::random();
    p.sessionID = session;
    p.viewerCode = 123456789;
    p.hostCode = 555666777;
    return p;
  }
};

TEST(ViewerSessionModelIncoming, ARequestKeepsItsStartAndCodeThroughItsStates) {
  Hosting h;
  const auto first = Hosting::prompt(41);
  h.incoming(KeloIncomingState::awaitingApproval(first));
  EXPECT_EQ(h.model->incoming().state().status, "원격 요청 · 사용자 승인 대기");
  EXPECT_TRUE(h.model->incoming().awaitingApproval());
  // Both values are copied here because the later states are compared with them; a reference into
  // the state would simply follow any change.
  const auto started = h.model->incoming().state().startedAt;
  const auto code = h.model->incoming().state().securityCode;
  ASSERT_TRUE(started.isValid());
  h.incoming(KeloIncomingState::preparing(first));
  h.incoming(KeloIncomingState::listening(first));
  h.incoming(KeloIncomingState::active(first, KeloIncomingActivity::authenticated()));
  EXPECT_EQ(h.model->incoming().state().status, "123456789 인증 완료 · 화면 공유 준비 중");
  EXPECT_EQ(h.model->incoming().state().startedAt, started);
  EXPECT_EQ(h.model->incoming().state().securityCode, code);
  EXPECT_TRUE(h.model->incoming().sessionActive());

  // The third and fourth values are a zero-based monitor index and the monitor count, so 0 and 2
  // are shown as 1/2. The fifth value is the one that arrives as the input flag.
  h.incoming(KeloIncomingState::active(first, KeloIncomingActivity::sending({1920, 1080, 0, 2, true, false})));
  EXPECT_EQ(h.model->incoming().state().status, "화면 송신 중 · 스트림 1920×1080 · 모니터 1/2");
  EXPECT_TRUE(h.model->incoming().state().inputEnabled);
  EXPECT_FALSE(h.model->incoming().state().message.contains("OS 권한"));
  // Same request and size, but the fifth value is now false: input is withdrawn in the middle of a
  // running stream, and the notice must end by telling the user what to check locally.
  h.incoming(KeloIncomingState::active(first, KeloIncomingActivity::sending({1920, 1080, 1, 2, false, true})));
  EXPECT_FALSE(h.model->incoming().state().inputEnabled);
  EXPECT_TRUE(h.model->incoming().state().message.endsWith("로컬에서 키 상태와 입력 제어(XTEST)를 확인하세요."));

  // The previous request was never ended, so this also covers one request directly replacing
  // another. The new start may equal the old one when both fall in the same clock tick, hence the
  // comparison with >= below.
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(42)));
  EXPECT_TRUE(h.model->incoming().state().startedAt >= started);
  EXPECT_FALSE(h.model->incoming().state().inputEnabled) << "a new request starts without input";
}

// The approval window is built when the state changes; it must not count from an unset start.
TEST(ViewerSessionModelIncoming, ANewRequestsStartIsSetWhenItsStateIsPublished) {
  Hosting h;
  // One entry per change signal, taken inside the signal itself, because a listener that builds
  // its window there sees exactly that moment. An entry is true when a start exists exactly when a
  // peer does.
  std::vector<bool> startKnown;
  QObject::connect(&h.model->incoming(), &IncomingRequestModel::changed, [&] {
    startKnown.push_back(h.model->incoming().state().startedAt.isValid() == h.model->incoming().peer().has_value());
  });
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(7)));
  // Ending clears peer and start together, so the entry is true with both absent. Request 8 must
  // then bring its own start along with its peer.
  h.incoming(KeloIncomingState::ended(std::nullopt));
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(8)));
  // The length counts too: three reported states give three signals, so an extra signal or a
  // missing one fails the comparison.
  EXPECT_EQ(startKnown, (std::vector<bool>{true, true, true}));
}

// Failures with a text of their own are listed first; the last two share one general text. An end
// without a failure leaves the notice empty.
TEST(ViewerSessionModelIncoming, EndedRequestsSayWhy) {
  struct Case {
    std::optional<KeloIncomingFailure> failure;
    const char* notice;
  } cases[] = {
      {std::nullopt, ""},
      {KeloIncomingFailure::rejected, "요청을 거절했습니다."},
      {KeloIncomingFailure::approvalTimeout, "승인 대기 시간이 지나 요청을 종료했습니다."},
      {KeloIncomingFailure::listenerFailed, "화면 송신기가 아직 준비되지 않아 연결을 시작하지 않았습니다."},
      {KeloIncomingFailure::permissionDenied, "이 컴퓨터의 화면 공유 권한이 없어 요청을 종료했습니다."},
      {KeloIncomingFailure::busy, "수신 연결을 시작하지 못했습니다. 상대 권한과 연결 상태를 확인하세요."},
      {KeloIncomingFailure::encryptionRequired, "수신 연결을 시작하지 못했습니다. 상대 권한과 연결 상태를 확인하세요."},
  };
  for (const auto& c : cases) {
    // A fresh model per case, so a notice left by the previous failure cannot satisfy the check.
    Hosting h;
    h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(7)));
    h.incoming(KeloIncomingState::ended(c.failure));
    EXPECT_EQ(h.model->incoming().state().status, "수신 요청 종료");
    EXPECT_EQ(h.model->incoming().state().message, QString::fromUtf8(c.notice));
    EXPECT_FALSE(h.model->incoming().state().startedAt.isValid());
    EXPECT_TRUE(h.model->incoming().state().securityCode.isEmpty());
  }
}

TEST(ViewerSessionModelIncoming, DecisionsReachTheEngineAndARegistrationEndResetsTheHostSide) {
  Hosting h;
  const auto request = Hosting::prompt(9);
  h.incoming(KeloIncomingState::awaitingApproval(request));
  h.model->incoming().approve(request.id, true, std::nullopt);
  h.model->incoming().reject(request.id);
  h.model->incoming().stopFiles();
  h.model->incoming().stopClipboard();
  h.model->incoming().stop();
  ASSERT_EQ(h.engine->approvals.size(), 1u);
  // The engine receives the id together with the user's choice, so an approval cannot be counted
  // for the wrong request.
  EXPECT_EQ(h.engine->approvals[0], std::make_pair(request.id, true));
  EXPECT_EQ(h.engine->rejections.size(), 1u);
  // The files, the clipboard and the whole incoming session each have a stop of their own, so the
  // three calls add up to 3.
  EXPECT_EQ(h.engine->fileStops + h.engine->clipboardStops + h.engine->incomingStops, 3);

  h.model->registration().disconnect();
  // Read without letting the event loop run in between: disconnecting resets the host side before
  // the call returns.
  EXPECT_EQ(h.model->incoming().state().status, "수신 대기");
  EXPECT_FALSE(h.model->incoming().busy());
}

// A refused clipboard approval is refused whole. The engine gets no approval at all, instead of
// one with the clipboard silently left out.
TEST(ViewerSessionModelIncoming, ClipboardIsAskedForOnlyByTheRequestAwaitingApprovalWhileTheUserIsHere) {
  struct Case {
    const char* name;
    bool inactive;
    bool suspended;
    bool otherRequest;
    bool reachesEngine;
  } cases[] = {
      {"awaiting, active", false, false, false, true},
      {"application inactive", true, false, false, false},
      {"suspended", false, true, false, false},
      {"another request", false, false, true, false},
  };
  for (const auto& c : cases) {
    Hosting h;
    const auto request = Hosting::prompt(5);
    h.incoming(KeloIncomingState::awaitingApproval(request));
    if (c.inactive) h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
    if (c.suspended) {
      // A suspension ends the request; the engine reports it again only in this test.
      h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
    }
    // A random id stands for a decision made on a request that is no longer the one on screen.
    const auto id = c.otherRequest ? *UUID::random() : request.id;
    h.model->incoming().approve(id, true, std::nullopt, true);
    EXPECT_EQ(h.engine->approvals.size(), c.reachesEngine ? 1u : 0u) << c.name;
    // Without the clipboard the same approval reaches the engine.
    if (!c.reachesEngine && !c.suspended) {
      // The inactive and other-request cases go from 0 approvals to 1 here, which shows that the
      // clipboard flag alone held the first call back. The approval still records a selection, and
      // that selection is empty.
      h.model->incoming().approve(id, true, std::nullopt, false);
      EXPECT_EQ(h.engine->approvals.size(), 1u) << c.name;
      EXPECT_FALSE(h.engine->clipboardSelections.back().has_value()) << c.name;
    }
  }
}

TEST(ViewerSessionModelIncoming, TheClipboardSessionFollowsItsRequestOnly) {
  Hosting h;
  const auto request = Hosting::prompt(5);
  h.incoming(KeloIncomingState::awaitingApproval(request));
  h.model->incoming().approve(request.id, true, std::nullopt, true);
  // Must stop the test on failure, since the lines below dereference the selection.
  ASSERT_TRUE(h.engine->clipboardSelections.back().has_value());
  h.incoming(KeloIncomingState::preparing(request));
  // Taken while request 5 is still current, so that it can be called after request 6 has replaced
  // it.
  const auto update = h.engine->clipboardSelections.back()->update();
  testing::HostClipboardSession shared(*h.engine->clipboardSelections.back());
  h.flush();
  EXPECT_TRUE(h.model->incomingClipboard().state().enabled);
  EXPECT_TRUE(h.model->incomingClipboard().canAct());
  // A new request takes the host side: the old binding is gone, with the sharing it served, and a
  // late session is dropped.
  h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(6)));
  EXPECT_FALSE(h.model->incomingClipboard().state().enabled);
  EXPECT_FALSE(shared.available());
  // The callback belongs to request 5, so the sharing of request 6 must stay off even after the
  // queue has run.
  update(shared.session());
  h.flush();
  EXPECT_FALSE(h.model->incomingClipboard().state().enabled);
}

}  // namespace
}  // namespace velmora
