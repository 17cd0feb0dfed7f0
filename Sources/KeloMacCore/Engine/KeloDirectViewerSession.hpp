#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"
#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Host/AppleWebHostResource.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Media/AppleRemoteAudio.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Ports/GatewayWakeError.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

class AppleHostIncomingContinuation;
class GatewayConnectionEvidence;
class KeloDeviceRequests;
class KeloEngineDrain;
class KeloEngineManagedHost;
class KeloGatewayRegistration;
class KeloHostDispatch;
class KeloOutgoingSession;
class KeloViewerChannels;
class OutboundQueueBudget;
class PSCFileClient;
class PSCFileClipboardOffer;
class PSCFileClipboardTarget;
class SessionE2EStore;
struct AppleDecodedVideoFrame;
struct AppleVideoPipelineOptions;
struct AppleVideoPipelineSnapshot;
struct PSCFileClientState;
struct PSCFileClipboardState;
struct PSCFileClipboardTiming;
struct PSCStreamInfo;
struct PSCViewerTransportTiming;

// The session engine of this device. It holds five owners, each with its own state on the one
// queue, and routes between them: the gateway registration (KeloGatewayRegistration), whose events
// go first to the alias and wake requests (KeloDeviceRequests), then to host dispatch
// (KeloHostDispatch), then to the outgoing viewer session (KeloOutgoingSession), which drives the
// viewer's channels (KeloViewerChannels). Every mutable field lives on `queue`; callbacks run there
// too. Closures handed to other objects hold the engine weakly, so the owner decides its lifetime;
// dropping the last reference stops everything silently.
class KeloDirectViewerSession : public std::enable_shared_from_this<KeloDirectViewerSession> {
 public:
  // Every time limit the engine keeps; tests shorten them.
  struct Timing {
    DispatchDuration negotiationWithPassword = std::chrono::seconds(8);
    DispatchDuration negotiationWithoutPassword = std::chrono::seconds(90);  // the host's user approves by hand
    DispatchDuration negotiationManaged = std::chrono::seconds(120);
    double gatewayQuiescence = 8.0;  // seconds given to each replaced client
    DispatchDuration retireRetryDelay = std::chrono::seconds(1);
    DispatchDuration observationPoll = std::chrono::milliseconds(10);
    std::size_t maxRetiringGateways = 31;
    std::size_t maxGatewayObservations = 16;
    DispatchDuration webTimeout = std::chrono::seconds(30);
    DispatchDuration incomingApproval = std::chrono::seconds(30);
    DispatchDuration incomingPreparation = std::chrono::seconds(8);
    DispatchDuration wakeReply = std::chrono::seconds(8);
    DispatchDuration wakeCooldown = std::chrono::seconds(5);
    DispatchDuration aliasReply = std::chrono::seconds(8);     // alias look-ups and changes
    DispatchDuration recoveryReply = std::chrono::seconds(5);  // the application's answer to a recovery
    // How long either side waits, after its media socket closed, for the peer's "session.end".
    DispatchDuration endGrace = std::chrono::milliseconds(1500);
  };

  struct Callbacks {
    std::function<void(const KeloDirectViewerState&)> onState;
    std::function<void(const AppleDecodedVideoFrame&)> onFrame;
    std::function<void(const PSCStreamInfo&)> onInfo;
    std::function<void(std::uint32_t, const PSCStreamInfo&)> onSessionInfo;
    std::function<void(std::uint32_t, const AppleDecodedVideoFrame&)> onSessionFrame;
    // Session id, permission bits, committed text accepted.
    std::function<void(std::uint32_t, std::uint32_t, bool)> onInputState;
    std::function<void(std::uint32_t, const PSCClipboardWire::Content&)> onClipboard;
    std::function<void(std::uint32_t)> onClipboardError;
    std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
    std::function<void(const KeloIncomingState&)> onIncomingState;
    std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onGatewayConnection;
    // Announces an automatic reconnection; the completion says whether to go on.
    std::function<void(const KeloViewerRecovery&, std::function<void(bool)>)> onRecovery;
    // The file clipboard's snapshots, from whichever queue changed it; their sequence orders them.
    std::function<void(const PSCFileClipboardState&)> onFileClipboardState;
    // The file client's state, on the file client's queue.
    std::function<void(const PSCFileClientState&)> onFileState;
  };

  struct Configuration {
    LegacyDeviceRegistration registration;
    // An observation service as address and port; used only without `punchObservation`.
    std::optional<TCPPunchCandidate> punchObserver;
    Callbacks callbacks;
    // Present when this device hosts.
    std::optional<KeloIncomingHostOptions> incomingHost;
    // The media channel of browser viewers when hosting; none: the real one on this display.
    AppleWebPrepare webMedia;
    bool enableManagedRelay = false;
    std::optional<TCPPunchObservationEndpoint> punchObservation;

    // The gateway client's managed relay control; none: with the managed relay enabled, the
    // relay routes' own control, its node host names from `relayNodes`.
    ManagedRelayControlFactory managedRelayControl;
    std::optional<InstallationSettings> relayNodes;
    // The managed relay nodes' port; tests move it, since the node's own port cannot be bound.
    std::uint16_t relayNodePort = 43443;
    // The shared default approval password (an installation setting) for the direct host.
    std::string defaultApprovalPassword;
    // The NAT observation service of the default gateway (an installation setting); none: hosts
    // on the default gateway have no observation endpoint.
    std::optional<std::string> natObservationHost;
    // The alias management password prefix (an installation setting).
    std::string aliasPasswordPrefix = "kelo-alias-1";

    // Tests shorten the media connection's tick and drive its clock, give the decode pipeline its
    // decoder and the file clipboard its clock.
    std::function<void(PSCViewerTransportTiming&)> mediaTiming;
    std::function<AppleVideoPipelineOptions()> pipelineOptions;
    std::function<void(PSCFileClipboardTiming&)> fileClipboardTiming;
    TCPPunchViewerRoute::Timing punchTiming;
    // The remote audio's decoder and output; none: Opus to the user's PulseAudio server.
    AppleRemoteAudio::Factory audioOutput;

    Timing timing;
    RegisteredGatewayClient::Timing gatewayTiming;
    std::shared_ptr<OutboundQueueBudget> gatewaySends;  // none: each gateway client has its own
    const Clock* clock = nullptr;    // none: the system clock
    SessionE2EStore* e2e = nullptr;  // none: the shared store
    // Where the engine's UUIDs come from; none: the secure random source. Tests make it fail.
    std::function<std::expected<UUID, CryptoError>()> uuids;
  };

  using Completion = std::function<void(std::error_code)>;
  using QuiescenceCompletion = std::function<void(GatewayQuiescenceResult)>;

  static constexpr std::string_view queueLabel = "velmora.apple.viewer.session";
  static constexpr std::uint16_t protectedRegistrationPort = 17985;
  static constexpr std::uint16_t managedOptionalPort = 17984;
  static constexpr double minQuiescenceTimeout = 0.05;
  static constexpr double maxQuiescenceTimeout = 8.0;

  // Builds the engine and its host-side objects; starts nothing.
  static std::shared_ptr<KeloDirectViewerSession> make(Configuration configuration);
  ~KeloDirectViewerSession();
  KeloDirectViewerSession(const KeloDirectViewerSession&) = delete;
  KeloDirectViewerSession& operator=(const KeloDirectViewerSession&) = delete;

  const DispatchQueue& queue() const { return queue_; }

  // --- gateway (any thread) ---
  std::expected<void, std::error_code> startGateway(std::string_view host, int port);
  // Registration resumed after a pause: the gateway must assign this code again.
  std::expected<void, std::error_code> startGateway(std::string_view host, int port,
                                                    std::string_view expectedAccessCode);
  // Stops the engine, then waits (0.05 to 8 s) for every replaced client to go quiet.
  void stopGatewayAndQuiesce(double timeoutSeconds, QuiescenceCompletion completion);
  // For quitting: stops as stopGatewayAndQuiesce does, stops and lets go of the host side and
  // the audio, and waits (0.05 to 8 s in all) until the gateway clients, media connections,
  // punch routes, decode pipelines, host resources and the audio went quiet. Afterwards the
  // engine starts nothing. The completion runs on the queue unless the engine is destroyed first.
  void shutdown(double timeoutSeconds, QuiescenceCompletion completion);

  // --- viewer (any thread; completions on the queue) ---
  void connect(std::string hostCode, std::string password, std::uint32_t sessionID,
               std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic, UUID logicalOwner,
               std::optional<UUID> clipboardContext, Completion completion);
  void stopViewer();
  void stop();

  // --- viewer commands ---
  void sendInput(Bytes body, Completion completion);
  void requestInputBackend(bool hardware);
  void requestKeyframe();
  void selectDisplay(int index, Completion completion);
  void sendClipboard(PSCClipboardWire::Content content, Completion completion);
  // The query id; the target itself arrives as file-clipboard state.
  void requestFileClipboardTarget(std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion);
  void cancelFileClipboardTarget(std::uint64_t id);
  void pasteClipboardFiles(std::vector<std::filesystem::path> sources, std::shared_ptr<PSCFileClipboardTarget> target,
                           std::function<void(bool)> completion);
  void downloadClipboardFiles(std::shared_ptr<PSCFileClipboardOffer> offer, std::filesystem::path destinationFolder,
                              std::optional<std::filesystem::path> securityScopedAccess,
                              std::function<void(bool)> completion);
  void videoSnapshot(std::function<void(std::optional<AppleVideoPipelineSnapshot>)> completion);
  // The viewer's file client: browsing, uploads and downloads go to it directly (any thread).
  const std::shared_ptr<PSCFileClient>& files() const;
  // Action number and status of a numbered host action request; set by the model.
  void setOnHostResult(std::function<void(std::uint32_t, std::uint32_t)> onHostResult);

  // --- host commands (any thread) ---
  void approveIncoming(UUID id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                       std::optional<KeloIncomingClipboardSelection> clipboard);
  void rejectIncoming(UUID id);
  void stopIncoming();
  void stopIncomingFiles();
  void stopIncomingClipboard();

  // --- aliases and wake (any thread; completions on the queue) ---
  void resolveAlias(std::string alias, UUID requestID, std::function<void(std::expected<std::string, GatewayAliasError>)> completion);
  void cancelAliasLookup(UUID requestID);
  void changeAlias(std::string alias, std::string password, GatewayAliasMutation operation, UUID requestID,
                   std::function<void(std::expected<std::string, GatewayAliasError>)> completion);
  void cancelAliasMutation(UUID requestID);
  void requestWake(std::string target, UUID requestID, std::function<void(GatewayWakeResult)> completion);
  void cancelWake(UUID requestID);

  // --- audio (any thread) ---
  bool setAudioEnabled(bool enabled);
  AppleRemoteAudio::Snapshot audioSnapshot() const;

  // True when the host's public address is known, differs from `mine` and is none of its inside
  // addresses (a comma-separated list).
  static bool hostBehindOtherNAT(std::string_view hostPublic, std::string_view hostInside,
                                 const std::optional<std::string>& mine);

  struct Key {};
  KeloDirectViewerSession(Key, Configuration configuration);

 private:
  // ---- construction: each owner is built once, from the configuration make() was given
  void build(Configuration configuration);
  void buildRegistration(Configuration& configuration, std::shared_ptr<const KeloIncomingPolicy> policy);
  void buildIncomingHosts(std::optional<KeloIncomingHostOptions> options, std::string defaultApprovalPassword,
                          AppleWebPrepare webMedia);
  std::shared_ptr<KeloEngineManagedHost> makeManagedIncomingHost(
      KeloManagedHostPrepare prepare, std::function<void(const KeloIncomingState&)> onState,
      std::shared_ptr<AppleHostIncomingContinuation> continuation);
  void buildOutgoing(Configuration& configuration);
  // A callback for an owner on this queue: holds the engine weakly and runs the body at once.
  template <class Body>
  auto routed(Body body) {
    return [weak = weak_from_this(), body = std::move(body)](auto&&... args) {
      if (auto self = weak.lock()) body(*self, std::forward<decltype(args)>(args)...);
    };
  }
  // A send through the current gateway client for the objects the engine builds around itself;
  // without an engine or a client it completes with notReady.
  std::function<void(GatewayEvent, std::function<void(std::error_code)>)> gatewaySend();
  std::uint64_t uptimeNanos() const;
  void publish(const KeloDirectViewerState& state);
  void diagnose(const KeloControlDiagnostic& diagnostic);
  void sendThroughGateway(GatewayEvent event, std::function<bool()> authorization, Completion completion);
  // An owner stopped and let go of; a shutdown waits until it is gone.
  void released(std::weak_ptr<const void> owner);

  // ---- routing
  std::expected<void, std::error_code> startGateway(const GatewayDialPlan& plan,
                                                    std::optional<std::string> expectedAccessCode);
  void startGatewayOnQueue(GatewayDialPlan plan, std::optional<std::string> expectedAccessCode);
  void gatewayOnline(bool codeChanged);
  void gatewayLost(const std::string& reason);
  void stopGatewayState();
  // At every start and stop: the host requests and the viewer session end with their peers told
  // through the current client, a pending alias request fails; the client is retired after.
  void endSessionsTellingPeers();
  void handleEvent(const GatewayEvent& event, std::uint64_t receivedAt);
  void handleManaged(const ManagedRelayUpdate& update);
  void shutDownOnQueue();

  DispatchQueue queue_;
  std::shared_ptr<KeloEngineDrain> drain_;
  bool shutDown_ = false;
  const Timing timing_;
  const Clock* clock_;
  SessionE2EStore* e2e_;
  Callbacks callbacks_;
  // Until make() built the owners from it.
  std::unique_ptr<Configuration> setup_;

  // The owners, in the order they are built; each lives on queue_.
  std::shared_ptr<KeloGatewayRegistration> registration_;
  std::unique_ptr<KeloHostDispatch> hosts_;
  std::shared_ptr<KeloDeviceRequests> devices_;
  std::shared_ptr<KeloViewerChannels> channels_;
  std::shared_ptr<KeloOutgoingSession> outgoing_;
};

}  // namespace velmora
