/*
 * Gives viewer states and errors fixed names and builds the log text of a state from its name and
 * the fields that belong to its case.
 */
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"

#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"

namespace velmora {

std::string_view rawValue(KeloDirectViewerState::Case kind) noexcept {
  using Case = KeloDirectViewerState::Case;
  switch (kind) {
    case Case::ready: return "ready";
    case Case::negotiating: return "negotiating";
    case Case::connecting: return "connecting";
    case Case::recovering: return "recovering";
    case Case::streaming: return "streaming";
    case Case::ended: return "ended";
    case Case::failed: return "failed";
    case Case::stopped: return "stopped";
    case Case::registering: return "registering";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new case is not handled above.
  return "stopped";
}

std::string describe(const KeloDirectViewerState& state) {
  using Case = KeloDirectViewerState::Case;
  std::string text(rawValue(state.kind));
  switch (state.kind) {
    case Case::ready:
    case Case::ended:
    case Case::failed: return text + "(" + state.text + ")";
    // With text abc and session 7 this gives negotiating(abc, 7); connecting separates host and
    // port with a colon instead.
    case Case::negotiating: return text + "(" + state.text + ", " + std::to_string(state.sessionID) + ")";
    case Case::connecting: return text + "(" + state.text + ":" + std::to_string(state.port) + ")";
    // A state built without its payload prints empty brackets, as in recovering(), instead of
    // dereferencing an empty optional.
    case Case::recovering:
      return text + "(" + (state.recovery ? std::to_string(state.recovery->sessionID) : std::string()) + ")";
    case Case::streaming:
      return text + "(" + (state.welcome ? std::to_string(state.welcome->sessionID) : std::string()) + ")";
    case Case::stopped:
    case Case::registering: return text;
  }
  return text;
}

std::string_view rawValue(KeloDirectViewerError error) noexcept {
  switch (error) {
    case KeloDirectViewerError::notRegistered: return "notRegistered";
    case KeloDirectViewerError::busy: return "busy";
    case KeloDirectViewerError::unsupportedRoute: return "unsupportedRoute";
    case KeloDirectViewerError::randomUnavailable: return "randomUnavailable";
  }
  // As with the state names, this serves only values outside the enumerators.
  return "busy";
}

}  // namespace velmora
