/*
 * Lists, dials from and closes the observations of a gathering run, all through one vector guarded
 * by the pool's lock. Closing empties that vector, so later calls list no mappings and answer
 * notConnected.
 */
#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"

#include "KeloMacCore/Routes/PunchObservation.hpp"

namespace velmora {

TCPPunchMappingPool::TCPPunchMappingPool(std::vector<std::shared_ptr<PunchObservation>> observations)
    : observations_(std::move(observations)) {}

TCPPunchMappingPool::~TCPPunchMappingPool() { close(); }

std::vector<TCPPunchMapping> TCPPunchMappingPool::mappings() const {
  std::lock_guard guard(lock_);
  std::vector<TCPPunchMapping> result;
  for (const auto& observation : observations_) {
    // Unusable observations are skipped, so a position in the result can differ from the mapping's
    // index.
    if (auto mapping = observation->snapshot()) result.push_back(std::move(*mapping));
  }
  return result;
}

std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> TCPPunchMappingPool::makePeer(
    std::int64_t mappingIndex, const TCPPunchCandidate& peer) const {
  std::lock_guard guard(lock_);
  for (const auto& observation : observations_) {
    if (observation->index == mappingIndex) return observation->makePeer(peer);
  }
  return std::unexpected(TCPPunchError::notConnected);
}

void TCPPunchMappingPool::close() {
  std::vector<std::shared_ptr<PunchObservation>> taken;
  {
    std::lock_guard guard(lock_);
    // The swap hands the observations to one caller; a repeated close() finds nothing to withdraw.
    taken.swap(observations_);
  }
  // Outside the pool's lock: the lock order is pool, then observation.
  for (const auto& observation : taken) observation->withdraw();
}

}  // namespace velmora
