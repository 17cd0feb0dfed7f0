#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"


#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Engine/KeloEngineDrain.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Engine/PSCFileSender.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"
#include "KeloMacCore/Host/KeloWebIncomingHost.hpp"
#include "KeloMacCore/Media/AppleRemoteAudio.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Routes/ManagedRelayControl.hpp"

namespace velmora {

std::shared_ptr<KeloDirectViewerSession> KeloDirectViewerSession::make(Configuration configuration) {
  auto incomingHost = std::move(configuration.incomingHost);
  auto approvalPassword = configuration.defaultApprovalPassword;
  auto webMedia = std::move(configuration.webMedia);
  auto aliasPasswordPrefix = std::move(configuration.aliasPasswordPrefix);
  auto fileClipboardTiming = std::move(configuration.fileClipboardTiming);
  auto registration = configuration.registration;
  auto control = std::move(configuration.managedRelayControl);
  auto natObservationHost = std::move(configuration.natObservationHost);
  auto policy = std::make_shared<const KeloIncomingPolicy>(incomingHost ? incomingHost->policy : KeloIncomingPolicy{});
  const auto gatewayTiming = configuration.gatewayTiming;
  auto sends = configuration.gatewaySends;
  const bool managed = configuration.enableManagedRelay;
  auto engine = std::make_shared<KeloDirectViewerSession>(Key{}, std::move(configuration));
  engine->buildRegistration(std::move(registration), std::move(control), managed, gatewayTiming, std::move(sends),
                            std::move(policy), std::move(natObservationHost));
  engine->buildIncomingHosts(std::move(incomingHost), std::move(approvalPassword), std::move(webMedia));
  engine->buildDeviceRequests(std::move(aliasPasswordPrefix));
  engine->buildChannels(std::move(fileClipboardTiming));
  return engine;
}

KeloDirectViewerSession::KeloDirectViewerSession(Key, Configuration configuration)
    : queue_(std::string(queueLabel)),
      drain_(std::make_shared<KeloEngineDrain>(queue_, configuration.timing.observationPoll)),
      timing_(configuration.timing),
      clock_(configuration.clock ? configuration.clock : &SystemClock::shared()),
      e2e_(configuration.e2e),
      uuids_(configuration.uuids ? std::move(configuration.uuids) : UUID::random),
      inputSends_(OutboundQueueBudget::make(64, 262'144)),
      keyframeRequests_(OutboundQueueBudget::make(1, 4)),
      displayRequests_(OutboundQueueBudget::make(8, 96)),
      mediaTiming_(std::move(configuration.mediaTiming)),
      punchTiming_(configuration.punchTiming),
      pipelineOptions_(std::move(configuration.pipelineOptions)),
      callbacks_(std::move(configuration.callbacks)),
      deviceID_(configuration.registration.deviceID),
      relayNodes_(configuration.relayNodes.value_or(InstallationSettings{})),
      relayNodePort_(configuration.relayNodePort),
      defaultApprovalPassword_(std::move(configuration.defaultApprovalPassword)) {
  if (configuration.punchObservation) {
    punchObserver_ = configuration.punchObservation;
  } else if (configuration.punchObserver) {
    punchObserver_ = TCPPunchObservationEndpoint{configuration.punchObserver->ip, configuration.punchObserver->port};
  }
}

void KeloDirectViewerSession::buildRegistration(LegacyDeviceRegistration registration,
                                                ManagedRelayControlFactory control, bool managedEnabled,
                                                RegisteredGatewayClient::Timing gatewayTiming,
                                                std::shared_ptr<OutboundQueueBudget> sends,
                                                std::shared_ptr<const KeloIncomingPolicy> policy,
                                                std::optional<std::string> natObservationHost) {
  // The control compares its clock with the gateway's receive times, which are real uptime.
  if (managedEnabled && !control) control = ManagedRelayControl::factory(relayNodes_);
  RegisteredGatewayClient::Options options;
  options.enableManagedRelay = managedEnabled;
  options.managedRelayControl = std::move(control);
  options.managedHostPolicy = std::move(policy);
  options.timing = gatewayTiming;
  options.sends = std::move(sends);
  options.e2e = e2e_;
  KeloGatewayRegistration::Callbacks callbacks{
      .onOnline = routed([](KeloDirectViewerSession& self, bool codeChanged) { self.gatewayOnline(codeChanged); }),
      .onRegistering =
          routed([](KeloDirectViewerSession& self) { self.publish(KeloDirectViewerState::registering()); }),
      .onLost = routed([](KeloDirectViewerSession& self, const std::string& reason) { self.gatewayLost(reason); }),
      .onEvent = routed([](KeloDirectViewerSession& self, const GatewayEvent& event, std::uint64_t receivedAt) {
        self.handleEvent(event, receivedAt);
      }),
      .onDiagnostic =
          routed([](KeloDirectViewerSession& self, const KeloControlDiagnostic& record) { self.diagnose(record); }),
      .onConnection = routed([](KeloDirectViewerSession& self, std::shared_ptr<GatewayConnectionEvidence> evidence) {
        if (self.callbacks_.onGatewayConnection) self.callbacks_.onGatewayConnection(std::move(evidence));
      }),
      .onManaged = routed(
          [](KeloDirectViewerSession& self, const ManagedRelayUpdate& update) { self.handleManaged(update); })};
  registration_ = KeloGatewayRegistration::make({.queue = queue_,
                                                 .clients = KeloGatewayRegistration::clients(std::move(registration),
                                                                                              std::move(options)),
                                                 .callbacks = std::move(callbacks),
                                                 .retirement = {.quiescence = timing_.gatewayQuiescence,
                                                                .retryDelay = timing_.retireRetryDelay,
                                                                .poll = timing_.observationPoll,
                                                                .maxRetiring = timing_.maxRetiringGateways,
                                                                .maxWaits = timing_.maxGatewayObservations},
                                                 .managedEnabled = managedEnabled,
                                                 .natObservationHost = std::move(natObservationHost),
                                                 .clock = clock_});
}

void KeloDirectViewerSession::buildChannels(std::function<void(PSCFileClipboardTiming&)> fileClipboardTiming) {
  channels_ = KeloViewerChannels::make({.queue = queue_,
                                        .callbacks = {.onClipboard = callbacks_.onClipboard,
                                                      .onClipboardError = callbacks_.onClipboardError,
                                                      .onFileClipboardState = callbacks_.onFileClipboardState,
                                                      .onFileState = callbacks_.onFileState},
                                        .fileClipboardTiming = std::move(fileClipboardTiming),
                                        .clock = clock_,
                                        .released = routed([](KeloDirectViewerSession& self,
                                                              std::weak_ptr<const void> owner) {
                                          self.released(std::move(owner));
                                        })});
}

void KeloDirectViewerSession::buildIncomingHosts(std::optional<KeloIncomingHostOptions> options,
                                                 std::string defaultApprovalPassword, AppleWebPrepare webMedia) {
  auto continuation = std::make_shared<AppleHostIncomingContinuation>();
  auto onState = [weak = weak_from_this()](const KeloIncomingState& state) {
    if (auto self = weak.lock(); self && self->callbacks_.onIncomingState) self->callbacks_.onIncomingState(state);
  };
  KeloHostDispatch::Configuration hosts{
      .continuation = continuation,
      .send =
          [weak = weak_from_this()](GatewayEvent event) {
            if (auto self = weak.lock()) self->sendThroughGateway(std::move(event), [] { return true; }, {});
          },
      .onState = onState,
      .engaged =
          [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->devices_->failAliases(GatewayAliasError::busy);
          },
      .released =
          [weak = weak_from_this()](std::weak_ptr<const void> owner) {
            if (auto self = weak.lock()) self->released(std::move(owner));
          }};
  // Without hosting options there is no incoming host; relayed requests are refused.
  if (!options) {
    hosts_ = std::make_unique<KeloHostDispatch>(std::move(hosts));
    return;
  }

  if (registration_->managedEnabled()) hosts.managed = makeManagedIncomingHost(options->prepareManaged, onState, continuation);
  auto diagnostic = [weak = weak_from_this()](const KeloControlDiagnostic& record) {
    if (auto self = weak.lock()) self->diagnose(record);
  };
  auto send = gatewaySend();
  auto authorizedSend = [weak = weak_from_this()](GatewayEvent event, std::function<bool()> authorization,
                                                  KeloGatewaySendCompletion completion) {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(GatewayTransportError::notReady);
      return;
    }
    self->sendThroughGateway(std::move(event), std::move(authorization), std::move(completion));
  };
  auto punchContext = [weak = weak_from_this()]() -> std::optional<TCPPunchObservationEndpoint> {
    auto self = weak.lock();
    return self ? self->registration_->hostPunchObserver() : std::nullopt;
  };
  // One count of failed password proofs for every admission of this device, so that guessing
  // through browsers and relayed requests together gains nothing.
  auto proofFailures = std::make_shared<KeloProofFailureLimiter>(*clock_);
  hosts.web = KeloWebIncomingHost::make({.queue = queue_,
                                            .policy = options->policy,
                                            .onState = onState,
                                            .send = authorizedSend,
                                            .prepare = std::move(webMedia),
                                            .timeout = timing_.webTimeout,
                                            .gatewayHost = [weak = weak_from_this()] {
                                              auto self = weak.lock();
                                              return self ? self->registration_->host() : std::string();
                                            },
                                            .proofFailures = proofFailures});
  KeloIncomingHost::Timing hostTiming;
  hostTiming.approval = timing_.incomingApproval;
  hostTiming.preparationDirect = timing_.incomingPreparation;
  KeloIncomingHost::Configuration host{.queue = queue_,
                                       .options = std::move(*options),
                                       .onState = std::move(onState),
                                       .send = std::move(send),
                                       .diagnostic = std::move(diagnostic),
                                       .continuation = continuation,
                                       .authorizedSend = std::move(authorizedSend),
                                       .punchContext = std::move(punchContext),
                                       .defaultApprovalPassword = std::move(defaultApprovalPassword),
                                       .timing = hostTiming,
                                       .clock = clock_,
                                       .e2e = e2e_,
                                       .proofFailures = std::move(proofFailures),
                                       // The host runs on this queue: a release is noted at once.
                                       .released = [weak = weak_from_this()](std::weak_ptr<const void> owner) {
                                         if (auto self = weak.lock()) self->released(std::move(owner));
                                       }};
  hosts.direct = KeloHostDispatch::direct(KeloIncomingHost::make(std::move(host)));
  hosts_ = std::make_unique<KeloHostDispatch>(std::move(hosts));
}

void KeloDirectViewerSession::buildDeviceRequests(std::string aliasPasswordPrefix) {
  devices_ = KeloDeviceRequests::make({.queue = queue_,
                                       .situation = [weak = weak_from_this()] {
                                         auto self = weak.lock();
                                         return self ? self->deviceSituation() : KeloDeviceRequests::Situation{};
                                       },
                                       .send = gatewaySend(),
                                       .hardwareID = deviceID_,
                                       .passwordPrefix = std::move(aliasPasswordPrefix),
                                       .aliasReply = timing_.aliasReply,
                                       .wakeReply = timing_.wakeReply,
                                       .wakeCooldown = timing_.wakeCooldown,
                                       .clock = clock_});
}

KeloDeviceRequests::Situation KeloDirectViewerSession::deviceSituation() const {
  return {.registered = registration_->client() && registration_->accessCode(),
          .ownCode = registration_->accessCode().value_or(std::string()),
          .managedUnavailable = registration_->managedUnavailable(),
          .trusted = registration_->trusted(),
          .viewerHeld = recoveryPending_ || negotiation_.has_value(),
          .streaming = streaming_,
          .hostsBusy = hosts_->busy()};
}

std::function<void(GatewayEvent, std::function<void(std::error_code)>)> KeloDirectViewerSession::gatewaySend() {
  return [weak = weak_from_this()](GatewayEvent event, KeloGatewaySendCompletion completion) {
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(GatewayTransportError::notReady);
      return;
    }
    self->sendThroughGateway(std::move(event), [] { return true; }, std::move(completion));
  };
}

// Nothing is published and nobody is told: a polite end is stopViewer's and
// stopGatewayAndQuiesce's work, which the owner runs before letting go.
KeloDirectViewerSession::~KeloDirectViewerSession() {
  viewerFence_->advance();
  if (automatic_) automatic_->clear();
  timer_.reset();
  if (media_) media_->stop();
  if (pipeline_) pipeline_->stop();
}

// ---------------------------------------------------------------- state and callbacks

std::uint64_t KeloDirectViewerSession::uptimeNanos() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

void KeloDirectViewerSession::publish(const KeloDirectViewerState& state) {
  if (callbacks_.onState) callbacks_.onState(state);
}

void KeloDirectViewerSession::diagnose(const KeloControlDiagnostic& diagnostic) {
  if (callbacks_.onDiagnostic) callbacks_.onDiagnostic(diagnostic);
}

void KeloDirectViewerSession::sendThroughGateway(GatewayEvent event, std::function<bool()> authorization,
                                                 Completion completion) {
  registration_->send(std::move(event), std::move(authorization), false, std::move(completion));
}

bool KeloDirectViewerSession::hostBehindOtherNAT(std::string_view hostPublic, std::string_view hostInside,
                                                 const std::optional<std::string>& mine) {
  return KeloViewerMessages::hostBehindOtherNAT(hostPublic, hostInside, mine);
}

bool KeloDirectViewerSession::setAudioEnabled(bool enabled) { return channels_->setAudioEnabled(enabled); }

void KeloDirectViewerSession::setOnHostResult(std::function<void(std::uint32_t, std::uint32_t)> onHostResult) {
  queue_.async([weak = weak_from_this(), onHostResult = std::move(onHostResult)]() mutable {
    if (auto self = weak.lock()) self->onHostResult_ = std::move(onHostResult);
  });
}

}  // namespace velmora
