#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "KeloMacCore/Admission/AppleApprovalResumeError.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// Approval resume: a host that approved a session hands the viewer a single-use token; after a
// loss the viewer may ask again, under a new session id, on a strictly later route (D, DP, R) and
// within 45 s, and the host admits it without a second prompt. At most two resumes per approval.
struct AppleApprovalResume {
  static constexpr std::int64_t version = 2;
  // The token's life after its issue, or after the loss of a session that reached the screen.
  static constexpr std::chrono::milliseconds window{45'000};
  static constexpr int resumeLimit = 2;

  // Every byte '0'-'9' or 'a'-'f' (true for the empty text).
  static bool lowerHex(std::string_view text) noexcept;
  // 64 lower-case hex digits.
  static bool wellFormedToken(std::string_view text) noexcept;
  // 32 secure random bytes as 64 lower-case hex digits; randomFailed when the source fails.
  static std::expected<std::string, AppleApprovalResumeError> randomToken();
  // Milliseconds of the monotonic clock, the unit of every deadline here.
  static std::uint64_t milliseconds(const Clock& clock);
};

using AppleResumeTokenSource = std::function<std::expected<std::string, AppleApprovalResumeError>()>;

// The send permission of one handed-out proof: active until the next acknowledgement arrives, a
// later recovery replaces it or the viewer state ends, and only before its deadline. Any thread.
class AppleResumeSendLease {
 public:
  AppleResumeSendLease(std::uint64_t deadlineMs, const Clock& clock) : deadline_(deadlineMs), clock_(clock) {}
  bool valid() const;
  void end();

 private:
  mutable std::mutex lock_;
  const std::uint64_t deadline_;
  const Clock& clock_;
  bool active_ = true;
};

// The spent token on its way into the next "session.init". Read from the engine's queue and from
// the gateway client's send authorization, so lock-protected.
class AppleApprovalResumeProof {
 public:
  AppleApprovalResumeProof(std::uint32_t previousSessionID, std::shared_ptr<AppleResumeSendLease> lease,
                           std::string token)
      : previousSessionID_(previousSessionID), lease_(std::move(lease)), token_(std::move(token)) {}

  std::uint32_t previousSessionID() const { return previousSessionID_; }
  // The lease is active and not expired.
  bool scopeValid() const { return lease_->valid(); }
  // The three-key "approval_resume" object, once: consumed afterwards; wrongScope (and the token
  // destroyed) once the lease ended or expired.
  std::expected<JSONValue, AppleApprovalResumeError> takeWireValue();

  std::string description() const { return "AppleApprovalResumeProof(<redacted>)"; }

 private:
  const std::uint32_t previousSessionID_;
  std::mutex lock_;
  const std::shared_ptr<AppleResumeSendLease> lease_;
  std::optional<std::string> token_;
};

// The host's token of the last approved session. Engine queue only.
class AppleHostApprovalResume {
 public:
  explicit AppleHostApprovalResume(const Clock& clock = SystemClock::shared(),
                                   AppleResumeTokenSource random = AppleApprovalResume::randomToken);

  // Issues (or, for the same peer, session and generation, re-issues) the token and returns the
  // four-key object for "session.init.ack". invalid, randomFailed or expired.
  std::expected<JSONValue, AppleApprovalResumeError> approved(std::uint32_t peer, std::uint32_t sessionID,
                                                              std::uint64_t gatewayGeneration, SessionRouteMode route);
  // min(deadline - now, 45000) before the deadline, else 0.
  std::uint64_t remainingMilliseconds() const;
  // The approved session sent its first frame.
  void presented();
  // Its connection was lost: a session that reached the screen gets 45 s from now.
  void disconnected();
  // The checks of consume() without a change.
  bool canResume(std::uint32_t peer, std::uint32_t previous, std::uint32_t next, std::uint64_t gatewayGeneration,
                 SessionRouteMode route, const JSONValue& proof) const;
  // Checks a viewer's proof and spends the token (a replacement takes its place for the resumed
  // session's acknowledgement). False for every refused check; randomFailed, and the state
  // cleared, when no replacement can be drawn.
  std::expected<bool, AppleApprovalResumeError> consume(std::uint32_t peer, std::uint32_t previous,
                                                        std::uint32_t next, std::uint64_t gatewayGeneration,
                                                        SessionRouteMode route, const JSONValue& proof);
  void clear();

  bool holdsToken() const { return !token_.empty(); }
  bool live() const { return live_; }
  int hops() const { return hops_; }
  std::string description() const { return "AppleHostApprovalResume(<redacted>)"; }

 private:
  std::uint64_t now() const { return AppleApprovalResume::milliseconds(clock_); }
  // A fresh token that differs from the held one, or the reason (the state is cleared).
  std::expected<std::string, AppleApprovalResumeError> draw();

  const Clock& clock_;
  AppleResumeTokenSource random_;
  std::uint32_t peer_ = 0;
  std::uint32_t sid_ = 0;
  std::uint64_t epoch_ = 0;
  SessionRouteMode route_ = SessionRouteMode::direct;
  std::uint64_t deadline_ = 0;
  std::string token_;
  int hops_ = 0;
  bool live_ = false;
};

// The viewer's side of one approval: the token held for the next recovery. Engine queue only;
// once ended it does nothing more.
class AppleViewerApprovalResume {
 public:
  // invalid for generation 0 or unusable codes in the request.
  static std::expected<std::unique_ptr<AppleViewerApprovalResume>, AppleApprovalResumeError> make(
      UUID owner, const SessionInitRequest& request, std::uint64_t gatewayGeneration,
      const Clock& clock = SystemClock::shared());
  ~AppleViewerApprovalResume();

  // The acknowledgement of the current session. False (unchanged) when it is not for this state;
  // false and ended when it carries no token; invalid or expired, and ended, when its token is
  // malformed, reused or out of time. receivedAt is the event's arrival on the same clock (ms).
  std::expected<bool, AppleApprovalResumeError> receiveAcknowledgement(const GatewayEvent& event, UUID owner,
                                                                       std::uint64_t gatewayGeneration,
                                                                       std::uint64_t receivedAt);
  void presented(std::uint32_t sessionID);
  void disconnected(std::uint32_t sessionID);
  // The proof for the next attempt under nextSessionID on a strictly later route.
  std::expected<std::shared_ptr<AppleApprovalResumeProof>, AppleApprovalResumeError> takeRecovery(
      UUID owner, std::uint64_t gatewayGeneration, std::uint32_t nextSessionID, SessionRouteMode route);
  void clear();

  UUID owner() const { return owner_; }
  std::uint32_t viewer() const { return viewer_; }
  std::uint32_t host() const { return host_; }
  std::uint64_t gatewayGeneration() const { return gatewayGeneration_; }
  bool ended() const { return ended_; }
  std::string description() const { return "AppleViewerApprovalResume(<redacted>)"; }

  struct Key {};
  AppleViewerApprovalResume(Key, UUID owner, std::uint32_t viewer, std::uint32_t host, std::uint64_t generation,
                            std::uint32_t sessionID, SessionRouteMode route, const Clock& clock);

 private:
  std::uint64_t now() const { return AppleApprovalResume::milliseconds(clock_); }
  void endLease();

  const UUID owner_;
  const std::uint32_t viewer_;
  const std::uint32_t host_;
  const std::uint64_t gatewayGeneration_;
  const Clock& clock_;
  std::uint32_t sid_;
  SessionRouteMode route_;
  int hops_ = 0;
  std::uint64_t deadline_ = 0;
  std::shared_ptr<AppleResumeSendLease> proofLease_;
  std::set<std::uint32_t> seenSessionIDs_;
  std::optional<std::string> token_;
  std::optional<std::string> previousToken_;
  bool awaiting_ = true;
  bool live_ = false;
  bool ended_ = false;
};

}  // namespace velmora
