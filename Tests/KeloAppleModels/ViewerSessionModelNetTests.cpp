// The application model driving the real engine against the test gateway on loopback; the
// model's delays run on hand-moved time.
#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "KeloAppleModels/AppleSessionLifecycleBridge.hpp"
#include "KeloAppleModels/ControlDiagnosticsModel.hpp"
#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "Support/Qt/PrivateSystemBus.hpp"
#include "Support/Qt/ScriptedApplicationState.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ManualModelTimers;
using testing::TestGateway;

// Runs the application model with the real engine against a gateway on loopback, and checks both
// what the user reads and what the gateway received. The tests register, cut or disturb the
// connection from the gateway's side, and wait by pumping the event loop until the model's state
// follows. Reconnect delays normally sit on a manual clock that a test moves itself, while the
// network and the engine run in real time. The exception is the test of long health, which needs
// the model and the engine on one clock and therefore waits for real.
TestGateway::Options registry() {
  TestGateway::Options options;
  options.registry = TestGateway::Registry{};
  return options;
}

// Owns one model wired to the real engine and records the reconnect messages it shows. Tests start
// the registration themselves; building the object merely permits it.
struct LoopbackModel {
  explicit LoopbackModel(TestGateway& gateway) : LoopbackModel("127.0.0.1", gateway.port()) {}
  // On the model's own clock, which the engine's heartbeat shares, and a heartbeat every
  // `heartbeatInterval` seconds.
  struct RealTime {
    // In seconds. Passing this struct at all is what switches the model from the manual clock to
    // its own.
    double heartbeatInterval;
  };
  LoopbackModel(TestGateway& gateway, RealTime realTime)
      : LoopbackModel("127.0.0.1", gateway.port(), 8.0, realTime.heartbeatInterval) {}
  // Registering by default with `host` (empty: the installation's default gateway) at `port`.
  LoopbackModel(std::string host, std::uint16_t port, double registrationTimeout = 8.0,
                std::optional<double> heartbeatInterval = std::nullopt) {
    // Comes first, because the model's objects and signals need a running Qt application.
    testing::modelTestApplication();
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    // The engine's timings are adjusted through this hook just before use. The two values are
    // captured by copy, since the hook is stored and called after the constructor's parameters are
    // gone.
    dependencies.engines = makeDirectEngineFactory(
        [registrationTimeout, heartbeatInterval](KeloDirectViewerSession::Configuration& configuration) {
          configuration.timing.gatewayQuiescence = 2.0;
          configuration.gatewayTiming.registrationTimeout = registrationTimeout;
          if (heartbeatInterval) {
            // The second value is four times the interval, so an interval of 0.5 gives 0.5 and
            // 2.0. The result of make is dereferenced directly, so the interval has to be one the
            // policy accepts.
            configuration.gatewayTiming.heartbeat =
                *GatewayHeartbeatPolicy::make(*heartbeatInterval, 4 * *heartbeatInterval);
          }
        });
    // Without a heartbeat interval the model's delays stand still until a test advances them. With
    // one, nothing is ever scheduled on `time`, so runReconnect would find no delay and fail.
    if (!heartbeatInterval) dependencies.timers = std::make_unique<ManualModelTimers>(time);
    dependencies.launch.defaultGatewayHost = std::move(host);
    dependencies.launch.defaultGatewayPort = port;
    // registerDefaultGatewayIfNeeded does nothing when this is false.
    dependencies.launch.autoRegister = true;
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    // Every reconnect message as it is shown.
    QObject::connect(&model->registration(), &GatewayRegistrationModel::changed, [this] {
      const auto& message = model->registration().state().reconnectMessage;
      // The change signal also fires for other fields, so an unchanged message is skipped. A
      // cleared message is remembered but not recorded, which makes the same text count again when
      // it returns after a clear; the test with three cuts needs that.
      if (message == shownMessage) return;
      shownMessage = message;
      if (!message.isEmpty()) reconnectTexts << message;
    });
  }
  ~LoopbackModel() {
    bool done = false;
    // The callback writes to a local of this destructor, so the loop is pumped until it has run,
    // and the model is destroyed after that.
    model->registration().shutdown(2.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }

  bool ready() {
    // Returns at once if the model is already ready. After a cut or a new registration, first see
    // readiness go away, or the old registration answers for the new one.
    return testing::pumpUntil([&] { return model->registration().state().gatewayReady; });
  }
  // Lets the scheduled reconnect run.
  void runReconnect() {
    // Advancing by exactly the next delay fires that timer without the test having to know the
    // backoff. There must be one, so wait for reconnectPending before calling this.
    const auto delay = ManualModelTimers::nextDelay(*time);
    ASSERT_TRUE(delay);
    ManualModelTimers::advance(*time, *delay);
  }

  // Declared before the model, so it exists when the constructor hands it to the timers and
  // outlives the model on the way out.
  std::shared_ptr<ManualModelTimers::Shared> time = std::make_shared<ManualModelTimers::Shared>();
  std::unique_ptr<ViewerSessionModel> model;
  QStringList reconnectTexts;
  QString shownMessage;
};

// Counts registration requests as the gateway saw them, across all its connections, so a duplicate
// shows even when the model's own state looks right.
std::size_t registrations(const TestGateway& gateway) {
  std::size_t count = 0;
  for (const auto& event : gateway.received())
    if (event.event == "uniqueId") ++count;
  return count;
}

TEST(ViewerSessionModelLoopback, RegistersOnceAndRetiresTheFirstEngineBeforeTheSecondRegisters) {
  TestGateway gateway(registry());
  LoopbackModel m(gateway);
  m.model->registration().registerDefaultGatewayIfNeeded();
  // The second call comes while the first is still under way and must add nothing; the count of 1
  // below covers both.
  m.model->registration().registerDefaultGatewayIfNeeded();
  ASSERT_TRUE(m.ready()) << m.model->registration().state().status.toStdString();
  // The code is looked up on the gateway's side, so the check compares the two ends instead of the
  // model with itself.
  const auto code = gateway.codeOf(testing::testIdentity().deviceID);
  ASSERT_TRUE(code);
  EXPECT_EQ(m.model->registration().state().accessCode.toStdString(), *code);
  EXPECT_EQ(m.model->registration().state().status, "연결 준비됨");
  EXPECT_EQ(registrations(gateway), 1u);

  // An explicit registration with the same address is not treated as a duplicate: the first engine
  // is retired and a second one registers.
  m.model->registration().registerGateway("127.0.0.1", gateway.port());
  // Readiness has to be gone as soon as the call returns; otherwise the wait below would succeed
  // on the old registration.
  EXPECT_FALSE(m.model->registration().state().gatewayReady);
  ASSERT_TRUE(m.ready());
  EXPECT_EQ(m.model->registration().lastGatewayQuiescence(), KeloQuiescence::quiesced);
  EXPECT_EQ(registrations(gateway), 2u);
  EXPECT_TRUE(gateway.waitForSession(0)->isClosed()) << "the first connection was retired first";
}

// A registration that fails names the server and what went wrong with it, never the general
// text that blames the peer device: a refused connection is said at once (not as a timeout), the
// installation's placeholder name is said to be no server at all, and a server that accepts but
// never answers is said to have timed out.
TEST(ViewerSessionModelLoopback, ARegistrationFailureNamesTheServerAndWhatWentWrong) {
  TestGateway silent;  // accepts and never answers a registration
  // A loopback port with no listener, so the system itself refuses the connection.
  const std::uint16_t closed = testing::unusedLoopbackPort();
  const struct {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string message;
  } cases[] = {
      {"refused", "127.0.0.1", closed,
       "서버(127.0.0.1:" + std::to_string(closed) +
           ")가 연결을 거부했습니다. 서버가 실행 중인지, 주소와 포트가 맞는지 확인하세요."},
      {"no server set", "", 17984,
       "연결할 서버가 설정되지 않았습니다. 서버(" + KeloRegistrationRules::defaultGatewayHost() +
           ":17984)는 설치 설정의 자리표시 이름입니다. 설정에서 서버 주소를 입력하거나 설치 설정의 기본 서버를 "
           "지정하세요."},
      {"never answers", "127.0.0.1", silent.port(),
       "서버(127.0.0.1:" + std::to_string(silent.port()) +
           ")가 제시간에 응답하지 않았습니다. 네트워크 연결과 서버 상태를 확인하세요."},
  };
  // The expected text calls the default host a placeholder, which holds only while it ends in the
  // reserved .invalid domain. An installation name that resolves would turn this case into a
  // different failure.
  ASSERT_TRUE(KeloRegistrationRules::defaultGatewayHost().ends_with(".invalid"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registration timer is long where the answer must come before it.
    LoopbackModel m(c.host, c.port, c.port == silent.port() ? 0.5 : 8.0);
    m.model->registration().registerDefaultGatewayIfNeeded();
    ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().state().status == "연결 실패"; }, 6s))
        << m.model->registration().state().status.toStdString();
    EXPECT_EQ(m.model->registration().state().error.toStdString(), c.message);
  }
}

TEST(ViewerSessionModelLoopback, AGatewayThatKeepsDroppingGetsSixAttemptsThenTheModelGivesUp) {
  TestGateway gateway(registry());
  LoopbackModel m(gateway);
  m.model->registration().registerDefaultGatewayIfNeeded();
  // Six drops are answered by a reconnect and the seventh is not. Readiness between the drops is
  // too short to count as health, so the attempt number keeps rising.
  for (int drop = 1; drop <= 7; ++drop) {
    ASSERT_TRUE(m.ready()) << "drop " << drop;
    // Each registration opens a new session on the gateway, so drop 1 closes session 0 and drop 7
    // closes session 6.
    gateway.waitForSession(static_cast<std::size_t>(drop - 1))->close();
    ASSERT_TRUE(testing::pumpUntil([&] { return !m.model->registration().state().gatewayReady; }));
    // After the seventh drop nothing is scheduled, so waiting for a pending reconnect would fail.
    if (drop == 7) break;
    ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().state().reconnectPending; }))
        << "drop " << drop;
    m.runReconnect();
  }
  // Six attempts each show a countdown and then a restoring text, which makes 12, and the final
  // notice is the 13th.
  ASSERT_TRUE(testing::pumpUntil([&] { return m.reconnectTexts.size() >= 13; }));
  const QStringList expected{
      "서버 재접속 1/6 · 1초 뒤 서버 등록만 복구합니다.",  "서버 재접속 2/6 · 2초 뒤 서버 등록만 복구합니다.",
      "서버 재접속 3/6 · 4초 뒤 서버 등록만 복구합니다.",  "서버 재접속 4/6 · 8초 뒤 서버 등록만 복구합니다.",
      "서버 재접속 5/6 · 16초 뒤 서버 등록만 복구합니다.", "서버 재접속 6/6 · 30초 뒤 서버 등록만 복구합니다.",
  };
  // The restoring texts in between are filtered out, leaving the countdowns in the order they were
  // shown.
  QStringList countdowns;
  for (const auto& text : m.reconnectTexts)
    if (text.contains("초 뒤")) countdowns << text;
  EXPECT_EQ(countdowns, expected);
  EXPECT_EQ(m.reconnectTexts.back(), "서버 재접속 6회를 마쳤습니다. 설정에서 직접 다시 시도하세요.");
  EXPECT_FALSE(m.model->registration().state().reconnectPending);
  // One registration by the test and six by the reconnects.
  EXPECT_EQ(registrations(gateway), 7u);
}

// A link that holds long enough between cuts gets the whole backoff again each time: a heartbeat
// answered 30 s or more after the registration became ready (and still fresh) starts the count at
// the first attempt again. The heartbeat runs every half second so that such an answer follows the
// 30 s at once; the registration's own clock is the engine's, as in the application.
TEST(ViewerSessionModelLoopback, AfterLongEnoughHealthEachCutStartsTheCountdownAgainAtTheFirstAttempt) {
  TestGateway gateway(registry());
  LoopbackModel m(gateway, LoopbackModel::RealTime{0.5});
  // Noted on the steady clock, because the heartbeat times it is compared with are uptimes and not
  // times of day.
  std::optional<std::chrono::steady_clock::time_point> readySince;
  QObject::connect(&m.model->registration(), &GatewayRegistrationModel::changed, [&] {
    const bool ready = m.model->registration().state().gatewayReady;
    // The signal fires many times while the model is ready. The first moment is kept, since moving
    // it forward each time would keep the 30 s from passing.
    if (ready && !readySince) readySince = std::chrono::steady_clock::now();
    if (!ready) readySince.reset();
  });
  // A heartbeat the model heard that was answered at least 30 s after the registration was ready.
  auto healthyHeartbeatHeard = [&] {
    if (!readySince) return false;
    // Turns the moment at which health is reached into uptime milliseconds. If readiness came at
    // 100000, the limit is 130000: an answer at 130200 counts and one at 129900 does not.
    const auto healthyAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                               (*readySince + std::chrono::nanoseconds(GatewayReconnectPolicy::healthyAfter)).time_since_epoch())
                               .count();
    // Reads the model's own records and not the gateway's, because an answer the model has not yet
    // heard cannot reset its attempts.
    for (const auto& record : m.model->diagnostics().state().records)
      if (record.phase == KeloControlDiagnostic::Phase::gatewayHeartbeatAccepted &&
          record.heartbeatResponseUptimeMillis &&
          *record.heartbeatResponseUptimeMillis >= static_cast<std::uint64_t>(healthyAt)) {
        return true;
      }
    return false;
  };
  m.model->registration().registerDefaultGatewayIfNeeded();
  for (int cut = 1; cut <= 3; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    ASSERT_TRUE(m.ready());
    // Before the first cut no attempt has been used, so there is nothing to win back. Cuts 2 and 3
    // each wait 30 s or more, so the test takes over a minute of real time.
    if (cut > 1) {
      ASSERT_TRUE(testing::pumpUntil(healthyHeartbeatHeard, 60s)) << "no heartbeat after 30 s of readiness";
    }
    // Remembers where the next message will land. Time runs by itself here, so the restoring text
    // may already follow, and the last entry could be the wrong one.
    const auto shown = m.reconnectTexts.size();
    gateway.waitForSession(static_cast<std::size_t>(cut - 1))->close();
    ASSERT_TRUE(testing::pumpUntil([&] { return m.reconnectTexts.size() > shown; }));
    EXPECT_EQ(m.reconnectTexts[shown], "서버 재접속 1/6 · 1초 뒤 서버 등록만 복구합니다.");
  }
  // This proves that the third countdown also led to a registration and did not merely show its
  // text.
  ASSERT_TRUE(m.ready()) << "the last cut is followed by a registration too";
}

TEST(ViewerSessionModelLoopback, AMalformedLineIsFollowedByAReconnectAndTheRegistrationComesBack) {
  TestGateway gateway(registry());
  LoopbackModel m(gateway);
  m.model->registration().registerDefaultGatewayIfNeeded();
  ASSERT_TRUE(m.ready());
  // A copy, because the code in the state is replaced while the registration is away.
  const auto code = m.model->registration().state().accessCode;
  // An object cut off after its first key but ended with a newline, so the reader takes it as a
  // complete line and fails to parse it.
  gateway.waitForSession(0)->sendRaw("{\"name\":\n");
  ASSERT_TRUE(testing::pumpUntil([&] { return !m.model->registration().state().gatewayReady; }));
  ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().state().reconnectPending; }))
      << m.model->registration().state().error.toStdString() << " / "
      << m.model->registration().state().reconnectMessage.toStdString();
  m.runReconnect();
  ASSERT_TRUE(m.ready());
  EXPECT_EQ(m.model->registration().state().accessCode, code) << "the same identity gets its code back";
  // The countdown has to disappear once the registration is back, or the user would read of a
  // failure already repaired.
  EXPECT_TRUE(m.model->registration().state().reconnectMessage.isEmpty());
}

TEST(ViewerSessionModelLoopback, SleepSwitchAndWakeOverTheSystemBusRestoreOnlyTheRegistration) {
  // The application has to exist before the private bus and the bridge; the model's own
  // constructor would come too late for the bus.
  testing::modelTestApplication();
  testing::PrivateSystemBus bus;
  ASSERT_TRUE(bus.failure().empty()) << bus.failure();
  TestGateway gateway(registry());
  LoopbackModel m(gateway);
  testing::ScriptedApplicationState application;
  AppleSessionLifecycleBridge bridge(bus.connection(), &application);
  QObject::connect(&bridge, &AppleSessionLifecycleBridge::lifecycleEvent, &m.model->registration(),
                   &GatewayRegistrationModel::handleLifecycle);
  bridge.start();
  // The bridge finds its session asynchronously. A bus signal sent before it watches one could be
  // missed, and the waits below would then run out.
  ASSERT_TRUE(testing::pumpUntil([&] { return !bridge.watchedSession().isEmpty(); }));

  m.model->registration().registerDefaultGatewayIfNeeded();
  ASSERT_TRUE(m.ready());
  const auto code = m.model->registration().state().accessCode;

  bus.emitSleep(true);
  ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().state().lifecycleSuspended; }));
  EXPECT_FALSE(m.model->registration().state().gatewayReady);
  EXPECT_TRUE(m.model->registration().state().accessCode.isEmpty());
  // The closing is checked on the gateway's side too, since the model could drop its own readiness
  // while the connection stayed open.
  EXPECT_TRUE(gateway.waitUntil([&] { return gateway.waitForSession(0)->isClosed(); }))
      << "the registration ended while asleep";
  // A second, independent reason to stay suspended. The interruptions are kept as a set, so sleep
  // and the lost session make 2, and waking removes just its own.
  bus.setSessionActive(false);
  ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().lifecycleInterruptions().size() == 2; }));
  bus.emitSleep(false);
  ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().lifecycleInterruptions().size() == 1; }));
  EXPECT_TRUE(m.model->registration().state().lifecycleSuspended) << "the other user's session still holds the console";
  // Still the first connection alone: waking without the console must not have registered again.
  EXPECT_EQ(gateway.sessionCount(), 1u);

  bus.setSessionActive(true);
  // Wait for the suspension to end first; this is the step that removes the last interruption and
  // starts the restoring.
  ASSERT_TRUE(testing::pumpUntil([&] { return !m.model->registration().state().lifecycleSuspended; }));
  ASSERT_TRUE(m.ready());
  EXPECT_EQ(m.model->registration().state().accessCode, code) << "the same identity registered again";
  EXPECT_EQ(gateway.sessionCount(), 2u);
  // Restoring stops at the registration. A remote view reopened without the user would show here.
  EXPECT_FALSE(m.model->viewer().state().visible);
  EXPECT_EQ(m.model->registration().state().lifecycleMessage,
            "기존 장치로 서버 등록을 복구했습니다. 상대 장치 연결은 직접 시작하세요.");

  // Quitting while asleep again ends cleanly.
  bus.emitSleep(true);
  ASSERT_TRUE(testing::pumpUntil([&] { return m.model->registration().state().lifecycleSuspended; }));
  // Empty until the callback runs, so a callback that reports false is told apart from one that
  // has not come.
  std::optional<bool> quiesced;
  m.model->registration().shutdown(2.0, [&](bool all) { quiesced = all; });
  ASSERT_TRUE(testing::pumpUntil([&] { return quiesced.has_value(); }));
  EXPECT_TRUE(*quiesced);
  bus.emitSleep(false);
  for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents();  // the wake is delivered
  // Termination stays in the set after the wake has removed sleep, and as long as it is there
  // nothing is restored.
  EXPECT_TRUE(m.model->registration().lifecycleInterruptions().contains(AppleSessionInterruption::termination));
  EXPECT_FALSE(m.model->registration().engineHeld()) << "nothing is restored after quitting";
}

}  // namespace
}  // namespace velmora
