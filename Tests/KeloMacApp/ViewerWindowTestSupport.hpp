#pragma once

#include <QCoreApplication>

#include <memory>
#include <string>

#include "KeloAppleUI/MacConnectLaunch.hpp"
#include "KeloAppleUI/ModelTestSupport.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"

namespace velmora::testing {

// A model registered on a scripted engine, with a launch record on the same hand-moved clock.
struct ViewerFixture {
  ViewerFixture() {
    modelTestApplication();
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<FixedIdentityStore>(testIdentity());
    dependencies.engines = [this](ViewerSessionEngineSetup setup) {
      engine = std::make_shared<FakeEngine>(std::move(setup));
      return engine;
    };
    dependencies.timers = std::make_unique<ManualModelTimers>(time);
    // AUTO may start only with an observation endpoint for its DP step.
    dependencies.punchObservation = TCPPunchObservationEndpoint{"127.0.0.1", 34783};
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    launch = std::make_unique<MacConnectLaunch>(std::make_unique<ManualModelTimers>(time));
    model->registerGateway("127.0.0.1", 9000);
    EXPECT_TRUE(pumpUntil([&] { return engine != nullptr; }));
    engine->report(KeloDirectViewerState::ready(kOwnCode));
    flush();
  }
  ~ViewerFixture() {
    if (!model) return;
    bool done = false;
    model->shutdown(1.0, [&](bool) { done = true; });
    pumpUntil([&] { return done; });
  }

  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  void advance(std::chrono::milliseconds by) {
    ManualModelTimers::advance(*time, by);
    flush();
  }
  static MacConnectLaunch::Request request(std::string target, SessionRoutePolicy policy = SessionRoutePolicy::direct) {
    return {.target = std::move(target), .asAlias = std::nullopt, .options = std::nullopt, .policy = policy};
  }
  std::uint32_t sessionID() const { return engine->connects.back().sessionID; }
  // The engine's account of the running attempt.
  void negotiating() {
    engine->report(KeloDirectViewerState::negotiating(engine->connects.back().code, sessionID()));
    flush();
  }
  void streaming() {
    engine->report(KeloDirectViewerState::streaming(PSCTCPWire::Welcome{}));
    flush();
  }
  void frame(AppleDecodedVideoFrame frame = {}) {
    engine->setup.events.onSessionFrame(sessionID(), std::move(frame));
    EXPECT_TRUE(pumpUntil([&] { return model->hasFrame(); }));
    flush();
  }

  static constexpr const char* kOwnCode = "555666777";
  std::shared_ptr<ManualModelTimers::Shared> time = std::make_shared<ManualModelTimers::Shared>();
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<ViewerSessionModel> model;
  std::unique_ptr<MacConnectLaunch> launch;
};

}  // namespace velmora::testing
