#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <utility>

#include "KeloMacCore/Host/HostHandshakeSlots.hpp"
#include "KeloMacCore/Host/HostVideoIngress.hpp"
#include "KeloMacCore/Host/PSCHostPacketWriter.hpp"
#include "KeloMacCore/Host/PSCHostStream.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Media/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchHostRoute.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

using Failure = KeloIncomingFailure;
using PermitState = HostTransportPermit::State;

const UnifiedLog& hostTransportLog() {
  static const UnifiedLog log(std::string(UnifiedLog::engineSubsystem), "host-transport");
  return log;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char line[256];
  std::snprintf(line, sizeof line, pattern, args...);
  return line;
}

// Header limits the host applies before reading any body byte.
constexpr std::uint32_t controlBodyLimit = 8195;
constexpr std::uint32_t clipboardBodyLimit = 5 * 1024 * 1024 + 8;
constexpr std::uint32_t fileBodyLimit = 32 * 1024 + 16;
constexpr std::size_t fileServiceMinimum = 8;
// A file body the gate could ever fit into the send budget, sealed.
constexpr std::size_t fileSendLimit = PSCApprovedHostTransport::sendBudgetBytes - 12 - 24;
constexpr std::size_t readPiece = 32 * 1024;
constexpr std::size_t sealOverhead = PSCTCPAead::overhead;
constexpr std::size_t e2eReplySize = 64;

// Status of a host-action result: success, device not connected, not supported.
constexpr std::uint32_t softwareInputAction = 6;
constexpr std::uint32_t hardwareInputAction = 7;

std::uint32_t u32At(const Bytes& body, std::size_t offset) {
  ByteReader reader(ByteView(body).subspan(offset));
  return reader.u32().value_or(0);
}

std::string describeError(std::string_view type, std::string_view name) {
  return std::string(type) + "." + std::string(name);
}

// An accepted listener socket. Every socket operation runs on the transport's strand.
class HostTCPStream final : public PSCHostStream, public std::enable_shared_from_this<HostTCPStream> {
 public:
  HostTCPStream(asio::ip::tcp::socket socket, DispatchStrand strand)
      : socket_(std::move(socket)), strand_(std::move(strand)) {}

  void start(StateHandler handler) override {
    asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
      if (self->cancelled_) return;
      self->handler_ = std::move(handler);
      // Accepted sockets are connected already; report it on a fresh turn.
      asio::post(self->strand_, [self] {
        auto handler = std::exchange(self->handler_, nullptr);
        if (handler) handler(!self->cancelled_ && self->socket_.is_open());
      });
    });
  }

  void clearStateHandler() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->handler_ = nullptr; });
  }

  bool ready() const override { return !cancelled_ && socket_.is_open(); }

  void receive(std::size_t count, Received done) override {
    asio::dispatch(strand_, [self = shared_from_this(), count, done = std::move(done)]() mutable {
      auto buffer = std::make_shared<Bytes>(count);
      asio::async_read(self->socket_, asio::buffer(*buffer), asio::transfer_exactly(count),
                       asio::bind_executor(self->strand_, [self, buffer, count, done = std::move(done)](
                                                              const std::error_code& error, std::size_t read) {
                         if (error || read != count) {
                           done(std::nullopt);
                         } else {
                           done(std::move(*buffer));
                         }
                       }));
    });
  }

  void send(Bytes bytes, std::function<void(bool)> done) override {
    // asio writes stream sockets with MSG_NOSIGNAL on Linux: a closed peer is an error, not a signal.
    asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
      auto buffer = std::make_shared<Bytes>(std::move(bytes));
      asio::async_write(self->socket_, asio::buffer(*buffer),
                        asio::bind_executor(self->strand_, [self, buffer, done = std::move(done)](
                                                               const std::error_code& error, std::size_t written) {
                          done(!error && written == buffer->size());
                        }));
    });
  }

  void cancel() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->cancelled_ = true;
      self->handler_ = nullptr;
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  asio::ip::tcp::socket socket_;
  DispatchStrand strand_;
  StateHandler handler_;
  bool cancelled_ = false;
};

// A stream nominated by route DP's race. Its completions arrive on the race's queue; the
// transport brings them onto its own.
class PunchedHostStream final : public PSCHostStream {
 public:
  explicit PunchedHostStream(std::shared_ptr<AppleTCPStream> stream) : stream_(std::move(stream)) {}

  // Connected already: the race started it.
  void start(StateHandler handler) override {
    if (handler) handler(ready());
  }
  void clearStateHandler() override { stream_->setStateHandler(nullptr); }
  bool ready() const override { return stream_->state() == NetworkConnectionState::ready; }

  void receive(std::size_t count, Received done) override {
    auto gathered = std::make_shared<Bytes>();
    gathered->reserve(count);
    receiveMore(stream_, count, std::move(gathered), std::move(done));
  }

  void send(Bytes bytes, std::function<void(bool)> done) override {
    stream_->send(std::move(bytes), [done = std::move(done)](std::error_code error) {
      if (done) done(!error);
    });
  }

  void cancel() override { stream_->cancel(); }

 private:
  // One receive takes at most a connection's largest read; larger counts take several.
  static void receiveMore(const std::shared_ptr<AppleTCPStream>& stream, std::size_t count,
                          std::shared_ptr<Bytes> gathered, Received done) {
    std::size_t piece = std::min(count - gathered->size(), NetworkConnection::maxReceive);
    stream->receive(piece, piece,
                    [weak = std::weak_ptr<AppleTCPStream>(stream), count, gathered, piece,
                     done = std::move(done)](std::optional<Bytes> bytes, bool, std::error_code error) mutable {
                      if (error || !bytes || bytes->size() != piece) return done(std::nullopt);
                      gathered->insert(gathered->end(), bytes->begin(), bytes->end());
                      if (gathered->size() == count) return done(std::move(*gathered));
                      auto stream = weak.lock();
                      if (!stream) return done(std::nullopt);
                      receiveMore(stream, count, std::move(gathered), std::move(done));
                    });
  }

  std::shared_ptr<AppleTCPStream> stream_;
};

// Route D's listener; its acceptor lives on the transport's strand.
struct HostListener {
  explicit HostListener(DispatchStrand strand) : strand(strand), acceptor(strand) {}
  DispatchStrand strand;
  asio::ip::tcp::acceptor acceptor;

  static void close(const std::shared_ptr<HostListener>& listener) {
    asio::dispatch(listener->strand, [listener] {
      std::error_code ignored;
      listener->acceptor.close(ignored);
    });
  }
};

}  // namespace

struct PSCApprovedHostTransport::Impl : std::enable_shared_from_this<Impl> {
  enum class Phase { authenticating, hello, ready, streaming };

  struct Peer {
    std::shared_ptr<PSCHostStream> stream;
    Bytes challenge;
    Phase phase = Phase::authenticating;
    std::string source;  // listener sockets: the peer's address
    Clock::TimePoint accepted;
    Clock::TimePoint deadline;
    std::shared_ptr<PSCTCPAead> aead;
  };
  using PeerRef = std::shared_ptr<Peer>;
  using WeakPeer = std::weak_ptr<Peer>;
  using Weak = std::weak_ptr<Impl>;
  using HandleResult = std::expected<void, std::string>;
  struct PendingWrite {
    Bytes body;
    std::function<void(bool)> completion;
  };

  Impl(Configuration configuration, AppleHostDisplayCatalog catalog, Callbacks callbacks, Timing timing,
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
        fileAccess(std::move(configuration.fileAccess)),
        clipboardAccess(std::move(configuration.clipboardAccess)),
        punchObserver(std::move(configuration.punchObserver)) {}

  ~Impl() {
    // Teardown on release: withdraw the rights first, then let go of every connection.
    if (punchRoute) punchRoute->cancel();
    if (ownsFiles && fileAccess) fileAccess->withdraw();
    if (ownsClipboard && clipboardAccess && clipboardAccess->claimed()) clipboardAccess->revokeGrant();
    if (clipboard) clipboard->revoke();
    if (packetWriter) queue.async([writer = packetWriter] { writer->stop(); });
    if (files) files->revoke();
    timer.reset();
    if (listener) HostListener::close(listener);
    for (auto& [key, peer] : peers)
      if (peer->stream) peer->stream->cancel();
  }

  // --- Shared checks -------------------------------------------------------------------------

  bool permitHolds() const { return permit.current() == PermitState::valid; }

  void finishAsPermitDemands() {
    finish(permit.current() == PermitState::inactive ? Failure::permissionDenied : Failure::authorizationClosed);
  }

  bool current(const PeerRef& peer) const {
    if (stopped || !peer) return false;
    auto it = peers.find(peer.get());
    return it != peers.end() && it->second == peer;
  }

  bool live(const PeerRef& peer) const { return current(peer) && permitHolds(); }

  Clock::TimePoint now() const { return clock.now(); }

  AppleHostStreamContext context() const {
    const auto& display = catalog.displays()[static_cast<std::size_t>(displayIndex)];
    return AppleHostStreamContext{*plan, revision, display, displayIndex, static_cast<int>(catalog.count())};
  }

  // Budget for one frame of n bytes; video leaves the control reserve free.
  bool fitsBudget(std::size_t n, bool video) const {
    std::size_t writes = sendBudgetWrites - (video ? controlReserveWrites : 0);
    std::size_t bytes = sendBudgetBytes - (video ? controlReserveBytes : 0);
    return pendingWrites < writes && n > 0 && pendingBytes <= bytes && pendingBytes + n <= bytes;
  }

  std::size_t frameSize(const PeerRef& peer, std::size_t body) const {
    return PSCTCPWire::headerSize + body + (peer->aead ? sealOverhead : 0);
  }

  // --- Lifecycle -----------------------------------------------------------------------------

  void scheduleTick() {
    if (!timer) return;
    timer->schedule(timing.tick, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->stopped) return;
      self->tick();
      self->scheduleTick();
    });
  }

  void tick() {
    if (stopped) return;
    if (!permitHolds()) {
      finishAsPermitDemands();
      return;
    }
    if (inputEnabled && !(callbacks.inputAuthorized && callbacks.inputAuthorized())) revokeInput();
    if (fileEnabled && !(fileAccess && fileAccess->valid())) revokeFiles();
    if (clipboardEnabled && !(clipboardAccess && clipboardAccess->valid() && clipboard && clipboard->active()))
      revokeClipboard();
    if (pendingClipboardWrite && !(clipboard && clipboard->sending())) {
      auto write = std::exchange(pendingClipboardWrite, std::nullopt);
      write->completion(false);
    }
    if (packetWriter) packetWriter->checkTimeouts();
    if (stopped) return;
    if (!owner && (!auth || !auth->pending())) {
      finish(Failure::approvalTimeout);
      return;
    }
    auto snapshot = peers;
    auto at = now();
    for (auto& [key, peer] : snapshot)
      if (at >= peer->deadline) drop(peer, false);
  }

  void drop(const PeerRef& peer, bool networkLoss) {
    if (!current(peer)) return;
    if (!permitHolds()) {
      finishAsPermitDemands();
      return;
    }
    peers.erase(peer.get());
    if (peer->stream) {
      peer->stream->clearStateHandler();
      peer->stream->cancel();
      if (peer != owner) {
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

  void finish(std::optional<Failure> reason) {
    if (stopped) return;
    stopped = true;
    ++revision;
    bool preserve = !reason || *reason == Failure::connectionLost || *reason == Failure::authorizationClosed;
    if (!preserve && permit.endContinuation) permit.endContinuation();
    if (fileAccess) fileAccess->withdraw();
    if (files) files->revoke();
    files.reset();
    pendingFileRead.reset();
    if (clipboardAccess && clipboardAccess->claimed()) clipboardAccess->revokeGrant();
    if (clipboard) clipboard->revoke();
    clipboard.reset();
    clipboardSession.reset();
    if (auto write = std::exchange(pendingClipboardWrite, std::nullopt)) write->completion(false);
    if (auto flight = std::exchange(clipboardFlight, nullptr)) flight(false);
    if (packetWriter) packetWriter->stop();
    if (auto write = std::exchange(pendingFileWrite, std::nullopt)) write->completion(false);
    if (auto ready = std::exchange(readiness, nullptr)) ready(std::unexpected(reason.value_or(Failure::rejected)));
    if (auto ready = std::exchange(punchReadiness, nullptr))
      ready(std::unexpected(reason.value_or(Failure::rejected)));
    if (auto route = std::exchange(punchRoute, nullptr)) route->cancel();
    if (auth) {
      // The key must not outlive the session.
      auth.reset();
    }
    // Nothing may reopen the session's keys after it ended.
    SessionE2EStore::shared().forget(permit.sessionID, true);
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
    if (reason && callbacks.onEnd) callbacks.onEnd(*reason);
  }

  // --- Route D -------------------------------------------------------------------------------

  void start(Completion<Ready> completion) {
    if (stopped || listener || permit.route != SessionRouteMode::direct || !permitHolds()) {
      completion(std::unexpected(Failure::permissionDenied));
      return;
    }
    readiness = std::move(completion);
    auto ticket = PSCSocketHostAuth::create(permit.sessionID, permit.viewerCode, permit.hostCode, lease, clock);
    if (!ticket) {
      finish(Failure::listenerFailed);
      return;
    }
    auth.emplace(std::move(*ticket));

    auto strand = dispatchStrand(queue);
    auto made = std::make_shared<HostListener>(strand);
    std::error_code error;
    auto ip = asio::ip::make_address_v4(address, error);
    if (!error) made->acceptor.open(asio::ip::tcp::v4(), error);
    if (!error) made->acceptor.bind(asio::ip::tcp::endpoint(ip, 0), error);
    if (!error) made->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      std::error_code ignored;
      made->acceptor.close(ignored);
      finish(Failure::listenerFailed);
      return;
    }
    listener = made;
    timer = std::make_unique<DispatchTimer>(queue);
    scheduleTick();
    acceptNext(made);
    queue.async([weak = weak_from_this(), made] {
      if (auto self = weak.lock()) self->listenerReady(made);
    });
  }

  void acceptNext(const std::shared_ptr<HostListener>& made) {
    made->acceptor.async_accept(
        asio::bind_executor(made->strand, [weak = weak_from_this(), made](const std::error_code& error,
                                                                          asio::ip::tcp::socket socket) mutable {
          auto self = weak.lock();
          if (!self || self->stopped || self->listener != made) return;
          if (error == asio::error::operation_aborted || !made->acceptor.is_open()) return;
          if (error) {
            // A connection that died in the backlog is no fault of the listener.
            if (error == asio::error::connection_aborted) {
              self->acceptNext(made);
            } else {
              self->finish(Failure::listenerFailed);
            }
            return;
          }
          std::error_code ignored;
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
          socket.set_option(asio::socket_base::keep_alive(true), ignored);
          std::error_code unknown;
          auto remote = socket.remote_endpoint(unknown);
          auto source = unknown ? std::string() : remote.address().to_string();
          auto stream = std::make_shared<HostTCPStream>(std::move(socket), made->strand);
          self->acceptStream(stream, false, source);
          self->acceptNext(made);
        }));
  }

  void listenerReady(const std::shared_ptr<HostListener>& made) {
    if (stopped || listener != made) return;
    std::error_code error;
    auto port = made->acceptor.local_endpoint(error).port();
    if (error || port == 0 || !permitHolds() || !auth) {
      finish(Failure::permissionDenied);
      return;
    }
    bool textCommit = permit.inputRequested && static_cast<bool>(callbacks.onInput);
    auto endpoint = KeloIncomingEndpoint::direct(address, "", port, textCommit);
    if (!endpoint) {
      finish(Failure::authFailed);
      return;
    }
    auto acknowledgement = auth->acknowledgement();
    if (!acknowledgement) {
      finish(Failure::authFailed);
      return;
    }
    if (auto ready = std::exchange(readiness, nullptr)) ready(Ready{std::move(*endpoint), std::move(*acknowledgement)});
  }

  // --- Route DP ------------------------------------------------------------------------------

  void preparePunch(Completion<PunchReady> completion) {
    if (stopped || listener || punchRoute || !punchObserver || !permitHolds() ||
        permit.route != SessionRouteMode::tcpPunch) {
      completion(std::unexpected(Failure::permissionDenied));
      return;
    }
    punchReadiness = std::move(completion);
    auto ticket = PSCSocketHostAuth::create(permit.sessionID, permit.viewerCode, permit.hostCode, lease, clock);
    if (!ticket) return finish(Failure::authFailed);
    auth.emplace(std::move(*ticket));
    auto token = auth->punchMarker();
    if (!token) return finish(Failure::authFailed);

    TCPPunchSession session{permit.sessionID, permit.viewerCode, permit.hostCode, TCPPunchRole::host, *token};
    Weak weak = weak_from_this();
    auto authorization = [state = permit.state] { return state && state() == PermitState::valid; };
    auto nominated = [weak, queue = queue](std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result) {
      queue.async([weak, result = std::move(result)]() mutable {
        if (auto self = weak.lock()) self->punchNominated(std::move(result));
      });
    };
    TCPPunchHostRoute::Timing routeTiming{timing.punchGather, timing.punchCandidateWait, timing.punchRace};
    // A fixture's route refuses any observer but loopback.
    auto route = TCPPunchHostRoute::make(session, *punchObserver, permit.isolatedFixture, std::move(authorization),
                                         std::move(nominated), routeTiming);
    if (!route) return finish(Failure::authFailed);
    punchRoute = std::move(*route);

    timer = std::make_unique<DispatchTimer>(queue);
    scheduleTick();
    // The ticket goes along: the "tcp_auth" object is made from it once the candidates are in.
    punchRoute->prepare([weak, queue = queue](std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result) {
      queue.async([weak, result = std::move(result)]() mutable {
        if (auto self = weak.lock()) self->punchPrepared(std::move(result));
      });
    });
  }

  void punchPrepared(std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result) {
    if (stopped) return;
    if (!permitHolds()) return finishAsPermitDemands();
    if (!result) {
      auto error = result.error();
      bool lost = error == TCPPunchError::network || error == TCPPunchError::timeout ||
                  error == TCPPunchError::notConnected;
      return finish(lost ? Failure::connectionLost : Failure::permissionDenied);
    }
    auto acknowledgement = auth ? auth->acknowledgement() : std::unexpected(PSCSocketAuthError::invalid);
    if (!acknowledgement) return finish(Failure::authFailed);
    if (auto ready = std::exchange(punchReadiness, nullptr))
      ready(PunchReady{std::move(*result), std::move(*acknowledgement)});
  }

  void receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates, GatewaySend send) {
    // Before the host's own candidates were reported the viewer cannot have had them.
    if (stopped || !permitHolds() || punchReadiness) return;
    if (punchRoute) punchRoute->receive(candidates, std::move(send));
  }

  void punchNominated(std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result) {
    if (stopped) return;
    // The route has finished: released, not cancelled.
    punchRoute.reset();
    if (!permitHolds()) return finishAsPermitDemands();
    if (!result) {
      switch (result.error()) {
        case TCPPunchError::network:
        case TCPPunchError::timeout:
        case TCPPunchError::notConnected: return finish(Failure::connectionLost);
        case TCPPunchError::cancelled: return finish(Failure::permissionDenied);
        default: return finish(Failure::authFailed);
      }
    }
    auto stream = (*result)->takeForHost(permit.hostCode, permit.viewerCode, permit.sessionID);
    if (!stream) return finish(Failure::authFailed);
    acceptStream(std::make_shared<PunchedHostStream>(std::move(*stream)), true, {});
  }

  // --- Acceptance and socket authentication --------------------------------------------------

  void acceptStream(const std::shared_ptr<PSCHostStream>& stream, bool alreadyReady, const std::string& source) {
    bool accepted = !stopped && permitHolds() && !owner && auth && auth->pending();
    std::optional<Bytes> challenge;
    if (accepted) {
      auto made = auth->challenge();
      if (made) challenge = std::move(*made);
    }
    if (!challenge) {
      stream->cancel();
      return;
    }
    makeHandshakeRoom(source);
    if (stopped) {
      stream->cancel();
      return;
    }
    auto peer = std::make_shared<Peer>();
    peer->stream = stream;
    peer->challenge = std::move(*challenge);
    peer->source = source;
    peer->accepted = now();
    peer->deadline = peer->accepted + handshake;
    peers.emplace(peer.get(), peer);
    if (!alreadyReady) {
      stream->start([weak = weak_from_this(), weakPeer = WeakPeer(peer), queue = queue](bool ready) {
        queue.async([weak, weakPeer, ready] {
          auto self = weak.lock();
          auto peer = weakPeer.lock();
          if (!self || !peer || !self->current(peer)) return;
          if (ready) {
            self->socketReady(peer);
          } else {
            self->drop(peer, true);
          }
        });
      });
      return;
    }
    if (stream->ready()) {
      socketReady(peer);
    } else {
      drop(peer, true);
    }
  }

  // The newest socket always gets a slot, so silent sockets cannot lock the viewer out.
  void makeHandshakeRoom(const std::string& source) {
    std::vector<PeerRef> held;
    std::vector<HostHandshakeSlots::Holder> holders;
    for (const auto& [key, peer] : peers) {
      held.push_back(peer);
      holders.push_back({peer->source, peer->accepted});
    }
    auto index = HostHandshakeSlots::displaced(holders, source, maxHandshakePeers, maxHandshakePeersPerSource);
    if (index) drop(held[*index], false);
  }

  void socketReady(const PeerRef& peer) {
    if (!live(peer)) return;
    peer->stream->clearStateHandler();
    rawSend(peer, peer->challenge, nullptr, nullptr, [weak = weak_from_this(), weakPeer = WeakPeer(peer)] {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer) return;
      self->read(peer, PSCSocketHostAuth::responseSize, [weak, weakPeer](Bytes response) {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (self && peer) self->verifyResponse(peer, response);
      });
    });
  }

  void verifyResponse(const PeerRef& peer, const Bytes& response) {
    if (!live(peer)) return;
    if (owner || !auth) {
      drop(peer, false);
      return;
    }
    auto proof = auth->consume(response, peer->challenge);
    if (!proof) {
      // The ticket stays pending: another socket may still prove the key.
      drop(peer, false);
      return;
    }
    owner = peer;
    std::vector<PeerRef> others;
    for (auto& [key, other] : peers)
      if (other != peer) others.push_back(other);
    for (auto& other : others) drop(other, false);
    if (stopped) return;
    if (listener) HostListener::close(listener);
    listener.reset();
    peer->phase = Phase::hello;
    rawSend(peer, std::move(*proof), nullptr, nullptr, [weak = weak_from_this(), weakPeer = WeakPeer(peer)] {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer || !self->permitHolds()) return;
      self->beginE2E(peer, [weak, weakPeer] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer || !self->permitHolds()) return;
        if (self->callbacks.onAuthenticated) self->callbacks.onAuthenticated();
        self->readMessage(peer);
      });
    });
  }

  // --- End-to-end start ----------------------------------------------------------------------

  void beginE2E(const PeerRef& peer, std::function<void()> then) {
    if (!live(peer)) return;
    auto& store = SessionE2EStore::shared();
    const SecretBytes secret = store.secret(permit.sessionID, true);
    if (secret.empty()) {
      if (permit.isolatedFixture) {
        then();
      } else {
        finish(Failure::authFailed);
      }
      return;
    }
    auto created = PSCE2EHandshake::create(asText(secret), true);
    if (!created) {
      finish(Failure::authFailed);
      return;
    }
    auto handshake = std::make_shared<PSCE2EHandshake>(std::move(*created));
    store.retain(permit.sessionID, true, SessionE2EStore::mediaRetention);
    auto first = handshake->start();
    if (!first) {
      finish(Failure::authFailed);
      return;
    }
    rawSend(peer, std::move(*first), nullptr, nullptr,
            [weak = weak_from_this(), weakPeer = WeakPeer(peer), handshake, then = std::move(then)]() mutable {
              auto self = weak.lock();
              auto peer = weakPeer.lock();
              if (!self || !peer || !self->live(peer)) return;
              self->read(peer, e2eReplySize, [weak, weakPeer, handshake, then = std::move(then)](Bytes reply) {
                auto self = weak.lock();
                auto peer = weakPeer.lock();
                if (self && peer) self->finishE2E(peer, *handshake, reply, then);
              });
            });
  }

  void finishE2E(const PeerRef& peer, PSCE2EHandshake& handshake, const Bytes& reply,
                 const std::function<void()>& then) {
    auto actions = handshake.append(reply);
    if (!actions) {
      drop(peer, false);
      return;
    }
    for (auto& action : *actions) {
      if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
        rawSend(peer, std::move(send->bytes), nullptr, nullptr, nullptr);
      } else if (auto* established = std::get_if<PSCE2EHandshake::Established>(&action)) {
        peer->aead = established->cipher;
      }
    }
    if (!current(peer)) return;
    if (peer->aead) {
      then();
    } else {
      drop(peer, false);
    }
  }

  // --- Reading -------------------------------------------------------------------------------

  void read(const PeerRef& peer, std::size_t count, std::function<void(Bytes)> done) {
    if (!live(peer)) {
      drop(peer, false);
      return;
    }
    peer->stream->receive(count, [weak = weak_from_this(), weakPeer = WeakPeer(peer), queue = queue, count,
                                  done = std::move(done)](std::optional<Bytes> bytes) mutable {
      queue.async([weak, weakPeer, count, done = std::move(done), bytes = std::move(bytes)]() mutable {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer || !self->current(peer)) return;
        if (!self->permitHolds()) {
          self->finishAsPermitDemands();
          return;
        }
        if (!bytes || bytes->size() != count) {
          self->drop(peer, true);
          return;
        }
        done(std::move(*bytes));
      });
    });
  }

  void readMessage(const PeerRef& peer) {
    read(peer, PSCTCPWire::headerSize, [weak = weak_from_this(), weakPeer = WeakPeer(peer)](Bytes header) {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (self && peer) self->headerStep(peer, std::move(header));
    });
  }

  bool headerAllowed(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags,
                     std::uint32_t length) const {
    if (channel > PSCTCPWire::maxChannel) return false;
    bool streaming = peer->phase == Phase::streaming;
    if (type == PSCMessageType::input)
      return length <= controlBodyLimit && (flags >> 8) == 0 && (channel == PSCChannel::input || flags == 0);
    if (type == PSCMessageType::clipboard && channel == 0 && streaming && clipboardWasGranted)
      return length <= clipboardBodyLimit && flags == 0;
    if (type == PSCMessageType::file && (channel == 0 || channel == PSCChannel::input) && streaming && fileWasGranted)
      return length <= fileBodyLimit && flags == 0;
    return length <= controlBodyLimit && flags == 0;
  }

  void headerStep(const PeerRef& peer, Bytes header) {
    ByteReader reader(header);
    std::uint8_t type = reader.u8().value_or(0);
    std::uint8_t channel = reader.u8().value_or(0);
    std::uint16_t flags = reader.u16().value_or(0);
    std::uint32_t length = reader.u32().value_or(0);
    if (!headerAllowed(peer, type, channel, flags, length)) {
      hostTransportLog().error(format("drop header type=%hhu ch=%hhu flags=%hhu,%hhu len=%ld", type, channel,
                                      static_cast<std::uint8_t>(flags & 0xFF), static_cast<std::uint8_t>(flags >> 8),
                                      static_cast<long>(length)));
      drop(peer, false);
      return;
    }
    std::size_t expected = length + (peer->aead ? sealOverhead : 0);
    if (expected == 0) {
      bodyStep(peer, header, {});
      return;
    }
    auto body = std::make_shared<Bytes>();
    body->reserve(expected);
    readPayload(peer, std::move(header), body, expected);
  }

  void readPayload(const PeerRef& peer, Bytes header, std::shared_ptr<Bytes> body, std::size_t count) {
    std::size_t piece = std::min(count - body->size(), readPiece);
    read(peer, piece,
         [weak = weak_from_this(), weakPeer = WeakPeer(peer), header = std::move(header), body, count](
             Bytes bytes) mutable {
           auto self = weak.lock();
           auto peer = weakPeer.lock();
           if (!self || !peer || !self->live(peer)) return;
           body->insert(body->end(), bytes.begin(), bytes.end());
           if (body->size() == count) {
             self->bodyStep(peer, header, std::move(*body));
           } else {
             self->readPayload(peer, std::move(header), body, count);
           }
         });
  }

  void bodyStep(const PeerRef& peer, const Bytes& header, Bytes body) {
    if (!current(peer)) return;
    std::uint8_t type = header[0];
    std::uint8_t channel = header[1];
    long length = static_cast<long>(u32At(header, 4));
    auto refuse = [&](const std::string& error) {
      hostTransportLog().error(format("drop message type=%hhu ch=%hhu len=%ld error=%s", type, channel, length,
                                      error.c_str()));
      drop(peer, false);
    };
    Bytes plain;
    if (peer->aead) {
      if (body.size() != static_cast<std::size_t>(length) + sealOverhead) {
        refuse("PSCSocketAuthError.invalid");
        return;
      }
      ByteView sealed(body);
      auto opened = peer->aead->open(header, sealed.first(PSCTCPAead::counterSize),
                                     sealed.subspan(PSCTCPAead::counterSize));
      if (!opened) {
        refuse(describeError("SessionE2EError", toString(opened.error())));
        return;
      }
      plain = std::move(*opened);
    } else {
      plain = std::move(body);
    }
    Bytes frame = header;
    frame.insert(frame.end(), plain.begin(), plain.end());
    PSCTCPStreamDecoder decoder;
    auto messages = decoder.append(frame);
    if (!messages) {
      refuse(describeError("PSCTCPWireError", toString(messages.error())));
      return;
    }
    if (messages->empty()) {
      drop(peer, false);
      return;
    }
    auto handled = handle(messages->front(), peer);
    if (!handled) {
      refuse(handled.error());
      return;
    }
    if (!current(peer) || pendingFileRead) return;
    readMessage(peer);
  }

  // --- Dispatch ------------------------------------------------------------------------------

  HandleResult handle(const PSCTCPMessage& message, const PeerRef& peer) {
    const std::string invalid = "PSCSocketAuthError.invalid";
    if (peer != owner || !permitHolds()) return std::unexpected(invalid);
    peer->deadline = now() + (peer->phase == Phase::streaming ? timing.streamingSilence : handshake);
    switch (peer->phase) {
      case Phase::authenticating: return std::unexpected(invalid);
      case Phase::hello: return handleHello(message, peer);
      case Phase::ready: return handleReady(message, peer);
      case Phase::streaming: return handleStreaming(message, peer);
    }
    return std::unexpected(invalid);
  }

  std::expected<AppleHostVideoPlan, std::string> geometry(int index, int width, int height,
                                                          const PSCViewerOptions& options) const {
    const auto& display = catalog.displays()[static_cast<std::size_t>(index)];
    auto made = AppleHostVideoPlan::make(display.width, display.height, width, height, options);
    if (!made) return std::unexpected(describeError("AppleVideoEncoderError", describe(made.error())));
    return *made;
  }

  HandleResult handleHello(const PSCTCPMessage& message, const PeerRef& peer) {
    const std::string invalidHello = describeError("PSCHostWireError", toString(PSCHostWireError::invalidHello));
    if (message.body.size() != 26 || u32At(message.body, 4) == 0) return std::unexpected(invalidHello);
    auto hello = PSCHostWire::parseHello(message);
    if (!hello) return std::unexpected(describeError("PSCHostWire", toString(hello.error())));
    auto made = geometry(displayIndex, hello->width, hello->height, hello->options);
    if (!made) return std::unexpected(made.error());
    plan = *made;
    peer->phase = Phase::ready;
    auto welcome = PSCHostWire::welcome(permit.sessionID, *plan);
    if (!welcome) return std::unexpected(describeError("PSCHostWireError", toString(welcome.error())));
    send(peer, PSCMessageType::welcome, PSCChannel::control, 0, std::move(*welcome), nullptr);
    return {};
  }

  HandleResult handleReady(const PSCTCPMessage& message, const PeerRef& peer) {
    if (auto accepted = PSCHostWire::ready(message, permit.sessionID); !accepted)
      return std::unexpected(describeError("PSCHostWireError", toString(accepted.error())));
    if (!plan) return std::unexpected("PSCSocketAuthError.invalid");
    peer->phase = Phase::streaming;
    inputEnabled = permit.inputRequested && callbacks.onInput && callbacks.inputAuthorized &&
                   callbacks.inputAuthorized();
    if (auto opened = openGates(peer); !opened) return opened;
    if (auto sent = sendPermissions(peer); !sent) return sent;
    if (permit.inputRequested && !inputEnabled && callbacks.onInputRevoked) callbacks.onInputRevoked();
    if (auto sent = sendStreamInfo(peer); !sent) return sent;
    if (!stopped && callbacks.onStreaming) callbacks.onStreaming(context());
    return {};
  }

  HandleResult sendStreamInfo(const PeerRef& peer) {
    const auto& display = catalog.displays()[static_cast<std::size_t>(displayIndex)];
    auto info = PSCHostWire::streamInfo(*plan, static_cast<std::uint8_t>(displayIndex),
                                        static_cast<std::uint8_t>(catalog.count()), display.scalePercent,
                                        AppleVideoEncoder::encoderName(*plan));
    if (!info) return std::unexpected(describeError("PSCViewerWireError", toString(info.error())));
    send(peer, PSCMessageType::stream, PSCChannel::control, 0, std::move(*info), nullptr);
    return {};
  }

  HandleResult handleStreaming(const PSCTCPMessage& message, const PeerRef& peer) {
    const std::string invalid = "PSCSocketAuthError.invalid";
    const bool control = message.channel == PSCChannel::control;
    const bool controlOrInput = control || message.channel == PSCChannel::input;
    const std::size_t size = message.body.size();
    switch (message.type) {
      case PSCMessageType::keyframeRequest:
        if (!control || size != 4) return std::unexpected(invalid);
        if (callbacks.onKeyframe) callbacks.onKeyframe();
        return {};
      case PSCMessageType::stream: return changeStream(message, peer);
      case PSCMessageType::probe:
        if (!control || size != 8) return std::unexpected(invalid);
        send(peer, PSCMessageType::probeAnswer, PSCChannel::control, 0, message.body, nullptr);
        return {};
      case PSCMessageType::input: return handleInput(message);
      case PSCMessageType::file:
        if (!controlOrInput || message.flags != 0) return std::unexpected(invalid);
        fileInbound(peer, message.body);
        return {};
      case PSCMessageType::clipboard:
        if (!control || message.flags != 0) return std::unexpected(invalid);
        clipboardInbound(message.body);
        return {};
      case PSCMessageType::hostActionRequest:
        if (control && size == 16) {
          std::uint32_t action = u32At(message.body, 12);
          std::uint32_t status = action == softwareInputAction ? 0 : action == hardwareInputAction ? 1167 : 50;
          send(peer, PSCMessageType::hostActionResult, PSCChannel::control, 0,
               PSCHostWire::hostActionResult(u32At(message.body, 4), u32At(message.body, 8), action, status),
               nullptr);
        }
        return {};
      case 0x24:
      case 0x2A:
      case 0x2B:
      case 0x2C:
      case 0x2D:
      case 0x30:
      case 0x34:
        if (!controlOrInput) return std::unexpected(invalid);
        return {};
      case 0x25:
      case 0x27:
      case 0x29: return {};
      case PSCMessageType::disconnect:
      case PSCMessageType::error:
        hostTransportLog().error(format("viewer sent %s len=%ld",
                                        message.type == PSCMessageType::disconnect ? "DISCONNECT" : "ERROR",
                                        static_cast<long>(size)));
        finish(Failure::transportFailed);
        return {};
      default: return std::unexpected(invalid);
    }
  }

  HandleResult changeStream(const PSCTCPMessage& message, const PeerRef& peer) {
    auto configuration = PSCHostWire::streamConfiguration(message);
    if (!configuration) return std::unexpected(describeError("PSCViewerWireError", toString(configuration.error())));
    auto selected = catalog.select(displayIndex, configuration->displayIndex, configuration->displayAction);
    if (!selected) {
      // Back to the display the viewer already has.
      if (plan) return sendStreamInfo(peer);
      return {};
    }
    auto made = geometry(*selected, configuration->width, configuration->height, configuration->options);
    if (!made) return std::unexpected(made.error());
    if (plan && *plan == *made && *selected == displayIndex) return {};
    displayIndex = *selected;
    plan = *made;
    ++revision;
    needsFirstKeyframe = true;
    if (auto sent = sendStreamInfo(peer); !sent) return sent;
    if (!stopped && callbacks.onStreaming) callbacks.onStreaming(context());
    return {};
  }

  HandleResult handleInput(const PSCTCPMessage& message) {
    if (message.channel != PSCChannel::input) return std::unexpected("PSCSocketAuthError.invalid");
    std::uint16_t kind = message.body.empty() ? 0 : (message.body[0] & 0x0F);
    if (message.flags != 0 && message.flags != kind) return std::unexpected("PSCSocketAuthError.invalid");
    if (!inputEnabled || !(callbacks.inputAuthorized && callbacks.inputAuthorized()) || !plan) {
      revokeInput();
      return {};
    }
    if (callbacks.onInput) {
      PSCTCPMessage input{PSCMessageType::input, PSCChannel::input, 0, message.sequence, message.body};
      callbacks.onInput(input, context());
    }
    return {};
  }

  // --- Sends ---------------------------------------------------------------------------------

  void send(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags, Bytes body,
            std::function<void()> completion) {
    if (!live(peer)) return;
    PSCTCPMessage message{type, channel, flags, sequences[channel], std::move(body)};
    auto frame = PSCTCPWire::encode(message);
    if (!frame) {
      finish(Failure::transportFailed);
      return;
    }
    if (peer->aead) {
      auto sealed = peer->aead->seal(*frame);
      if (!sealed) {
        finish(Failure::transportFailed);
        return;
      }
      frame = std::move(*sealed);
    }
    std::size_t n = frame->size();
    if (!fitsBudget(n, false)) {
      hostTransportLog().error(format("send budget exceeded writes=%ld bytes=%ld type=%hhu",
                                      static_cast<long>(pendingWrites), static_cast<long>(pendingBytes), type));
      finish(Failure::transportFailed);
      return;
    }
    ++sequences[channel];
    ++pendingWrites;
    pendingBytes += n;
    rawSend(peer, std::move(*frame), nullptr, nullptr,
            [weak = weak_from_this(), weakPeer = WeakPeer(peer), n, completion = std::move(completion)] {
              auto self = weak.lock();
              if (!self) return;
              --self->pendingWrites;
              self->pendingBytes -= n;
              if (completion) completion();
              if (auto peer = weakPeer.lock()) {
                self->drainFileWrite(peer);
                self->drainClipboardWrite(peer);
              }
            });
  }

  void rawSend(const PeerRef& peer, Bytes bytes, std::function<bool()> canStart, std::function<void()> rejected,
               std::function<void()> done) {
    if (!live(peer)) {
      drop(peer, false);
      return;
    }
    if (!packetWriter) packetWriter = PSCHostPacketWriter::make(queue, clock, timing.writeDeadline);
    Weak weak = weak_from_this();
    WeakPeer weakPeer = peer;
    auto startCheck = [weak, weakPeer, canStart] {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer || !self->live(peer)) return false;
      return canStart ? canStart() : true;
    };
    auto write = [weak, weakPeer](Bytes slice, PSCHostPacketWriter::WriteCompletion completion) {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer || !self->live(peer) || !peer->stream) {
        completion(false);
        return;
      }
      peer->stream->send(std::move(slice), std::move(completion));
    };
    auto result = [weak, weakPeer, rejected, done](PSCHostPacketWriter::Result outcome) {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer || !self->current(peer)) return;
      switch (outcome) {
        case PSCHostPacketWriter::Result::sent:
          if (done) done();
          break;
        case PSCHostPacketWriter::Result::rejectedBeforeStart:
          if (rejected) {
            rejected();
          } else {
            self->drop(peer, false);
          }
          break;
        case PSCHostPacketWriter::Result::failedAfterStart: self->drop(peer, true); break;
      }
    };
    if (!packetWriter->enqueue(peer.get(), std::move(bytes), std::move(write), std::move(startCheck),
                               std::move(result))) {
      if (rejected) {
        rejected();
      } else {
        drop(peer, false);
      }
    }
  }

  // --- Video ---------------------------------------------------------------------------------

  void videoStep(const PSCVideoAccessUnit& unit, std::uint64_t unitRevision, std::size_t counted) {
    struct Release {
      HostVideoIngress& ingress;
      std::size_t size;
      ~Release() { ingress.release(size); }
    } release{ingress, counted};

    if (stopped || !permitHolds() || unitRevision != revision || !owner || owner->phase != Phase::streaming || !plan ||
        static_cast<std::uint8_t>(unit.codec) != plan->options.codec())
      return;
    if (pendingFileWrite) {
      // Files get the budget first; the stream restarts at a keyframe.
      needsFirstKeyframe = true;
      return;
    }
    auto dropped = ingress.dropped();
    if (needsFirstKeyframe || dropped) {
      bool later = !dropped || static_cast<std::int32_t>(unit.sequence - *dropped) > 0;
      if (!unit.keyframe || !later) {
        auto at = now();
        if (!lastIDRRequest || at - *lastIDRRequest > timing.keyframePacing) {
          lastIDRRequest = at;
          if (callbacks.onKeyframe) callbacks.onKeyframe();
        }
        return;
      }
      needsFirstKeyframe = false;
      // Only the drop this unit was checked against: a newer one keeps the gate closed.
      ingress.clearDropped(dropped);
    }
    auto message = PSCHostWire::video(unit);
    if (!message) {
      finish(Failure::transportFailed);
      return;
    }
    if (!fitsBudget(frameSize(owner, message->body.size()), true)) {
      needsFirstKeyframe = true;
      if (callbacks.onKeyframe) callbacks.onKeyframe();
      return;
    }
    auto sent = context();
    send(owner, message->type, message->channel, message->flags, std::move(message->body),
         [weak = weak_from_this(), sent] {
           if (auto self = weak.lock()) self->videoSent(sent);
         });
  }

  void videoSent(const AppleHostStreamContext& sent) {
    if (stopped || !permitHolds() || sent.revision != revision) return;
    if (reportedVideoRevision && *reportedVideoRevision == sent.revision) return;
    reportedVideoRevision = sent.revision;
    if (callbacks.onVideoSent) callbacks.onVideoSent(sent);
  }

  // --- Permissions ---------------------------------------------------------------------------

  HandleResult sendPermissions(const PeerRef& peer) {
    std::uint32_t mask = 0;
    if (inputEnabled) mask |= 0x01;
    if (clipboardEnabled && clipboardAccess && clipboardAccess->valid() && clipboard && clipboard->active())
      mask |= 0x02;
    if (fileEnabled && fileAccess && fileAccess->valid()) mask |= 0x10;
    auto body = PSCHostWire::permissions(permit.sessionID, permissionRevision, mask);
    if (!body) return std::unexpected(describeError("PSCViewerWireError", toString(body.error())));
    if (mask & 0x10) fileWasGranted = true;
    if (mask & 0x02) clipboardWasGranted = true;
    send(peer, PSCMessageType::permissions, PSCChannel::control, 0, std::move(*body), nullptr);
    return {};
  }

  void announceWithdrawal() {
    ++permissionRevision;
    if (owner && owner->phase == Phase::streaming) (void)sendPermissions(owner);
  }

  void revokeInput() {
    if (!inputEnabled) return;
    inputEnabled = false;
    announceWithdrawal();
    if (callbacks.onInputRevoked) callbacks.onInputRevoked();
  }

  // --- File gate -----------------------------------------------------------------------------

  bool filesOpen() const { return fileEnabled && fileAccess && fileAccess->valid(); }

  HandleResult openGates(const PeerRef& peer) {
    if (fileAccess && fileAccess->valid()) {
      Weak weak = weak_from_this();
      WeakPeer weakPeer = peer;
      HostServiceSender sender = [weak, weakPeer, queue = queue](Bytes message, std::function<void(bool)> done) {
        queue.async([weak, weakPeer, message = std::move(message), done = std::move(done)]() mutable {
          auto self = weak.lock();
          if (!self) {
            done(false);
            return;
          }
          self->fileSend(weakPeer.lock(), std::move(message), std::move(done));
        });
      };
      if (!fileAccess->valid()) return std::unexpected(describeError("PSCDataError", describe(PSCDataError::denied)));
      auto service = fileAccess->makeService(std::move(sender), [weak] {
        if (auto self = weak.lock()) self->disableFiles();
      });
      if (!service) return std::unexpected(describeError("PSCDataError", describe(service.error())));
      files = std::move(*service);
      fileEnabled = true;
    }
    if (clipboardAccess && clipboardAccess->valid()) {
      Weak weak = weak_from_this();
      WeakPeer weakPeer = peer;
      HostServiceSender sender = [weak, weakPeer, queue = queue](Bytes message, std::function<void(bool)> done) {
        queue.async([weak, weakPeer, message = std::move(message), done = std::move(done)]() mutable {
          auto self = weak.lock();
          auto peer = weakPeer.lock();
          if (!self || !peer) {
            done(false);
            return;
          }
          self->clipboardSend(peer, std::move(message), std::move(done));
        });
      };
      auto opened = clipboardAccess->open(std::move(sender));
      if (!opened) return std::unexpected(describeError("PSCDataError", describe(opened.error())));
      clipboard = std::move(opened->service);
      clipboardSession = std::move(opened->session);
      clipboardEnabled = true;
    }
    return {};
  }

  void fileInbound(const PeerRef& peer, const Bytes& body) {
    if (!filesOpen()) {
      revokeFiles();
      return;
    }
    if (!admitFile(body, peer)) pendingFileRead = std::make_pair(WeakPeer(peer), body);
  }

  // True when the message was taken or discarded, false when it must wait.
  bool admitFile(const Bytes& body, const PeerRef& peer) {
    if (!files || !filesOpen()) {
      revokeFiles();
      return true;
    }
    if (body.size() < fileServiceMinimum || body.size() > fileBodyLimit) {
      // The service could never take it; waiting would only stall the connection.
      hostTransportLog().error(format("drop file message len=%ld", static_cast<long>(body.size())));
      return true;
    }
    auto admission = files->receive(body, [weak = weak_from_this(), weakPeer = WeakPeer(peer), queue = queue] {
      queue.async([weak, weakPeer] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (self && peer) self->retryFileRead(peer);
      });
    });
    if (admission == HostTransportFileService::Admission::refused)
      hostTransportLog().error(format("drop file message len=%ld", static_cast<long>(body.size())));
    return admission != HostTransportFileService::Admission::busy;
  }

  void retryFileRead(const PeerRef& peer) {
    if (!current(peer) || !pendingFileRead || pendingFileRead->first.lock() != peer) return;
    auto waiting = std::exchange(pendingFileRead, std::nullopt);
    if (admitFile(waiting->second, peer)) {
      if (current(peer) && !pendingFileRead) readMessage(peer);
    } else {
      pendingFileRead = std::move(waiting);
    }
  }

  void fileSend(const PeerRef& peer, Bytes message, std::function<void(bool)> done) {
    if (!current(peer) || !filesOpen()) {
      done(false);
      return;
    }
    if (pendingFileWrite) {
      // The service must wait for each completion before it hands over the next message.
      done(false);
      revokeFiles();
      return;
    }
    pendingFileWrite = PendingWrite{std::move(message), std::move(done)};
    drainFileWrite(peer);
  }

  void drainFileWrite(const PeerRef& peer) {
    if (!pendingFileWrite) return;
    if (!current(peer) || !filesOpen()) {
      auto write = std::exchange(pendingFileWrite, std::nullopt);
      write->completion(false);
      return;
    }
    if (pendingFileWrite->body.size() > fileSendLimit) return;
    if (!fitsBudget(frameSize(peer, pendingFileWrite->body.size()), false)) return;
    auto write = std::exchange(pendingFileWrite, std::nullopt);
    send(peer, PSCMessageType::file, PSCChannel::control, 0, std::move(write->body),
         [completion = std::move(write->completion)] { completion(true); });
  }

  void revokeFiles() {
    bool wasOpen = std::exchange(fileEnabled, false);
    if (fileAccess) fileAccess->withdraw();
    if (files) files->revoke();
    files.reset();
    if (auto write = std::exchange(pendingFileWrite, std::nullopt)) write->completion(false);
    if (wasOpen) announceWithdrawal();
    if (auto waiting = std::exchange(pendingFileRead, std::nullopt)) {
      auto peer = waiting->first.lock();
      if (current(peer)) readMessage(peer);
    }
  }

  void disableFiles() {
    // Any thread: the grant and the folder close before the queue gets to the rest.
    if (fileAccess) fileAccess->withdraw();
    queue.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->revokeFiles();
    });
  }

  // --- Clipboard gate ------------------------------------------------------------------------

  bool clipboardOpen() const { return clipboardEnabled && clipboardAccess && clipboardAccess->valid(); }

  bool clipboardCanWrite(const PeerRef& peer) const {
    return current(peer) && clipboardOpen() && clipboard && clipboard->active() && clipboard->sending();
  }

  void clipboardInbound(const Bytes& body) {
    if (clipboardOpen() && clipboard && clipboard->active()) {
      clipboard->receive(body);
    } else {
      revokeClipboard();
    }
  }

  void clipboardSend(const PeerRef& peer, Bytes message, std::function<void(bool)> done) {
    if (!current(peer) || !clipboardOpen()) {
      done(false);
      return;
    }
    if (pendingClipboardWrite || clipboardFlight) {
      done(false);
      revokeClipboard();
      return;
    }
    pendingClipboardWrite = PendingWrite{std::move(message), std::move(done)};
    drainClipboardWrite(peer);
  }

  void drainClipboardWrite(const PeerRef& peer) {
    if (!pendingClipboardWrite) return;
    if (!clipboardCanWrite(peer)) {
      auto write = std::exchange(pendingClipboardWrite, std::nullopt);
      write->completion(false);
      return;
    }
    // Up to 5 MiB goes out only when nothing budgeted is queued, so it never crowds the budget.
    if (pendingWrites != 0 || pendingBytes != 0 || clipboardFlight) return;
    auto write = std::exchange(pendingClipboardWrite, std::nullopt);
    clipboardFlight = std::move(write->completion);
    PSCTCPMessage message{PSCMessageType::clipboard, PSCChannel::control, 0, sequences[0], std::move(write->body)};
    auto frame = PSCTCPWire::encode(message);
    if (frame && peer->aead) {
      auto sealed = peer->aead->seal(*frame);
      if (sealed) {
        frame = std::move(*sealed);
      } else {
        frame = std::unexpected(PSCTCPWireError::payloadTooLarge);
      }
    }
    if (!frame) {
      if (auto flight = std::exchange(clipboardFlight, nullptr)) flight(false);
      revokeClipboard();
      return;
    }
    ++sequences[0];
    Weak weak = weak_from_this();
    WeakPeer weakPeer = peer;
    rawSend(
        peer, std::move(*frame),
        [weak, weakPeer] {
          auto self = weak.lock();
          auto peer = weakPeer.lock();
          return self && peer && self->clipboardCanWrite(peer);
        },
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          if (auto flight = std::exchange(self->clipboardFlight, nullptr)) flight(false);
        },
        [weak] {
          if (auto self = weak.lock()) self->finishClipboardWrite(true);
        });
  }

  void finishClipboardWrite(bool ok) {
    auto flight = std::exchange(clipboardFlight, nullptr);
    if (!flight) return;
    flight(ok && clipboardOpen() && clipboard && clipboard->active());
  }

  void revokeClipboard() {
    bool wasOpen = std::exchange(clipboardEnabled, false);
    if (clipboardAccess && clipboardAccess->claimed()) clipboardAccess->revokeGrant();
    if (clipboard) clipboard->revoke();
    clipboard.reset();
    clipboardSession.reset();
    if (auto write = std::exchange(pendingClipboardWrite, std::nullopt)) write->completion(false);
    if (wasOpen) announceWithdrawal();
  }

  // --- Fields --------------------------------------------------------------------------------

  DispatchQueue queue;
  const Clock& clock;
  Timing timing;
  HostTransportPermit permit;
  std::string address;
  AppleHostDisplayCatalog catalog;
  int displayIndex = 0;
  std::optional<PSCSocketHostAuth> auth;
  std::shared_ptr<HostListener> listener;
  std::map<const Peer*, PeerRef> peers;
  PeerRef owner;
  std::optional<AppleHostVideoPlan> plan;
  std::uint64_t revision = 1;
  std::array<std::uint32_t, 4> sequences{};
  std::unique_ptr<DispatchTimer> timer;
  bool stopped = false;
  std::size_t pendingBytes = 0;
  std::size_t pendingWrites = 0;
  Completion<Ready> readiness;
  std::optional<Clock::TimePoint> lastIDRRequest;
  bool needsFirstKeyframe = true;
  std::optional<std::uint64_t> reportedVideoRevision;
  std::chrono::duration<double> lease;
  Clock::Duration handshake;
  Callbacks callbacks;
  bool inputEnabled = false;
  std::uint32_t permissionRevision = 1;
  std::shared_ptr<HostTransportFileAccess> fileAccess;
  bool ownsFiles = false;
  std::shared_ptr<HostTransportFileService> files;
  bool fileEnabled = false;
  bool fileWasGranted = false;
  std::optional<std::pair<WeakPeer, Bytes>> pendingFileRead;
  std::optional<PendingWrite> pendingFileWrite;
  std::shared_ptr<HostTransportClipboardAccess> clipboardAccess;
  bool ownsClipboard = false;
  bool clipboardEnabled = false;
  bool clipboardWasGranted = false;
  std::shared_ptr<HostTransportClipboardService> clipboard;
  std::shared_ptr<void> clipboardSession;
  std::optional<PendingWrite> pendingClipboardWrite;
  std::function<void(bool)> clipboardFlight;
  std::shared_ptr<PSCHostPacketWriter> packetWriter;
  HostVideoIngress ingress;
  std::optional<TCPPunchObservationEndpoint> punchObserver;
  std::unique_ptr<TCPPunchHostRoute> punchRoute;
  Completion<PunchReady> punchReadiness;
};

std::expected<std::shared_ptr<PSCApprovedHostTransport>, PSCApprovedHostTransport::CreateError>
PSCApprovedHostTransport::make(Configuration configuration, Callbacks callbacks) {
  return make(std::move(configuration), std::move(callbacks), Timing{}, SystemClock::shared());
}

std::expected<std::shared_ptr<PSCApprovedHostTransport>, PSCApprovedHostTransport::CreateError>
PSCApprovedHostTransport::make(Configuration configuration, Callbacks callbacks, Timing timing, const Clock& clock) {
  const auto& permit = configuration.permit;
  bool routeAllowed = permit.route == SessionRouteMode::direct ||
                      (permit.route == SessionRouteMode::relay && !permit.hasManagedAdmission) ||
                      (permit.route == SessionRouteMode::tcpPunch && configuration.punchObserver.has_value());
  if (!routeAllowed || permit.current() != PermitState::valid) return std::unexpected(Failure::permissionDenied);
  if (!KeloIncomingEndpoint::isAnnouncedIPv4(configuration.address)) return std::unexpected(Failure::permissionDenied);
  if (configuration.scalePercent < PSCHostWire::minScalePercent ||
      configuration.scalePercent > PSCHostWire::maxScalePercent)
    return std::unexpected(Failure::permissionDenied);
  auto options = PSCViewerOptions::make(0, PSCHostWire::defaultFrameRate, 0, 0, PSCHostWire::defaultBitrate);
  if (!options) return std::unexpected(options.error());
  auto defaultPlan = AppleHostVideoPlan::make(configuration.sourceWidth, configuration.sourceHeight,
                                              PSCHostWire::defaultWidth, PSCHostWire::defaultHeight, *options);
  if (!defaultPlan) return std::unexpected(defaultPlan.error());
  std::optional<AppleHostDisplayCatalog> catalog = std::move(configuration.displays);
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
  auto impl = std::make_shared<Impl>(std::move(configuration), std::move(*catalog), std::move(callbacks), timing, clock);
  if (impl->fileAccess) {
    if (!impl->fileAccess->claim()) return std::unexpected(Failure::permissionDenied);
    impl->ownsFiles = true;
  }
  if (impl->clipboardAccess) {
    if (!impl->clipboardAccess->claim()) return std::unexpected(Failure::permissionDenied);
    impl->ownsClipboard = true;
  }
  return std::shared_ptr<PSCApprovedHostTransport>(new PSCApprovedHostTransport(std::move(impl)));
}

PSCApprovedHostTransport::PSCApprovedHostTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PSCApprovedHostTransport::~PSCApprovedHostTransport() = default;

void PSCApprovedHostTransport::start(Completion<Ready> completion) {
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable { impl->start(std::move(completion)); });
}

void PSCApprovedHostTransport::startLegacyRelay(Completion<Ready> completion) {
  impl_->queue.async([completion = std::move(completion)] { completion(std::unexpected(Failure::unsupportedTransport)); });
}

void PSCApprovedHostTransport::startRelay(Completion<void> completion) {
  impl_->queue.async([completion = std::move(completion)] { completion(std::unexpected(Failure::unsupportedTransport)); });
}

void PSCApprovedHostTransport::preparePunch(Completion<PunchReady> completion) {
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable {
    impl->preparePunch(std::move(completion));
  });
}

void PSCApprovedHostTransport::receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates,
                                                      GatewaySend send) {
  impl_->queue.async([impl = impl_, candidates, send = std::move(send)]() mutable {
    impl->receivePunchCandidates(candidates, std::move(send));
  });
}

void PSCApprovedHostTransport::acceptStream(std::shared_ptr<PSCHostStream> stream, bool alreadyReady) {
  impl_->queue.async([impl = impl_, stream = std::move(stream), alreadyReady] {
    impl->acceptStream(stream, alreadyReady, {});
  });
}

void PSCApprovedHostTransport::sendVideo(const PSCVideoAccessUnit& unit, std::uint64_t revision) {
  std::size_t counted = unit.annexB.size() + videoOverhead;
  if (counted > maxVideoFrame) {
    // It could never fit the video's share of the budget.
    impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
      if (auto impl = weak.lock()) impl->finish(Failure::transportFailed);
    });
    return;
  }
  if (!impl_->ingress.reserve(counted, unit.sequence)) return;
  impl_->queue.async([impl = impl_, unit, revision, counted] { impl->videoStep(unit, revision, counted); });
}

void PSCApprovedHostTransport::disableInput() {
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->revokeInput();
  });
}

void PSCApprovedHostTransport::stop(std::function<void()> completion) {
  // Folder and clipboard close before anything else can use them.
  if (impl_->fileAccess) impl_->fileAccess->withdraw();
  if (impl_->clipboardAccess && impl_->clipboardAccess->claimed()) impl_->clipboardAccess->revokeGrant();
  impl_->queue.async([impl = impl_, completion = std::move(completion)] {
    impl->finish(std::nullopt);
    if (completion) completion();
  });
}

std::string PSCApprovedHostTransport::description() const {
  return "PSCApprovedHostTransport(authentication: <redacted>)";
}

}  // namespace velmora
