#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

namespace velmora {

// What the engine's core calls of its media, route and recovery halves. Each function here is
// the plain refusal this build gives until its own file defines it; remove it from here then.

// Starts the media connection over `candidates_` on `port_`; without a media object the session
// fails plainly.
void KeloDirectViewerSession::beginCandidate(std::shared_ptr<NominatedPunchConnection> adopting,
                                             std::optional<TCPPunchCandidate> peer) {
  (void)peer;
  if (!viewerMedia_ || adopting || candidates_.empty() || !negotiation_) {
    failSession("media: unavailable");
    return;
  }
  const std::uint64_t generation = mediaGeneration_;
  KeloEngineViewerMedia::Attempt attempt;
  attempt.sessionID = negotiation_->request().sessionID();
  attempt.candidates = candidates_;
  attempt.port = port_;
  attempt.authentication = viewerAuthentication_;
  mediaRunning_ = true;
  const std::string first = candidates_.front();
  viewerMedia_->start(std::move(attempt), hop([generation](KeloDirectViewerSession& self,
                                                           std::optional<std::string> failure) {
                        self.mediaFinished(generation, std::move(failure));
                      }));
  publish(KeloDirectViewerState::connecting(first, port_));
}

void KeloDirectViewerSession::mediaFinished(std::uint64_t generation, std::optional<std::string> failure) {
  if (generation != mediaGeneration_ || !mediaRunning_) return;
  if (!failure) {
    streaming_ = true;
    return;
  }
  mediaRunning_ = false;
  if (continueAfterMediaFailure(*failure)) return;
  failSession("media: " + *failure);
}

// Hole punching belongs to the routes; this build has none.
void KeloDirectViewerSession::beginPunch(const SessionEndpoint& endpoint) {
  (void)endpoint;
  failSession("punch: unsupported");
}

// Managed relay updates reach a viewer and hosts this build does not have.
void KeloDirectViewerSession::handleManaged(const ManagedRelayUpdate& update) { (void)update; }

bool KeloDirectViewerSession::offerManagedViewer(const GatewayEvent& event, std::uint64_t receivedAt) {
  (void)event;
  (void)receivedAt;
  return false;
}

}  // namespace velmora
