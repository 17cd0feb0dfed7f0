// The outgoing viewer's model alone: a stand-in engine, hand-moved time and the rest of the
// application as plain values.
#include <gtest/gtest.h>

#include <QObject>
#include <QSignalSpy>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using Phase = OutgoingViewerModel::Phase;

// Runs the model against a fake engine and hand-moved timers. Every context callback captures this
// fixture, so an object must stay where it was made, and the callbacks that return fields read
// them when called: a test may change localInput or status at any time and the model sees it on
// its next question.
struct Viewer {
  Viewer() {
    testing::modelTestApplication();
    OutgoingViewerModel::Context context;
    context.engine = [this] { return engine; };
    context.registration = [this] { return registration; };
    context.gatewayReady = [] { return true; };
    context.punchAvailable = [] { return false; };
    context.ownAccessCode = [] { return QStringLiteral("555666777"); };
    context.lifecycleHeld = [] { return false; };
    context.localInputAvailable = [this] { return localInput; };
    context.incomingBusy = [] { return false; };
    context.status = [this] { return QString::fromStdString(status); };
    context.setStatus = [this](const std::string& text) { status = text; };
    context.setError = [this](const std::string& text) { error = text; };
    // The model gets plain pointers to the timers and the defaults. Both are declared above the
    // model, so they are destroyed after it.
    context.timers = &timers;
    context.defaults = &defaults;
    model = std::make_unique<OutgoingViewerModel>(std::move(context));
    sink = model->frameSink();
  }

  // Runs what is already queued without waiting. Several passes are made because a handled event
  // may queue another; for a result that may take longer, tests use pumpUntil instead.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // The model publishes its start before it asks the engine, so the queue has to run before
  // connects.back() is read. The returned ID is the one the engine was given, which grants and
  // frames must carry to be accepted.
  std::uint32_t connect() {
    model->connectTarget("123456789", false, "", std::nullopt, SessionRouteMode::direct, false);
    flush();
    return engine->connects.back().sessionID;
  }
  // Streaming with input and a first picture.
  std::uint32_t stream() {
    // The order follows a real session: the connection gives the ID, the grant and the frame are
    // addressed to that ID, and the streaming state comes between them. The frame reaches the
    // state through the event loop, hence the wait. It is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    const auto session = connect();
    model->applyInputGrant({session, true, false, false, true});
    model->apply(KeloEngineState{KeloEngineState::Case::streaming, {}, 0, std::nullopt,
                                 KeloStreamSize{1280, 720, 1280, 720}, {}, {}});
    sink(session, AppleDecodedVideoFrame{});
    EXPECT_TRUE(testing::pumpUntil([&] { return model->state().hasFrame; }));
    return session;
  }

  // Shared by the test and the timers, so advancing it here makes the model's own timers fire.
  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  testing::ManualModelTimers timers{time};
  test::TempDirectory folder;
  UserDefaults defaults{folder.path() / "defaults.json"};
  std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>(KeloEngineFacade::Setup{});
  std::uint64_t registration = 1;
  bool localInput = true;
  std::string status;
  std::string error;
  // Declared after all that its context refers to, so it is destroyed while those fields still
  // exist.
  std::unique_ptr<OutgoingViewerModel> model;
  std::function<void(std::uint32_t, const AppleDecodedVideoFrame&)> sink;
};

TEST(OutgoingViewerModel, AStartIsPublishedWholeBeforeTheEngineIsAsked) {
  Viewer v;
  QSignalSpy changes(v.model.get(), &OutgoingViewerModel::changed);
  std::vector<std::size_t> connectsSeen;
  // Notes how many connects the engine had received at each change. A single entry of 0 proves
  // both that the start was one change and that it came before the engine's call.
  QObject::connect(v.model.get(), &OutgoingViewerModel::changed,
                   [&] { connectsSeen.push_back(v.engine->connects.size()); });
  v.connect();
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(connectsSeen, std::vector<std::size_t>{0}) << "observers saw the start before the engine did";
  const auto& state = v.model->state();
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(state.phase, Phase::negotiating);
  EXPECT_EQ(state.target, "123456789");
  EXPECT_EQ(state.attempt, 1u);
  EXPECT_EQ(state.generation, 1u);
  EXPECT_FALSE(state.usesPassword);
  ASSERT_EQ(v.engine->connects.size(), 1u);
  EXPECT_EQ(v.model->sessionID(), v.engine->connects[0].sessionID);

  v.model->stop();
  EXPECT_EQ(changes.count(), 2) << "a stop is one change too";
  EXPECT_FALSE(v.model->state().visible);
  // The start made generation 1 and the stop makes 2, so work still tagged with 1 can be told
  // apart as stale.
  EXPECT_EQ(v.model->state().generation, 2u);
  EXPECT_EQ(v.engine->stopViewers, 1);
}

TEST(OutgoingViewerModel, HeldInputLeavesUnderItsOwnGenerationBeforeTheNextBegins) {
  Viewer v;
  v.stream();
  // Taken before the stop, which moves the generation on; both sends below use this same number.
  const auto generation = v.model->state().generation;
  QObject owner;
  // A view holding a key: its release goes out through the model as it lets go.
  ASSERT_TRUE(v.model->inputReleases().registerOwner(&owner, generation, [&](QObject&) {
    v.model->sendInput({ViewerInputEvent::key(4, false, 0)}, generation);
  }));
  // Stopping calls the registered owner, whose release is sent while the old generation still
  // counts. Were the generation moved on first, the model would drop the release and the host
  // would keep the key held.
  v.model->stop();
  ASSERT_EQ(v.engine->inputs.size(), 1u) << "the release was sent while its generation was current";
  v.model->sendInput({ViewerInputEvent::key(4, true, 0)}, generation);
  EXPECT_EQ(v.engine->inputs.size(), 1u) << "nothing of the old generation afterwards";
}

TEST(OutgoingViewerModel, OnlyTheFramesOfTheShownSessionArriveAndTheRateFadesWithoutThem) {
  Viewer v;
  const auto session = v.stream();
  EXPECT_EQ(v.model->deliveredFrames(), 1u);
  // The ID differs from the shown session by one, so the frame must not reach the count, which
  // stays at the 1 left by stream().
  v.sink(session + 1, AppleDecodedVideoFrame{});
  v.flush();
  EXPECT_EQ(v.model->deliveredFrames(), 1u) << "another session's frame is dropped";

  v.sink(session, AppleDecodedVideoFrame{});
  ASSERT_TRUE(testing::pumpUntil([&] { return v.model->deliveredFrames() == 2; }));
  // Puts more than a second between the second and third frames, enough for the model to compute a
  // rate from them.
  testing::ManualModelTimers::advance(*v.time, std::chrono::milliseconds(1500));
  v.sink(session, AppleDecodedVideoFrame{});
  ASSERT_TRUE(testing::pumpUntil([&] { return v.model->deliveredFrames() == 3; }));
  EXPECT_GT(v.model->state().fps, 0.0) << "frames over a second make a rate";
  // Asks the timers for the delay the model itself chose, so the test does not depend on its
  // length.
  const auto decay = testing::ManualModelTimers::nextDelay(*v.time);
  ASSERT_TRUE(decay);
  testing::ManualModelTimers::advance(*v.time, *decay);
  EXPECT_EQ(v.model->state().fps, 0.0) << "no picture for a while is no rate";
}

TEST(OutgoingViewerModel, ARecoveryBelongsOnlyToTheShownSessionOfThisViewer) {
  Viewer v;
  const auto session = v.stream();
  const auto generation = v.model->state().generation;
  KeloRecovery recovery;
  recovery.previousSessionID = session + 7;  // not this viewer's session
  recovery.sessionID = session + 8;
  recovery.mode = SessionRouteMode::relay;
  v.model->apply(KeloEngineState{KeloEngineState::Case::recovering, {}, 0, recovery, std::nullopt, {}, {}});
  EXPECT_EQ(v.model->sessionID(), session);
  EXPECT_FALSE(v.model->answerRecovery(recovery));

  // The owner is the one the engine was given with the session.
  recovery.owner = v.engine->connects.back().owner;
  // Now both the owner and the previous session match. With a shown session of 5, the recovery
  // would lead from 5 to 13, and the model takes 13 as its own session under the next generation.
  recovery.previousSessionID = session;
  v.model->apply(KeloEngineState{KeloEngineState::Case::recovering, {}, 0, recovery, std::nullopt, {}, {}});
  EXPECT_EQ(v.model->sessionID(), session + 8);
  EXPECT_EQ(v.model->state().generation, generation + 1);
  EXPECT_EQ(v.model->state().requestedRoute, SessionRouteMode::relay);
  EXPECT_FALSE(v.model->state().hasFrame);
  EXPECT_FALSE(v.model->state().inputAllowed) << "the new session grants anew";
  // The letter follows the route: R for the relay asked for by this recovery, D for the direct
  // sessions in the other tests.
  EXPECT_EQ(v.status, "R · 같은 창에서 연결 복구 중");
  EXPECT_TRUE(v.model->answerRecovery(recovery));
}

TEST(OutgoingViewerModel, TheConnectionLineFollowsTheFirstPresentedPicture) {
  Viewer v;
  v.stream();
  EXPECT_EQ(v.status, "D · 첫 화면 표시 대기");
  v.model->didPresent(v.model->state().generation - 1);
  EXPECT_EQ(v.status, "D · 첫 화면 표시 대기") << "an old generation's picture says nothing";
  v.model->didPresent(v.model->state().generation);
  EXPECT_EQ(v.status, "D · 연결됨");
  // The count is 1 after two calls, so the picture of the old generation was not counted either.
  EXPECT_EQ(v.model->drawablePresented(), 1u);
}

TEST(OutgoingViewerModel, TheConnectionLineSaysNoMoreThanTheSessionOnceItEnds) {
  struct Case {
    const char* name;
    std::function<void(Viewer&)> end;
    const char* line;
  };
  const Case cases[] = {
      {"stopped by the user", [](Viewer& v) { v.model->stop(); }, "연결 준비됨"},
      {"ended by the host",
       [](Viewer& v) { v.model->apply(KeloEngineState{KeloEngineState::Case::ended, {}, 0, std::nullopt, std::nullopt, {}, {}}); },
       "연결 준비됨"},
      // Another owner of the line wrote since: its text stays.
      {"the registration failed",
       [](Viewer& v) {
         // Written past the model, so the line no longer holds the text the model last set. That
         // difference is what makes clear() leave it alone, while the other two cases reset it.
         v.status = "연결 실패";
         v.model->clear();
       },
       "연결 실패"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer v;
    v.stream();
    v.model->didPresent(v.model->state().generation);
    ASSERT_EQ(v.status, "D · 연결됨");
    c.end(v);
    EXPECT_EQ(v.status, c.line);
  }
}

// Nothing in this application writes the pointer mode: a kept raw value is read, anything else
// is the default.
TEST(OutgoingViewerModel, ThePointerModeIsTheKeptRawValueOrDirect) {
  struct Case {
    const char* what;
    std::function<void(UserDefaults&)> keep;
    MobilePointerMode mode;
  };
  // Builds the step that keeps one text value. The inner lambda returns void, as ASSERT_TRUE
  // needs, and a failure there leaves only that lambda.
  auto text = [](const char* value) {
    return [value](UserDefaults& d) { ASSERT_TRUE(d.setString("viewer.mobilePointerMode", value)); };
  };
  const Case cases[] = {
      {"nothing kept", [](UserDefaults&) {}, MobilePointerMode::direct},
      {"trackpad", text("trackpad"), MobilePointerMode::trackpad},
      {"direct", text("direct"), MobilePointerMode::direct},
      {"another spelling", text("Trackpad"), MobilePointerMode::direct},
      {"empty", text(""), MobilePointerMode::direct},
      {"not text", [](UserDefaults& d) { ASSERT_TRUE(d.setBool("viewer.mobilePointerMode", true)); },
       MobilePointerMode::direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Viewer v;
    // The value is kept after the model was made, so a mode fixed at construction would fail here.
    c.keep(v.defaults);
    EXPECT_EQ(v.model->mobilePointerMode(), c.mode);
  }
}

}  // namespace
}  // namespace velmora
