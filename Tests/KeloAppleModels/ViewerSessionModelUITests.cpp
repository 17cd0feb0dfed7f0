// The application model against a stand-in engine: registration, engine state, retirement,
// reconnect and lifecycle, with time moved by hand.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "Support/LogCapture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::ManualModelTimers;

constexpr const char* kLanHost = "127.0.0.1";
constexpr std::uint16_t kLanPort = 9000;

// One model with its identity store, its clock and the engines it asked for. The engine factory
// captures `this`, so a harness must stay where it was built.
struct Harness {
  // An error in place of an identity makes the read itself fail. With answerQuiesce false, an
  // engine holds back its confirmation of retirement until the test gives it.
  explicit Harness(std::expected<AppleDeviceIdentity, AppleIdentityError> identity = testing::testIdentity(),
                   bool autoRegister = false, bool answerQuiesce = true) {
    testing::modelTestApplication();
    store = std::make_shared<testing::FixedIdentityStore>(identity);
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = store;
    dependencies.engines = [this, answerQuiesce](KeloEngineFacade::Setup setup) {
      auto engine = std::make_shared<FakeEngine>(std::move(setup));
      engine->answerQuiesce = answerQuiesce;
      // Kept even after the model lets go, so tests can count requests to a retired engine or let
      // it report late. The size of this list is also how they tell whether a new engine was
      // started.
      engines.push_back(engine);
      return engine;
    };
    dependencies.timers = std::make_unique<ManualModelTimers>(time);
    // No port is set here, so an automatic registration falls back to the endpoint's own default
    // port.
    dependencies.launch.defaultGatewayHost = kLanHost;
    dependencies.launch.autoRegister = autoRegister;
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
  }

  // Lets the posted reports run.
  void flush() {
    // More than one pass, because handling one posted report can post another.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  void advance(std::chrono::milliseconds by) {
    // The timers fire first, and the flush then delivers what they caused, so a caller can check
    // the result straight away.
    ManualModelTimers::advance(*time, by);
    flush();
  }
  // The newest engine, which changes with each registration and reconnect. At least one has to
  // exist, so register first.
  FakeEngine& engine() { return *engines.back(); }
  // Registers with the development gateway and waits for the engine the identity read leads to.
  void registerLAN() {
    // Engines are not removed from the list, so a second registration is recognised by growth and
    // not by the list being filled.
    const auto before = engines.size();
    model->registration().registerGateway(kLanHost, kLanPort);
    ASSERT_TRUE(testing::pumpUntil([&] { return engines.size() > before; }));
  }
  void ready(const std::string& code = "123456789") {
    // Nothing ties this to a real registration: the engine is made to say it is ready with any
    // code the test likes.
    engine().report(KeloDirectViewerState::ready(code));
    flush();
  }

  // Declared before the model and therefore destroyed after it, so cancelling timers on
  // destruction still finds its clock. The engines outlive the model for the same reason of order.
  std::shared_ptr<ManualModelTimers::Shared> time = std::make_shared<ManualModelTimers::Shared>();
  std::shared_ptr<testing::FixedIdentityStore> store;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::unique_ptr<ViewerSessionModel> model;
};

TEST(ViewerSessionModel, FreshModelShowsTheInitialTexts) {
  Harness h;
  EXPECT_EQ(h.model->registration().state().status, "서버 미연결");
  EXPECT_EQ(h.model->viewer().state().streamDescription, "영상 대기");
  EXPECT_EQ(h.model->incoming().state().status, "수신 대기");
  EXPECT_TRUE(h.model->registration().state().localInputActive);
  // Joined into one check: each of these flags must be false in a new model, and one that is true
  // fails it.
  EXPECT_FALSE(h.model->registration().state().gatewayReady || h.model->registration().state().lifecycleSuspended ||
               h.model->viewer().state().visible || h.model->registration().state().identityLoading ||
               h.model->registration().state().reconnectPending || h.model->registration().state().quiescencePending ||
               h.model->registration().tcpPunchAvailable());
  EXPECT_EQ(h.model->viewer().state().phase, OutgoingViewerModel::Phase::idle);
}

TEST(ViewerSessionModel, AutomaticRegistrationRunsOncePerLaunch) {
  Harness h(testing::testIdentity(), /*autoRegister=*/true);
  h.model->registration().registerDefaultGatewayIfNeeded();
  // The identity is read asynchronously, so the first engine appears some time after the call.
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.engines.empty(); }));
  h.model->registration().registerDefaultGatewayIfNeeded();
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u);
  // The engine was started with the default port because the launch options named just a host.
  EXPECT_EQ(h.engine().started, std::make_pair(std::string(kLanHost), KeloGatewayEndpoint::port));

  h.model->registration().disconnect();
  h.flush();
  // The one automatic registration of the launch is used up. If this could start another, a user's
  // disconnect would be undone by the next caller.
  h.model->registration().registerDefaultGatewayIfNeeded();
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u) << "a disconnect does not re-arm the launch's registration";
}

TEST(ViewerSessionModel, ProcessWithoutPermissionDoesNotRegisterByItself) {
  Harness h(testing::testIdentity(), /*autoRegister=*/false);
  h.model->registration().registerDefaultGatewayIfNeeded();
  h.flush();
  EXPECT_TRUE(h.engines.empty());
  // The permission is checked before the identity is read, so the keyring is not even asked.
  EXPECT_FALSE(h.model->registration().state().identityLoading);
}

// The official host is accepted here with port 17985 but not 17986, a loopback or private address
// with an ordinary port, and neither port 0 nor an unknown public name.
TEST(ViewerSessionModel, OnlyOfficialOrDevelopmentGatewaysAreAccepted) {
  const std::string official = KeloGatewayEndpoint::host();
  const std::string refused =
      "공식 Kelo 서버 또는 명시한 LAN 게이트웨이만 지원합니다. 보호 연결 후보는 공식 호스트의 17985 포트만 허용합니다.";
  struct Case {
    std::string host;
    std::uint16_t port;
    bool accepted;
  } cases[] = {{official, 17985, true}, {official, 17986, false}, {kLanHost, 0, false},
               {kLanHost, 9000, true},  {"example.org", 17984, false}, {"192.168.1.20", 17984, true}};
  for (const auto& c : cases) {
    Harness h;
    h.model->registration().registerGateway(c.host, c.port);
    // Both directions in one check: the refusal text must be there for a refused endpoint and must
    // not be there for an accepted one.
    EXPECT_EQ(h.model->registration().state().error == QString::fromStdString(refused), !c.accepted)
        << c.host << ":" << c.port;
    // Acceptance shows at once as a started identity read; a refused endpoint must not reach the
    // keyring.
    EXPECT_EQ(h.model->registration().state().identityLoading, c.accepted) << c.host << ":" << c.port;
    // Lets an accepted case finish its read before the harness goes away. For a refused one the
    // condition already holds.
    testing::pumpUntil([&] { return !h.model->registration().state().identityLoading; });
  }
}

TEST(ViewerSessionModel, SecondRegistrationWhileTheKeychainIsAskedStartsNothing) {
  Harness h;
  h.model->registration().registerGateway(kLanHost, kLanPort);
  // The whole test depends on the first read still running, so it stops here if that is not so.
  ASSERT_TRUE(h.model->registration().state().identityLoading);
  h.model->registration().registerGateway(kLanHost, kLanPort);
  EXPECT_EQ(h.model->registration().state().error,
            "키링 확인이 이미 진행 중입니다. 끝날 때까지 기다려 주세요. 중복 요청은 시작하지 않았습니다.");
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.engines.empty(); }));
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u);
  // The engine count alone would not show a second read whose result was dropped; the store's own
  // count does.
  EXPECT_EQ(h.store->loads(), 1);
}

// The keychain here is the login keyring, read without any prompt: every text while it is read
// names it so, and none promises a system dialog to answer.
TEST(ViewerSessionModel, WhileTheIdentityIsReadTheTextsNameTheLoginKeyring) {
  Harness h;
  h.model->registration().registerGateway(kLanHost, kLanPort);
  ASSERT_TRUE(h.model->registration().state().identityLoading);
  EXPECT_EQ(h.model->registration().state().status, "기존 장치 식별자 확인 중 · 키링 응답 대기");
  // Asleep and back while the read still runs: it was let go of, and registering is the user's.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  // Sleep cannot stop a read that is already running. It marks the request as cancelled and the
  // loading flag stays up until the read returns, which is why the status speaks of waiting for
  // the end.
  ASSERT_TRUE(h.model->registration().state().identityLoading);
  EXPECT_TRUE(h.model->registration().state().identityRequestCancelled);
  EXPECT_EQ(h.model->registration().state().status, "서버 미연결 · 취소한 키링 요청 종료 대기");
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemWake);
  // Waking does not revive the cancelled request. The message therefore asks the user to register
  // again once the read is over.
  ASSERT_TRUE(h.model->registration().state().identityLoading);
  EXPECT_EQ(h.model->registration().state().lifecycleMessage, "키링 확인이 끝나면 서버 등록을 직접 다시 시도하세요.");
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.model->registration().state().identityLoading; }));
}

TEST(ViewerSessionModel, KeychainStatusShowsItsIdentityTextAndLogsTheStatus) {
  // Set up before the harness, so that whatever the model logs during the read is captured.
  LogCapture log;
  // The store answers with this status instead of an identity; it is the -25308 expected in the
  // log below.
  Harness h(std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed)));
  h.model->registration().registerGateway(kLanHost, kLanPort);
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.model->registration().state().identityLoading; }));
  EXPECT_TRUE(h.engines.empty());
  EXPECT_EQ(h.model->registration().state().status, "연결 실패");
  EXPECT_FALSE(h.model->registration().state().error.isEmpty());
  EXPECT_TRUE(log.contains("Velmora device identity keychain status=-25308"));
  // A keyring failure is not a gateway failure. Retrying by timer would ask the same keyring
  // again, so the model stops and leaves no countdown text.
  EXPECT_FALSE(h.model->registration().state().reconnectPending);
  EXPECT_TRUE(h.model->registration().state().reconnectMessage.isEmpty());
}

TEST(ViewerSessionModel, UndecodableIdentityKeepsTheStoredItemAndSaysSo) {
  // The keyring answers here, but its content cannot be read as an identity. The text must say
  // that the stored one was left as it was, since replacing it would change who this device is.
  Harness h(std::unexpected(AppleIdentityError::decodeFailed()));
  h.model->registration().registerGateway(kLanHost, kLanPort);
  ASSERT_TRUE(testing::pumpUntil([&] { return !h.model->registration().state().identityLoading; }));
  EXPECT_EQ(h.model->registration().state().error,
            "저장된 장치 식별자를 읽지 못했습니다. 기존 식별자는 변경하지 않았습니다.");
}

TEST(ViewerSessionModel, ReadyPublishesTheCodeAndStoppedWithdrawsIt) {
  Harness h;
  h.registerLAN();
  // An intermediate report has its own status and does not make the model ready.
  h.engine().report(KeloDirectViewerState::registering());
  h.flush();
  EXPECT_EQ(h.model->registration().state().status, "서버 연결 · 접속번호 발급 중");
  h.ready("987654321");
  EXPECT_TRUE(h.model->registration().state().gatewayReady);
  EXPECT_EQ(h.model->registration().state().accessCode, "987654321");
  EXPECT_EQ(h.model->registration().state().status, "연결 준비됨");

  // The engine stops by itself here, without a call on the model, and the model still has to
  // withdraw what it published.
  h.engine().report(KeloDirectViewerState::stopped());
  h.flush();
  EXPECT_FALSE(h.model->registration().state().gatewayReady);
  EXPECT_EQ(h.model->registration().state().status, "서버 미연결");
  EXPECT_TRUE(h.model->registration().state().accessCode.isEmpty())
      << "a code that no longer reaches this device is not shown";
}

TEST(ViewerSessionModel, ReportsOfARetiredEngineAreDropped) {
  Harness h;
  h.registerLAN();
  // Keeps a hold on the first engine, because engine() will mean the second one after the next
  // registration.
  auto old = h.engines.back();
  h.registerLAN();
  // If this were accepted, the user would be shown a code for a registration that has already been
  // given up.
  old->report(KeloDirectViewerState::ready("111111111"));
  h.flush();
  EXPECT_FALSE(h.model->registration().state().gatewayReady);
  // The newest engine is still heard, so the silence above came from the retired engine and not
  // from a model that ignores all reports.
  h.ready("222222222");
  EXPECT_EQ(h.model->registration().state().accessCode, "222222222");
}

TEST(ViewerSessionModel, RetiredEngineThatNeverConfirmsBlocksTheNextStart) {
  Harness h(testing::testIdentity(), false, /*answerQuiesce=*/false);
  h.registerLAN();
  h.ready();
  // The new registration has to wait for the first engine to confirm that it is quiet. Two engines
  // with one identity would otherwise be registered side by side.
  h.model->registration().registerGateway(kLanHost, kLanPort);
  EXPECT_TRUE(h.model->registration().state().quiescencePending);
  EXPECT_EQ(h.engines.size(), 1u);

  // The limit is 2 s on the manual clock, so this single step takes the wait from pending to timed
  // out.
  h.advance(2000ms);
  EXPECT_EQ(h.model->registration().lastGatewayQuiescence(), KeloQuiescence::timedOut);
  EXPECT_EQ(h.model->registration().state().status, "서버 미연결");
  // The waiting registration is given up with an error the user can see, and not left pending.
  EXPECT_FALSE(h.model->registration().state().error.isEmpty());
  EXPECT_FALSE(h.model->registration().state().quiescencePending);
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u) << "no engine starts without a confirmed quiescence";

  // A late confirmation of the expired observation changes nothing.
  h.engines[0]->heldQuiesce(KeloQuiescence::quiesced);
  // The answer belongs to an observation that has already ended as timed out. Acting on it now
  // would start an engine nobody is waiting for.
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u);

  // Registering explicitly asks the retired engine again; this time it confirms.
  h.engines[0]->answerQuiesce = true;
  // The retired engine was not forgotten after the timeout, so it is asked once more before a new
  // engine may start.
  h.model->registration().registerGateway(kLanHost, kLanPort);
  ASSERT_TRUE(testing::pumpUntil([&] { return h.engines.size() == 2; }));
  // One request from the registration that timed out and one from this explicit one.
  EXPECT_EQ(h.engines[0]->quiesceRequests, 2);
}

TEST(ViewerSessionModel, GatewayFailuresCountDownSixTimesThenGiveUp) {
  Harness h;
  h.registerLAN();
  h.ready();
  // In seconds: doubling from 1, with the sixth held at 30 where doubling would give 32.
  const int delays[] = {1, 2, 4, 8, 16, 30};
  for (int attempt = 1; attempt <= 6; ++attempt) {
    // Each round fails the engine that the previous round started. No engine reports ready in
    // between, so the attempt number is not reset and goes from 1 to 6.
    h.engine().report(KeloDirectViewerState::failed("gateway_closed"));
    h.flush();
    const int delay = delays[attempt - 1];
    EXPECT_EQ(h.model->registration().state().reconnectMessage,
              QString::fromStdString("서버 재접속 " + std::to_string(attempt) + "/6 · " + std::to_string(delay) +
                                     "초 뒤 서버 등록만 복구합니다."));
    EXPECT_TRUE(h.model->registration().state().reconnectPending);
    // The code is withdrawn as soon as the gateway is lost, since nobody can reach this device
    // with it during the countdown.
    EXPECT_TRUE(h.model->registration().state().accessCode.isEmpty());
    // A second report meanwhile schedules nothing more.
    h.engine().report(KeloDirectViewerState::failed("gateway_closed"));
    h.flush();
    // The clock has not moved, so the whole delay must still be ahead. In the third round that is
    // 4000 ms, and a timer added or restarted by the second report with the next step would break
    // this.
    EXPECT_EQ(ManualModelTimers::nextDelay(*h.time), std::chrono::milliseconds(delay * 1000));
    const auto before = h.engines.size();
    h.advance(std::chrono::milliseconds(delay * 1000));
    // Exactly one engine more, right after the step: the kept identity spares the asynchronous
    // read, so there is nothing to wait for.
    ASSERT_EQ(h.engines.size(), before + 1) << "attempt " << attempt;
    EXPECT_EQ(h.model->registration().state().reconnectMessage,
              "기존 장치로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
    EXPECT_EQ(h.engine().setup.deviceID, testing::testIdentity().deviceID);
  }
  // The seventh failure finds all six attempts used. The countdown gives way to a final notice and
  // no timer is left behind.
  h.engine().report(KeloDirectViewerState::failed("gateway_closed"));
  h.flush();
  EXPECT_EQ(h.model->registration().state().reconnectMessage,
            "서버 재접속 6회를 마쳤습니다. 설정에서 직접 다시 시도하세요.");
  EXPECT_FALSE(h.model->registration().state().reconnectPending);
  // One read for seven engines. A read for each attempt would make a reconnect depend on the
  // keyring answering again.
  EXPECT_EQ(h.store->loads(), 1) << "reconnects reuse the identity already read";
}

TEST(ViewerSessionModel, ReadyAfterAReconnectClearsTheCountdownAndKeepsReconnecting) {
  Harness h;
  h.registerLAN();
  h.engine().report(KeloDirectViewerState::failed("gateway_closed"));
  h.flush();
  // The first delay is 1 s, so this starts the second engine, and it is that one which reports
  // ready next.
  h.advance(1000ms);
  h.ready();
  EXPECT_TRUE(h.model->registration().state().reconnectMessage.isEmpty());
  // A different reason from the first failure, and still one that reconnects: succeeding once does
  // not use up the ability to recover.
  h.engine().report(KeloDirectViewerState::failed("gateway: heartbeat_timeout"));
  h.flush();
  EXPECT_TRUE(h.model->registration().state().reconnectPending);
}

// Two questions are kept apart for each reason: whether a retry is scheduled, and whether the code
// is withdrawn. A rejected registration loses the code without a retry, while a media failure
// touches neither, because the registration itself still stands.
TEST(ViewerSessionModel, FailureReasonsDecideWhetherToReconnect) {
  struct Case {
    const char* reason;
    bool pending;
    bool codeCleared;
    const char* message;
  } cases[] = {
      {"gateway: registration_rejected", false, true, "서버가 등록을 거절했거나 설정을 확인해야 합니다. 자동 재접속하지 않았습니다."},
      {"gateway: invalid_endpoint", false, true, "서버가 등록을 거절했거나 설정을 확인해야 합니다. 자동 재접속하지 않았습니다."},
      {"gateway: transport_failed", true, true, "서버 재접속 1/6 · 1초 뒤 서버 등록만 복구합니다."},
      {"media_timeout", false, false, ""},
      // The engine lost its managed registration: without a reconnect it would wait forever.
      {"managed_session_unavailable_reconnect", true, true, "서버 재접속 1/6 · 1초 뒤 서버 등록만 복구합니다."},
  };
  for (const auto& c : cases) {
    Harness h;
    h.registerLAN();
    // A code has to be on show first, or the check that it was cleared would pass without anything
    // having happened.
    h.ready("123456789");
    h.engine().report(KeloDirectViewerState::failed(c.reason));
    h.flush();
    // The status is the same for all the reasons; what differs is the reconnect, the code and the
    // message.
    EXPECT_EQ(h.model->registration().state().status, "연결 실패") << c.reason;
    EXPECT_EQ(h.model->registration().state().reconnectPending, c.pending) << c.reason;
    EXPECT_EQ(h.model->registration().state().accessCode.isEmpty(), c.codeCleared) << c.reason;
    EXPECT_EQ(h.model->registration().state().reconnectMessage, QString::fromUtf8(c.message)) << c.reason;
  }
}

TEST(ViewerSessionModel, EndAllConnectionsRetiresAndBlocksTheAutomaticRegistration) {
  Harness h(testing::testIdentity(), /*autoRegister=*/true);
  h.registerLAN();
  h.ready();
  // Compared as a difference, so the test does not depend on the value the counter starts from.
  const auto stops = h.model->registration().state().explicitStopRevision;
  h.model->registration().endAllRemoteConnectionsFromUser();
  EXPECT_EQ(h.model->registration().state().explicitStopRevision, stops + 1);
  EXPECT_EQ(h.model->registration().state().lifecycleMessage,
            "모든 원격 연결과 서버 등록을 종료했습니다. 설정에서 서버 등록을 직접 다시 시작하세요.");
  // Checked without a flush: the model lets go of its engine within the call itself.
  EXPECT_FALSE(h.model->registration().engineHeld());
  EXPECT_EQ(h.engines[0]->stopViewers, 1);
  // The launch permits automatic registration and registerLAN did not go through it, yet nothing
  // may start: the user has just asked for everything to end.
  h.model->registration().registerDefaultGatewayIfNeeded();
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u);
}

TEST(ViewerSessionModel, ANoticeAskingToRegisterAgainGoesOnceTheRegistrationIsBack) {
  struct Case {
    // The way to lose the registration is the only thing that differs; the steps that bring it
    // back are shared by both cases.
    const char* name;
    std::function<void(Harness&)> leave;
  };
  const Case cases[] = {
      {"every connection ended by the user", [](Harness& h) { h.model->registration().endAllRemoteConnectionsFromUser(); }},
      {"woken without a registration to restore",
       [](Harness& h) {
         // Disconnecting first means that sleep finds no registration to remember, so waking can
         // only ask the user to register.
         h.model->registration().disconnect();
         h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
         h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemWake);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.registerLAN();
    h.ready();
    c.leave(h);
    h.flush();
    // The notice must exist before its removal can mean anything.
    ASSERT_FALSE(h.model->registration().state().lifecycleMessage.isEmpty());
    // This gets as far as a new engine, not to a ready one. Clearing the notice already here would
    // hide it if the registration then failed.
    h.registerLAN();
    EXPECT_FALSE(h.model->registration().state().lifecycleMessage.isEmpty()) << "not back yet";
    h.ready();
    EXPECT_TRUE(h.model->registration().state().lifecycleMessage.isEmpty())
        << h.model->registration().state().lifecycleMessage.toStdString();
  }
}

TEST(ViewerSessionModel, SleepAndWakeRestoreOnlyTheRegistrationWithTheSameIdentity) {
  Harness h;
  h.registerLAN();
  h.ready();
  // No flush follows before the checks, because suspending takes away readiness and code within
  // the call.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  EXPECT_TRUE(h.model->registration().state().lifecycleSuspended);
  EXPECT_EQ(h.model->registration().state().lifecycleMessage,
            "시스템 절전으로 연결을 종료했습니다. 복귀 시 기존 등록이 확인된 장치의 서버 연결만 복구합니다.");
  EXPECT_FALSE(h.model->registration().state().gatewayReady);
  EXPECT_TRUE(h.model->registration().state().accessCode.isEmpty());
  h.flush();

  // A switch of user while asleep keeps the suspension and its message.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::sessionUnavailable);
  // Copied, since the next events are expected to leave this text as it is and a reference could
  // not show a change.
  const auto switched = h.model->registration().state().lifecycleMessage;
  EXPECT_TRUE(switched.startsWith("사용자 세션이 전환되어 연결을 종료했습니다."));
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  EXPECT_EQ(h.model->registration().state().lifecycleMessage, switched) << "a repeated interruption changes nothing";
  // Sleep is over but the switched session is not, so one of the two interruptions remains and the
  // suspension with it.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemWake);
  EXPECT_TRUE(h.model->registration().state().lifecycleSuspended);
  h.flush();
  // Still the first engine alone: a partial return must not register.
  EXPECT_EQ(h.engines.size(), 1u);

  // Removes the last interruption. The suspension ends and the restoring text appears within this
  // call; the engine itself follows later.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::sessionAvailable);
  EXPECT_FALSE(h.model->registration().state().lifecycleSuspended);
  EXPECT_EQ(h.model->registration().state().lifecycleMessage,
            "기존 식별자로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
  ASSERT_TRUE(testing::pumpUntil([&] { return h.engines.size() == 2; }));
  EXPECT_EQ(h.engine().setup.deviceID, testing::testIdentity().deviceID);
  EXPECT_EQ(h.store->loads(), 1) << "the kept identity is used, not a new keychain read";
  // The wake restores the registration and stops there, so no remote view may open by itself.
  EXPECT_FALSE(h.model->viewer().state().visible);
  // The message moves from restoring to restored when the new engine reports ready, not when it is
  // created.
  h.ready();
  EXPECT_EQ(h.model->registration().state().lifecycleMessage,
            "기존 장치로 서버 등록을 복구했습니다. 상대 장치 연결은 직접 시작하세요.");
}

TEST(ViewerSessionModel, WakeWithoutARegistrationAsksTheUserToRegister) {
  Harness h;
  // Nothing was registered before the sleep, so there is no registration or kept identity to
  // restore from.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemWake);
  EXPECT_EQ(h.model->registration().state().lifecycleMessage,
            "복귀했습니다. 서버 등록을 직접 다시 시도하세요. 자동으로 원격 접속하지 않습니다.");
  h.flush();
  // The flush gives a wrongly started registration the chance to show before the list is checked.
  EXPECT_TRUE(h.engines.empty());
}

TEST(ViewerSessionModel, QuitWhileSuspendedForgetsTheRegistrationAndEndsEveryEngine) {
  // The engine will not confirm its retirement, so it is still held as retiring when the
  // application quits.
  Harness h(testing::testIdentity(), false, /*answerQuiesce=*/false);
  h.registerLAN();
  h.ready();
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::terminate);
  bool done = false;
  bool quiesced = false;
  // The clock is not moved after this, so the answer cannot come from the manual timers running
  // out; it has to follow from shutting the engine down.
  h.model->registration().shutdown(1.0, [&](bool all) {
    done = true;
    quiesced = all;
  });
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
  // Starts out false, so true can only have come from the callback.
  EXPECT_TRUE(quiesced);
  EXPECT_EQ(h.engines[0]->shutdowns, 1) << "the retiring engine is shut down too";
  // Sleep had left a registration to restore. Quitting has to discard it, or this wake would bring
  // the application back online.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemWake);
  h.flush();
  EXPECT_EQ(h.engines.size(), 1u) << "nothing is restored after quitting";
}

TEST(ViewerSessionModel, InputInactiveReleasesHeldInputOnce) {
  Harness h;
  QObject owner;
  int releases = 0;
  // The owner registers for the viewer's current generation, and the callback is how held keys
  // would be let go.
  ASSERT_TRUE(h.model->viewer().inputReleases().registerOwner(&owner, h.model->viewer().state().generation,
                                                              [&](QObject&) { ++releases; }));
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  // Input is already inactive, so a repeated event must not run the release a second time.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(h.model->registration().inputLocallyAvailable());
  // One active event is enough to return, even after two inactive ones: the model keeps a state
  // and not a count.
  h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputActive);
  EXPECT_TRUE(h.model->registration().inputLocallyAvailable());
}

TEST(ViewerSessionModel, SessionIDsAreNeverZero) {
  for (int i = 0; i < 1000; ++i) {
    // The draw returns an optional, so it is checked before its value is read.
    auto id = OutgoingViewerModel::drawSessionID();
    ASSERT_TRUE(id);
    ASSERT_NE(*id, 0u);
  }
}

TEST(ViewerSessionModel, DestroyingTheModelCancelsAScheduledReconnect) {
  Harness h;
  h.registerLAN();
  h.engine().report(KeloDirectViewerState::failed("gateway_closed"));
  h.flush();
  // Makes sure there is a timer to cancel; without this the last check would pass on an empty
  // clock.
  ASSERT_TRUE(ManualModelTimers::nextDelay(*h.time));
  h.model.reset();
  // The clock is shared with the harness and can still be read after the model is gone. A timer
  // left on it would call into a destroyed model.
  EXPECT_FALSE(ManualModelTimers::nextDelay(*h.time));
}

}  // namespace
}  // namespace velmora
