/*
 * Opens a batch of connections to the observation endpoint and turns those that learn an address
 * into a mapping pool. start and cancel only hop to the queue, where begin creates the
 * observations, collected decides when enough is known and finish ends the run. Settled
 * observations and the deadline timer both lead to collected, so whichever comes first decides.
 * The observations belong to the gatherer until a pool takes them over, and finished_ makes
 * whatever arrives later harmless.
 */
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"

#include <chrono>
#include <cmath>

#include "KeloMacCore/Routes/PunchObservation.hpp"
#include "KeloMacCore/Routes/TCPPunchSocketFactory.hpp"

namespace velmora {

std::expected<std::shared_ptr<TCPPunchGatherer>, TCPPunchError> TCPPunchGatherer::make(
    TCPPunchObservationEndpoint observationEndpoint, std::int64_t count, double timeoutSeconds,
    Authorization authorization) {
  // The finite check is needed for NaN: it compares false with both limits and would otherwise
  // pass as in range.
  if (count < minCount || count > maxCount || !std::isfinite(timeoutSeconds) || timeoutSeconds < minTimeout ||
      timeoutSeconds > maxTimeout) {
    return std::unexpected(TCPPunchError::invalidConfiguration);
  }
  if (!authorization) authorization = [] { return true; };
  return std::shared_ptr<TCPPunchGatherer>(
      new TCPPunchGatherer(std::move(observationEndpoint), count, timeoutSeconds, std::move(authorization)));
}

std::expected<std::shared_ptr<TCPPunchGatherer>, TCPPunchError> TCPPunchGatherer::make(
    const TCPPunchCandidate& observer, std::int64_t count, double timeoutSeconds) {
  return make(TCPPunchObservationEndpoint(observer), count, timeoutSeconds);
}

TCPPunchGatherer::TCPPunchGatherer(TCPPunchObservationEndpoint endpoint, std::int64_t count, double timeout,
                                   Authorization authorization)
    : endpoint_(std::move(endpoint)),
      count_(count),
      timeout_(timeout),
      queue_("velmora.apple.tcp-punch.gather"),
      authorization_(std::move(authorization)) {}

// Whatever is still running closes with the gatherer.
TCPPunchGatherer::~TCPPunchGatherer() {
  // After a finished run the list is empty, so mappings handed to a pool are not withdrawn here.
  for (const auto& observation : observations_) observation->withdraw();
}

void TCPPunchGatherer::start(Completion completion) {
  queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->begin(std::move(completion));
  });
}

void TCPPunchGatherer::cancel() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->started_) return self->finish(std::unexpected(TCPPunchError::cancelled));
    self->cancelledBeforeStart_ = true;
  });
}

void TCPPunchGatherer::begin(Completion completion) {
  if (started_) return;
  started_ = true;
  completion_ = std::move(completion);
  if (cancelledBeforeStart_ || !authorization_()) return finish(std::unexpected(TCPPunchError::cancelled));

  std::weak_ptr<TCPPunchGatherer> weak = weak_from_this();
  timer_ = std::make_unique<DispatchTimer>(queue_);
  timer_->schedule(std::chrono::duration_cast<DispatchDuration>(std::chrono::duration<double>(timeout_)), [weak] {
    if (auto self = weak.lock()) self->collected(true);
  });

  for (std::int64_t index = 0; index < count_; ++index) {
    // The gatherer owns the observations and they own this callback, so a strong capture would
    // keep both alive in a cycle.
    auto onSettled = [weak] {
      if (auto self = weak.lock()) self->collected(false);
    };
    // All observations exist before the first one starts. If they were started in this loop, one
    // that settled at once would find no unsettled sibling and end the run early.
    observations_.push_back(std::make_shared<PunchObservation>(index, TCPPunchSocketFactory::observer(endpoint_),
                                                               queue_, std::move(onSettled), authorization_));
  }
  // A copy: a withdrawal that settles the last observation may finish the run mid-walk.
  auto walk = observations_;
  for (const auto& observation : walk) {
    if (finished_) return;
    if (authorization_()) {
      observation->start();
    } else {
      observation->fail();
    }
  }
}

void TCPPunchGatherer::collected(bool deadline) {
  if (finished_) return;
  if (!deadline) {
    // Without the deadline, one unsettled observation keeps the run open: with 3 started and 2
    // settled, this returns and waits for the third or the timer.
    for (const auto& observation : observations_) {
      if (!observation->settled()) return;
    }
  }
  std::vector<std::shared_ptr<PunchObservation>> kept;
  for (const auto& observation : observations_) {
    // Partial success counts. If 2 of 24 have a snapshot at the deadline, the pool gets those 2
    // and the other 22 are withdrawn.
    if (observation->snapshot()) {
      kept.push_back(observation);
    } else {
      observation->withdraw();
    }
  }
  if (!kept.empty()) {
    return finish(std::shared_ptr<TCPPunchMappingPool>(new TCPPunchMappingPool(std::move(kept))));
  }
  finish(std::unexpected(deadline ? TCPPunchError::timeout : TCPPunchError::network));
}

void TCPPunchGatherer::finish(Result result) {
  if (finished_) return;
  // Set before the withdrawals below, because a withdrawal can settle an observation and lead back
  // into collected, which must then do nothing.
  finished_ = true;
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  if (!result) {
    for (const auto& observation : observations_) observation->withdraw();
  }
  // On success the pool now holds the kept observations; dropping them here stops the destructor
  // from withdrawing them.
  observations_.clear();
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(result));
}

}  // namespace velmora
