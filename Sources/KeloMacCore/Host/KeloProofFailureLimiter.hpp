#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

// Slows password guessing over the gateway: counts failed password proofs per viewer code and
// across all viewers. A viewer with too many failures in one window is locked out for a while: its
// proofs are refused unchecked, even a right one, so that guessing learns nothing meanwhile. Too
// many failures of everyone together within a window pause password logins until the oldest of
// them ages out: a proof is then not checked at all and its request goes to the local user like
// one without a password, so that nobody can lock the right password out by failing on purpose.
// Memory is bounded. Not thread-safe: its owner's queue only.
class KeloProofFailureLimiter {
 public:
  struct Limits {
    std::size_t viewerFailures = 5;  // in one window: the viewer is locked out
    Clock::Duration window = std::chrono::seconds(60);
    Clock::Duration lockout = std::chrono::seconds(60);
    std::size_t overallFailures = 20;  // in any window, of all viewers together
    // Viewers tracked at once. At most overallFailures failures happen per window, so with the
    // defaults no viewer whose window or lockout still runs is ever pushed out.
    std::size_t capacity = 128;
  };

  // The clock must outlive the limiter.
  explicit KeloProofFailureLimiter(const Clock& clock);
  KeloProofFailureLimiter(Limits limits, const Clock& clock);

  enum class Verdict {
    check,   // the proof may be checked
    refuse,  // this viewer is locked out
    pause,   // everyone's failures hold the overall limit: password logins are paused
  };
  Verdict verdict(std::uint32_t viewer);
  void failed(std::uint32_t viewer);
  // A proof that verified: the viewer's count starts afresh.
  void succeeded(std::uint32_t viewer);

  // Viewers currently tracked.
  std::size_t tracked() const { return viewers_.size(); }

 private:
  struct Viewer {
    Clock::TimePoint windowStart;
    std::size_t failures = 0;
    Clock::TimePoint lockedUntil;
  };

  void forgetOld(Clock::TimePoint now);
  // When the viewer's window and lockout have both run out.
  Clock::TimePoint lastRelevant(const Viewer& viewer) const;

  Limits limits_;
  const Clock& clock_;
  std::unordered_map<std::uint32_t, Viewer> viewers_;
  std::deque<Clock::TimePoint> overall_;  // failure times within the window, oldest first
};

}  // namespace velmora
