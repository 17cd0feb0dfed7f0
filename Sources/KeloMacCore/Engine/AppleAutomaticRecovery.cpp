/*
 * Decides whether a lost outgoing session gets another attempt and writes the resume proof into
 * that attempt's request. Acknowledgements and presentation reports feed the viewer resume state
 * while the recovery is active; a loss then moves to the policy's next route and takes a proof for
 * it. The resulting plan carries the scope the proof was taken for, and its request must match
 * that scope before the proof is spent. Ending is final: nothing here sets the active flag again.
 */
#include "KeloMacCore/Engine/AppleAutomaticRecovery.hpp"

namespace velmora {

std::expected<GatewayEvent, AppleApprovalResumeError> AppleAutomaticRecoveryPlan::takeEvent(
    const SessionInitRequest& request, UUID owner, std::uint64_t gatewayGeneration) {
  if (owner != owner_ || gatewayGeneration != generation_ || request.viewerCode() != viewer_ ||
      request.hostCode() != host_ || request.sessionID() != sessionID_ || request.mode() != mode_) {
    return std::unexpected(AppleApprovalResumeError::wrongScope);
  }
  GatewayEvent event = request.event();
  auto* data = event.data.asObject();
  if (!data) return std::unexpected(AppleApprovalResumeError::wrongScope);
  // Taken only after the scope and the data object have been checked, because taking consumes the
  // proof and a mismatched request must not use it up.
  auto proof = proof_->takeWireValue();
  if (!proof) return std::unexpected(proof.error());
  (*data)["approval_resume"] = std::move(*proof);
  return GatewayEvent{"relay", std::move(event.data)};
}

std::expected<std::unique_ptr<AppleAutomaticRecovery>, AppleApprovalResumeError> AppleAutomaticRecovery::make(
    UUID owner, const SessionInitRequest& request, std::uint64_t gatewayGeneration, SessionRoutePolicy policy,
    const Clock& clock) {
  auto resume = AppleViewerApprovalResume::make(owner, request, gatewayGeneration, clock);
  if (!resume) return std::unexpected(resume.error());
  return std::make_unique<AppleAutomaticRecovery>(Key{}, owner, gatewayGeneration, policy, std::move(*resume),
                                                  request.sessionID(), request.mode());
}

AppleAutomaticRecovery::AppleAutomaticRecovery(Key, UUID owner, std::uint64_t generation, SessionRoutePolicy policy,
                                               std::unique_ptr<AppleViewerApprovalResume> resume,
                                               std::uint32_t sessionID, SessionRouteMode mode)
    : owner_(owner), generation_(generation), policy_(policy), resume_(std::move(resume)), sid_(sessionID), mode_(mode) {}

std::expected<bool, AppleApprovalResumeError> AppleAutomaticRecovery::receiveAcknowledgement(const GatewayEvent& event,
                                                                                             std::uint64_t receivedAt) {
  if (!active_) return false;
  return resume_->receiveAcknowledgement(event, owner_, generation_, receivedAt);
}

void AppleAutomaticRecovery::presented(std::uint32_t sessionID) {
  if (active_) resume_->presented(sessionID);
}

// Safe to reach from several failure paths: the flag stops later reports here, and clearing the
// resume state drops what it holds for a proof.
void AppleAutomaticRecovery::end() {
  active_ = false;
  resume_->clear();
}

void AppleAutomaticRecovery::clear() { end(); }

std::expected<std::optional<AppleAutomaticRecoveryPlan>, AppleApprovalResumeError> AppleAutomaticRecovery::recover(
    AppleAutomaticRecoveryFailure failure, std::uint32_t sessionID, std::uint32_t nextSessionID) {
  // A late report about an earlier session must not end the current one: after recovering from
  // session 7 to 8, another loss of 7 returns none and 8 stays recoverable.
  if (!active_ || sessionID != sid_) return std::nullopt;
  if (failure != AppleAutomaticRecoveryFailure::transportLost &&
      failure != AppleAutomaticRecoveryFailure::connectionTimeout) {
    end();
    return std::nullopt;
  }
  // Starts from the route of the latest attempt, so repeated losses move along the policy until no
  // route is left.
  auto next = fallback(policy_, mode_);
  if (!next) {
    end();
    return std::nullopt;
  }
  resume_->disconnected(sid_);
  auto proof = resume_->takeRecovery(owner_, generation_, nextSessionID, *next);
  if (!proof) {
    end();
    return std::unexpected(proof.error());
  }
  // Advanced only once the proof is in hand; the next loss is then matched against the new id and
  // falls back from the new route.
  sid_ = nextSessionID;
  mode_ = *next;
  return AppleAutomaticRecoveryPlan(nextSessionID, *next, owner_, generation_, std::to_string(resume_->viewer()),
                                    std::to_string(resume_->host()), std::move(*proof));
}

}  // namespace velmora
