/*
 * Forwards a stream interface to whichever of two implementations the object was built with. One
 * constructor sets networkConnection_ and the other activeOpen_, leaving the remaining pointer
 * null. Calls go to networkConnection_ when it is set and otherwise to activeOpen_, so the pointer
 * given to the constructor must not be null.
 */
#include "KeloMacCore/Routes/AppleTCPStream.hpp"

namespace velmora {

AppleTCPStream::AppleTCPStream(std::shared_ptr<NetworkConnection> connection)
    : networkConnection_(std::move(connection)) {}

AppleTCPStream::AppleTCPStream(std::shared_ptr<ActiveOpenTCPStream> activeOpen) : activeOpen_(std::move(activeOpen)) {}

void AppleTCPStream::start(const DispatchQueue& queue) {
  if (networkConnection_) return networkConnection_->start(queue);
  activeOpen_->start(queue);
}

NetworkConnectionState AppleTCPStream::state() const {
  return networkConnection_ ? networkConnection_->state() : activeOpen_->state();
}

void AppleTCPStream::setStateHandler(StateHandler handler) {
  if (networkConnection_) return networkConnection_->setStateHandler(std::move(handler));
  activeOpen_->setStateHandler(std::move(handler));
}

void AppleTCPStream::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  if (networkConnection_) return networkConnection_->receive(minimum, maximum, std::move(completion));
  activeOpen_->receive(minimum, maximum, std::move(completion));
}

// Both implementations take plain Bytes, so the optional is resolved here; an empty send still
// reaches the stream and carries its completion along.
void AppleTCPStream::send(std::optional<Bytes> content, SendCompletion completion) {
  Bytes bytes = content ? std::move(*content) : Bytes{};
  if (networkConnection_) return networkConnection_->send(std::move(bytes), std::move(completion));
  activeOpen_->send(std::move(bytes), std::move(completion));
}

void AppleTCPStream::cancel() {
  if (networkConnection_) return networkConnection_->cancel();
  activeOpen_->cancel();
}

}  // namespace velmora
