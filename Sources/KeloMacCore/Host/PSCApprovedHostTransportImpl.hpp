#pragma once

// The host transport's shared state, seen only by its own parts: the transport lifecycle
// (PSCApprovedHostTransport.cpp), the routes and socket authentication
// (PSCApprovedHostTransportListening.cpp and a file per relay route), framing, dispatch and sends
// (PSCApprovedHostTransportDispatch.cpp). The collaborators for video, files and clipboard own
// their state and see the transport only through HostTransportLink.

#include <array>
#include <map>
#include <string>

#include "KeloMacCore/Host/HostClipboardGate.hpp"
#include "KeloMacCore/Host/HostFileGate.hpp"
#include "KeloMacCore/Host/HostLineRelay.hpp"
#include "KeloMacCore/Host/HostTransportLink.hpp"
#include "KeloMacCore/Host/HostTransportLog.hpp"
#include "KeloMacCore/Host/HostTransportPeer.hpp"
#include "KeloMacCore/Host/HostVideoSender.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchHostRoute.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

class PSCE2EHandshake;
class PSCHostPacketWriter;
class PSCTCPAead;
struct HostListener;

struct PSCApprovedHostTransport::Impl final : std::enable_shared_from_this<Impl>, HostTransportLink {
  using Failure = KeloIncomingFailure;
  using Phase = HostTransportPeer::Phase;
  using Peer = HostTransportPeer;
  using WeakPeer = std::weak_ptr<Peer>;
  using Weak = std::weak_ptr<Impl>;
  using HandleResult = std::expected<void, std::string>;

  // Header limits the host applies before reading any body byte (files: HostFileGate::bodyLimit).
  static constexpr std::uint32_t controlBodyLimit = PSCViewerWire::maxInputSize;
  static constexpr std::uint32_t clipboardBodyLimit = 5 * 1024 * 1024 + 8;

  Impl(Configuration configuration, AppleHostDisplayCatalog catalog, Callbacks callbacks, Timing timing,
       const Clock& clock);
  ~Impl() override;

  // --- What the collaborators see (HostTransportLink) ----------------------------------------
  Post poster() override;
  bool current(const PeerRef& peer) const override;
  std::optional<Streaming> streaming() const override;
  bool fits(const PeerRef& peer, std::size_t body, bool video) const override;
  bool budgetIdle() const override { return budget.idle(); }
  // A budgeted message to the viewer: framed, sealed and counted until the socket took it.
  void send(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags, Bytes body,
            Work written) override;
  bool sendUnbudgeted(const PeerRef& peer, std::uint8_t type, Bytes body,
                      Work rejected, Work written) override;
  void readMessage(const PeerRef& peer) override;
  void announceWithdrawal() override;
  bool filesWaiting() const override { return fileGate.writeWaiting(); }
  void fail() override { finish(Failure::transportFailed); }

 private:
  // Only the transport's own files see the rest: its entry points hop onto the queue and call in.
  friend class PSCApprovedHostTransport;

  // --- Shared checks (PSCApprovedHostTransport.cpp) ------------------------------------------
  bool permitHolds() const;
  void finishAsPermitDemands();
  bool live(const PeerRef& peer) const { return current(peer) && permitHolds(); }
  Clock::TimePoint now() const { return clock.now(); }
  AppleHostStreamContext context() const;

  // --- Lifecycle (PSCApprovedHostTransport.cpp) ----------------------------------------------
  void scheduleTick();
  void tick();
  void drop(const PeerRef& peer, bool networkLoss);
  void finish(std::optional<Failure> reason);

  // --- Routes and socket authentication (PSCApprovedHostTransportListening.cpp) --------------
  // Each route ends in acceptStream(); a new route adds its steps here and in a file of its own.
  void start(Completion<Ready> completion);
  void acceptNext(const std::shared_ptr<HostListener>& made);
  void listenerReady(const std::shared_ptr<HostListener>& made);
  void preparePunch(Completion<PunchReady> completion);
  void punchPrepared(std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result);
  void receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates, GatewaySend send);
  void punchNominated(std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result);
  // Route R over the line relay (PSCApprovedHostTransportLineRelay.cpp).
  void startLegacyRelay(Completion<Ready> completion);
  // Route R with a grant (PSCApprovedHostTransportUnifiedRelay.cpp).
  void startRelay(Completion<void> completion);
  bool relayPeerHolds(const PeerRef& peer);
  void relayJoined(const PeerRef& peer);
  void relayPaired(const PeerRef& peer);
  void relayEnded(std::optional<UnifiedRelayHostChannelError> error);
  void acceptStream(const std::shared_ptr<PSCHostStream>& stream, bool alreadyReady, const std::string& source);
  void makeHandshakeRoom(const std::string& source);
  void socketReady(const PeerRef& peer);
  void verifyResponse(const PeerRef& peer, const Bytes& response);
  void beginE2E(const PeerRef& peer, std::function<void()> then);
  void finishE2E(const PeerRef& peer, PSCE2EHandshake& handshake, const Bytes& reply,
                 const std::function<void()>& then);

  // --- Framing, dispatch and sends (PSCApprovedHostTransportDispatch.cpp) --------------------
  void read(const PeerRef& peer, std::size_t count, std::function<void(Bytes)> done);
  bool headerAllowed(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags,
                     std::uint32_t length) const;
  void headerStep(const PeerRef& peer, Bytes header);
  void readPayload(const PeerRef& peer, Bytes header, std::shared_ptr<Bytes> body, std::size_t count);
  void bodyStep(const PeerRef& peer, const Bytes& header, Bytes body);
  HandleResult handle(const PSCTCPMessage& message, const PeerRef& peer);
  std::expected<AppleHostVideoPlan, std::string> geometry(int index, int width, int height,
                                                          const PSCViewerOptions& options) const;
  HandleResult handleHello(const PSCTCPMessage& message, const PeerRef& peer);
  HandleResult handleReady(const PSCTCPMessage& message, const PeerRef& peer);
  HandleResult sendStreamInfo(const PeerRef& peer);
  HandleResult handleStreaming(const PSCTCPMessage& message, const PeerRef& peer);
  HandleResult changeStream(const PSCTCPMessage& message, const PeerRef& peer);
  HandleResult handleInput(const PSCTCPMessage& message);
  // Bytes as they are, through the packet writer, outside the budget.
  void rawSend(const PeerRef& peer, Bytes bytes, std::function<bool()> canStart, std::function<void()> rejected,
               std::function<void()> done);
  HandleResult sendPermissions(const PeerRef& peer);
  void revokeInput();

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
  HostSendBudget budget;
  Completion<Ready> readiness;
  std::chrono::duration<double> lease;
  Clock::Duration handshake;
  Callbacks callbacks;
  bool inputEnabled = false;
  std::uint32_t permissionRevision = 1;
  HostFileGate fileGate;
  HostClipboardGate clipboardGate;
  HostVideoSender video;
  std::shared_ptr<PSCHostPacketWriter> packetWriter;
  std::optional<TCPPunchObservationEndpoint> punchObserver;
  std::unique_ptr<TCPPunchHostRoute> punchRoute;
  Completion<PunchReady> punchReadiness;
  std::optional<HostLineRelayEndpoint> legacyRelay;
  std::shared_ptr<HostLineRelay> lineRelay;
  std::unique_ptr<DispatchTimer> relayWait;
  std::optional<UnifiedRelay> unifiedRelay;
  std::shared_ptr<UnifiedRelayHostChannel> relayChannel;
  Completion<void> relayReadiness;
};

}  // namespace velmora
