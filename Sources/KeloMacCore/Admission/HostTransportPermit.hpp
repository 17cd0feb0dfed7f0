#pragma once

#include <cstdint>
#include <functional>

#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// What the host transport reads and changes of an approved session's authorization. The admission
// side builds it over its authorization object; every closure takes that object's lock itself and
// may be called from any thread, never while the transport holds a lock.
struct HostTransportPermit {
  enum class State { valid, outOfScope, inactive };

  std::uint32_t sessionID = 0;  // also the epoch of welcome, ready and permissions
  std::uint32_t viewerCode = 0;
  std::uint32_t hostCode = 0;
  SessionRouteMode route = SessionRouteMode::direct;  // as the prompt names it
  bool inputRequested = false;
  bool hasManagedAdmission = false;

  // Active and in scope, read atomically under the authorization's lock.
  std::function<State()> state;
  // Switches off the approval lease that lets this viewer reconnect without a prompt.
  std::function<void()> endContinuation;
  // Revokes the authorization (when the transport owns a managed relay admission).
  std::function<void(bool preservingContinuation)> revoke;

  State current() const { return state ? state() : State::inactive; }
};

}  // namespace velmora
