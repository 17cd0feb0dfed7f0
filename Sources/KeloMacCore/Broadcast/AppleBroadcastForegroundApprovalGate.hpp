#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "KeloMacCore/Broadcast/AppleBroadcastControl.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"

namespace velmora {

// The phone application's question to its user: one request becomes at most one presentation and
// one decision, only while the application is in the foreground, and a decision may be sent only
// until the next presentation, the loss of the foreground, stop() or the request's deadline.
// Losing the foreground withdraws everything decided in that foreground period. One thread; the
// publication tokens it hands out are safe to read from the sending thread.
class AppleBroadcastForegroundApprovalGate {
 public:
  struct Presentation {
    AppleBroadcastApprovalRequest request;
    UUID id;
    UUID epoch;  // the foreground period it was shown in
    bool operator==(const Presentation&) const = default;
  };

  static constexpr std::size_t maximumDecisions = 64;

  // `retired` when the secure random source fails. `now` defaults to the uptime clock.
  static AppleBroadcastControlResult<std::unique_ptr<AppleBroadcastForegroundApprovalGate>> make(
      UUID owner, UUID run, std::function<bool()> isForeground, std::function<std::uint64_t()> now = {},
      AppleBroadcastMessageClock publicationClock = AppleBroadcastMessageClock::system());
  ~AppleBroadcastForegroundApprovalGate();
  AppleBroadcastForegroundApprovalGate(const AppleBroadcastForegroundApprovalGate&) = delete;
  AppleBroadcastForegroundApprovalGate& operator=(const AppleBroadcastForegroundApprovalGate&) = delete;

  // A new presentation replaces the one shown and withdraws the decision still pending.
  AppleBroadcastControlResult<Presentation> present(const AppleBroadcastApprovalRequest& request);
  AppleBroadcastControlResult<AppleBroadcastApprovalDecision> decide(const Presentation& presentation, bool allow);
  // The application left the foreground: a new period starts and nothing of the old one is sendable.
  void invalidateForeground();
  void stop();

  bool active() const { return active_; }
  const UUID& epoch() const { return epoch_; }

 private:
  AppleBroadcastForegroundApprovalGate(UUID owner, UUID run, std::function<bool()> isForeground,
                                       std::function<std::uint64_t()> now, AppleBroadcastMessageClock clock, UUID epoch);
  AppleBroadcastControlResult<void> check(const AppleBroadcastApprovalRequest& request);
  void withdraw();

  const UUID owner_;
  const UUID run_;
  const std::function<bool()> isForeground_;
  const std::function<std::uint64_t()> now_;
  const AppleBroadcastMessageClock publicationClock_;
  bool active_ = true;
  UUID epoch_;
  std::shared_ptr<AppleBroadcastMessageAuthorization> foreground_;
  std::optional<Presentation> presentation_;
  std::optional<AppleBroadcastApprovalDecision> pending_;
  std::set<UUID> used_;
};

}  // namespace velmora
