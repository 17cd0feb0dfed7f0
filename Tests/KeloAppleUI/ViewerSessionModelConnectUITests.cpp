// Starting an outgoing session from the model: target and code rules, the alias lookup, the guards,
// the frames of the session and its first presented picture, stopping.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KeloAppleUI/ModelTestSupport.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Media/PSCViewerWire.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;
using Phase = ViewerSessionModel::ViewerPhase;

// A model that is already registered when a test begins, with the engine, timers and identity
// store replaced by test doubles. Requests go one way, from connect() into the lists the fake
// engine records; answers go back the other way when a test calls the engine's stored completions
// and events by hand. flush() then lets the model take them in.
struct Registered {
  explicit Registered(bool observation = false) {
    // The application must exist first, since the model's work is delivered through Qt's event
    // loop.
    testing::modelTestApplication();
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    // Keeps a share of the engine the model asks for, so tests can read its records. The lambda
    // captures `this`, so the object must stay where it was built.
    dependencies.engines = [this](ViewerSessionEngineSetup setup) {
      engine = std::make_shared<FakeEngine>(std::move(setup));
      return engine;
    };
    dependencies.timers = std::make_unique<testing::ManualModelTimers>(time);
    // Left unset by default, in which case automatic mode has to be refused.
    if (observation) dependencies.punchObservation = TCPPunchObservationEndpoint{"127.0.0.1", 34783};
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    model->registerGateway("127.0.0.1", 9000);
    // The engine may be created only after registerGateway has returned, so the loop runs until
    // the factory has been called; the next line needs it.
    EXPECT_TRUE(testing::pumpUntil([&] { return engine != nullptr; }));
    // The ready report carries this device's own code, which the model must later refuse as a
    // target.
    engine->report(KeloDirectViewerState::ready(kOwnCode));
    flush();
  }
  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // `alias` says how to read the target: true as an alias, false as a code, and no value leaves it
  // to the model, which looks up "office-pc" but connects straight to "123456789".
  void connect(const std::string& target, std::optional<bool> alias = std::nullopt, bool automatic = false,
               SessionRouteMode mode = SessionRouteMode::direct) {
    model->connectTarget(target, alias, "pw", std::nullopt, mode, automatic);
    flush();
  }

  static constexpr const char* kOwnCode = "555666777";
  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::shared_ptr<FakeEngine> engine;
  // Declared last and so destroyed first, while the engine and the clock it works with still
  // exist.
  std::unique_ptr<ViewerSessionModel> model;
};

TEST(ViewerSessionModelConnect, CodesAreCheckedBeforeAnythingStarts) {
  struct Case {
    // Spaces and hyphens are dropped before the check. "012345678" has nine digits but starts with
    // zero, and the full-width digits are refused although they read as numbers.
    const char* typed;
    std::optional<std::string> sent;
  } cases[] = {
      {"123456789", "123456789"},   {"123 456 789", "123456789"}, {"123-456-789", "123456789"},
      {"012345678", std::nullopt},  {"12345678", std::nullopt},   {"1234567890", std::nullopt},
      {"555666777", std::nullopt},  // this device's own code
      {"１２３４５６７８９", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh model for each case, because a session started by one would make the guards refuse
    // the next.
    Registered r;
    r.connect(c.typed, false);
    if (c.sent) {
      ASSERT_EQ(r.engine->connects.size(), 1u) << c.typed;
      EXPECT_EQ(r.engine->connects[0].code, *c.sent);
      // Zero is not a valid session number; later events are matched against this one.
      EXPECT_NE(r.engine->connects[0].sessionID, 0u);
      EXPECT_TRUE(r.model->viewerVisible());
      EXPECT_EQ(r.model->viewerPhase(), Phase::negotiating);
    } else {
      EXPECT_TRUE(r.engine->connects.empty()) << c.typed;
      EXPECT_EQ(r.model->error(), "상대 장치의 올바른 9자리 접속번호를 입력하세요.") << c.typed;
      EXPECT_FALSE(r.model->viewerVisible());
    }
    EXPECT_TRUE(r.engine->aliasLookups.empty()) << "codes never go to the gateway";
  }
}

TEST(ViewerSessionModelConnect, AnAliasIsLookedUpAndALateAnswerIsDropped) {
  Registered r;
  r.connect("office-pc");
  ASSERT_EQ(r.engine->aliasLookups.size(), 1u);
  EXPECT_TRUE(r.model->aliasLoading());
  // The gateway's answer, given by hand; only then does the model start the session with the code
  // it received.
  r.engine->aliasCompletions[0](std::string("123456789"));
  r.flush();
  EXPECT_FALSE(r.model->aliasLoading());
  ASSERT_EQ(r.engine->connects.size(), 1u);
  EXPECT_EQ(r.engine->connects[0].code, "123456789");

  Registered late;
  late.connect("office-pc", true);
  late.model->cancelAliasLookup();
  EXPECT_EQ(late.engine->cancelledLookups.size(), 1u);
  // The fake still delivers the answer after the cancellation, as a reply already on its way
  // would, and the model must not connect because of it.
  late.engine->aliasCompletions[0](std::string("123456789"));
  late.flush();
  EXPECT_TRUE(late.engine->connects.empty());

  Registered forced;
  // Forced to be an alias, a text that is a valid code is refused without asking the gateway.
  forced.connect("123456789", true);
  EXPECT_TRUE(forced.engine->aliasLookups.empty());
  EXPECT_EQ(forced.model->error(), "별칭은 공백 없이 UTF-8 2~32바이트로 입력하세요. 접속번호는 사용할 수 없습니다.");
}

TEST(ViewerSessionModelConnect, GuardsRefuseWithTheirTexts) {
  Registered r;
  r.connect("123456789", std::nullopt, /*automatic=*/true);
  EXPECT_EQ(r.model->error(), "이 서버에는 DP 관측점이 설정되지 않았습니다. 다른 경로로 자동 대체하지 않았습니다.");
  EXPECT_TRUE(r.engine->connects.empty());

  Registered observed(true);
  observed.connect("123456789", std::nullopt, true);
  EXPECT_EQ(observed.engine->connects.size(), 1u) << "with an observation endpoint AUTO may start";
  // The first session is still running, so a second target is refused and the engine sees no new
  // request.
  observed.connect("987654321");
  EXPECT_EQ(observed.model->error(), "현재 연결 또는 별칭 조회를 먼저 종료하세요.");
  EXPECT_EQ(observed.engine->connects.size(), 1u);

  Registered asleep;
  // After a sleep event the registration no longer counts, and the text asks for a new one.
  asleep.model->handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
  asleep.connect("123456789");
  EXPECT_EQ(asleep.model->error(), "복귀 후 서버 등록을 다시 시도하세요.");
}

TEST(ViewerSessionModelConnect, ARefusedStartHidesTheViewerWithItsText) {
  Registered r;
  // Set before connecting, so the engine rejects the start itself, after the model's own checks
  // have passed.
  r.engine->connectRefusal = make_error_code(ManagedRelayControlError::notReady);
  r.connect("123456789");
  EXPECT_FALSE(r.model->viewerVisible());
  EXPECT_EQ(r.model->error(), "통합 릴레이를 준비할 수 없습니다. 서버 등록을 다시 시도하세요.");
}

TEST(ViewerSessionModelConnect, FramesOfTheSessionArriveAndTheFirstPresentedOneSaysConnected) {
  Registered r;
  r.connect("123456789");
  const auto session = r.engine->connects.at(0).sessionID;
  // Identifies this viewing. A presentation report counts only when it carries the current
  // generation.
  const auto generation = r.model->generation();
  r.engine->setup.events.onSessionFrame(session + 1, AppleDecodedVideoFrame{});
  r.flush();
  EXPECT_FALSE(r.model->hasFrame()) << "another session's frame is dropped";
  r.model->didPresent(generation);
  EXPECT_EQ(r.model->drawablePresented(), 0u) << "nothing to present yet";

  int feed = 0;
  QObject::connect(&r.model->videoFeed(), &ViewerVideoFeed::frameChanged, [&] { ++feed; });
  r.engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
  // Frames reach the model through the event loop, so the test waits for one instead of expecting
  // it at once.
  ASSERT_TRUE(testing::pumpUntil([&] { return r.model->hasFrame(); }));
  EXPECT_EQ(r.model->deliveredFrames(), 1u);
  EXPECT_EQ(feed, 1);
  r.model->didPresent(generation - 1);
  EXPECT_EQ(r.model->drawablePresented(), 0u) << "an older generation does not count";
  r.model->didPresent(generation);
  EXPECT_EQ(r.model->drawablePresented(), 1u);
  EXPECT_EQ(r.model->status(), "D · 연결됨");

  r.model->stopViewer();
  EXPECT_EQ(r.engine->stopViewers, 1);
  EXPECT_FALSE(r.model->viewerVisible());
  EXPECT_FALSE(r.model->hasFrame());
  // Stopping moves the generation on, so a presentation report still under way for the old picture
  // no longer counts.
  EXPECT_GT(r.model->generation(), generation);
  EXPECT_EQ(r.model->viewerTarget(), "123456789") << "the last target stays shown";
  r.engine->setup.events.onSessionFrame(session, AppleDecodedVideoFrame{});
  r.flush();
  EXPECT_FALSE(r.model->hasFrame()) << "a late frame of the stopped session is dropped";
}

TEST(ViewerSessionModelConnect, StreamInfoFromThePeerIsShownCleaned) {
  Registered r;
  r.connect("123456789");
  PSCStreamInfo info;
  info.width = 1920;
  info.height = 1080;
  info.captureWidth = 3840;
  info.captureHeight = 2160;
  // Counted from zero: display 1 of 2 is shown as "2/2".
  info.display = 1;
  info.displayCount = 2;
  // The peer's text ends in a right-to-left override and a line break; both must be gone from the
  // description, leaving "libx264".
  info.encoder = "libx264\u202E\n";
  r.engine->setup.events.onSessionInfo(r.engine->connects.at(0).sessionID, info);
  r.flush();
  // The description uses the size of the stream, while captureSize below keeps the larger size of
  // the captured screen.
  EXPECT_EQ(r.model->streamDescription(), "1920 × 1080 · libx264");
  EXPECT_EQ(r.model->captureSize(), QSize(3840, 2160));
  EXPECT_EQ(r.model->displayMessage(), "모니터 2/2");
}

}  // namespace
}  // namespace velmora
