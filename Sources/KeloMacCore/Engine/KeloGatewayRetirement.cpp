/*
 * Keeps replaced gateway clients in a map and asks each to go quiet, again and again until it
 * does. A stop's wait takes a snapshot of the clients retiring at that moment and asks them
 * separately. Their answers, a polling timer and supersede() all lead to finish(), which removes
 * the wait and completes it once. Both maps belong to the queue and have no lock.
 */
#include "KeloMacCore/Engine/KeloGatewayRetirement.hpp"

#include <limits>
#include <vector>

namespace velmora {

std::shared_ptr<KeloGatewayRetirement> KeloGatewayRetirement::make(DispatchQueue queue, Timing timing,
                                                                   const Clock& clock) {
  return std::make_shared<KeloGatewayRetirement>(Key{}, std::move(queue), timing, clock);
}

KeloGatewayRetirement::KeloGatewayRetirement(Key, DispatchQueue queue, Timing timing, const Clock& clock)
    : queue_(std::move(queue)), timing_(timing), clock_(clock) {}

std::optional<std::uint64_t> KeloGatewayRetirement::deadline(std::uint64_t start, double timeoutSeconds) {
  const double span = timeoutSeconds * 1e9;
  // Compared as doubles before the cast, since converting a value too large for the integer is
  // undefined. A timeout of 8 gives start + 8000000000, and an infinite one gives none.
  if (span >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() - start)) return std::nullopt;
  return start + static_cast<std::uint64_t>(span);
}

std::uint64_t KeloGatewayRetirement::uptimeNanos() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count());
}

void KeloGatewayRetirement::retire(Quiesce client) {
  const std::uint64_t key = ++keys_;
  retiring_.emplace(key, std::move(client));
  ask(key);
}

void KeloGatewayRetirement::ask(std::uint64_t key) {
  const auto found = retiring_.find(key);
  // A wait's answer may have erased the client during the retry delay, which ends the asking.
  if (found == retiring_.end()) return;
  found->second(timing_.quiescence, hop([key](KeloGatewayRetirement& self, GatewayQuiescenceResult result) {
                  if (result == GatewayQuiescenceResult::quiesced) {
                    self.retiring_.erase(key);
                    return;
                  }
                  if (!self.retiring_.contains(key)) return;
                  self.queue_.asyncAfter(self.timing_.retryDelay, [weak = self.weak_from_this(), key] {
                    if (auto retirement = weak.lock()) retirement->ask(key);
                  });
                }));
}

void KeloGatewayRetirement::supersede() {
  revision_ = ++keys_;
  // Keys are copied first, because finish() erases from waits_ and its completion may begin a new
  // wait.
  std::vector<std::uint64_t> keys;
  for (const auto& [key, _] : waits_) keys.push_back(key);
  for (const std::uint64_t key : keys) finish(key, GatewayQuiescenceResult::superseded);
}

void KeloGatewayRetirement::wait(double timeoutSeconds, std::uint64_t deadline, Completion completion) {
  if (waits_.size() >= timing_.maxWaits) {
    completion(GatewayQuiescenceResult::queueLimit);
    return;
  }
  const std::uint64_t key = ++keys_;
  Wait wait;
  wait.revision = revision_;
  wait.deadline = deadline;
  wait.timer = std::make_shared<DispatchTimer>(queue_);
  wait.completion = std::move(completion);
  // The snapshot is stored before any client is asked, so an answer finds its wait. Clients
  // retired later do not hold it up.
  for (const auto& [client, _] : retiring_) wait.remaining.insert(client);
  waits_.emplace(key, std::move(wait));
  arm(key);
  for (const auto& [clientKey, client] : retiring_) {
    client(timeoutSeconds, hop([key, clientKey](KeloGatewayRetirement& self, GatewayQuiescenceResult result) {
             self.answer(key, clientKey, result);
           }));
  }
  // With nothing retiring, this completes the wait at once: quiesced, or timedOut if the deadline
  // has already passed.
  check();
}

void KeloGatewayRetirement::arm(std::uint64_t key) {
  const auto found = waits_.find(key);
  if (found == waits_.end()) return;
  // Each firing arms the next one. If check() finished this wait, arm() no longer finds it and the
  // polling ends.
  found->second.timer->schedule(timing_.poll, [weak = weak_from_this(), key] {
    auto self = weak.lock();
    if (!self) return;
    self->check();
    self->arm(key);
  });
}

void KeloGatewayRetirement::answer(std::uint64_t wait, std::uint64_t client, GatewayQuiescenceResult result) {
  const auto found = waits_.find(wait);
  // Drops a second answer from the same client and answers that come after the wait ended.
  if (found == waits_.end() || !found->second.remaining.contains(client)) return;
  found->second.remaining.erase(client);
  // The first failure is kept but does not end the wait; it is reported once the remaining clients
  // have answered. A client that failed stays in retiring_.
  if (result != GatewayQuiescenceResult::quiesced && !found->second.failure) found->second.failure = result;
  if (result == GatewayQuiescenceResult::quiesced) retiring_.erase(client);
  check();
}

void KeloGatewayRetirement::check() {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, _] : waits_) keys.push_back(key);
  const std::uint64_t now = uptimeNanos();
  for (const std::uint64_t key : keys) {
    const auto found = waits_.find(key);
    if (found == waits_.end()) continue;
    const Wait& wait = found->second;
    if (wait.revision != revision_) {
      finish(key, GatewayQuiescenceResult::superseded);
    } else if (now < wait.deadline) {
      if (wait.remaining.empty()) finish(key, wait.failure.value_or(GatewayQuiescenceResult::quiesced));
    } else {
      // At the deadline itself the wait times out, even if the last answer has just arrived.
      finish(key, GatewayQuiescenceResult::timedOut);
    }
  }
}

void KeloGatewayRetirement::finish(std::uint64_t key, GatewayQuiescenceResult result) {
  const auto found = waits_.find(key);
  if (found == waits_.end()) return;
  // Moved out and erased before the completion runs, so the completion may call wait() or
  // supersede(), and a second finish() for this key does nothing.
  Wait wait = std::move(found->second);
  waits_.erase(found);
  wait.timer->cancel();
  if (wait.completion) wait.completion(result);
}

}  // namespace velmora
