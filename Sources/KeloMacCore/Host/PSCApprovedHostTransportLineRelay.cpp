#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Host/PSCHostStream.hpp"

namespace velmora {

using Impl = PSCApprovedHostTransport::Impl;
using Failure = KeloIncomingFailure;

namespace {

// The room must show up with an authenticated viewer within this time of the socket's creation.
constexpr std::chrono::seconds relayWaitLimit{30};

}  // namespace

// Route R without a grant: the room is registered on the line relay, the acknowledgement names it,
// and the paired stream goes through socket authentication like a listener's socket.
void Impl::startLegacyRelay(Completion<Ready> completion) {
  if (stopped || listener || lineRelay || permit.route != SessionRouteMode::relay || permit.hasManagedAdmission ||
      !permitHolds()) {
    return completion(std::unexpected(Failure::permissionDenied));
  }
  if (!legacyRelay) return completion(std::unexpected(Failure::unsupportedTransport));
  auto ticket = PSCSocketHostAuth::create(permit.sessionID, permit.viewerCode, permit.hostCode, lease, clock);
  if (!ticket) return completion(std::unexpected(Failure::listenerFailed));
  auth.emplace(std::move(*ticket));
  const std::string room = HostLineRelay::roomName(permit.hostCode, permit.sessionID);
  const bool textCommit = permit.inputRequested && static_cast<bool>(callbacks.onInput);
  auto endpoint = KeloIncomingEndpoint::relay(room, legacyRelay->host, legacyRelay->port, address, textCommit);
  auto acknowledgement = auth->acknowledgement();
  if (!endpoint || !acknowledgement) return completion(std::unexpected(Failure::listenerFailed));

  // Answered once: at the registration, or with the failure of a socket that never registered.
  auto answer = std::make_shared<Completion<Ready>>(std::move(completion));
  Weak weak = weak_from_this();
  HostLineRelay::Events events;
  events.onRegistered = [weak, answer, ready = Ready{std::move(*endpoint), std::move(*acknowledgement)}]() mutable {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    if (!self->permitHolds()) return self->finish(Failure::listenerFailed);
    if (auto done = std::exchange(*answer, nullptr)) done(std::move(ready));
  };
  events.onPaired = [weak](std::shared_ptr<PSCHostStream> stream) {
    auto self = weak.lock();
    if (!self || self->stopped) {
      if (stream) stream->cancel();
      return;
    }
    self->relayWait.reset();
    self->lineRelay.reset();
    self->acceptStream(stream, true, "relay");
  };
  events.onFailed = [weak, answer](Failure failure, bool registered) {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    self->lineRelay.reset();
    if (!registered) {
      if (auto done = std::exchange(*answer, nullptr)) done(std::unexpected(Failure::listenerFailed));
      if (!self->owner) self->finish(Failure::connectionLost);
      return;
    }
    self->finish(failure);
  };
  lineRelay = std::make_shared<HostLineRelay>(queue, std::move(events));
  relayWait = std::make_unique<DispatchTimer>(queue);
  relayWait->schedule(relayWaitLimit, [weak] {
    auto self = weak.lock();
    if (self && !self->stopped && !self->owner) self->finish(Failure::connectionLost);
  });
  timer = std::make_unique<DispatchTimer>(queue);
  scheduleTick();
  lineRelay->start(*legacyRelay, room);
}

}  // namespace velmora
