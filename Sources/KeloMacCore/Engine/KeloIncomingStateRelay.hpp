#pragma once

#include <functional>
#include <utility>

#include "KeloMacCore/Admission/KeloIncomingState.hpp"

namespace velmora {

// The engine's one incoming state. The direct, browser and managed hosts and the host dispatch all
// report through it; it passes on each state that differs from the last one it passed on, whoever
// sent that, so an idle after another host's end always arrives. Lives on the engine's queue.
class KeloIncomingStateRelay {
 public:
  explicit KeloIncomingStateRelay(std::function<void(const KeloIncomingState&)> onState)
      : onState_(std::move(onState)) {}

  void publish(const KeloIncomingState& state) {
    if (state == last_) return;
    last_ = state;
    if (onState_) onState_(state);
  }

 private:
  const std::function<void(const KeloIncomingState&)> onState_;
  KeloIncomingState last_ = KeloIncomingState::idle();  // what the user sees before any report
};

}  // namespace velmora
