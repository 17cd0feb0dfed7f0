#pragma once

#include <QMetaType>

#include <string_view>

namespace velmora {

// What the system or the application just did, as the model sees it. The order is fixed: logs and
// queued signal arguments carry the raw value.
enum class AppleSessionLifecycleEvent {
  inputInactive,
  inputActive,
  systemSleep,
  systemWake,
  sessionUnavailable,
  sessionAvailable,
  background,
  foreground,
  terminate,
};

// Why the model is suspended; the model keeps a set of them.
enum class AppleSessionInterruption {
  sleep,
  session,
  background,
  termination,
};

// Case names for log lines.
constexpr std::string_view lifecycleEventName(AppleSessionLifecycleEvent event) {
  switch (event) {
    case AppleSessionLifecycleEvent::inputInactive: return "inputInactive";
    case AppleSessionLifecycleEvent::inputActive: return "inputActive";
    case AppleSessionLifecycleEvent::systemSleep: return "systemSleep";
    case AppleSessionLifecycleEvent::systemWake: return "systemWake";
    case AppleSessionLifecycleEvent::sessionUnavailable: return "sessionUnavailable";
    case AppleSessionLifecycleEvent::sessionAvailable: return "sessionAvailable";
    case AppleSessionLifecycleEvent::background: return "background";
    case AppleSessionLifecycleEvent::foreground: return "foreground";
    case AppleSessionLifecycleEvent::terminate: return "terminate";
  }
  return "unknown";
}

constexpr std::string_view interruptionName(AppleSessionInterruption interruption) {
  switch (interruption) {
    case AppleSessionInterruption::sleep: return "sleep";
    case AppleSessionInterruption::session: return "session";
    case AppleSessionInterruption::background: return "background";
    case AppleSessionInterruption::termination: return "termination";
  }
  return "unknown";
}

}  // namespace velmora

Q_DECLARE_METATYPE(velmora::AppleSessionLifecycleEvent)
