/*
 * Carries the user's answers to incoming requests, and wake requests, to the parts that act on
 * them. Prompt and stop commands hop to queue_ and call hosts_ there, holding the session weakly,
 * so a command that outlives the session is dropped.
 */
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

namespace velmora {

// The model does not know which host holds a prompt: host dispatch finds it.

void KeloDirectViewerSession::approveIncoming(UUID id, bool inputRequested,
                                              std::optional<KeloIncomingFileSelection> files,
                                              std::optional<KeloIncomingClipboardSelection> clipboard) {
  // The selections are moved into the queued work and moved again into approve, which is why the
  // lambda is mutable.
  queue_.async([weak = weak_from_this(), id, inputRequested, files = std::move(files),
                clipboard = std::move(clipboard)]() mutable {
    if (auto self = weak.lock()) self->hosts_->approve(id, inputRequested, std::move(files), std::move(clipboard));
  });
}

void KeloDirectViewerSession::rejectIncoming(UUID id) {
  queue_.async([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->hosts_->reject(id);
  });
}

void KeloDirectViewerSession::stopIncoming() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hosts_->stopAll();
  });
}

void KeloDirectViewerSession::stopIncomingFiles() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hosts_->revokeFiles();
  });
}

void KeloDirectViewerSession::stopIncomingClipboard() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hosts_->revokeClipboard();
  });
}

// Unlike the host commands above, this calls devices_ directly on the caller's thread, as
// cancelWake does, so neither waits behind work on queue_.
void KeloDirectViewerSession::requestWake(std::string target, UUID requestID,
                                          std::function<void(GatewayWakeResult)> completion) {
  devices_->requestWake(std::move(target), requestID, std::move(completion));
}

void KeloDirectViewerSession::cancelWake(UUID requestID) { devices_->cancelWake(requestID); }

}  // namespace velmora
