/*
 * Keeps abandoned connections until each reports quiet, and settles the owner's waits on them.
 * retire() files an entry and asks it to quiesce; a quiet report drops the entry, another result
 * schedules a new ask. wait() takes the entries present at that moment, asks each again and polls.
 * Reports hop to the queue before touching the two maps, and check() decides when a wait ends.
 */
#include "KeloMacCore/Gateway/GatewayRetirement.hpp"

#include <vector>

namespace velmora {

// Shared ownership is required: armPoll() calls shared_from_this(), which throws on an object no
// shared_ptr owns.
std::shared_ptr<GatewayRetirement> GatewayRetirement::make(DispatchQueue queue, Limits limits,
                                                           std::function<bool()> sendsOutstanding) {
  return std::make_shared<GatewayRetirement>(std::move(queue), limits, std::move(sendsOutstanding));
}

GatewayRetirement::GatewayRetirement(DispatchQueue queue, Limits limits, std::function<bool()> sendsOutstanding)
    : queue_(std::move(queue)), limits_(limits), sendsOutstanding_(std::move(sendsOutstanding)) {}

GatewayRetirement::Completion GatewayRetirement::onQueue(
    std::function<void(GatewayRetirement&, GatewayQuiescenceResult)> report) {
  // The queue is captured by value because the report may arrive after this object is gone; only a
  // weak reference crosses the hop.
  return [weak = weak_from_this(), queue = queue_, report = std::move(report)](GatewayQuiescenceResult result) {
    queue.async([weak, report, result] {
      if (auto self = weak.lock()) report(*self, result);
    });
  };
}

void GatewayRetirement::retire(Quiesce retiree) {
  std::uint64_t key = ++nextKey_;
  retiring_.emplace(key, Retiree{std::move(retiree), std::make_unique<DispatchTimer>(queue_)});
  ask(key);
}

void GatewayRetirement::ask(std::uint64_t key) {
  auto found = retiring_.find(key);
  if (found == retiring_.end()) return;
  // Copied: the retiree may answer at once and drop its own entry.
  Quiesce quiesce = found->second.quiesce;
  quiesce(limits_.retireTimeout, onQueue([key](GatewayRetirement& self, GatewayQuiescenceResult result) {
            self.onRetireReport(key, result);
          }));
}

void GatewayRetirement::onRetireReport(std::uint64_t key, GatewayQuiescenceResult result) {
  auto found = retiring_.find(key);
  if (found == retiring_.end()) return;
  // A report for a key already dropped is ignored above, so a retry's answer and a wait's answer
  // may both arrive.
  if (result == GatewayQuiescenceResult::quiesced) {
    dropQuiet(key);
    return;
  }
  // Not quiet yet: ask again later rather than holding it for good.
  found->second.retry->schedule(limits_.retryDelay, [weak = weak_from_this(), key] {
    if (auto self = weak.lock()) self->ask(key);
  });
}

void GatewayRetirement::dropQuiet(std::uint64_t key) {
  auto found = retiring_.find(key);
  if (found == retiring_.end()) return;
  // Cancelled before the erase so that no further ask is scheduled for this key.
  found->second.retry->cancel();
  retiring_.erase(found);
  check();
}

void GatewayRetirement::supersede() {
  // Waits keep the revision they were made under, so one increment outdates them all: a wait made
  // at 3 ends once this reads 4.
  ++revision_;
  check();
}

void GatewayRetirement::wait(TimePoint deadline, double timeoutSeconds, Completion completion) {
  // With the default limit of 16, the seventeenth pending wait is refused at once and asks no
  // retiree anything.
  if (waits_.size() >= limits_.maxWaits) {
    completion(GatewayQuiescenceResult::queueLimit);
    return;
  }
  std::uint64_t key = ++nextKey_;
  Wait wait{revision_, deadline, std::make_unique<DispatchTimer>(queue_), std::move(completion), {}, std::nullopt};
  // The requests are copied out first, so the calls below don't depend on retiring_ staying
  // unchanged.
  std::vector<std::pair<std::uint64_t, Quiesce>> asked;
  for (const auto& [retiree, entry] : retiring_) {
    wait.remaining.insert(retiree);
    asked.emplace_back(retiree, entry.quiesce);
  }
  // Stored before any retiree is asked, so that each report finds its wait.
  waits_.emplace(key, std::move(wait));
  armPoll(key);
  for (auto& [retiree, quiesce] : asked) {
    quiesce(timeoutSeconds, onQueue([key, retiree](GatewayRetirement& self, GatewayQuiescenceResult result) {
              self.onWaitReport(key, retiree, result);
            }));
  }
  check();
}

void GatewayRetirement::onWaitReport(std::uint64_t waitKey, std::uint64_t key, GatewayQuiescenceResult result) {
  auto found = waits_.find(waitKey);
  if (found != waits_.end() && found->second.remaining.erase(key) > 0) {
    // The first failure is kept and later ones ignored; check() reports it only after the other
    // retirees have answered.
    if (result != GatewayQuiescenceResult::quiesced && !found->second.failure) found->second.failure = result;
  }
  if (result == GatewayQuiescenceResult::quiesced) {
    dropQuiet(key);
  } else {
    check();
  }
}

// The poll timer holds this object: a pending wait keeps it alive until it finishes.
void GatewayRetirement::armPoll(std::uint64_t key) {
  auto found = waits_.find(key);
  if (found == waits_.end()) return;
  found->second.timer->schedule(limits_.poll, [self = shared_from_this(), key] {
    self->check();
    self->armPoll(key);
  });
}

void GatewayRetirement::check() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> keys;
  for (const auto& [key, ignored] : waits_) keys.push_back(key);
  // Works on a copy of the keys and looks each up again, because a completion may add or end waits
  // while this loop runs.
  for (auto key : keys) {
    auto found = waits_.find(key);
    if (found == waits_.end()) continue;
    const Wait& wait = found->second;
    // Order matters: superseded wins over timedOut, and both end a wait that still has retirees to
    // hear from.
    if (wait.revision != revision_) {
      finish(key, GatewayQuiescenceResult::superseded);
    } else if (now >= wait.deadline) {
      finish(key, GatewayQuiescenceResult::timedOut);
    } else if (!wait.remaining.empty()) {
      continue;
    } else if (wait.failure) {
      finish(key, *wait.failure);
    } else if (!sendsOutstanding_ || !sendsOutstanding_()) {
      finish(key, GatewayQuiescenceResult::quiesced);
    }
  }
}

void GatewayRetirement::finish(std::uint64_t key, GatewayQuiescenceResult result) {
  auto found = waits_.find(key);
  if (found == waits_.end()) return;
  // Taken out of the map before the completion runs, so the completion may start a new wait in the
  // freed slot.
  Wait wait = std::move(found->second);
  waits_.erase(found);
  wait.timer->cancel();
  if (wait.completion) wait.completion(result);
}

}  // namespace velmora
