#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

// What capture and input read of an approved session's authorization. The admission side builds
// it over its authorization object; every closure takes that object's lock itself and may be
// called from any queue.
struct MacHostPermit {
  // Active and still in scope.
  std::function<bool()> valid;
  // Runs the body while holding the authorization's lock, only when it is valid and granted
  // input, and returns the body's result (false without running it otherwise): once revocation
  // has returned, nothing more is posted. Without it, a check of `valid` comes first.
  std::function<bool(const std::function<bool()>& body)> whileInputGranted;
  // The local user granted remote input; fixed at approval.
  bool inputRequested = false;
  // The approved session's id, the input epoch.
  std::uint32_t sessionID = 0;

  bool isValid() const { return valid && valid(); }
  bool inputConsent() const { return inputRequested && isValid(); }
  bool performWithConsent(const std::function<bool()>& body) const {
    if (whileInputGranted) return whileInputGranted(body);
    return inputConsent() && body();
  }
};

}  // namespace velmora
