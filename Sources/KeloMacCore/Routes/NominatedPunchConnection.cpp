/*
 * Holds a stream until a caller naming the right session, both codes and the right role takes it.
 * Both public takes reduce their arguments to one match flag and share a locked path that checks,
 * marks and moves the stream out. A stream still held at destruction is cancelled.
 */
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"

namespace velmora {

NominatedPunchConnection::NominatedPunchConnection(std::uint32_t sessionID, std::uint32_t viewerCode,
                                                   std::uint32_t hostCode, TCPPunchRole role,
                                                   std::shared_ptr<AppleTCPStream> connection)
    : sessionID_(sessionID), viewerCode_(viewerCode), hostCode_(hostCode), role_(role), connection_(std::move(connection)) {}

NominatedPunchConnection::~NominatedPunchConnection() {
  // Null after a successful take, so the new owner's stream is not cancelled here.
  if (connection_) connection_->cancel();
}

// A mismatch or a stream that is not ready changes nothing, so a later correct call can still
// succeed. After a success, further matching calls get alreadyConsumed.
std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> NominatedPunchConnection::take(bool matches) {
  std::lock_guard guard(lock_);
  if (!matches) return std::unexpected(TCPPunchError::sessionMismatch);
  if (taken_ || !connection_) return std::unexpected(TCPPunchError::alreadyConsumed);
  if (connection_->state() != NetworkConnectionState::ready) return std::unexpected(TCPPunchError::notConnected);
  taken_ = true;
  return std::exchange(connection_, nullptr);
}

std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> NominatedPunchConnection::takeForHost(
    std::uint32_t server, std::uint32_t client, std::uint32_t attempt) {
  return take(server == hostCode_ && client == viewerCode_ && attempt == sessionID_ && role_ == TCPPunchRole::host);
}

std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> NominatedPunchConnection::takeForViewer(
    std::uint32_t client, std::uint32_t peer, std::uint32_t attempt) {
  return take(client == viewerCode_ && peer == hostCode_ && attempt == sessionID_ && role_ == TCPPunchRole::viewer);
}

}  // namespace velmora
