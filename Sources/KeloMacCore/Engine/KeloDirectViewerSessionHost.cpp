#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"

namespace velmora {

// The model does not know which host holds a prompt: the engine asks the web host, then the
// managed host, then the direct host.

void KeloDirectViewerSession::approveIncoming(UUID id, bool inputRequested,
                                              std::optional<KeloIncomingFileSelection> files,
                                              std::optional<KeloIncomingClipboardSelection> clipboard) {
  queue_.async([weak = weak_from_this(), id, inputRequested, files = std::move(files),
                clipboard = std::move(clipboard)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // A browser only watches: the input, folder and clipboard choices do not reach it.
    if (self->webIncoming_ && self->webIncoming_->owns(id)) return self->webIncoming_->approve(id);
    if (self->managedIncoming_ && self->managedIncoming_->owns(id))
      return self->managedIncoming_->approve(id, inputRequested, std::move(files), std::move(clipboard));
    if (self->incoming_)
      self->incoming_->approve(id, inputRequested, std::move(files), std::move(clipboard), false);
  });
}

void KeloDirectViewerSession::rejectIncoming(UUID id) {
  queue_.async([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    if (self->webIncoming_ && self->webIncoming_->owns(id)) return self->webIncoming_->reject(id);
    if (self->managedIncoming_ && self->managedIncoming_->owns(id)) return self->managedIncoming_->reject(id);
    if (self->incoming_) self->incoming_->reject(id, KeloIncomingFailure::rejected);
  });
}

void KeloDirectViewerSession::stopIncoming() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->webIncoming_) self->webIncoming_->reset(true);
    if (self->managedIncoming_) {
      self->hostContinuation_->clear();
      if (self->managedIncoming_->busy()) self->managedIncoming_->finish(true, false);
    }
    if (self->incoming_) self->incoming_->reset(true);
  });
}

void KeloDirectViewerSession::stopIncomingFiles() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->managedIncoming_ && self->managedIncoming_->busy()) self->managedIncoming_->revokeFiles();
    if (self && self->incoming_) self->incoming_->revokeFiles();
  });
}

void KeloDirectViewerSession::stopIncomingClipboard() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->managedIncoming_ && self->managedIncoming_->busy()) self->managedIncoming_->revokeClipboard();
    if (self && self->incoming_) self->incoming_->revokeClipboard();
  });
}

void KeloDirectViewerSession::requestWake(std::string target, UUID requestID,
                                          std::function<void(GatewayWakeResult)> completion) {
  devices_->requestWake(std::move(target), requestID, std::move(completion));
}

void KeloDirectViewerSession::cancelWake(UUID requestID) { devices_->cancelWake(requestID); }

}  // namespace velmora
