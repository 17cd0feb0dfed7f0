#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/TCPPunchMapping.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class PunchObservation;

// The observations of one gathering run that produced a mapping. The pool owns their open
// sockets (so that the NAT keeps the mappings alive) until close() or until it is released.
// Safe to use from any thread.
class TCPPunchMappingPool {
 public:
  ~TCPPunchMappingPool();
  TCPPunchMappingPool(const TCPPunchMappingPool&) = delete;
  TCPPunchMappingPool& operator=(const TCPPunchMappingPool&) = delete;

  // The mappings still usable, in observation order: one whose socket saw more bytes, the end of
  // the stream or an error, or whose owner withdrew its authorization, is no longer listed.
  std::vector<TCPPunchMapping> mappings() const;

  // An unstarted stream actively opened from the local port of the mapping with that index to the
  // peer. notConnected when the index names no usable mapping; socket errors pass through.
  std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> makePeer(std::int64_t mappingIndex,
                                                                         const TCPPunchCandidate& peer) const;

  // Withdraws every observation and closes its socket. Any thread, any number of times.
  void close();

 private:
  friend class TCPPunchGatherer;
  explicit TCPPunchMappingPool(std::vector<std::shared_ptr<PunchObservation>> observations);

  mutable std::mutex lock_;  // taken before any observation's lock
  std::vector<std::shared_ptr<PunchObservation>> observations_;
};

}  // namespace velmora
