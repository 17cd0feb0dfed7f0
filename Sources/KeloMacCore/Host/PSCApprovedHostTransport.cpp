/*
 * Sets up, supervises and ends the host side of one media connection. Public calls post their work
 * to the queue that Impl runs on; only video admission, the backlog and the early withdrawal of
 * folder and clipboard happen on the caller's thread. A repeating tick checks the permit, the
 * rights and the deadlines, and drop decides whether a lost socket costs just itself or the
 * session. Once make has handed the transport out, finish is the one orderly end: its first call
 * wins and settles pending completions, later calls return at once. Releasing the last reference
 * instead tears down silently in ~Impl.
 */
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"

#include <utility>

#include "KeloMacCore/Host/HostTransportSockets.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Host/PSCHostPacketWriter.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

using Failure = KeloIncomingFailure;
using PermitState = HostTransportPermit::State;

// The video path's events are the sender's alone.
HostVideoSender::Events takeVideoEvents(KeloHostMediaTransportCallbacks& callbacks) {
  // Leaves null behind in the three slots, so the Impl's own copy of the callbacks can no longer
  // fire them.
  return {std::exchange(callbacks.onKeyframe, nullptr), std::exchange(callbacks.onVideoDrained, nullptr),
          std::exchange(callbacks.onVideoSent, nullptr)};
}

}  // namespace

using Impl = PSCApprovedHostTransport::Impl;

// Members initialise in declaration order, so callbacks must stay declared before video, which
// takes its events from the member because the parameter is already moved from. The collaborators
// receive an object still under construction: weak_from_this() is empty here, so a poster taken
// now would treat all its work as orphaned.
Impl::Impl(Configuration configuration, AppleHostDisplayCatalog catalog, Callbacks callbacks, Timing timing,
           const Clock& clock)
    : queue("velmora.apple.host.network"),
      clock(clock),
      timing(timing),
      permit(std::move(configuration.permit)),
      address(std::move(configuration.address)),
      catalog(std::move(catalog)),
      lease(configuration.lease),
      handshake(std::chrono::duration_cast<Clock::Duration>(configuration.handshake)),
      callbacks(std::move(callbacks)),
      fileGate(*this, std::move(configuration.fileAccess)),
      clipboardGate(*this, std::move(configuration.clipboardAccess)),
      video(*this, clock, timing.keyframePacing, takeVideoEvents(this->callbacks)),
      punchObserver(std::move(configuration.punchObserver)),
      legacyRelay(std::move(configuration.legacyRelay)),
      unifiedRelay(std::move(configuration.unifiedRelay)) {}

// Runs when the last reference goes, on whichever thread that is. Unlike finish it calls neither
// onEnd nor a pending route completion.
Impl::~Impl() {
  // Teardown on release: withdraw the rights first, then let go of every connection.
  if (punchRoute) punchRoute->cancel();
  if (lineRelay) lineRelay->cancel();
  relayChannel.reset();
  fileGate.release();
  clipboardGate.release();
  // The writer is stopped on the queue, where it is used, and the closure's own reference keeps it
  // alive until then.
  if (packetWriter) queue.async([writer = packetWriter] { writer->stop(); });
  timer.reset();
  if (listener) HostListener::close(listener);
  for (auto& [key, peer] : peers)
    if (peer->stream) peer->stream->cancel();
}

// --- Shared checks ---------------------------------------------------------------------------

bool Impl::permitHolds() const { return permit.current() == PermitState::valid; }

// The choice matters in finish: permissionDenied ends the permit's continuation,
// authorizationClosed preserves it.
void Impl::finishAsPermitDemands() {
  finish(permit.current() == PermitState::inactive ? Failure::permissionDenied : Failure::authorizationClosed);
}

// A peer counts only while it is in peers. Drop and finish remove it, so a late callback that
// still holds the peer fails here.
bool Impl::current(const PeerRef& peer) const {
  if (stopped || !peer) return false;
  auto it = peers.find(peer.get());
  return it != peers.end() && it->second == peer;
}

// Needs a plan, which is dereferenced unchecked, and a displayIndex inside the catalog. The
// revision goes out with the context, and sendVideo takes one back with each unit.
AppleHostStreamContext Impl::context() const {
  const auto& display = catalog.displays()[static_cast<std::size_t>(displayIndex)];
  return AppleHostStreamContext{*plan, revision, display, displayIndex, static_cast<int>(catalog.count())};
}

// --- What the collaborators see ------------------------------------------------------------

HostTransportLink::Post Impl::poster() {
  // Work runs only if the Impl still exists when its turn comes, and the locked reference keeps it
  // alive meanwhile. Otherwise orphaned runs, if given, so the poster can still settle what it
  // owes. A stopped Impl still gets the work.
  return [weak = weak_from_this(), queue = queue](Work work, Work orphaned) {
    queue.async([weak, work = std::move(work), orphaned = std::move(orphaned)] {
      if (auto self = weak.lock()) {
        work();
      } else if (orphaned) {
        orphaned();
      }
    });
  };
}

std::optional<HostTransportLink::Streaming> Impl::streaming() const {
  if (stopped || !permitHolds() || !owner || owner->phase != Phase::streaming || !plan) return std::nullopt;
  return Streaming{owner, context()};
}

// Must count a frame as send does, header and seal included, or a body reported as fitting could
// overrun the budget there and end the session.
bool Impl::fits(const PeerRef& peer, std::size_t body, bool video) const {
  return budget.fits(PSCTCPWire::headerSize + body + (peer->aead ? PSCTCPAead::overhead : 0), video);
}

// --- Lifecycle -------------------------------------------------------------------------------

void Impl::scheduleTick() {
  // Each shot arms the next after its tick. The weak reference keeps the timer from holding the
  // Impl alive, and when the tick itself finishes the transport the timer is gone and this check
  // ends the chain.
  if (!timer) return;
  timer->schedule(timing.tick, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    self->tick();
    self->scheduleTick();
  });
}

void Impl::tick() {
  if (stopped) return;
  if (!permitHolds()) {
    finishAsPermitDemands();
    return;
  }
  // Asked on every tick, so a withdrawn input right reaches the viewer even while it sends no
  // input.
  if (inputEnabled && !(callbacks.inputAuthorized && callbacks.inputAuthorized())) revokeInput();
  fileGate.tick();
  clipboardGate.tick();
  video.tick();
  if (packetWriter) packetWriter->checkTimeouts();
  // The calls above can end the transport: revokeInput sends a new permission message, and send
  // finishes when the budget is exceeded.
  if (stopped) return;
  // The unified relay has no ticket: its deadlines are the relay peer's.
  if (!owner && !relayChannel && (!auth || !auth->pending())) {
    // With no elected owner, the session lasts only as long as its ticket is pending.
    finish(Failure::approvalTimeout);
    return;
  }
  // Iterates over a copy, because drop erases from peers and may clear it entirely through finish.
  // Peers already removed that way are skipped by drop's own check.
  auto snapshot = peers;
  auto at = now();
  for (auto& [key, peer] : snapshot)
    if (at >= peer->deadline) drop(peer, false);
}

// Losing the owner, or a peer of the unified relay, ends the session. On a listening route an
// unelected socket is simply removed: if one of three sockets in the handshake fails, the other
// two go on.
void Impl::drop(const PeerRef& peer, bool networkLoss) {
  if (!current(peer)) return;
  if (!permitHolds()) {
    finishAsPermitDemands();
    return;
  }
  // The argument must not be a reference to the map's own element, since erase would destroy the
  // pointer that is used below.
  peers.erase(peer.get());
  if (peer->stream) {
    // The handler goes first, so the cancel is not reported back as another loss.
    peer->stream->clearStateHandler();
    peer->stream->cancel();
    if (peer != owner && !relayChannel) {
      // On this route even an unelected socket ends the session, as no listener is there to bring
      // another.
      if (permit.route == SessionRouteMode::tcpPunch) {
        finish(networkLoss ? Failure::connectionLost : Failure::transportFailed);
      } else if (packetWriter) {
        packetWriter->discard(peer.get());
      }
      return;
    }
  }
  finish(networkLoss ? Failure::connectionLost : Failure::transportFailed);
}

void Impl::finish(std::optional<Failure> reason) {
  if (stopped) return;
  // Set before anything else, so a completion or gate that calls back into finish returns at once.
  stopped = true;
  ++revision;
  // Stopped without a failure while the authorization stands: the session moves to another route,
  // whose transport serves it under the same end-to-end keys.
  const bool routeChange = !reason && permitHolds();
  // A plain stop, a lost connection and a closed authorization leave the continuation usable. Any
  // other reason ends it: approvalTimeout, for example, gives false and so calls endContinuation.
  bool preserve = !reason || *reason == Failure::connectionLost || *reason == Failure::authorizationClosed;
  if (!preserve && permit.endContinuation) permit.endContinuation();
  fileGate.close();
  clipboardGate.close();
  if (packetWriter) packetWriter->stop();
  fileGate.failPendingWrite();
  // Each completion is taken out of its slot before it is called, so it cannot run twice. A stop
  // without a reason is reported as rejected.
  if (auto ready = std::exchange(readiness, nullptr)) ready(std::unexpected(reason.value_or(Failure::rejected)));
  if (auto ready = std::exchange(punchReadiness, nullptr)) ready(std::unexpected(reason.value_or(Failure::rejected)));
  if (auto route = std::exchange(punchRoute, nullptr)) route->cancel();
  if (auto relay = std::exchange(lineRelay, nullptr)) relay->cancel();
  relayWait.reset();
  if (auto ready = std::exchange(relayReadiness, nullptr)) ready(std::unexpected(reason.value_or(Failure::rejected)));
  if (auto channel = std::exchange(relayChannel, nullptr)) channel->stop();
  // The transport owns the managed session's admission: the room and the authorization end with
  // it, before anyone hears of the end.
  if (unifiedRelay) {
    if (unifiedRelay->admission) unifiedRelay->admission->revoke();
    if (permit.revoke) permit.revoke(preserve);
  }
  if (auth) {
    // The key must not outlive the session.
    auth.reset();
  }
  // Nothing may reopen the session's keys after it ended.
  if (!routeChange) SessionE2EStore::shared().forget(permit.sessionID, true);
  if (listener) HostListener::close(listener);
  listener.reset();
  timer.reset();
  for (auto& [key, peer] : peers) {
    if (!peer->stream) continue;
    peer->stream->clearStateHandler();
    peer->stream->cancel();
  }
  peers.clear();
  owner.reset();
  plan.reset();
  // Comes last, so the handler meets a transport whose sockets, timer and plan are already gone.
  if (reason && callbacks.onEnd) callbacks.onEnd(*reason);
}

// --- The transport ---------------------------------------------------------------------------

std::expected<std::shared_ptr<PSCApprovedHostTransport>, PSCApprovedHostTransport::CreateError>
PSCApprovedHostTransport::make(Configuration configuration, Callbacks callbacks) {
  return make(std::move(configuration), std::move(callbacks), Timing{}, SystemClock::shared());
}

std::expected<std::shared_ptr<PSCApprovedHostTransport>, PSCApprovedHostTransport::CreateError>
PSCApprovedHostTransport::make(Configuration configuration, Callbacks callbacks, Timing timing, const Clock& clock) {
  auto& permit = configuration.permit;
  // Marks the permit as managed, so the check below holds it to the unified relay. A permit that
  // is already managed but comes without that configuration is refused.
  if (configuration.unifiedRelay) permit.hasManagedAdmission = true;
  bool routeAllowed = permit.route == SessionRouteMode::direct ||
                      (permit.route == SessionRouteMode::relay &&
                       (!permit.hasManagedAdmission || configuration.unifiedRelay.has_value())) ||
                      (permit.route == SessionRouteMode::tcpPunch && configuration.punchObserver.has_value());
  if (!routeAllowed || permit.current() != PermitState::valid) return std::unexpected(Failure::permissionDenied);
  if (!KeloIncomingEndpoint::isAnnouncedIPv4(configuration.address)) return std::unexpected(Failure::permissionDenied);
  if (configuration.scalePercent < PSCHostWire::minScalePercent ||
      configuration.scalePercent > PSCHostWire::maxScalePercent)
    return std::unexpected(Failure::permissionDenied);
  // The plan built from these defaults is discarded. It only proves, before any right is claimed,
  // that the source size can be streamed at all.
  auto options = PSCViewerOptions::make(0, PSCHostWire::defaultFrameRate, 0, 0, PSCHostWire::defaultBitrate);
  if (!options) return std::unexpected(options.error());
  auto defaultPlan = AppleHostVideoPlan::make(configuration.sourceWidth, configuration.sourceHeight,
                                              PSCHostWire::defaultWidth, PSCHostWire::defaultHeight, *options);
  if (!defaultPlan) return std::unexpected(defaultPlan.error());
  std::optional<AppleHostDisplayCatalog> catalog = std::move(configuration.displays);
  // Without a catalog, the source size becomes a catalog of one display.
  if (!catalog) {
    AppleHostDisplay display;
    display.id = 1;
    display.width = configuration.sourceWidth;
    display.height = configuration.sourceHeight;
    display.scalePercent = configuration.scalePercent;
    auto single = AppleHostDisplayCatalog::make({display});
    if (!single) return std::unexpected(single.error());
    catalog = std::move(*single);
  }
  // Claimed only after the checks above, so a refused configuration does not use up the single-use
  // admission.
  if (const auto& relay = configuration.unifiedRelay; relay && (!relay->admission || !relay->admission->claimPSC()))
    return std::unexpected(Failure::permissionDenied);
  auto impl = std::make_shared<Impl>(std::move(configuration), std::move(*catalog), std::move(callbacks), timing, clock);
  // If either claim fails, impl goes out of scope and its destructor releases both gates.
  if (!impl->fileGate.claim()) return std::unexpected(Failure::permissionDenied);
  if (!impl->clipboardGate.claim()) return std::unexpected(Failure::permissionDenied);
  // The constructor is private, so std::make_shared cannot be used here.
  return std::shared_ptr<PSCApprovedHostTransport>(new PSCApprovedHostTransport(std::move(impl)));
}

PSCApprovedHostTransport::PSCApprovedHostTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Posts no finish. The Impl lives on until queued closures that own it have run.
PSCApprovedHostTransport::~PSCApprovedHostTransport() = default;

void PSCApprovedHostTransport::start(Completion<Ready> completion) {
  // The closure owns the Impl, so a start posted just before the handle is released still runs.
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable { impl->start(std::move(completion)); });
}

void PSCApprovedHostTransport::startLegacyRelay(Completion<Ready> completion) {
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable {
    impl->startLegacyRelay(std::move(completion));
  });
}

void PSCApprovedHostTransport::startRelay(Completion<void> completion) {
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable {
    impl->startRelay(std::move(completion));
  });
}

void PSCApprovedHostTransport::preparePunch(Completion<PunchReady> completion) {
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable {
    impl->preparePunch(std::move(completion));
  });
}

void PSCApprovedHostTransport::receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates,
                                                      GatewaySend send) {
  // The candidates are copied, because the caller's vector need not outlive the call.
  impl_->queue.async([impl = impl_, candidates, send = std::move(send)]() mutable {
    impl->receivePunchCandidates(candidates, std::move(send));
  });
}

void PSCApprovedHostTransport::acceptStream(std::shared_ptr<PSCHostStream> stream, bool alreadyReady) {
  impl_->queue.async([impl = impl_, stream = std::move(stream), alreadyReady] {
    impl->acceptStream(stream, alreadyReady, {});
  });
}

void PSCApprovedHostTransport::sendVideo(PSCVideoAccessUnit unit, std::uint64_t revision) {
  // Counts the unit as it will travel: 1000 encoded bytes count as 1052.
  std::size_t counted = unit.annexB.size() + videoOverhead;
  if (counted > maxVideoFrame) {
    // It could never fit the video's share of the budget; the stream goes on from a keyframe.
    impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), sequence = unit.sequence] {
      if (auto impl = weak.lock(); impl && !impl->stopped) impl->video.oversized(sequence);
    });
    return;
  }
  // Decided on the caller's thread, so a refused unit is dropped without ever occupying the queue.
  // An admitted one carries the same count on to step.
  if (!impl_->video.admit(counted, unit.sequence)) return;
  impl_->queue.async([impl = impl_, unit = std::move(unit), revision, counted]() mutable {
    impl->video.step(std::move(unit), revision, counted);
  });
}

// Read directly rather than through the queue, since the caller needs the value at once.
std::size_t PSCApprovedHostTransport::videoBacklog() const { return impl_->video.backlog(); }

void PSCApprovedHostTransport::disableInput() {
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->revokeInput();
  });
}

void PSCApprovedHostTransport::stop(std::function<void()> completion) {
  // Folder and clipboard close before anything else can use them.
  impl_->fileGate.withdraw();
  impl_->clipboardGate.revokeGrant();
  // The completion runs even if the transport had already ended, as finish then just returns.
  impl_->queue.async([impl = impl_, completion = std::move(completion)] {
    impl->finish(std::nullopt);
    if (completion) completion();
  });
}

std::string PSCApprovedHostTransport::description() const {
  return "PSCApprovedHostTransport(authentication: <redacted>)";
}

}  // namespace velmora
