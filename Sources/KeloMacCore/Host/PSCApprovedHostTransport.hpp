#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KeloMacCore/Admission/HostTransportPermit.hpp"
#include "KeloMacCore/Host/HostLineRelay.hpp"
#include "KeloMacCore/Host/HostSendBudget.hpp"
#include "KeloMacCore/Host/HostTransportGrants.hpp"
#include "KeloMacCore/Host/KeloHostMediaTransport.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Routes/UnifiedRelayHostChannel.hpp"
#include "KeloMacCore/Wire/AppleVideoEncoderError.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

struct AppleHostStreamContext;
struct PSCTCPMessage;
struct PSCVideoAccessUnit;
class PSCHostStream;

// The host side of one approved media connection. It waits for the viewer's socket on one route,
// challenges every socket and elects the first whose response verifies, runs the end-to-end
// handshake, answers hello with welcome, sends permissions and stream information after ready,
// streams video under its budgets, dispatches every viewer message and gates input, file and
// clipboard traffic by the session's rights. Everything runs on its own serial queue; every entry
// point may be called from any thread and returns at once.
class PSCApprovedHostTransport final : public KeloHostMediaTransport {
 public:
  using Callbacks = KeloHostMediaTransportCallbacks;

  // A managed relay session's room: the admission the transport claims and the node it joins.
  struct UnifiedRelay {
    std::shared_ptr<UnifiedRelayHostAdmission> admission;
    UnifiedRelayHostChannel::Endpoint node;
  };

  struct Configuration {
    HostTransportPermit permit;
    std::string address;  // IPv4 to listen on and announce (HostListenAddress)
    int sourceWidth = 0;
    int sourceHeight = 0;
    std::uint16_t scalePercent = 100;
    std::optional<AppleHostDisplayCatalog> displays;  // one display of the source size when absent
    std::shared_ptr<HostTransportFileAccess> fileAccess;
    std::shared_ptr<HostTransportClipboardAccess> clipboardAccess;
    std::optional<TCPPunchObservationEndpoint> punchObserver;  // route DP needs it
    std::optional<HostLineRelayEndpoint> legacyRelay;          // route R without a grant needs it
    std::optional<UnifiedRelay> unifiedRelay;                   // route R with a grant needs it
    std::chrono::duration<double> lease{30};     // ticket life and the wait for an owner
    std::chrono::duration<double> handshake{5};  // each handshake step of a socket
  };

  // The limits that are not the resource's to choose; tests shorten them.
  struct Timing {
    Clock::Duration tick = std::chrono::milliseconds(50);
    Clock::Duration streamingSilence = std::chrono::seconds(20);
    Clock::Duration writeDeadline = std::chrono::seconds(30);
    Clock::Duration keyframePacing = std::chrono::milliseconds(500);
    // Route DP's gathering, candidate wait and race windows.
    std::chrono::duration<double> punchGather{2.5};
    std::chrono::duration<double> punchCandidateWait{8.0};
    std::chrono::duration<double> punchRace{12.0};
    // The unified relay: to join the room, then to be paired, and the channel's own limits.
    Clock::Duration relayJoin = std::chrono::seconds(8);
    Clock::Duration relayPair = std::chrono::seconds(8);
    UnifiedRelayHostChannel::Timing relayChannel;
  };

  // A constructor refusal: the failure the resource reports, or the options or geometry error
  // (which the resource reports as `listener_failed`).
  using CreateError = std::variant<KeloIncomingFailure, PSCViewerWireError, AppleVideoEncoderError>;

  // Send budget shared by every message to the viewer (HostSendBudget).
  static constexpr std::size_t sendBudgetWrites = HostSendBudget::writes;
  static constexpr std::size_t sendBudgetBytes = HostSendBudget::bytes;
  // Kept free of video so that control messages (the ping's answer above all) always fit.
  static constexpr std::size_t controlReserveWrites = HostSendBudget::controlReserveWrites;
  static constexpr std::size_t controlReserveBytes = HostSendBudget::controlReserveBytes;
  // What a video unit counts: its sealed frame, header 12 + video header 16 + seal 24.
  static constexpr std::size_t videoOverhead = 12 + 16 + 24;
  // The largest unit that can ever be sent; a larger one is dropped.
  static constexpr std::size_t maxVideoFrame = sendBudgetBytes - controlReserveBytes;
  // Sockets in the handshake at once, and of one source address; a new socket replaces the one
  // waiting longest (HostHandshakeSlots).
  static constexpr std::size_t maxHandshakePeers = 4;
  static constexpr std::size_t maxHandshakePeersPerSource = 2;

  // Checks the permit, address, scale and source and claims the granted rights, and the relay
  // admission of a managed session. Starts nothing.
  static std::expected<std::shared_ptr<PSCApprovedHostTransport>, CreateError> make(Configuration configuration,
                                                                                      Callbacks callbacks);
  // The clock must outlive the transport.
  static std::expected<std::shared_ptr<PSCApprovedHostTransport>, CreateError> make(Configuration configuration,
                                                                                      Callbacks callbacks,
                                                                                      Timing timing,
                                                                                      const Clock& clock);

  ~PSCApprovedHostTransport() override;
  PSCApprovedHostTransport(const PSCApprovedHostTransport&) = delete;
  PSCApprovedHostTransport& operator=(const PSCApprovedHostTransport&) = delete;

  // Route D: a listener on the configured address; the completion gets the endpoint and the
  // "tcp_auth" object once it listens.
  void start(Completion<Ready> completion) override;
  // Route R over the line relay: registers the session's room; the completion gets the relay
  // endpoint and the "tcp_auth" object once registered. Without a configured line relay it
  // refuses with `unsupported_transport`.
  void startLegacyRelay(Completion<Ready> completion) override;
  // Route R with a grant: joins the granted room on the unified relay node; the completion hears
  // of the join, after which the acknowledgement may go. The paired viewer runs the end-to-end
  // handshake at once: the single-use admission stands in for socket authentication.
  void startRelay(Completion<void> completion) override;
  // Route DP: gathers this machine's candidates; the completion gets them with the "tcp_auth"
  // object. The viewer's candidates that arrive before that are dropped.
  void preparePunch(Completion<PunchReady> completion) override;
  void receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates, GatewaySend send) override;

  // Hands a connected or connecting viewer stream to the socket-authentication pipeline (the
  // listener does this for its own sockets; other routes hand over their nominated stream).
  void acceptStream(std::shared_ptr<PSCHostStream> stream, bool alreadyReady);

  // One encoded unit of the given stream revision, under the video budget.
  // A unit that can never fit the budget is dropped and the stream resumes at a paced keyframe.
  void sendVideo(PSCVideoAccessUnit unit, std::uint64_t revision) override;
  std::size_t videoBacklog() const override;
  void disableInput() override;
  // Withdraws folder and clipboard at once, then tears down on the queue; `onEnd` is not called
  // and a pending route completion gets `rejected`.
  void stop(std::function<void()> completion) override;

  // "PSCApprovedHostTransport(authentication: <redacted>)".
  std::string description() const;

  struct Impl;

 private:
  explicit PSCApprovedHostTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
