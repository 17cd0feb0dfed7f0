#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionRoutePolicy.hpp"
#include "KeloMacCore/Host/AppleApprovalResume.hpp"

namespace velmora {

// Why an outgoing session ended; only the first two allow an automatic retry.
enum class AppleAutomaticRecoveryFailure {
  transportLost,
  connectionTimeout,
  userStopped,
  peerRejected,
  approvalTimeout,
  permissionRevoked,
  gatewayChanged,
  authenticationFailed,
};

// The next attempt of a recovered session: its id, its route and the one-shot resume proof.
class AppleAutomaticRecoveryPlan {
 public:
  AppleAutomaticRecoveryPlan(std::uint32_t sessionID, SessionRouteMode mode, UUID owner, std::uint64_t generation,
                             std::string viewer, std::string host, std::shared_ptr<AppleApprovalResumeProof> proof)
      : sessionID_(sessionID),
        mode_(mode),
        owner_(owner),
        generation_(generation),
        viewer_(std::move(viewer)),
        host_(std::move(host)),
        proof_(std::move(proof)) {}

  std::uint32_t sessionID() const { return sessionID_; }
  SessionRouteMode mode() const { return mode_; }
  // Part of the send authorization of the next request; safe from any thread.
  bool scopeValid() const { return proof_->scopeValid(); }
  // The relayed "session.init" of the request with "approval_resume" inserted. wrongScope (proof
  // untouched) when the request does not match the plan; the proof's consumed or wrongScope.
  std::expected<GatewayEvent, AppleApprovalResumeError> takeEvent(const SessionInitRequest& request, UUID owner,
                                                                  std::uint64_t gatewayGeneration);

  std::string description() const { return "AppleAutomaticRecoveryPlan(<redacted>)"; }

 private:
  const std::uint32_t sessionID_;
  const SessionRouteMode mode_;
  const UUID owner_;
  const std::uint64_t generation_;
  const std::string viewer_;
  const std::string host_;
  const std::shared_ptr<AppleApprovalResumeProof> proof_;
};

// Whether and how one outgoing AUTO session is retried after a loss: on the next route of the
// policy, under a new session id, with the host's resume token. Engine queue only.
class AppleAutomaticRecovery {
 public:
  // invalid as the viewer resume state reports it.
  static std::expected<std::unique_ptr<AppleAutomaticRecovery>, AppleApprovalResumeError> make(
      UUID owner, const SessionInitRequest& request, std::uint64_t gatewayGeneration, SessionRoutePolicy policy,
      const Clock& clock = SystemClock::shared());

  std::expected<bool, AppleApprovalResumeError> receiveAcknowledgement(const GatewayEvent& event,
                                                                       std::uint64_t receivedAt);
  void presented(std::uint32_t sessionID);
  // The plan of the next attempt, or none (the recovery ends unless the report was about another
  // session). The viewer resume's errors end the recovery and are passed on.
  std::expected<std::optional<AppleAutomaticRecoveryPlan>, AppleApprovalResumeError> recover(
      AppleAutomaticRecoveryFailure failure, std::uint32_t sessionID, std::uint32_t nextSessionID);
  void clear();

  // False once the recovery ended, also when the viewer resume state ended.
  bool active() const { return active_ && !resume_->ended(); }
  std::uint32_t sessionID() const { return sid_; }
  SessionRouteMode mode() const { return mode_; }
  std::string description() const { return "AppleAutomaticRecovery(<redacted>)"; }

  struct Key {};
  AppleAutomaticRecovery(Key, UUID owner, std::uint64_t generation, SessionRoutePolicy policy,
                         std::unique_ptr<AppleViewerApprovalResume> resume, std::uint32_t sessionID,
                         SessionRouteMode mode);

 private:
  void end();

  const UUID owner_;
  const std::uint64_t generation_;
  const SessionRoutePolicy policy_;
  const std::unique_ptr<AppleViewerApprovalResume> resume_;
  std::uint32_t sid_;
  SessionRouteMode mode_;
  bool active_ = true;
};

}  // namespace velmora
