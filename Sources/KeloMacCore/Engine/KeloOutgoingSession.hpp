#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Engine/AppleAutomaticRecovery.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"
#include "KeloMacCore/Engine/KeloViewerSendFence.hpp"
#include "KeloMacCore/Engine/StartupRoute.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Gateway/SessionEndpoint.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

class AppleVideoPipeline;
class KeloViewerChannels;
class KeloViewerGateway;
class ManagedRelayViewer;
class NominatedPunchConnection;
class OutboundQueueBudget;
class PSCViewerAuthentication;
class PSCViewerTransport;
class RelayConnection;
class SessionE2EStore;
struct AppleDecodedVideoFrame;
struct AppleVideoPipelineOptions;
struct AppleVideoPipelineSnapshot;
struct ManagedViewerUpdate;
struct PSCStreamInfo;
struct PSCTCPMessage;
struct PSCViewerTransportState;
struct PSCViewerTransportTiming;

// This device's one outgoing viewer session: the request and its negotiation through the gateway,
// the route (direct candidates, the line relay, hole punching or the managed relay), the startup
// route's promotion to the relay, each media attempt with its decode pipeline, and automatic
// recovery. Every asynchronous step carries the session generation (and a media attempt its own);
// work stamped before a stop carries an older fence value and is dropped. Lives on the engine's
// queue; the commands may be called from any thread.
class KeloOutgoingSession : public std::enable_shared_from_this<KeloOutgoingSession> {
 public:
  using Completion = std::function<void(std::error_code)>;

  struct Timing {
    DispatchDuration negotiationWithPassword = std::chrono::seconds(8);
    DispatchDuration negotiationWithoutPassword = std::chrono::seconds(90);
    DispatchDuration negotiationManaged = std::chrono::seconds(120);
    DispatchDuration recoveryReply = std::chrono::seconds(5);
    // How long a streaming session whose socket closed waits for the host's "session.end", which
    // the gateway usually brings just after the close when the host ended the session.
    DispatchDuration endGrace = std::chrono::milliseconds(1500);
  };

  struct Callbacks {
    std::function<void(const KeloDirectViewerState&)> onState{};
    std::function<void(const KeloControlDiagnostic&)> onDiagnostic{};
    std::function<void(const AppleDecodedVideoFrame&)> onFrame{};
    std::function<void(const PSCStreamInfo&)> onInfo{};
    std::function<void(std::uint32_t, const PSCStreamInfo&)> onSessionInfo{};
    std::function<void(std::uint32_t, const AppleDecodedVideoFrame&)> onSessionFrame{};
    // Session id, permission bits, committed text accepted.
    std::function<void(std::uint32_t, std::uint32_t, bool)> onInputState{};
    // Announces an automatic reconnection; the completion says whether to go on.
    std::function<void(const KeloViewerRecovery&, std::function<void(bool)>)> onRecovery{};
    // Another part of the engine holds the gateway: an alias or wake request waits, or a host is engaged.
    std::function<bool()> othersBusy{};
    // A request is about to go out: the host side forgets the approval a reconnecting viewer could resume.
    std::function<void()> starting{};
    // An owner stopped and let go of; the engine's shutdown waits until it is gone.
    std::function<void(std::weak_ptr<const void>)> released{};
  };

  struct Configuration {
    DispatchQueue queue;
    std::shared_ptr<KeloViewerGateway> gateway{};
    std::shared_ptr<KeloViewerChannels> channels{};
    Callbacks callbacks{};
    Timing timing{};
    std::string deviceID{};
    // Sessions approved without a password derive their punch token from it.
    std::string defaultApprovalPassword{};
    // None: hole punching and automatic routes are refused.
    std::optional<TCPPunchObservationEndpoint> punchObserver{};
    TCPPunchViewerRoute::Timing punchTiming{};
    // Tests shorten the media connection's tick and give the decode pipeline its decoder.
    std::function<void(PSCViewerTransportTiming&)> mediaTiming{};
    std::function<AppleVideoPipelineOptions()> pipelineOptions{};
    InstallationSettings relayNodes{};
    std::uint16_t relayNodePort = 43443;
    const Clock* clock = &SystemClock::shared();  // must outlive the object
    SessionE2EStore* e2e = nullptr;               // none: the shared store
    std::function<std::expected<UUID, CryptoError>()> uuids{};
  };

  static std::shared_ptr<KeloOutgoingSession> make(Configuration configuration);
  ~KeloOutgoingSession();
  KeloOutgoingSession(const KeloOutgoingSession&) = delete;
  KeloOutgoingSession& operator=(const KeloOutgoingSession&) = delete;

  // --- any thread
  void connect(std::string hostCode, std::string password, std::uint32_t sessionID,
               std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic, UUID logicalOwner,
               std::optional<UUID> clipboardContext, Completion completion);
  // Work stamped before this is refused: a stop or a gateway restart is on its way to the queue.
  void advanceFence() { fence_->advance(); }
  void sendInput(Bytes body, Completion completion);
  void requestInputBackend(bool hardware);
  void requestKeyframe();
  void selectDisplay(int index, Completion completion);
  void videoSnapshot(std::function<void(std::optional<AppleVideoPipelineSnapshot>)> completion);
  // Action number and status of a numbered host action request.
  void setOnHostResult(std::function<void(std::uint32_t, std::uint32_t)> onHostResult);

  // --- queue only
  // A gateway event no host took: the managed relay viewer's or the negotiation's.
  void receive(const GatewayEvent& event, std::uint64_t receivedAt);
  // A managed relay update for the viewer: a prompt, a grant or an end.
  void receiveManaged(const ManagedRelayUpdate& update);
  // The managed registration changed: a managed relay session ends.
  void managedRegistrationChanged();
  // Ends the session; `notifyPeer` tells the host through the gateway.
  void end(bool notifyPeer);
  // The closed session's unconfirmed file commit, once, for the state that says it closed.
  std::shared_ptr<const PSCFileTreeFinalization> takeFileFinalization();
  // A request negotiates or a recovery waits for the application's answer.
  bool held() const { return recoveryPending_ || negotiation_.has_value(); }
  bool streaming() const { return streaming_; }
  // The route this logical session started on; kept through teardown until the next connect.
  const std::optional<StartupRoute>& startupRoute() const { return startupRoute_; }

  struct Key {};
  KeloOutgoingSession(Key, Configuration configuration);

 private:
  struct MediaAttempt;

  template <class Body>
  auto hop(Body body) {
    return hopTo(weak_from_this(), queue_, std::move(body));
  }
  std::uint64_t uptimeNanos() const;
  void publish(const KeloDirectViewerState& state);
  void diagnose(const KeloControlDiagnostic& diagnostic);

  // ---- request and teardown
  void connectOnQueue(std::string hostCode, std::string password, std::uint32_t sessionID,
                      std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic,
                      UUID logicalOwner, std::optional<UUID> clipboardContext, std::uint64_t fence,
                      Completion completion);
  std::expected<void, std::error_code> beginRequest(const SessionInitRequest& request, const PSCViewerOptions& options,
                                                    std::optional<UUID> clipboardContext,
                                                    std::optional<GatewayEvent> event,
                                                    std::shared_ptr<AppleAutomaticRecoveryPlan> plan);
  void requestSent(std::uint64_t generation, std::error_code error);
  void handleAccepted(const GatewayEvent& event, std::uint64_t receivedAt, const SessionEndpoint& endpoint);
  void failSession(const std::string& reason);
  void endViewer(bool notifyPeer, bool preservingAutomatic);
  void closeMedia();
  void cancelTimer();
  void armTimeout(DispatchDuration limit, const char* reason);

  // ---- startup route promotion and recovery
  bool promoteStartupRoute();
  void captureContinuation(const GatewayEvent& event, std::uint64_t receivedAt);
  bool recoverViewer(AppleAutomaticRecoveryFailure failure);
  // After a failed media attempt with no target left: promotion before streaming, else recovery
  // for a lost or timed-out connection. True when the session goes on.
  bool continueAfterMediaFailure(const std::string& reason);
  // A failed media connection: the next address, a promotion, a recovery or the session's failure.
  void mediaFailed(const SessionInitRequest& request, const std::string& reason);
  void recoveryAnswered(bool proceed, std::uint64_t generation, std::uint64_t revision,
                        const SessionInitRequest& failed, const SessionInitRequest& request,
                        const PSCViewerOptions& options, std::shared_ptr<AppleAutomaticRecoveryPlan> plan,
                        GatewayEvent event, UUID clipboardContext);

  // ---- routes: hole punching and the managed relay viewer
  void beginPunch(const SessionEndpoint& endpoint);
  // The managed relay viewer of a route-R request under a managed epoch; none otherwise.
  std::expected<std::shared_ptr<ManagedRelayViewer>, std::error_code> makeManagedViewer(
      const SessionInitRequest& request);
  // Hands a gateway message to the managed relay viewer, which takes every one; false only when a
  // plain relay assignment replaced it (the managed relay optional), leaving the event to the negotiation.
  bool offerManagedViewer(const GatewayEvent& event, std::uint64_t receivedAt);
  void applyManagedViewer(const ManagedViewerUpdate& update);
  void endManagedViewer(std::optional<ManagedRelayControlError> reason);

  // ---- media attempts
  void beginCandidate(std::shared_ptr<NominatedPunchConnection> adopting, std::optional<TCPPunchCandidate> peer);
  bool attemptCurrent(const MediaAttempt& attempt) const;
  void diagnoseMedia(KeloControlDiagnostic::Phase phase, const SessionInitRequest& request);
  void mediaFrame(const MediaAttempt& attempt, const AppleDecodedVideoFrame& frame);
  void mediaState(const MediaAttempt& attempt, const PSCViewerTransportState& state);
  void mediaMessage(const MediaAttempt& attempt, const PSCTCPMessage& message);
  void mediaPermission(const MediaAttempt& attempt, std::uint32_t mask);

  // ======== Collaborators and settings
  const DispatchQueue queue_;
  const std::shared_ptr<KeloViewerGateway> gateway_;
  const std::shared_ptr<KeloViewerChannels> channels_;
  const Callbacks callbacks_;
  const Timing timing_;
  const std::string deviceID_;
  const std::string defaultApprovalPassword_;
  const std::optional<TCPPunchObservationEndpoint> punchObserver_;
  const TCPPunchViewerRoute::Timing punchTiming_;
  const std::function<void(PSCViewerTransportTiming&)> mediaTiming_;
  const std::function<AppleVideoPipelineOptions()> pipelineOptions_;
  const InstallationSettings relayNodes_;
  const std::uint16_t relayNodePort_;
  const Clock* const clock_;
  SessionE2EStore* const e2e_;
  const std::function<std::expected<UUID, CryptoError>()> uuids_;
  const std::shared_ptr<OutboundQueueBudget> inputSends_;
  const std::shared_ptr<OutboundQueueBudget> keyframeRequests_;
  const std::shared_ptr<OutboundQueueBudget> displayRequests_;
  const std::shared_ptr<KeloViewerSendFence> fence_ = std::make_shared<KeloViewerSendFence>();

  // ======== The logical session: one request and its recoveries
  std::uint64_t logicalRevision_ = 0;
  UUID logicalOwner_;
  std::unique_ptr<AppleAutomaticRecovery> automatic_;
  std::set<std::uint32_t> automaticIDs_;
  bool recoveryPending_ = false;
  bool recoveryAcknowledged_ = false;
  std::function<void(std::uint32_t, std::uint32_t)> onHostResult_;
  std::uint32_t hostActionRequest_ = 0;

  // ======== The current request
  std::uint64_t sessionGeneration_ = 0;
  std::optional<SessionNegotiationMachine> negotiation_;
  std::unique_ptr<DispatchTimer> timer_;
  // A streaming session's closed socket, held while the host's end may still come.
  std::unique_ptr<DispatchTimer> endGrace_;
  std::optional<PSCViewerOptions> options_;
  std::optional<UUID> clipboardContext_;
  std::optional<StartupRoute> startupRoute_;
  std::shared_ptr<PSCViewerAuthentication> viewerAuthentication_;
  std::shared_ptr<TCPPunchViewerRoute> punchRoute_;
  std::shared_ptr<ManagedRelayViewer> managedViewer_;
  std::vector<std::string> candidates_;
  std::uint16_t port_ = 0;
  std::shared_ptr<RelayConnection> relay_;
  bool textCommitSupported_ = false;

  // ======== The current media attempt
  std::uint64_t mediaGeneration_ = 0;
  std::shared_ptr<PSCViewerTransport> media_;
  std::shared_ptr<AppleVideoPipeline> pipeline_;
  bool streaming_ = false;
  std::uint32_t permissionMask_ = 0;
};

// `state` with the session's unconfirmed file commit when it says the session closed (ended,
// failed, stopped, or ready again after a stop) and carries none yet.
KeloDirectViewerState withFileFinalization(KeloDirectViewerState state, KeloOutgoingSession& session);

}  // namespace velmora
