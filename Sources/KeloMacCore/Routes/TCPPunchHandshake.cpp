/*
 * Proves that both ends of a connected stream belong to the same session and settles which stream
 * the session uses. Each side sends its hello and checks the peer's; then the viewer claims the
 * gate and sends a nomination byte, and the host claims its own gate and answers with an
 * acceptance byte. The exchange is a chain of send and read steps that hop back to queue_ and ask
 * the authorization again. Success, error, timeout and cancellation all end in complete, which
 * either hands the stream on or cancels it.
 */
#include "KeloMacCore/Routes/TCPPunchHandshake.hpp"

#include <cmath>

#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchWire.hpp"

namespace velmora {

TCPPunchNominationGate::TCPPunchNominationGate(TCPPunchSession session, OnClaim onClaim)
    : session_(session), onClaim_(std::move(onClaim)) {}

bool TCPPunchNominationGate::claim(const UUID& contender, const TCPPunchSession& session) {
  {
    // Test and set share one lock, so of two handshakes claiming at the same moment only one finds
    // selected_ empty.
    std::lock_guard guard(lock_);
    if (closed_ || selected_ || !(session == session_)) return false;
    selected_ = contender;
  }
  // Runs after the lock is released, so the callback may call selected() or close() without
  // deadlocking on the mutex, which is not recursive.
  if (onClaim_) onClaim_(contender);
  return true;
}

void TCPPunchNominationGate::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
}

std::optional<UUID> TCPPunchNominationGate::selected() const {
  std::lock_guard guard(lock_);
  return selected_;
}

bool TCPPunchNominationGate::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::expected<std::shared_ptr<TCPPunchHandshake>, TCPPunchError> TCPPunchHandshake::make(
    std::shared_ptr<NetworkConnection> connection, TCPPunchSession session, double timeout) {
  // NaN passes both range comparisons, so finiteness is tested separately, before the conversion
  // to a dispatch duration.
  if (!connection || !std::isfinite(timeout) || timeout < minimumTimeout || timeout > maximumTimeout)
    return std::unexpected(TCPPunchError::invalidConfiguration);
  auto contender = UUID::random();
  if (!contender) return std::unexpected(TCPPunchError::invalidConfiguration);
  const auto duration = std::chrono::duration_cast<DispatchDuration>(std::chrono::duration<double>(timeout));
  // With no gate, a claim depends on the authorization alone, and the random contender only serves
  // as an identity.
  return make(std::make_shared<AppleTCPStream>(std::move(connection)), session, duration, nullptr, *contender,
              [] { return true; });
}

std::shared_ptr<TCPPunchHandshake> TCPPunchHandshake::make(std::shared_ptr<AppleTCPStream> stream,
                                                           TCPPunchSession session, DispatchDuration timeout,
                                                           std::shared_ptr<TCPPunchNominationGate> gate,
                                                           UUID contender, Authorization authorization) {
  return std::make_shared<TCPPunchHandshake>(Private{}, std::move(stream), session, timeout, std::move(gate), contender,
                                             std::move(authorization));
}

TCPPunchHandshake::TCPPunchHandshake(Private, std::shared_ptr<AppleTCPStream> stream, TCPPunchSession session,
                                     DispatchDuration timeout, std::shared_ptr<TCPPunchNominationGate> gate,
                                     UUID contender, Authorization authorization)
    : stream_(std::move(stream)),
      session_(session),
      queue_("velmora.apple.tcp-punch.hello"),
      timeout_(timeout),
      gate_(std::move(gate)),
      contender_(contender),
      authorization_(authorization ? std::move(authorization) : Authorization([] { return true; })) {}

TCPPunchHandshake::~TCPPunchHandshake() {
  // A finished handshake has either cancelled the stream or handed it to a nominated connection,
  // so it must not be touched again.
  if (finished_) return;
  if (timer_) timer_->cancel();
  stream_->setStateHandler(nullptr);
  stream_->cancel();
}

void TCPPunchHandshake::start(Completion completion) {
  // The weak reference means a queued start does not keep the handshake alive: if the owner
  // releases it first, nothing runs.
  queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->run(std::move(completion));
  });
}

void TCPPunchHandshake::cancel() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->started_) return self->complete(std::unexpected(TCPPunchError::cancelled));
    self->cancelledBeforeStart_ = true;
    // The stream closes right away, but finished_ stays false so that a later run can still
    // deliver cancelled to its completion.
    self->stream_->cancel();
  });
}

void TCPPunchHandshake::run(Completion completion) {
  if (started_) return;
  started_ = true;
  completion_ = std::move(completion);
  if (cancelledBeforeStart_ || !authorization_()) return complete(std::unexpected(TCPPunchError::cancelled));
  // The exchange does not wait for a connection to come up; any state but ready ends it before the
  // timer is armed.
  if (stream_->state() != NetworkConnectionState::ready) return complete(std::unexpected(TCPPunchError::notConnected));
  timer_ = std::make_unique<DispatchTimer>(queue_);
  // One timer covers the whole exchange, not each step, so a peer that answers slowly at every
  // step cannot stretch it.
  timer_->schedule(timeout_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->complete(std::unexpected(TCPPunchError::timeout));
  });
  // The handler captures a copy of the queue and a weak reference: the stream holds the handler
  // and the handshake holds the stream, so a strong capture would form a cycle.
  stream_->setStateHandler([weak = weak_from_this(), queue = queue_](NetworkConnectionState state, std::error_code) {
    queue.async([weak, state] {
      if (auto self = weak.lock()) self->onState(state);
    });
  });
  exchangeHellos();
}

void TCPPunchHandshake::onState(NetworkConnectionState state) {
  if (finished_) return;
  if (state == NetworkConnectionState::failed) return complete(std::unexpected(TCPPunchError::network));
  if (state == NetworkConnectionState::cancelled) return complete(std::unexpected(TCPPunchError::cancelled));
}

// Both sides send before they read, so neither waits for the other to speak first. After the
// hellos the roles part: the viewer writes the nomination byte and the host reads it.
void TCPPunchHandshake::exchangeHellos() {
  const auto hello = TCPPunchWire::hello(session_);
  send(Bytes(hello.begin(), hello.end()), [this](Bytes) {
    read(TCPPunchWire::helloSize, [this](Bytes peerHello) {
      // Validation comes before any claim, so a peer of another session cannot use up the gate's
      // single selection.
      if (auto valid = TCPPunchWire::validate(peerHello, session_); !valid) return complete(std::unexpected(valid.error()));
      if (session_.role == TCPPunchRole::viewer) return nominateAsViewer();
      read(1, [this](Bytes nomination) { answerAsHost(std::move(nomination)); });
    });
  });
}

bool TCPPunchHandshake::claim() {
  // The authorization is asked first, because a successful claim cannot be undone and would shut
  // out the other handshakes of the race.
  return authorization_() && (!gate_ || gate_->claim(contender_, session_));
}

void TCPPunchHandshake::nominateAsViewer() {
  // Claiming before the byte goes out means that, among handshakes sharing a gate, only one viewer
  // stream ever carries a nomination.
  if (!claim()) return complete(std::unexpected(TCPPunchError::nomination));
  send(Bytes{TCPPunchWire::nominationByte}, [this](Bytes) {
    read(1, [this](Bytes answer) {
      if (answer[0] != TCPPunchWire::acceptanceByte) return complete(std::unexpected(TCPPunchError::nomination));
      complete(std::make_shared<NominatedPunchConnection>(session_.sessionID, session_.viewerCode, session_.hostCode,
                                                          session_.role, stream_));
    });
  });
}

void TCPPunchHandshake::answerAsHost(Bytes nomination) {
  // A host never answers a byte other than the nomination, nor one it may not accept.
  if (nomination[0] != TCPPunchWire::nominationByte || !claim())
    return complete(std::unexpected(TCPPunchError::nomination));
  send(Bytes{TCPPunchWire::acceptanceByte}, [this](Bytes) {
    // The host finishes once its acceptance is sent without error; it waits for no further reply.
    complete(std::make_shared<NominatedPunchConnection>(session_.sessionID, session_.viewerCode, session_.hostCode,
                                                        session_.role, stream_));
  });
}

// Steps run on queue_ while a strong reference is held by the hop that calls them, so `this`
// inside them is alive.
void TCPPunchHandshake::send(Bytes bytes, Step then) {
  if (finished_) return;
  if (!authorization_()) return complete(std::unexpected(TCPPunchError::cancelled));
  // Step is move-only; holding it in a shared pointer keeps the callback copyable and lets it pass
  // the step on to the queue.
  stream_->send(std::move(bytes), [weak = weak_from_this(), queue = queue_, then = std::make_shared<Step>(std::move(then))](
                                      std::error_code error) {
    queue.async([weak, then, error] {
      auto self = weak.lock();
      // A callback may arrive after a timeout or cancel has completed the handshake; the rest of
      // the chain is then dropped.
      if (!self || self->finished_) return;
      if (error) return self->complete(std::unexpected(TCPPunchError::network));
      (*then)(Bytes{});
    });
  });
}

void TCPPunchHandshake::read(std::size_t count, Step then) {
  if (finished_) return;
  if (!authorization_()) return complete(std::unexpected(TCPPunchError::cancelled));
  // Minimum and maximum are both count, so a read takes no bytes beyond its own step and leaves
  // later ones in the stream.
  stream_->receive(count, count,
                   [weak = weak_from_this(), queue = queue_, count, then = std::make_shared<Step>(std::move(then))](
                       std::optional<Bytes> content, bool isComplete, std::error_code error) {
                     queue.async([weak, then, count, content = std::move(content), isComplete, error]() mutable {
                       auto self = weak.lock();
                       if (!self || self->finished_) return;
                       if (!self->authorization_()) return self->complete(std::unexpected(TCPPunchError::cancelled));
                       // The exact size check is what lets the steps index byte 0 without testing
                       // for an empty buffer. An end of stream counts as a failure even when all
                       // bytes arrived, since the connection has to stay usable afterwards.
                       if (error || !content || content->size() != count || isComplete)
                         return self->complete(std::unexpected(TCPPunchError::network));
                       (*then)(std::move(*content));
                     });
                   });
}

void TCPPunchHandshake::complete(Result result) {
  if (finished_) return;
  finished_ = true;
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  // Removed first, so the cancel below is not reported back as a state change and a stream handed
  // on carries no handler of the handshake.
  stream_->setStateHandler(nullptr);
  if (!result) stream_->cancel();
  // Moved out before the call, so the handshake no longer holds what the callback captured, even
  // if the callback releases the handshake.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(result));
}

}  // namespace velmora
