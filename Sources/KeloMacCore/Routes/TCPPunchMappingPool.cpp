#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"

namespace velmora {

class PunchObservation {};

TCPPunchMappingPool::TCPPunchMappingPool(std::vector<std::shared_ptr<PunchObservation>> observations)
    : observations_(std::move(observations)) {}

TCPPunchMappingPool::~TCPPunchMappingPool() { close(); }

std::vector<TCPPunchMapping> TCPPunchMappingPool::mappings() const { return {}; }

std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> TCPPunchMappingPool::makePeer(
    std::int64_t, const TCPPunchCandidate&) const {
  return std::unexpected(TCPPunchError::notConnected);
}

void TCPPunchMappingPool::close() {
  std::lock_guard guard(lock_);
  observations_.clear();
}

}  // namespace velmora
