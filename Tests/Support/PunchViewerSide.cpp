/*
 * The constructor gathers mappings into a pool, waiting for the gatherer's callback through a
 * promise. candidates() lists their observed addresses; race() publishes those, takes the start
 * delay from the acknowledgement and starts the race over the pool; outcome() waits for its
 * result. Without a pool, candidates() is empty and race() returns false.
 */
#include "Support/PunchViewerSide.hpp"

#include <chrono>

#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"

namespace velmora::test {

PunchViewerSide::PunchViewerSide(const TCPPunchObservationEndpoint& observer, TCPPunchSession session)
    : session_(session) {
  auto gatherer = TCPPunchGatherer::make(observer, 4, 2.0);
  if (!gatherer) return;
  // Shared with the callback, which could still run after a timeout has ended the constructor; a
  // promise on the stack would be gone.
  auto done = std::make_shared<std::promise<TCPPunchGatherer::Result>>();
  auto result = done->get_future();
  (*gatherer)->start([done](TCPPunchGatherer::Result gathered) { done->set_value(std::move(gathered)); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    (*gatherer)->cancel();
    return;
  }
  auto pool = result.get();
  if (pool) pool_ = *pool;
}

PunchViewerSide::~PunchViewerSide() {
  // The race was given the pool, so it is cancelled before the pool is closed.
  if (race_) race_->cancel();
  if (pool_) pool_->close();
}

std::vector<TCPPunchCandidate> PunchViewerSide::candidates() const {
  std::vector<TCPPunchCandidate> made;
  if (pool_)
    for (const auto& mapping : pool_->mappings()) made.push_back(mapping.observed);
  return made;
}

bool PunchViewerSide::race(const GatewayEvent& acknowledgement, const std::vector<TCPPunchCandidate>& host) {
  // One race per object, since promise_ can be set only once.
  if (!pool_ || race_) return false;
  auto exchange = TCPPunchCandidateExchange::make(session_);
  if (!exchange || !exchange->publish(candidates(), 1000)) return false;
  auto answer = exchange->receive(acknowledgement, 1001);
  if (!answer || answer->kind != TCPPunchExchangeResult::Kind::startAfter) return false;
  delay = answer->delayMs;
  auto made = TCPPunchRace::make(pool_, session_, host, static_cast<std::int64_t>(answer->delayMs), 5.0,
                                 [] { return true; });
  if (!made) return false;
  race_ = *made;
  race_->start([promise = promise_](TCPPunchRace::Result result) { promise->set_value(std::move(result)); });
  return true;
}

std::optional<TCPPunchRace::Result> PunchViewerSide::outcome(int seconds) {
  // get() leaves the future invalid, so a call after the result was taken returns nullopt at once.
  if (!future_.valid() || future_.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready)
    return std::nullopt;
  return future_.get();
}

}  // namespace velmora::test
