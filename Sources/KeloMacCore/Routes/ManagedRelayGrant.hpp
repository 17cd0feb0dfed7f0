#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/ManagedRelayRecords.hpp"
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"

namespace velmora {

class KeloIncomingAuthorization;
struct ManagedRelayHostSession;

// The gateway's grant of one room on a unified relay node to one side of one brokered session. It
// hands out exactly one admission; the token leaves the grant with it. Made on the gateway client's
// queue and read from the engine's and the host's queues, so its mutable part is under `lock_`,
// which is taken before the lease's lock and never while an admission's lock is held.
class ManagedRelayGrant {
 public:
  struct Room {
    UnifiedKeloRelayNode node;
    std::string nodeHost;  // the node's host name as the installation names it
    std::string bootID;
    std::string room;
    std::string token;
  };

  // `expires` is in the clock's nanoseconds; the clock must outlive every admission taken.
  ManagedRelayGrant(ManagedRelayPrompt prompt, Room room, std::shared_ptr<ManagedRelayLease> lease,
                    std::uint64_t expires, const Clock& clock, bool inputRequested);
  ~ManagedRelayGrant();
  ManagedRelayGrant(const ManagedRelayGrant&) = delete;
  ManagedRelayGrant& operator=(const ManagedRelayGrant&) = delete;

  const ManagedRelayPrompt& prompt() const { return prompt_; }
  UnifiedKeloRelayNode node() const { return node_; }
  const std::string& nodeHost() const { return nodeHost_; }
  const std::string& bootID() const { return bootID_; }
  const std::string& room() const { return room_; }
  std::uint64_t expires() const { return expires_; }
  bool inputRequested() const { return inputRequested_; }

  // Errors: ManagedRelayControlError (wrongRole, untrustedChannel, alreadyUsed, expired) or an
  // invalidGrant admission error; a failure leaves the grant untaken.
  std::expected<std::shared_ptr<UnifiedRelayViewerAdmission>, std::error_code> takeViewerAdmission();
  std::expected<std::shared_ptr<UnifiedRelayHostAdmission>, std::error_code> takeHostAdmission();
  // The host admission with the authorization of the approved session. When the authorization
  // cannot be made the admission is revoked, so no live token is left behind a taken grant.
  std::expected<ManagedRelayHostSession, std::error_code> takeHostSession();
  bool owns(const ManagedRelayHostSession& session) const;
  bool taken() const;
  // The lease is active and its connection current.
  bool controlScopeValid() const { return lease_->valid(); }
  // Not taken and past its expiry on its own clock.
  bool expiredUntaken() const;
  void retire();

  std::string description() const { return "ManagedRelayGrant(token: <redacted>)"; }

 private:
  std::uint64_t now() const;
  // Shared checks of both takes, under lock_; the remaining whole nanoseconds.
  std::expected<std::uint64_t, std::error_code> takable(ManagedRelayRole role) const;

  const ManagedRelayPrompt prompt_;
  const UnifiedKeloRelayNode node_;
  const std::string nodeHost_;
  const std::string bootID_;
  const std::string room_;
  const std::shared_ptr<ManagedRelayLease> lease_;
  const std::uint64_t expires_;
  const Clock* clock_;
  const bool inputRequested_;

  mutable std::mutex lock_;
  std::string token_;
  bool taken_ = false;
  std::weak_ptr<UnifiedRelayHostAdmission> hostAdmission_;
};

// The host's granted relay session: its admission and the authorization of the approved session.
struct ManagedRelayHostSession {
  std::shared_ptr<UnifiedRelayHostAdmission> admission;
  std::shared_ptr<KeloIncomingAuthorization> authorization;
  ManagedRelayPrompt prompt;
  std::string nodeHost;

  // The host's "session.init.ack" for route R (the gateway client adds the end-to-end answer).
  // wrongScope when the session is no longer active, joined or in scope, or its stored resume
  // answer is invalid; invalidMessage when the room's binding is not lower-case hex.
  std::expected<GatewayEvent, ManagedRelayControlError> acknowledgement() const;
};

}  // namespace velmora
