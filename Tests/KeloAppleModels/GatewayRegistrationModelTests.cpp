// The registration's model alone: stand-in engines, hand-moved time and the sessions it carries as
// plain counters.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <vector>

#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::ManualModelTimers;

// Engines are collected in the order the model asks for them, so engines[0] is the first
// registration and a growing list means a new one. The sessions are reduced to counters, one for
// each way the model can end or release them.
struct Registration {
  Registration() {
    testing::modelTestApplication();
    GatewayRegistrationModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    dependencies.engines = [this](KeloEngineFacade::Setup setup) {
      // The test keeps its own reference, so an engine the model has let go of can still be
      // inspected.
      engines.push_back(std::make_shared<FakeEngine>(std::move(setup)));
      return engines.back();
    };
    dependencies.timers = &timers;
    GatewayRegistrationModel::Context context;
    // Records which generation each engine was given. The events stay empty because tests hand
    // states to the model directly through apply().
    context.events = [this](std::uint64_t generation) {
      eventGenerations.push_back(generation);
      return KeloEngineFacade::Events{};
    };
    context.sessionsBusy = [this] { return sessionsBusy; };
    context.endViewer = [this] { ++viewerEnds; };
    context.endIncoming = [this] { ++incomingEnds; };
    context.releaseHeldInput = [this] { ++releases; };
    model = std::make_unique<GatewayRegistrationModel>(std::move(dependencies), std::move(context));
  }

  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  void registerLAN() {
    // Counted before the call. The new engine may come only after the old one has gone quiet, so
    // the helper waits for the list to grow past this number.
    const auto before = engines.size();
    model->registerGateway("127.0.0.1", 9000);
    ASSERT_TRUE(testing::pumpUntil([&] { return engines.size() > before; }));
  }
  void ready(const std::string& code = "123456789") {
    KeloEngineState state;
    // The text field carries the access code when ready and the reason when failed, so its meaning
    // depends on the kind.
    state.kind = KeloEngineState::Case::ready;
    state.text = code;
    model->apply(state);
  }
  void failed(const std::string& reason) {
    KeloEngineState state;
    state.kind = KeloEngineState::Case::failed;
    state.text = reason;
    model->apply(state);
  }

  std::shared_ptr<ManualModelTimers::Shared> time = std::make_shared<ManualModelTimers::Shared>();
  // Built from the shared time above, which must therefore be declared first. The model is given a
  // pointer to these timers, which is why it comes after them.
  ManualModelTimers timers{time};
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::vector<std::uint64_t> eventGenerations;
  bool sessionsBusy = false;
  int viewerEnds = 0;
  int incomingEnds = 0;
  int releases = 0;
  std::unique_ptr<GatewayRegistrationModel> model;
};

TEST(GatewayRegistrationModel, EachRegistrationsEngineReportsUnderItsOwnGeneration) {
  Registration r;
  r.registerLAN();
  ASSERT_EQ(r.eventGenerations.size(), 1u);
  EXPECT_EQ(r.eventGenerations[0], r.model->generation());
  EXPECT_EQ(r.engines[0]->setup.deviceID, testing::testIdentity().deviceID);
  EXPECT_EQ(r.engines[0]->started, (std::pair<std::string, std::uint16_t>{"127.0.0.1", 9000}));
  r.ready();
  EXPECT_TRUE(r.model->state().gatewayReady);
  EXPECT_EQ(r.model->state().accessCode, "123456789");
  EXPECT_EQ(r.model->state().status, "연결 준비됨");

  // A new registration ends the sessions of the old one and waits for its engine to go quiet.
  const int viewerEnds = r.viewerEnds;
  const int incomingEnds = r.incomingEnds;
  r.registerLAN();
  ASSERT_EQ(r.eventGenerations.size(), 2u);
  // The generation rises with each registration, which lets a late report of the old engine be
  // told from one of the new.
  EXPECT_GT(r.eventGenerations[1], r.eventGenerations[0]);
  EXPECT_EQ(r.engines[0]->quiesceRequests, 1);
  EXPECT_EQ(r.viewerEnds, viewerEnds + 1);
  EXPECT_EQ(r.incomingEnds, incomingEnds + 1);
}

// The failure ends the viewer at once in both cases. Whether to register again is decided only
// when the delay is over.
TEST(GatewayRegistrationModel, AGatewayFailureEndsTheViewerAndReconnectsOnlyWhenNoSessionIsUnderWay) {
  for (const bool busy : {false, true}) {
    Registration r;
    r.registerLAN();
    r.ready();
    const int viewerEnds = r.viewerEnds;
    r.failed("gateway_closed");
    EXPECT_FALSE(r.model->state().gatewayReady);
    EXPECT_EQ(r.viewerEnds, viewerEnds + 1) << "a failed session leaves no viewer";
    ASSERT_TRUE(r.model->state().reconnectPending);
    // Set after the reconnect was scheduled, so the model has to ask when the timer fires and
    // cannot rely on what was true at the failure.
    r.sessionsBusy = busy;
    // Moves the hand-driven clock past the delay, so nothing really waits. The flush then delivers
    // what the timer set off.
    ManualModelTimers::advance(*r.time, 1s);
    r.flush();
    EXPECT_FALSE(r.model->state().reconnectPending);
    if (busy) {
      EXPECT_EQ(r.engines.size(), 1u) << "a session under way keeps the failed registration down";
      EXPECT_TRUE(r.model->state().reconnectMessage.isEmpty());
    } else {
      ASSERT_TRUE(testing::pumpUntil([&] { return r.engines.size() == 2; }));
      EXPECT_EQ(r.engines[1]->setup.deviceID, testing::testIdentity().deviceID) << "the same identity";
    }
  }
}

// Inactive input only releases what is held and keeps the registration. Sleep releases again, ends
// both kinds of session and lets go of the engine.
TEST(GatewayRegistrationModel, SleepLetsGoOfTheSessionsAndWakeBringsBackOnlyTheRegistration) {
  Registration r;
  r.registerLAN();
  r.ready();
  r.model->handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  EXPECT_EQ(r.releases, 1);
  EXPECT_FALSE(r.model->inputLocallyAvailable());
  // Makes input available again, so the release counted at sleep, the second one, comes from the
  // sleep itself.
  r.model->handleLifecycle(AppleSessionLifecycleEvent::inputActive);

  const int viewerEnds = r.viewerEnds;
  const int incomingEnds = r.incomingEnds;
  r.model->handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  EXPECT_EQ(r.releases, 2);
  EXPECT_TRUE(r.model->state().lifecycleSuspended);
  EXPECT_TRUE(r.model->lifecycleHeld());
  EXPECT_EQ(r.viewerEnds, viewerEnds + 1);
  EXPECT_EQ(r.incomingEnds, incomingEnds + 1);
  EXPECT_FALSE(r.model->engineHeld());

  r.model->handleLifecycle(AppleSessionLifecycleEvent::systemWake);
  // No one calls registerGateway() here: the second engine comes from the wake alone and carries
  // the same identity.
  ASSERT_TRUE(testing::pumpUntil([&] { return r.engines.size() == 2; }));
  EXPECT_FALSE(r.model->state().lifecycleSuspended);
  EXPECT_EQ(r.engines[1]->setup.deviceID, testing::testIdentity().deviceID);
  // The message tells the user that earlier remote sessions are not reconnected, which matches
  // what sleep did to them.
  EXPECT_EQ(r.model->state().lifecycleMessage,
            "기존 식별자로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
}

TEST(GatewayRegistrationModel, OnlyAStoreThatChangesSomethingIsAnnounced) {
  Registration r;
  QSignalSpy changes(r.model.get(), &GatewayRegistrationModel::changed);
  // This is the status a new model already has, so storing it again changes nothing and must stay
  // silent.
  r.model->setStatus("서버 미연결");
  r.model->setError("");
  EXPECT_EQ(changes.count(), 0);
  r.model->setError("x");
  r.model->setError("x");
  // Two equal stores, one announcement: the second finds the value already there.
  EXPECT_EQ(changes.count(), 1);
}

}  // namespace
}  // namespace velmora
