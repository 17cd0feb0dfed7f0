#pragma once

#include <QCoreApplication>

#include <memory>
#include <string>

#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"

namespace velmora::testing {

// A model registered on a scripted engine, with a launch record on the same hand-moved clock.
struct ViewerFixture : RegisteredModel {
  // AUTO may start only with an observation endpoint for its DP step.
  ViewerFixture()
      : RegisteredModel({.observation = true}),
        launch(std::make_unique<MacConnectLaunch>(std::make_unique<ManualModelTimers>(time))) {}
  ~ViewerFixture() {
    if (!model) return;
    bool done = false;
    model->registration().shutdown(1.0, [&](bool) { done = true; });
    pumpUntil([&] { return done; });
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
    EXPECT_TRUE(pumpUntil([&] { return model->viewer().state().hasFrame; }));
    flush();
  }

  std::unique_ptr<MacConnectLaunch> launch;
};

}  // namespace velmora::testing
