/*
 * Declares a one-time handover of a TCP stream, bound to the session, codes and role it was built
 * with. The new owner calls the take for its side with the numbers it expects, and both takes go
 * through one private method that returns the stream or an error. The identity fields are const,
 * so their getters need no lock, while the stream and the taken flag change under the mutex.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

enum class TCPPunchRole : std::uint8_t { host = 0, viewer = 1 };

// The stream that won route DP, handed to its new owner exactly once. Dropping it untaken cancels
// the stream.
class NominatedPunchConnection {
 public:
  NominatedPunchConnection(std::uint32_t sessionID, std::uint32_t viewerCode, std::uint32_t hostCode, TCPPunchRole role,
                           std::shared_ptr<AppleTCPStream> connection);
  ~NominatedPunchConnection();
  NominatedPunchConnection(const NominatedPunchConnection&) = delete;
  NominatedPunchConnection& operator=(const NominatedPunchConnection&) = delete;

  // `server` must equal the host code, `client` the viewer code and `attempt` the session id, and
  // the role must be host.
  std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> takeForHost(std::uint32_t server, std::uint32_t client,
                                                                           std::uint32_t attempt);
  std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> takeForViewer(std::uint32_t client, std::uint32_t peer,
                                                                             std::uint32_t attempt);

  TCPPunchRole role() const { return role_; }
  std::uint32_t sessionID() const { return sessionID_; }
  std::uint32_t viewerCode() const { return viewerCode_; }
  std::uint32_t hostCode() const { return hostCode_; }

 private:
  std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> take(bool matches);

  const std::uint32_t sessionID_;
  const std::uint32_t viewerCode_;
  const std::uint32_t hostCode_;
  const TCPPunchRole role_;
  std::mutex lock_;
  std::shared_ptr<AppleTCPStream> connection_;
  bool taken_ = false;
};

}  // namespace velmora
