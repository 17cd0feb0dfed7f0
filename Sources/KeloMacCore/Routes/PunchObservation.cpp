/*
 * Learns how one connection is seen from outside: once the connection is ready it reads a single
 * reply line, turns it into a mapping with the local port, and then keeps a one-byte read pending
 * to notice when the mapping is lost. Success and failure both end in one settle signal, while a
 * withdrawal closes without one. The mapping and closed flag sit behind the lock because other
 * threads read them; the line buffer and progress flags belong to the queue.
 */
#include "KeloMacCore/Routes/PunchObservation.hpp"

#include <algorithm>

#include "KeloMacCore/Routes/TCPPunchSocketFactory.hpp"

namespace velmora {

PunchObservation::PunchObservation(std::int64_t index, std::shared_ptr<NetworkConnection> connection,
                                   DispatchQueue queue, std::function<void()> onSettled,
                                   std::function<bool()> authorization)
    : index(index),
      connection_(std::move(connection)),
      queue_(std::move(queue)),
      onSettled_(std::move(onSettled)),
      authorization_(std::move(authorization)) {}

PunchObservation::~PunchObservation() { connection_->cancel(); }

void PunchObservation::start() {
  // The handler holds only a weak reference, so the connection does not keep its observation alive
  // and the destructor can run and cancel it.
  std::weak_ptr<PunchObservation> weak = weak_from_this();
  connection_->setStateHandler([weak](NetworkConnectionState state, std::error_code) {
    if (auto self = weak.lock()) self->handleState(state);
  });
  connection_->start(queue_);
}

void PunchObservation::handleState(NetworkConnectionState state) {
  switch (state) {
    case NetworkConnectionState::waiting:
      // Still trying to connect: only the deadline gives up on it.
      if (readyStarted_) fail();
      return;
    case NetworkConnectionState::failed:
    case NetworkConnectionState::cancelled:
      fail();
      return;
    case NetworkConnectionState::ready:
      // A repeated ready must not start a second read beside the first.
      if (readyStarted_) return;
      readyStarted_ = true;
      receiveLine();
      return;
    case NetworkConnectionState::setup:
    case NetworkConnectionState::preparing:
      return;
  }
}

void PunchObservation::receiveLine() {
  std::weak_ptr<PunchObservation> weak = weak_from_this();
  // One byte more than the limit is requested, so an overlong reply shows up as too long instead
  // of being cut to fit. A further read happens only while the line is below the limit, so the
  // room is at least 2.
  const std::size_t room = TCPPunchCandidate::maxObserverReply + 1 - line_.size();
  connection_->receive(1, room, [weak](std::optional<Bytes> content, bool isComplete, std::error_code error) {
    if (auto self = weak.lock()) self->received(std::move(content), isComplete, error);
  });
}

void PunchObservation::received(std::optional<Bytes> content, bool isComplete, std::error_code error) {
  // A withdrawal from another thread may come while a read is pending; its result is dropped
  // without a settle signal.
  if (isClosed()) return;
  // The service keeps the connection open after its reply: an end here means no mapping.
  if (!content || isComplete || error || content->empty()) return fail();
  line_.insert(line_.end(), content->begin(), content->end());
  if (line_.size() > TCPPunchCandidate::maxObserverReply) return fail();
  auto feed = std::find(line_.begin(), line_.end(), std::uint8_t{'\n'});
  if (feed == line_.end()) {
    // At the limit with no newline, no further byte could make the reply valid.
    if (line_.size() == TCPPunchCandidate::maxObserverReply) return fail();
    return receiveLine();
  }
  // The newline must be the last byte; anything behind it refuses the whole reply.
  if (feed + 1 != line_.end()) return fail();
  auto observed = TCPPunchCandidate::observerReply(line_);
  if (!observed) return fail();
  auto localPort = connection_->localPort();
  if (!localPort || *localPort == 0) return fail();
  {
    std::lock_guard guard(lock_);
    // The closed flag is checked again under the lock, as a withdrawal may have happened during
    // parsing and must not be followed by a stored mapping.
    if (!closed_) mapping_ = TCPPunchMapping{index, std::move(*observed), *localPort};
  }
  line_.clear();
  if (!settled_) {
    settled_ = true;
    if (onSettled_) onSettled_();
  }
  if (snapshot()) monitor();
}

// The service sends nothing after its reply; any byte, end or error means the mapping is gone.
void PunchObservation::monitor() {
  std::weak_ptr<PunchObservation> weak = weak_from_this();
  connection_->receive(1, 1, [weak](std::optional<Bytes>, bool, std::error_code) {
    if (auto self = weak.lock()) self->fail();
  });
}

void PunchObservation::fail() {
  withdraw();
  // A mapping lost after success comes through here too; it is withdrawn, but the owner is not
  // signalled a second time.
  if (settled_) return;
  settled_ = true;
  if (onSettled_) onSettled_();
}

void PunchObservation::withdraw() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    mapping_.reset();
  }
  connection_->cancel();
}

bool PunchObservation::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::optional<TCPPunchMapping> PunchObservation::snapshot() const {
  std::lock_guard guard(lock_);
  // The authorization callback runs with the lock held, so it must not call back into this
  // object's locking methods.
  if (closed_ || !mapping_ || !authorization_() || connection_->state() != NetworkConnectionState::ready) {
    return std::nullopt;
  }
  return mapping_;
}

std::expected<std::shared_ptr<AppleTCPStream>, TCPPunchError> PunchObservation::makePeer(
    const TCPPunchCandidate& peer) const {
  // The lock is kept through the open, so a concurrent withdraw waits and cannot cancel the
  // connection between the check and its use.
  std::lock_guard guard(lock_);
  if (closed_ || !mapping_ || !authorization_()) return std::unexpected(TCPPunchError::notConnected);
  return TCPPunchSocketFactory::activeOpenPeer(*connection_, peer);
}

}  // namespace velmora
