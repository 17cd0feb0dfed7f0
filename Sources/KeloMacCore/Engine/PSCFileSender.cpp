/*
 * Passes file messages to the transport bound for the current session; send, bind and clear share
 * one lock over the transport and its session id.
 */
#include "KeloMacCore/Engine/PSCFileSender.hpp"

#include "KeloMacCore/Media/PSCViewerTransport.hpp"

namespace velmora {

void PSCFileSender::send(std::uint32_t sessionID, Bytes message, Completion completion) {
  std::shared_ptr<PSCViewerTransport> transport;
  {
    // The comparison and the load belong together, so a message never reaches another session.
    std::lock_guard guard(lock_);
    if (sessionID == sessionID_) transport = socket_.lock();
  }
  // Runs after the lock is released, so a completion called at once may re-enter this object
  // without deadlock; the local shared_ptr keeps the transport alive meanwhile.
  if (transport) return transport->sendFile(std::move(message), std::move(completion));
  if (completion) completion(pscErrorCode(PSCDataError::stale));
}

void PSCFileSender::bind(const std::shared_ptr<PSCViewerTransport>& transport, std::uint32_t sessionID) {
  std::lock_guard guard(lock_);
  socket_ = transport;
  sessionID_ = sessionID;
}

void PSCFileSender::clear() {
  std::lock_guard guard(lock_);
  socket_.reset();
  sessionID_ = 0;
}

}  // namespace velmora
