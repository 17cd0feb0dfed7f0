/*
 * Builds the five owners of the engine, wires them to one another, and then serves as a thin front
 * that passes public calls to them. Construction runs in the order registration, host dispatch,
 * device requests, viewer channels and outgoing session; some callbacks reach owners that are
 * built later, so none of those may fire before make() has finished. Outgoing events from the
 * hosts and the device requests pass through sendThroughGateway to the registration, while owners
 * that were let go of are reported to the drain. Host commands and the two stop calls hop to the
 * queue here; the other commands go straight to their owner on the caller's thread.
 */
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

#include <utility>

#include "KeloMacCore/Engine/KeloDeviceRequests.hpp"
#include "KeloMacCore/Engine/KeloEngineDrain.hpp"
#include "KeloMacCore/Engine/KeloGatewayRegistration.hpp"
#include "KeloMacCore/Engine/KeloHostDispatch.hpp"
#include "KeloMacCore/Engine/KeloIncomingStateRelay.hpp"
#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Host/KeloManagedIncomingHost.hpp"
#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"
#include "KeloMacCore/Host/KeloWebIncomingHost.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"
#include "KeloMacCore/Routes/ManagedRelayControl.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"

namespace velmora {

// The session header only forward-declares KeloGatewayRegistration and so states this port itself.
// Changing one of the two constants alone stops the build here instead of letting them drift
// apart.
static_assert(KeloDirectViewerSession::managedOptionalPort == KeloGatewayRegistration::managedOptionalPort);

// ---------------------------------------------------------------- construction

std::shared_ptr<KeloDirectViewerSession> KeloDirectViewerSession::make(Configuration configuration) {
  // Construction takes two steps because weak_from_this() yields an empty pointer until a
  // shared_ptr owns the object. Closures made inside the constructor would therefore never find
  // the engine again; build() runs once the shared_ptr exists.
  auto engine = std::make_shared<KeloDirectViewerSession>(Key{}, std::move(configuration));
  // Taking the configuration out of setup_ leaves that member null, so the engine keeps no second
  // copy of the settings and build() has its input only once.
  engine->build(std::move(*std::exchange(engine->setup_, nullptr)));
  return engine;
}

// Members are initialised in the order the class declares them. queue_ comes first because drain_
// is built from it, and setup_ comes last because it moves the whole configuration away after
// timing, clock, store and callbacks were copied from it. The clock and the store are held as
// plain pointers, so whoever supplies them must keep them alive as long as the engine.
KeloDirectViewerSession::KeloDirectViewerSession(Key, Configuration configuration)
    : queue_(std::string(queueLabel)),
      drain_(std::make_shared<KeloEngineDrain>(queue_, configuration.timing.observationPoll)),
      timing_(configuration.timing),
      clock_(configuration.clock ? configuration.clock : &SystemClock::shared()),
      e2e_(configuration.e2e),
      callbacks_(configuration.callbacks),
      setup_(std::make_unique<Configuration>(std::move(configuration))) {}

// Nothing is published and nobody is told: a polite end is stopViewer's and
// stopGatewayAndQuiesce's work, which the owner runs before letting go. The owners stop what they
// run as they go.
KeloDirectViewerSession::~KeloDirectViewerSession() = default;

// The builders take fields out of this one configuration bit by bit, so their order matters twice:
// a later owner may need an earlier one, and a field that was moved is no longer there for the
// next reader.
void KeloDirectViewerSession::build(Configuration configuration) {
  // The policy is copied here, before the hosting options are moved into buildIncomingHosts. A
  // device that does not host still gets a default policy, so the registration is never handed a
  // null pointer.
  auto policy = std::make_shared<const KeloIncomingPolicy>(configuration.incomingHost ? configuration.incomingHost->policy
                                                                                      : KeloIncomingPolicy{});
  // The registration has to exist first: buildIncomingHosts asks it at once whether the managed
  // relay is enabled, and buildOutgoing hands it to the viewer session.
  buildRegistration(configuration, std::move(policy));
  // The default approval password is copied, not moved, because buildOutgoing needs it again for
  // the viewer side.
  buildIncomingHosts(std::move(configuration.incomingHost), configuration.defaultApprovalPassword,
                     std::move(configuration.webMedia));
  // The device requests own no view of the other owners; they ask for a fresh Situation through
  // this closure. It dereferences outgoing_, which is still null at this point, so it must not be
  // called before build() has returned.
  devices_ = KeloDeviceRequests::make({.queue = queue_,
                                       .situation = [weak = weak_from_this()] {
                                         auto self = weak.lock();
                                         // With the engine gone, a default Situation is the
                                         // answer, so the caller needs no separate case for it.
                                         if (!self) return KeloDeviceRequests::Situation{};
                                         const auto& registration = *self->registration_;
                                         // Being connected is not enough to count as registered:
                                         // the gateway must also have assigned an access code.
                                         // While connected without a code, registered is false and
                                         // ownCode is an empty string.
                                         return KeloDeviceRequests::Situation{
                                             .registered = registration.connected() && registration.accessCode(),
                                             .ownCode = registration.accessCode().value_or(std::string()),
                                             .managedUnavailable = registration.managedUnavailable(),
                                             .trusted = registration.trusted(),
                                             .viewerHeld = self->outgoing_->held(),
                                             .streaming = self->outgoing_->streaming(),
                                             .hostsBusy = self->hosts_->busy()};
                                       },
                                       .send = gatewaySend(),
                                       .hardwareID = configuration.registration.deviceID,
                                       .passwordPrefix = std::move(configuration.aliasPasswordPrefix),
                                       .aliasReply = timing_.aliasReply,
                                       .wakeReply = timing_.wakeReply,
                                       .wakeCooldown = timing_.wakeCooldown,
                                       .clock = clock_});
  // Built before the outgoing session, which receives this same object and shares it with the
  // engine. The user's callbacks are copied in, so callbacks_ stays whole for the other owners.
  channels_ = KeloViewerChannels::make({.queue = queue_,
                                        .callbacks = {.onClipboard = callbacks_.onClipboard,
                                                      .onClipboardError = callbacks_.onClipboardError,
                                                      .onFileClipboardState = callbacks_.onFileClipboardState,
                                                      .onFileState = callbacks_.onFileState},
                                        .fileClipboardTiming = std::move(configuration.fileClipboardTiming),
                                        .audioOutput = std::move(configuration.audioOutput),
                                        .clock = clock_,
                                        .released = routed([](KeloDirectViewerSession& self,
                                                              std::weak_ptr<const void> owner) {
                                          self.released(std::move(owner));
                                        })});
  // Comes last because it needs both the registration and the channels, and because it moves the
  // remaining fields out of the configuration.
  buildOutgoing(configuration);
}

// Takes the configuration by reference and moves out only what no later builder reads. The
// registration record is left in place, since build() and buildOutgoing still take the device ID
// from it.
void KeloDirectViewerSession::buildRegistration(Configuration& configuration,
                                                std::shared_ptr<const KeloIncomingPolicy> policy) {
  // A control supplied by the configuration wins and is passed on even when the managed relay is
  // disabled. The default factory is made only when the relay is enabled and none was supplied,
  // with empty installation settings if no relay nodes are given.
  auto control = std::move(configuration.managedRelayControl);
  // The control compares its clock with the gateway's receive times, which are real uptime.
  if (configuration.enableManagedRelay && !control)
    control = ManagedRelayControl::factory(configuration.relayNodes.value_or(InstallationSettings{}));
  RegisteredGatewayClient::Options options;
  options.enableManagedRelay = configuration.enableManagedRelay;
  options.managedRelayControl = std::move(control);
  options.managedHostPolicy = std::move(policy);
  options.timing = configuration.gatewayTiming;
  options.sends = configuration.gatewaySends;
  options.e2e = e2e_;
  // Each callback goes through routed(), which locks the engine for the length of the call. Events
  // that arrive after the last outside reference was dropped are ignored, and the registration
  // does not keep the engine alive through them.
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
        // The user's callbacks are optional, and calling an empty std::function throws, hence the
        // test.
        if (self.callbacks_.onGatewayConnection) self.callbacks_.onGatewayConnection(std::move(evidence));
      }),
      .onManaged = routed(
          [](KeloDirectViewerSession& self, const ManagedRelayUpdate& update) { self.handleManaged(update); })};
  // The registration is given a maker of clients, not a single client, since it replaces them over
  // time. Code elsewhere must therefore ask it for the current client at each use and not keep the
  // pointer.
  registration_ = KeloGatewayRegistration::make(
      {.queue = queue_,
       .clients = KeloGatewayRegistration::clients(configuration.registration, std::move(options)),
       .callbacks = std::move(callbacks),
       .retirement = {.quiescence = timing_.gatewayQuiescence,
                      .retryDelay = timing_.retireRetryDelay,
                      .poll = timing_.observationPoll,
                      .maxRetiring = timing_.maxRetiringGateways,
                      .maxWaits = timing_.maxGatewayObservations},
       .managedEnabled = configuration.enableManagedRelay,
       .natObservationHost = std::move(configuration.natObservationHost),
       .clock = clock_});
}

// ---------------------------------------------------------------- the incoming hosts

void KeloDirectViewerSession::buildIncomingHosts(std::optional<KeloIncomingHostOptions> options,
                                                 std::string defaultApprovalPassword, AppleWebPrepare webMedia) {
  // One continuation object is shared by the dispatch, the managed host and the direct host, so
  // all three see the same state. Creating one per host would separate them.
  auto continuation = std::make_shared<AppleHostIncomingContinuation>();
  // Every host and the dispatch report through one relay, so the user sees the last one that changed.
  auto relay = std::make_shared<KeloIncomingStateRelay>([weak = weak_from_this()](const KeloIncomingState& state) {
    if (auto self = weak.lock(); self && self->callbacks_.onIncomingState) self->callbacks_.onIncomingState(state);
  });
  // Holds the relay strongly, while the relay holds the engine weakly. Hosts can thus keep this
  // closure without forming an ownership cycle through the engine.
  auto onState = [relay](const KeloIncomingState& state) { relay->publish(state); };
  // The dispatch configuration is filled in stages: the common callbacks here, then the managed,
  // web and direct hosts below if this device hosts. It is moved into the dispatch only when
  // complete.
  KeloHostDispatch::Configuration hosts{
      .continuation = continuation,
      .send =
          [weak = weak_from_this()](GatewayEvent event) {
            // These events carry no condition of their own, so the authorization always says yes,
            // and the empty completion means that a failed send is not reported back to the
            // dispatch.
            if (auto self = weak.lock()) self->sendThroughGateway(std::move(event), [] { return true; }, {});
          },
      .onState = onState,
      .engaged =
          [weak = weak_from_this()] {
            // When the dispatch reports itself engaged, pending alias requests fail with busy
            // right away and do not wait for their reply timeout. devices_ is built after the
            // hosts, so this relies on no engagement during construction.
            if (auto self = weak.lock()) self->devices_->failAliases(GatewayAliasError::busy);
          },
      .released =
          [weak = weak_from_this()](std::weak_ptr<const void> owner) {
            if (auto self = weak.lock()) self->released(std::move(owner));
          }};
  // Without hosting options there is no incoming host; relayed requests are refused.
  if (!options) {
    // The dispatch is still created, only without hosts in it. Other code calls hosts_ without a
    // null test and depends on that.
    hosts_ = std::make_unique<KeloHostDispatch>(std::move(hosts));
    return;
  }

  // Must come before the options are moved into the direct host's configuration, because it copies
  // prepareManaged from them. Without the managed relay, hosts.managed keeps its default value.
  if (registration_->managedEnabled()) hosts.managed = makeManagedIncomingHost(options->prepareManaged, onState, continuation);
  auto diagnostic = [weak = weak_from_this()](const KeloControlDiagnostic& record) {
    if (auto self = weak.lock()) self->diagnose(record);
  };
  auto send = gatewaySend();
  // Unlike gatewaySend(), this lets the caller attach its own condition to the event. The
  // predicate travels with the event to the registration and is not evaluated here.
  auto authorizedSend = [weak = weak_from_this()](GatewayEvent event, std::function<bool()> authorization,
                                                  KeloGatewaySendCompletion completion) {
    auto self = weak.lock();
    if (!self) {
      // The sender may be waiting for an answer, so a vanished engine is reported as notReady and
      // not passed over in silence.
      if (completion) completion(GatewayTransportError::notReady);
      return;
    }
    self->sendThroughGateway(std::move(event), std::move(authorization), std::move(completion));
  };
  // Asked anew at each call, so the answer follows the gateway in use at that moment. No engine
  // and no known observer look the same to the host: both give nullopt.
  auto punchContext = [weak = weak_from_this()]() -> std::optional<TCPPunchObservationEndpoint> {
    auto self = weak.lock();
    return self ? self->registration_->hostPunchObserver() : std::nullopt;
  };
  // One count of failed password proofs for every admission of this device, so that guessing
  // through browsers and relayed requests together gains nothing.
  auto proofFailures = std::make_shared<KeloProofFailureLimiter>(*clock_);
  // The web host gets copies of the policy, onState, authorizedSend and the failure counter. The
  // direct host below takes the originals by move, so this block has to stay ahead of it.
  hosts.web = KeloWebIncomingHost::make({.queue = queue_,
                                            .policy = options->policy,
                                            .onState = onState,
                                            .send = authorizedSend,
                                            .prepare = std::move(webMedia),
                                            .timeout = timing_.webTimeout,
                                            .gatewayHost = [weak = weak_from_this()] {
                                              // Read when needed, because the gateway may be
                                              // chosen or changed long after this object was
                                              // built. An empty string stands for an engine that
                                              // is gone.
                                              auto self = weak.lock();
                                              return self ? self->registration_->host() : std::string();
                                            },
                                            .proofFailures = proofFailures});
  // Only these three limits come from the engine's timing; the remaining fields of the host's
  // Timing keep their own defaults.
  KeloIncomingHost::Timing hostTiming;
  hostTiming.approval = timing_.incomingApproval;
  hostTiming.preparationDirect = timing_.incomingPreparation;
  hostTiming.peerEndGrace = timing_.endGrace;
  // Last user of the locals above: the options, closures and failure counter are moved in here and
  // are not to be read afterwards. The continuation is copied.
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

// The managed host runs on this queue and reaches the relay control through the current client.
std::shared_ptr<KeloEngineManagedHost> KeloDirectViewerSession::makeManagedIncomingHost(
    KeloManagedHostPrepare prepare, std::function<void(const KeloIncomingState&)> onState,
    std::shared_ptr<AppleHostIncomingContinuation> continuation) {
  using Completion = KeloManagedIncomingHost::Completion;
  // All closures below share this weak pointer, so the managed host never extends the engine's
  // life.
  std::weak_ptr<KeloDirectViewerSession> weak = weak_from_this();
  KeloManagedIncomingHost::Configuration host;
  host.queue = queue_;
  host.prepare = std::move(prepare);
  host.onState = std::move(onState);
  // The client is looked up at the moment of approval, since the one present at construction may
  // have been replaced. A missing engine and a missing client both end as notReady. The completion
  // is called without a null test, so the managed host has to pass a callable one.
  host.approveControl = [weak](UUID id, bool inputRequested, Completion completion) {
    auto self = weak.lock();
    auto* client = self ? self->registration_->client() : nullptr;
    if (!client) return completion(make_error_code(ManagedRelayControlError::notReady));
    client->approveManagedRelay(id, inputRequested, std::move(completion));
  };
  host.acknowledge = [weak](ManagedRelayHostSession session, Completion completion) {
    auto self = weak.lock();
    auto* client = self ? self->registration_->client() : nullptr;
    if (!client) return completion(make_error_code(ManagedRelayControlError::notReady));
    client->acknowledgeManagedHost(std::move(session), std::move(completion));
  };
  // Closing has no completion: with no current client there is no control to tell, and the call
  // does nothing.
  host.closeControl = [weak](UUID id, std::optional<KeloIncomingFailure> failure) {
    auto self = weak.lock();
    if (auto* client = self ? self->registration_->client() : nullptr) client->closeManagedHost(id, failure);
  };
  host.continuation = std::move(continuation);
  // No client gives nullopt, the same answer as for an optional without a request, so the managed
  // host handles both in one way.
  host.lookupContinuation = [weak](UUID id, std::function<void(std::optional<AppleHostResumeRequest>)> completion) {
    auto self = weak.lock();
    auto* client = self ? self->registration_->client() : nullptr;
    if (!client) return completion(std::nullopt);
    client->managedHostContinuation(id, std::move(completion));
  };
  host.timing.approval = timing_.incomingApproval;
  return KeloManagedIncomingHost::make(std::move(host));
}

// Final reader of the configuration, hence the many moves. Callbacks are copied from callbacks_,
// which the engine itself goes on using for its own states and diagnostics.
void KeloDirectViewerSession::buildOutgoing(Configuration& configuration) {
  // A complete observation endpoint takes precedence. The plain address and port are turned into
  // one only when it is absent, and with neither the outgoing session gets nullopt.
  std::optional<TCPPunchObservationEndpoint> punchObserver = configuration.punchObservation;
  if (!punchObserver && configuration.punchObserver)
    punchObserver = TCPPunchObservationEndpoint{configuration.punchObserver->ip, configuration.punchObserver->port};
  outgoing_ = KeloOutgoingSession::make(
      {.queue = queue_,
       .gateway = registration_,
       .channels = channels_,
       .callbacks = {.onState = callbacks_.onState,
                     .onDiagnostic = callbacks_.onDiagnostic,
                     .onFrame = callbacks_.onFrame,
                     .onInfo = callbacks_.onInfo,
                     .onSessionInfo = callbacks_.onSessionInfo,
                     .onSessionFrame = callbacks_.onSessionFrame,
                     .onInputState = callbacks_.onInputState,
                     .onRecovery = callbacks_.onRecovery,
                     .othersBusy =
                         [weak = weak_from_this()] {
                           auto self = weak.lock();
                           // Collects what the outgoing session cannot see for itself: a pending
                           // alias request, a pending wake or a busy host each suffice for true.
                           // With the engine gone the answer is false.
                           return self && (self->devices_->aliasPending() || self->devices_->wakePending() ||
                                           self->hosts_->busy());
                         },
                     .starting = routed([](KeloDirectViewerSession& self) { self.hosts_->clearContinuation(); }),
                     .released = routed([](KeloDirectViewerSession& self, std::weak_ptr<const void> owner) {
                       self.released(std::move(owner));
                     })},
       .timing = {.negotiationWithPassword = timing_.negotiationWithPassword,
                  .negotiationWithoutPassword = timing_.negotiationWithoutPassword,
                  .negotiationManaged = timing_.negotiationManaged,
                  .recoveryReply = timing_.recoveryReply,
                  .endGrace = timing_.endGrace},
       .deviceID = configuration.registration.deviceID,
       .defaultApprovalPassword = std::move(configuration.defaultApprovalPassword),
       .punchObserver = std::move(punchObserver),
       .punchTiming = configuration.punchTiming,
       .mediaTiming = std::move(configuration.mediaTiming),
       .pipelineOptions = std::move(configuration.pipelineOptions),
       .relayNodes = configuration.relayNodes.value_or(InstallationSettings{}),
       .relayNodePort = configuration.relayNodePort,
       .clock = clock_,
       .e2e = e2e_,
       .uuids = std::move(configuration.uuids)});
}

// For owners whose events need no condition: the authorization is fixed to true. The closure can
// be stored for as long as its holder likes, because it finds the engine, and through it the
// registration, at each call.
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

// ---------------------------------------------------------------- state and callbacks

std::uint64_t KeloDirectViewerSession::uptimeNanos() const {
  // Counts from the epoch of the injected clock, not from wall time, so a test clock drives it as
  // well. A reading of 1.5 seconds becomes 1,500,000,000.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

// Sends a state to the user's callback, which is optional. Once the outgoing session exists, the
// state first goes through withFileFinalization together with that session; during construction,
// when outgoing_ is null, it is passed on unchanged.
void KeloDirectViewerSession::publish(const KeloDirectViewerState& state) {
  if (!callbacks_.onState) return;
  callbacks_.onState(outgoing_ ? withFileFinalization(state, *outgoing_) : state);
}

void KeloDirectViewerSession::diagnose(const KeloControlDiagnostic& diagnostic) {
  if (callbacks_.onDiagnostic) callbacks_.onDiagnostic(diagnostic);
}

// The three send closures built above all end here, so this is the one place where they meet the
// registration. The authorization must be callable; senders without a condition pass one that
// returns true.
void KeloDirectViewerSession::sendThroughGateway(GatewayEvent event, std::function<bool()> authorization,
                                                 Completion completion) {
  registration_->send(std::move(event), std::move(authorization), false, std::move(completion));
}

// The drain receives only a weak pointer. It can notice when the object is really gone, but does
// not itself keep it alive.
void KeloDirectViewerSession::released(std::weak_ptr<const void> owner) { drain_->release(std::move(owner)); }

bool KeloDirectViewerSession::hostBehindOtherNAT(std::string_view hostPublic, std::string_view hostInside,
                                                 const std::optional<std::string>& mine) {
  return KeloViewerMessages::hostBehindOtherNAT(hostPublic, hostInside, mine);
}

// ---------------------------------------------------------------- viewer commands: the outgoing session

void KeloDirectViewerSession::connect(std::string hostCode, std::string password, std::uint32_t sessionID,
                                      std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic,
                                      UUID logicalOwner, std::optional<UUID> clipboardContext, Completion completion) {
  // No hop to the queue happens here: the call reaches the outgoing session on the caller's
  // thread, and the strings and the completion are moved along, not copied.
  outgoing_->connect(std::move(hostCode), std::move(password), sessionID, std::move(options), mode, automatic,
                     logicalOwner, clipboardContext, std::move(completion));
}

// Ends the viewer session but leaves the gateway registration running, which is what separates it
// from stop().
void KeloDirectViewerSession::stopViewer() {
  // Runs on the caller's thread before anything is queued, so the fence has already moved when
  // this function returns, while the actual ending waits its turn on the queue.
  outgoing_->advanceFence();
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Someone waiting for an alias gets a definite cancelled answer here, before the session ends
    // and the new state is published.
    self->devices_->failAliases(GatewayAliasError::cancelled);
    self->outgoing_->end(true);
    // Published after end(), so this is the state left standing. The need to reconnect is tested
    // first and wins even if an access code is still held: such a device reports the failure, not
    // ready. With neither condition true, nothing is published.
    if (self->registration_->needsReconnect())
      self->publish(KeloDirectViewerState::failed("managed_session_unavailable_reconnect"));
    else if (const auto& accessCode = self->registration_->accessCode())
      self->publish(KeloDirectViewerState::ready(*accessCode));
  });
}

// Follows the same two steps as stopViewer, but the queued part takes down the gateway state too.
// If the last reference is dropped before the block runs, the block does nothing.
void KeloDirectViewerSession::stop() {
  outgoing_->advanceFence();
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopGatewayState();
  });
}

void KeloDirectViewerSession::sendInput(Bytes body, Completion completion) {
  outgoing_->sendInput(std::move(body), std::move(completion));
}

void KeloDirectViewerSession::requestInputBackend(bool hardware) { outgoing_->requestInputBackend(hardware); }

void KeloDirectViewerSession::requestKeyframe() { outgoing_->requestKeyframe(); }

void KeloDirectViewerSession::selectDisplay(int index, Completion completion) {
  outgoing_->selectDisplay(index, std::move(completion));
}

void KeloDirectViewerSession::videoSnapshot(std::function<void(std::optional<AppleVideoPipelineSnapshot>)> completion) {
  outgoing_->videoSnapshot(std::move(completion));
}

void KeloDirectViewerSession::setOnHostResult(std::function<void(std::uint32_t, std::uint32_t)> onHostResult) {
  outgoing_->setOnHostResult(std::move(onHostResult));
}

// ---------------------------------------------------------------- viewer commands: the channels

void KeloDirectViewerSession::sendClipboard(PSCClipboardWire::Content content, Completion completion) {
  channels_->sendClipboard(std::move(content), std::move(completion));
}

void KeloDirectViewerSession::requestFileClipboardTarget(
    std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion) {
  channels_->requestFileClipboardTarget(std::move(completion));
}

void KeloDirectViewerSession::cancelFileClipboardTarget(std::uint64_t id) { channels_->cancelFileClipboardTarget(id); }

void KeloDirectViewerSession::pasteClipboardFiles(std::vector<std::filesystem::path> sources,
                                                  std::shared_ptr<PSCFileClipboardTarget> target,
                                                  std::function<void(bool)> completion) {
  channels_->pasteClipboardFiles(std::move(sources), std::move(target), std::move(completion));
}

void KeloDirectViewerSession::downloadClipboardFiles(std::shared_ptr<PSCFileClipboardOffer> offer,
                                                     std::filesystem::path destinationFolder,
                                                     std::optional<std::filesystem::path> securityScopedAccess,
                                                     std::function<void(bool)> completion) {
  channels_->downloadClipboardFiles(std::move(offer), std::move(destinationFolder), std::move(securityScopedAccess),
                                    std::move(completion));
}

// Hands out a reference, not a copy. A caller that wants to keep the file client beyond the engine
// must copy the shared_ptr.
const std::shared_ptr<PSCFileClient>& KeloDirectViewerSession::files() const { return channels_->files(); }

bool KeloDirectViewerSession::setAudioEnabled(bool enabled) { return channels_->setAudioEnabled(enabled); }

AppleRemoteAudio::Snapshot KeloDirectViewerSession::audioSnapshot() const { return channels_->audioSnapshot(); }

// ---------------------------------------------------------------- host commands: host dispatch finds the prompt's host

void KeloDirectViewerSession::approveIncoming(UUID id, bool inputRequested,
                                              std::optional<KeloIncomingFileSelection> files,
                                              std::optional<KeloIncomingClipboardSelection> clipboard) {
  // The selections are moved into the block because the caller's arguments are gone by the time it
  // runs. The lambda is mutable so that they can be moved once more into the dispatch; captures
  // are const otherwise.
  queue_.async([weak = weak_from_this(), id, inputRequested, files = std::move(files),
                clipboard = std::move(clipboard)]() mutable {
    if (auto self = weak.lock()) self->hosts_->approve(id, inputRequested, std::move(files), std::move(clipboard));
  });
}

void KeloDirectViewerSession::rejectIncoming(UUID id) {
  queue_.async([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->hosts_->reject(id);
  });
}

// Addresses the host side alone: the call goes to the dispatch and touches neither the
// registration nor the outgoing viewer session.
void KeloDirectViewerSession::stopIncoming() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hosts_->stopAll();
  });
}

// Narrower than stopIncoming: it asks the dispatch to revoke the file permission only.
// stopIncomingClipboard does the same for the clipboard.
void KeloDirectViewerSession::stopIncomingFiles() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hosts_->revokeFiles();
  });
}

void KeloDirectViewerSession::stopIncomingClipboard() {
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->hosts_->revokeClipboard();
  });
}

// ---------------------------------------------------------------- aliases and wake

void KeloDirectViewerSession::resolveAlias(std::string alias, UUID requestID,
                                           std::function<void(std::expected<std::string, GatewayAliasError>)> completion) {
  devices_->resolveAlias(std::move(alias), requestID, std::move(completion));
}

void KeloDirectViewerSession::cancelAliasLookup(UUID requestID) { devices_->cancelAliasLookup(requestID); }

void KeloDirectViewerSession::changeAlias(std::string alias, std::string password, GatewayAliasMutation operation,
                                          UUID requestID,
                                          std::function<void(std::expected<std::string, GatewayAliasError>)> completion) {
  // The password is passed without std::move on purpose: a move could carry the text away and
  // leave the next line with nothing to erase.
  devices_->changeAlias(std::move(alias), password, operation, requestID, std::move(completion));
  // Clears this function's own copy once the request has been handed over. It has to stay after
  // the call, which still reads the text.
  wipeSecret(password);
}

void KeloDirectViewerSession::cancelAliasMutation(UUID requestID) { devices_->cancelAliasMutation(requestID); }

void KeloDirectViewerSession::requestWake(std::string target, UUID requestID,
                                          std::function<void(GatewayWakeResult)> completion) {
  devices_->requestWake(std::move(target), requestID, std::move(completion));
}

void KeloDirectViewerSession::cancelWake(UUID requestID) { devices_->cancelWake(requestID); }

}  // namespace velmora
