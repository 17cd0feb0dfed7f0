#pragma once

#include "KeloAppleModels/AppleSessionLifecycleBridge.hpp"

namespace velmora::testing {

// The application's input activation as the test sets it, for a process whose QGuiApplication
// cannot be activated (offscreen) or that has none.
class ScriptedApplicationState final : public ApplicationStateSource {
 public:
  explicit ScriptedApplicationState(Qt::ApplicationState state = Qt::ApplicationActive) : state_(state) {}

  Qt::ApplicationState applicationState() const override { return state_; }
  void set(Qt::ApplicationState state) {
    state_ = state;
    Q_EMIT applicationStateChanged(state);
  }

 private:
  Qt::ApplicationState state_;
};

}  // namespace velmora::testing
