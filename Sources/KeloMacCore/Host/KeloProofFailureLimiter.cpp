/*
 * Throttles failed proofs with two counts: a window per viewer that leads to a lockout, and a
 * shared record of recent failures that pauses checking for all viewers. A caller asks verdict()
 * before checking a proof, then reports failed() or succeeded(). Expired entries are dropped on
 * the way into verdict() and failed(), so no timer is needed.
 */
#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"

#include <algorithm>

namespace velmora {

KeloProofFailureLimiter::KeloProofFailureLimiter(const Clock& clock) : KeloProofFailureLimiter(Limits{}, clock) {}

KeloProofFailureLimiter::KeloProofFailureLimiter(Limits limits, const Clock& clock) : limits_(limits), clock_(clock) {}

KeloProofFailureLimiter::Verdict KeloProofFailureLimiter::verdict(std::uint32_t viewer) {
  const auto now = clock_.now();
  forgetOld(now);
  // A locked-out viewer can only have locked itself out.
  const auto found = viewers_.find(viewer);
  // Tested before the shared count, so a locked viewer gets refuse even during a pause.
  if (found != viewers_.end() && now < found->second.lockedUntil) return Verdict::refuse;
  return overall_.size() >= limits_.overallFailures ? Verdict::pause : Verdict::check;
}

void KeloProofFailureLimiter::failed(std::uint32_t viewer) {
  const auto now = clock_.now();
  forgetOld(now);
  overall_.push_back(now);
  while (overall_.size() > limits_.overallFailures) overall_.pop_front();

  auto found = viewers_.find(viewer);
  if (found == viewers_.end()) {
    if (limits_.capacity == 0) return;
    if (viewers_.size() >= limits_.capacity) {
      // Only reached with limits that let more viewers fail than the table holds: the one whose
      // window or lockout ends first goes.
      const auto first = std::ranges::min_element(
          viewers_, {}, [this](const auto& entry) { return lastRelevant(entry.second); });
      viewers_.erase(first);
    }
    found = viewers_.emplace(viewer, Viewer{now, 0, {}}).first;
  }
  auto& entry = found->second;
  // forgetOld() has removed entries whose window and lockout are both over, so this is reached
  // when a viewer fails during a lockout longer than the window.
  if (now - entry.windowStart >= limits_.window) {
    entry.windowStart = now;
    entry.failures = 0;
  }
  // With viewerFailures 3 and a 300 s lockout, failures at 0, 10 and 20 s within one window lock
  // the viewer until 320 s.
  if (++entry.failures >= limits_.viewerFailures) {
    entry.lockedUntil = now + limits_.lockout;
    entry.windowStart = now;
    entry.failures = 0;
  }
}

// Lifts the viewer's count and lockout; its failures stay in the shared record.
void KeloProofFailureLimiter::succeeded(std::uint32_t viewer) { viewers_.erase(viewer); }

void KeloProofFailureLimiter::forgetOld(Clock::TimePoint now) {
  while (!overall_.empty() && now - overall_.front() >= limits_.window) overall_.pop_front();
  std::erase_if(viewers_, [&](const auto& entry) { return now >= lastRelevant(entry.second); });
}

Clock::TimePoint KeloProofFailureLimiter::lastRelevant(const Viewer& viewer) const {
  return std::max(viewer.lockedUntil, viewer.windowStart + limits_.window);
}

}  // namespace velmora
