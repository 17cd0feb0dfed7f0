// The alias and wake models as the application model binds them: only over a live gateway
// connection while registered, usable only while that connection is certificate-verified TLS and
// the user is here and idle, each waiting for the other, and unbound when the registration goes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/GatewayWakeModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {
namespace {

// Fixture that begins with a verified gateway connection already reported, so both models are
// available from the first line of a test and the test only has to break that state or use it.
struct Bound : testing::RegisteredModel {
  Bound() { connect(true); }
  // Reports a fresh connection and keeps its handle in place of the earlier one. The flush lets
  // the model handle the report before the caller reads any state.
  void connect(bool verified) {
    connection = engine->reportConnection(verified);
    flush();
  }
  bool aliasAvailable() const { return model->aliasManagement().available(); }
  bool wakeAvailable() const { return model->wake().available(); }
  // The prompt names this device as host: 555666777 is the code the model registers under. Callers
  // read the model straight after this call, without a flush of their own.
  void incomingRequest() {
    KeloIncomingPrompt p;
    p.id = *UUID::random();
    p.sessionID = 41;
    p.viewerCode = 123456789;
    p.hostCode = 555666777;
    incoming(KeloIncomingState::awaitingApproval(p));
  }
  // Kept so that a test can clear `live` directly. No report goes to the model in that case, so
  // availability has to be worked out from the connection when it is asked for.
  std::shared_ptr<testing::FakeEngine::Connection> connection;
};

// Starts from the plain registered fixture, since Bound would already have reported a connection
// and hidden the ready-but-unconnected state.
TEST(ViewerSessionModelAliasWake, BoundOnlyOverALiveConnectionOfTheReadyRegistration) {
  testing::RegisteredModel r;
  EXPECT_FALSE(r.model->aliasManagement().available()) << "ready, but no connection was reported";
  EXPECT_FALSE(r.model->wake().available());
  r.engine->reportConnection(true);
  r.flush();
  EXPECT_TRUE(r.model->aliasManagement().available());
  EXPECT_TRUE(r.model->wake().available());

  // A gateway failure unbinds both; the next connection and ready state bind them again.
  r.report(KeloDirectViewerState::failed("gateway_closed"));
  EXPECT_FALSE(r.model->aliasManagement().available());
  EXPECT_FALSE(r.model->wake().available());
  // Being unavailable is not just a display matter: a submit in that state is refused with false.
  EXPECT_FALSE(r.model->wake().submit("123456789"));
  r.engine->reportConnection(true);
  r.report(KeloDirectViewerState::ready(testing::RegisteredModel::kOwnCode));
  EXPECT_TRUE(r.model->aliasManagement().available());
}

TEST(ViewerSessionModelAliasWake, EachConditionOfTheBindingIsChecked) {
  // `arrange` breaks one condition on a freshly bound model; the loop then expects both models to
  // be gone, whichever condition it was.
  struct Case {
    const char* name;
    std::function<void(Bound&)> arrange;
  };
  const std::vector<Case> cases = {
      {"unverified gateway connection", [](Bound& b) { b.connect(false); }},
      {"connection withdrawn", [](Bound& b) { b.connection->live = false; }},
      {"viewer shown",
       [](Bound& b) {
         // The explicit false marks the target as a code, so no alias look-up comes first and this
         // case is about the viewer itself.
         b.model->viewer().connectTarget("123456789", false, "", std::nullopt, SessionRouteMode::direct, false);
         b.flush();
       }},
      {"alias look-up running",
       [](Bound& b) {
         // The true forces a look-up, and the test leaves it unanswered, so it is still running
         // when availability is checked.
         b.model->viewer().connectTarget("office-mac", true, "", std::nullopt, SessionRouteMode::direct, false);
         b.flush();
       }},
      {"incoming request", [](Bound& b) { b.incomingRequest(); }},
      {"input inactive", [](Bound& b) { b.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive); }},
      {"asleep", [](Bound& b) { b.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b;
    // Both models must be available before `arrange` runs; otherwise the checks after it would
    // pass without the condition having done anything.
    ASSERT_TRUE(b.aliasAvailable());
    ASSERT_TRUE(b.wakeAvailable());
    c.arrange(b);
    EXPECT_FALSE(b.aliasAvailable());
    EXPECT_FALSE(b.wakeAvailable());
    EXPECT_FALSE(b.model->wake().submit("123456789"));
    EXPECT_FALSE(b.model->aliasManagement().submit("office", "pw", KeloAliasOperation::set));
    // A false result alone would not show that the request stayed here, so the engine's own
    // records are checked as well.
    EXPECT_TRUE(b.engine->wakeRequests.empty());
    EXPECT_TRUE(b.engine->aliasChanges.empty());
  }
}

TEST(ViewerSessionModelAliasWake, TheTwoWaitForEachOtherAndReachTheEngine) {
  Bound b;
  // The dashes are typing aids: "987-654-321" reaches the engine as "987654321".
  ASSERT_TRUE(b.model->wake().submit("987-654-321"));
  ASSERT_EQ(b.engine->wakeRequests.size(), 1u);
  EXPECT_EQ(b.engine->wakeRequests[0].target, "987654321");
  EXPECT_FALSE(b.aliasAvailable()) << "a wake request runs";
  // The fake engine keeps the completion, so the request stays in flight until the test answers
  // it. The 2 passed here is the number the accepted text is built from.
  b.engine->wakeRequests[0].completion(2);
  ASSERT_TRUE(testing::drainMain());
  EXPECT_EQ(b.model->wake().state().message, GatewayWakeModel::acceptedText(2));

  // This submit also proves that the finished wake request has released the alias model. The same
  // exchange then runs the other way round.
  ASSERT_TRUE(b.model->aliasManagement().submit("office", "manage-1", KeloAliasOperation::set));
  ASSERT_EQ(b.engine->aliasChanges.size(), 1u);
  EXPECT_EQ(b.engine->aliasChanges[0].alias, "office");
  EXPECT_EQ(b.engine->aliasChanges[0].password, "manage-1");
  EXPECT_FALSE(b.wakeAvailable()) << "an alias change runs";
  b.engine->aliasChanges[0].completion(std::string("office"));
  ASSERT_TRUE(testing::drainMain());
  EXPECT_EQ(b.model->aliasManagement().state().confirmedAlias, "office");
  EXPECT_TRUE(b.wakeAvailable());
}

TEST(ViewerSessionModelAliasWake, AnIncomingRequestEndsTheWaitForAnAliasChange) {
  Bound b;
  ASSERT_TRUE(b.model->aliasManagement().submit("office", "manage-1", KeloAliasOperation::set));
  // The alias change has not been answered at this point. The model stops waiting by itself and
  // tells the engine to cancel that very change, matched by its id.
  b.incomingRequest();
  EXPECT_FALSE(b.model->aliasManagement().state().busy);
  ASSERT_EQ(b.engine->cancelledChanges.size(), 1u);
  EXPECT_EQ(b.engine->cancelledChanges[0], b.engine->aliasChanges[0].id);
}

TEST(ViewerSessionModelAliasWake, NoConnectionStartsWhileAnAliasChangeAwaitsItsAnswer) {
  Bound b;
  ASSERT_TRUE(b.model->aliasManagement().submit("office", "manage-1", KeloAliasOperation::set));
  // The reverse of the "viewer shown" case: here the alias change came first, so the connection is
  // the one refused, and the registration's error line carries the alias model's busy text.
  b.model->viewer().connectTarget("123456789", false, "", std::nullopt, SessionRouteMode::direct, false);
  b.flush();
  EXPECT_FALSE(b.model->viewer().state().visible);
  EXPECT_TRUE(b.engine->connects.empty());
  EXPECT_EQ(b.model->registration().state().error, QString::fromUtf8(message(KeloAliasError::busy)));
}

TEST(ViewerSessionModelAliasWake, ANewConnectionRebindsAndTheOldOneIsTold) {
  Bound b;
  ASSERT_TRUE(b.model->wake().submit("987654321"));
  // The id is taken while the first request is still in flight, to compare it with the one the
  // engine is later told to cancel.
  const UUID id = b.engine->wakeRequests[0].id;
  // The new connection arrives before the wake is answered. The old request is cancelled once, and
  // the model is free for a new one at once.
  b.connect(true);
  EXPECT_FALSE(b.model->wake().state().busy);
  ASSERT_EQ(b.engine->cancelledWakes.size(), 1u);
  EXPECT_EQ(b.engine->cancelledWakes[0], id);
  EXPECT_TRUE(b.wakeAvailable());
}

TEST(ViewerSessionModelAliasWake, TheHistoryIsScopedToTheGatewayAndInstallation) {
  auto history = std::make_unique<MemorySavedDevicesPersistence>();
  // The model takes ownership of the history below; this plain pointer stays usable for as long as
  // the model lives.
  auto* document = history.get();
  // A model of its own, so that its history document is the test's.
  testing::modelTestApplication();
  auto time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::shared_ptr<testing::FakeEngine> engine;
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
  // The factory runs during registration, not here, and fills `engine` through the captured
  // reference. That is why the test waits for it to become non-null before reporting anything.
  dependencies.engines = [&](KeloEngineFacade::Setup setup) {
    engine = std::make_shared<testing::FakeEngine>(std::move(setup));
    return engine;
  };
  dependencies.timers = std::make_unique<testing::ManualModelTimers>(time);
  dependencies.devicePersistence = std::make_unique<MemorySavedDevicesPersistence>();
  dependencies.ownAliasPersistence = std::move(history);
  dependencies.wallClock = [] { return std::int64_t{1'765'000'000'000}; };
  ViewerSessionModel model(std::move(dependencies));
  model.registration().registerGateway("127.0.0.1", 9000);
  ASSERT_TRUE(testing::pumpUntil([&] { return engine != nullptr; }));
  engine->report(KeloDirectViewerState::ready("555666777"));
  engine->reportConnection(true);
  ASSERT_TRUE(testing::drainMain());
  // The change is left unanswered on purpose: the record must be in the document as soon as the
  // submit returns, with the outcome still uncertain.
  ASSERT_TRUE(model.aliasManagement().submit("office", "manage-1", KeloAliasOperation::set));
  ASSERT_TRUE(document->data);
  auto stored = OwnAliasHistory::decode(*document->data);
  ASSERT_TRUE(stored);
  // Looks the record up by the same gateway address, port and installation id the model was
  // registered with; a record filed under another scope would not be found.
  const auto scope = OwnAliasScope::make(SavedGatewayScope{"127.0.0.1", 9000}, testing::testIdentity().installID);
  ASSERT_TRUE(scope);
  const auto* record = stored->record(*scope);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, "555666777");
  EXPECT_EQ(record->outcome, OwnAliasRecord::Outcome::uncertain);
  bool done = false;
  // Shutdown finishes later through its callback, which writes to the local `done`, so the test
  // waits for it before its locals go away.
  model.registration().shutdown(2.0, [&](bool) { done = true; });
  ASSERT_TRUE(testing::pumpUntil([&] { return done; }));
}

}  // namespace
}  // namespace velmora
