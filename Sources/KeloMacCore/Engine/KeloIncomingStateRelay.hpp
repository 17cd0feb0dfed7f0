#pragma once

#include <functional>
#include <utility>

#include "KeloMacCore/Admission/KeloIncomingState.hpp"

namespace velmora {

// The engine's one incoming state. The direct, browser and managed hosts and the host dispatch all
// report through it; it passes on each state that differs from the last one it passed on, whoever
// sent that, so an idle after another host's end always arrives. An end without a failure (the
// viewer's, or a session that simply finished) leaves nothing to tell: idle follows it at once,
// as after a stop on this side, and only an end with a reason stays shown. Lives on the engine's
// queue.
class KeloIncomingStateRelay {
 public:
  explicit KeloIncomingStateRelay(std::function<void(const KeloIncomingState&)> onState)
      : onState_(std::move(onState)) {}

  void publish(const KeloIncomingState& state) {
    if (state == last_) return;
    last_ = state;
    if (onState_) onState_(state);
    if (state.kind == KeloIncomingState::Case::ended && !state.failure) publish(KeloIncomingState::idle());
  }

 private:
  const std::function<void(const KeloIncomingState&)> onState_;
  KeloIncomingState last_ = KeloIncomingState::idle();  // what the user sees before any report
};

}  // namespace velmora
