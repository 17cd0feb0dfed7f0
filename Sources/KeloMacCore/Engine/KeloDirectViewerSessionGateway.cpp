#include <cmath>
#include <limits>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Platform/PeerText.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"

namespace velmora {

// ---------------------------------------------------------------- starting

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(std::string_view host, int port) {
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  return startGateway(*plan, std::nullopt);
}

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(std::string_view host, int port,
                                                                          std::string_view expectedAccessCode) {
  if (auto valid = RegisteredGatewayClient::validateExpectedAccessCode(expectedAccessCode); !valid)
    return std::unexpected(make_error_code(valid.error().kind));
  if (!managedEnabled_) return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  if (plan->protection != GatewayConnectionProtection::systemTLS || plan->port != protectedRegistrationPort)
    return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  return startGateway(*plan, std::string(expectedAccessCode));
}

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(
    const GatewayDialPlan& plan, std::optional<std::string> expectedAccessCode) {
  // Commands racing with the restart are refused before the hop.
  viewerFence_->advance();
  queue_.async([weak = weak_from_this(), plan, expectedAccessCode = std::move(expectedAccessCode)]() mutable {
    if (auto self = weak.lock()) self->startGatewayOnQueue(std::move(plan), std::move(expectedAccessCode));
  });
  return {};
}

void KeloDirectViewerSession::startGatewayOnQueue(GatewayDialPlan plan, std::optional<std::string> expectedAccessCode) {
  if (shutDown_) return;
  managedOptional_ = managedEnabled_ && plan.protection == GatewayConnectionProtection::systemTLS &&
                     plan.port == managedOptionalPort;
  gatewayObservationRevision_ = ++gatewayKeys_;
  finishGatewayObservations(GatewayQuiescenceResult::superseded);
  hosts_->endManaged(true);
  managedEpoch_.reset();
  managedNeedsReconnect_ = false;
  endSessionsTellingPeers();
  devices_->gatewayRestarted();
  ++gatewayGeneration_;
  hostPunchObserver_ = plan.protection == GatewayConnectionProtection::systemTLS ? officialObserver(plan) : std::nullopt;
  dropGateway();
  if (retiringGateways_.size() > timing_.maxRetiringGateways) {
    publish(KeloDirectViewerState::failed("gateway_quiescence_limit"));
    return;
  }
  gatewayHost_ = plan.host;
  gateway_ = makeGatewayClient(gatewayGeneration_);
  const auto started = gateway_->start(plan, std::move(expectedAccessCode));
  if (!started) publish(KeloDirectViewerState::failed("gateway_invalid_endpoint"));
}

std::optional<TCPPunchObservationEndpoint> KeloDirectViewerSession::officialObserver(const GatewayDialPlan& plan) const {
  // Only the default gateway on one of its own ports has the official service; the engine's
  // setting names where it runs.
  auto official = TCPPunchObservationEndpoint::official(plan.host, plan.port);
  if (!official || !natObservationHost_ || natObservationHost_->empty()) return std::nullopt;
  official->host = *natObservationHost_;
  return official;
}

std::shared_ptr<RegisteredGatewayClient> KeloDirectViewerSession::makeGatewayClient(std::uint64_t generation) {
  // Every callback of this client is dropped once another start moved the generation.
  RegisteredGatewayClient::Callbacks callbacks;
  callbacks.onState = hop([generation](KeloDirectViewerSession& self, RegisteredGatewayClientState state) {
    if (self.gatewayGeneration_ == generation) self.handleGateway(state);
  });
  callbacks.onEvent = hop([generation](KeloDirectViewerSession& self, GatewayEvent event) {
    if (self.gatewayGeneration_ == generation) self.handleEvent(event, self.uptimeNanos());
  });
  callbacks.onDiagnostic = hop([generation](KeloDirectViewerSession& self, KeloControlDiagnostic diagnostic) {
    if (self.gatewayGeneration_ == generation) self.diagnose(diagnostic);
  });
  callbacks.onConnection = hop(
      [generation](KeloDirectViewerSession& self, std::shared_ptr<GatewayConnectionEvidence> evidence) {
        if (self.gatewayGeneration_ != generation) return;
        self.gatewayEvidence_ = evidence;
        if (self.callbacks_.onGatewayConnection) self.callbacks_.onGatewayConnection(evidence);
      });
  callbacks.onManaged = hop([generation](KeloDirectViewerSession& self, ManagedRelayUpdate update) {
    if (self.gatewayGeneration_ == generation) self.handleManaged(update);
  });

  RegisteredGatewayClient::Options options;
  options.enableManagedRelay = managedEnabled_;
  options.managedRelayControl = managedRelayControl_;
  options.managedHostPolicy = managedPolicy_;
  options.timing = gatewayTiming_;
  options.sends = gatewaySends_;
  options.e2e = e2e_;
  auto client = std::make_shared<RegisteredGatewayClient>(registration_, std::move(callbacks), std::move(options));
  client->useTimedEventDelivery(
      hop([generation](KeloDirectViewerSession& self, GatewayEvent event, std::uint64_t receivedAt) {
        if (self.gatewayGeneration_ == generation) self.handleEvent(event, receivedAt);
      }));
  return client;
}

// ---------------------------------------------------------------- client states

void KeloDirectViewerSession::handleGateway(const RegisteredGatewayClientState& state) {
  if (const auto* online = state.isOnline()) {
    ownPublicIP_ = online->publicIP;
    if (accessCode_ && *accessCode_ != online->accessCode) {
      hosts_->codeChanged();
      devices_->failAliases(GatewayAliasError::unavailable);
      endViewer(false, false);
      managedEpoch_.reset();
    }
    accessCode_ = online->accessCode;
    hosts_->registered(accessCode_, gatewayGeneration_);
    // A repeated report (the public address after the code) publishes `ready` again.
    if (!negotiation_ && !recoveryPending_) {
      if (managedEnabled_ && !managedOptional_ && !managedEpoch_)
        publish(KeloDirectViewerState::registering());
      else
        publish(KeloDirectViewerState::ready(*accessCode_));
    }
    return;
  }
  if (const auto* failed = state.isFailed()) {
    gatewayLost();
    publish(KeloDirectViewerState::failed("gateway: " + failed->reason));
    return;
  }
  if (std::holds_alternative<RegisteredGatewayClientState::Stopped>(state.value)) {
    gatewayLost();
    publish(KeloDirectViewerState::failed("gateway_closed"));
    return;
  }
  publish(KeloDirectViewerState::registering());
}

void KeloDirectViewerSession::gatewayLost() {
  gatewayEvidence_.reset();
  if (callbacks_.onGatewayConnection) callbacks_.onGatewayConnection(nullptr);
  devices_->failAliases(GatewayAliasError::unavailable);
  managedEpoch_.reset();
  hosts_->gatewayLost();
  accessCode_.reset();
  endViewer(false, false);
}

// ---------------------------------------------------------------- retirement

void KeloDirectViewerSession::retireGateway() {
  if (!gateway_) return;
  const std::uint64_t key = ++gatewayKeys_;
  retiringGateways_[key] = std::move(gateway_);
  gateway_.reset();
  askRetired(key);
}

// A client that did not report quiet is asked again later, so one that goes quiet late stops
// counting against the start limit instead of blocking registration for good.
void KeloDirectViewerSession::askRetired(std::uint64_t key) {
  const auto found = retiringGateways_.find(key);
  if (found == retiringGateways_.end()) return;
  found->second->stopAndQuiesce(
      timing_.gatewayQuiescence, hop([key](KeloDirectViewerSession& self, GatewayQuiescenceResult result) {
        if (result == GatewayQuiescenceResult::quiesced) {
          self.retiringGateways_.erase(key);
          return;
        }
        if (!self.retiringGateways_.contains(key)) return;
        self.queue_.asyncAfter(self.timing_.retireRetryDelay, [weak = self.weak_from_this(), key] {
          if (auto engine = weak.lock()) engine->askRetired(key);
        });
      }));
}

// ---------------------------------------------------------------- stop and quiesce

void KeloDirectViewerSession::stopGatewayState() {
  hosts_->clearContinuation();
  hosts_->endManaged(true);
  endSessionsTellingPeers();
  ++gatewayGeneration_;
  dropGateway();
  publish(KeloDirectViewerState::stopped());
}

// The peers hear of the end through the current client, before it is retired.
void KeloDirectViewerSession::endSessionsTellingPeers() {
  hosts_->endTellingPeers();
  endViewer(true, false);
  devices_->failAliases(GatewayAliasError::unavailable);
}

void KeloDirectViewerSession::dropGateway() {
  gatewayEvidence_.reset();
  if (callbacks_.onGatewayConnection) callbacks_.onGatewayConnection(nullptr);
  retireGateway();
  accessCode_.reset();
}

void KeloDirectViewerSession::stopGatewayAndQuiesce(double timeoutSeconds, QuiescenceCompletion completion) {
  const std::uint64_t start = uptimeNanos();
  const bool valid = std::isfinite(timeoutSeconds) && timeoutSeconds >= minQuiescenceTimeout &&
                     timeoutSeconds <= maxQuiescenceTimeout;
  if (valid) viewerFence_->advance();
  queue_.async([weak = weak_from_this(), start, valid, timeoutSeconds, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (!valid) {
      completion(GatewayQuiescenceResult::invalidTimeout);
      return;
    }
    const double span = timeoutSeconds * 1e9;
    if (span >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() - start)) {
      completion(GatewayQuiescenceResult::invalidTimeout);
      return;
    }
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(span);
    self->stopGatewayState();
    if (self->gatewayObservations_.size() >= self->timing_.maxGatewayObservations) {
      completion(GatewayQuiescenceResult::queueLimit);
      return;
    }
    const std::uint64_t key = ++self->gatewayKeys_;
    GatewayObservation observation;
    observation.revision = self->gatewayObservationRevision_;
    observation.deadline = deadline;
    observation.timer = std::make_shared<DispatchTimer>(self->queue_);
    observation.completion = std::move(completion);
    for (const auto& [client, _] : self->retiringGateways_) observation.remaining.insert(client);
    self->gatewayObservations_.emplace(key, std::move(observation));
    self->armObservation(key);
    for (const auto& [clientKey, client] : self->retiringGateways_) {
      client->stopAndQuiesce(timeoutSeconds,
                             self->hop([key, clientKey](KeloDirectViewerSession& engine, GatewayQuiescenceResult result) {
                               engine.observationAnswer(key, clientKey, result);
                             }));
    }
    self->checkGatewayObservations();
  });
}

void KeloDirectViewerSession::armObservation(std::uint64_t key) {
  const auto found = gatewayObservations_.find(key);
  if (found == gatewayObservations_.end()) return;
  found->second.timer->schedule(timing_.observationPoll, [weak = weak_from_this(), key] {
    auto self = weak.lock();
    if (!self) return;
    self->checkGatewayObservations();
    self->armObservation(key);
  });
}

void KeloDirectViewerSession::observationAnswer(std::uint64_t observation, std::uint64_t client,
                                                GatewayQuiescenceResult result) {
  const auto found = gatewayObservations_.find(observation);
  if (found == gatewayObservations_.end() || !found->second.remaining.contains(client)) return;
  found->second.remaining.erase(client);
  if (result != GatewayQuiescenceResult::quiesced && !found->second.failure) found->second.failure = result;
  if (result == GatewayQuiescenceResult::quiesced) retiringGateways_.erase(client);
  checkGatewayObservations();
}

void KeloDirectViewerSession::checkGatewayObservations() {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, _] : gatewayObservations_) keys.push_back(key);
  const std::uint64_t now = uptimeNanos();
  for (const std::uint64_t key : keys) {
    const auto found = gatewayObservations_.find(key);
    if (found == gatewayObservations_.end()) continue;
    const GatewayObservation& observation = found->second;
    if (observation.revision != gatewayObservationRevision_) {
      finishGatewayObservation(key, GatewayQuiescenceResult::superseded);
    } else if (now < observation.deadline) {
      if (observation.remaining.empty())
        finishGatewayObservation(key, observation.failure.value_or(GatewayQuiescenceResult::quiesced));
    } else {
      finishGatewayObservation(key, GatewayQuiescenceResult::timedOut);
    }
  }
}

void KeloDirectViewerSession::finishGatewayObservation(std::uint64_t key, GatewayQuiescenceResult result) {
  const auto found = gatewayObservations_.find(key);
  if (found == gatewayObservations_.end()) return;
  GatewayObservation observation = std::move(found->second);
  gatewayObservations_.erase(found);
  observation.timer->cancel();
  if (observation.completion) observation.completion(result);
}

void KeloDirectViewerSession::finishGatewayObservations(GatewayQuiescenceResult result) {
  std::vector<std::uint64_t> keys;
  for (const auto& [key, _] : gatewayObservations_) keys.push_back(key);
  for (const std::uint64_t key : keys) finishGatewayObservation(key, result);
}

// ---------------------------------------------------------------- event dispatch

void KeloDirectViewerSession::handleEvent(const GatewayEvent& event, std::uint64_t receivedAt) {
  if (devices_->receive(event)) return;
  const bool viewerHeld = recoveryPending_ || negotiation_.has_value();
  if (hosts_->receive(event, viewerHeld, {accessCode_, gatewayTrusted()})) return;
  if (managedViewer_ && offerManagedViewer(event, receivedAt)) return;
  if (!negotiation_) {
    if (auto record = KeloControlDiagnostic::relay(event, KeloControlDiagnostic::Phase::ignoredWithoutOutgoingSession))
      diagnose(*record);
    return;
  }
  if (event.event == "error" && !negotiation_->active() && !negotiation_->finished()) {
    const std::string* text = event.data.asString();
    std::string lowered = text ? *text : std::string();
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    failSession(lowered.find("not registered") != std::string::npos ? "peer_offline" : "peer_unavailable");
    return;
  }
  // The running punch takes the candidate exchange's answers; the negotiation ignores them.
  if (punchRoute_) punchRoute_->receive(event);
  auto machine = *negotiation_;
  auto result = machine.receive(event);
  if (!result) {
    diagnose(KeloControlDiagnostic(KeloControlDiagnostic::Phase::sessionProtocolFailed));
    switch (result.error()) {
      case SessionNegotiationError::encryptionFailed: failSession("encryption_required"); break;
      case SessionNegotiationError::invalidAuthentication: failSession("tcp_auth_invalid"); break;
      default: failSession("session_protocol: " + std::string(rawValue(result.error()))); break;
    }
    return;
  }
  negotiation_ = std::move(machine);
  const std::uint32_t sessionID = negotiation_->request().sessionID();
  switch (result->kind) {
    case SessionNegotiationResult::Case::ignored:
      return;
    case SessionNegotiationResult::Case::rejected: {
      KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionRejected);
      record.sessionID = sessionID;
      record.reason = KeloControlDiagnostic::reasonOrOther(result->reason);
      diagnose(record);
      endViewer(false, false);
      publish(KeloDirectViewerState::failed("peer_rejected: " + PeerText::escaped(result->reason)));
      return;
    }
    case SessionNegotiationResult::Case::ended: {
      KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionEnded);
      record.sessionID = sessionID;
      diagnose(record);
      endViewer(false, false);
      publish(KeloDirectViewerState::ended(PeerText::escaped(result->reason)));
      return;
    }
    case SessionNegotiationResult::Case::accepted:
      handleAccepted(event, receivedAt, *result->endpoint);
      return;
  }
}

void KeloDirectViewerSession::handleAccepted(const GatewayEvent& event, std::uint64_t receivedAt,
                                             const SessionEndpoint& endpoint) {
  const SessionInitRequest request = negotiation_->request();
  captureContinuation(event, receivedAt);
  if (const auto fields = SessionNegotiationMachine::object(event.data))
    armStartupRoute(JSONValue(*fields), request);
  viewerAuthentication_ = endpoint.authentication;
  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionAccepted);
  record.sessionID = request.sessionID();
  record.route = request.mode();
  diagnose(record);
  cancelTimer();
  textCommitSupported_ = endpoint.textCommitSupported;
  candidates_.clear();
  switch (request.mode()) {
    case SessionRouteMode::tcpPunch:
      beginPunch(endpoint);
      return;
    case SessionRouteMode::direct:
      relay_.reset();
      port_ = endpoint.port;
      if (hostBehindOtherNAT(endpoint.publicIP, endpoint.insideIP, ownPublicIP_) && promoteStartupRoute()) return;
      // Every LAN address the host lists, in its order, then its public address.
      candidates_ = endpoint.dialCandidates();
      beginCandidate(nullptr, std::nullopt);
      return;
    case SessionRouteMode::relay:
      if (!endpoint.relayHost || endpoint.relayHost->empty() || !endpoint.relayPort || !endpoint.relayRoomID) {
        failSession("relay_endpoint_missing");
        return;
      }
      {
        auto relay = RelayConnection::make(*endpoint.relayHost, *endpoint.relayPort, *endpoint.relayRoomID);
        if (!relay) {
          diagnose(KeloControlDiagnostic(KeloControlDiagnostic::Phase::sessionProtocolFailed));
          failSession("session_protocol: " + std::string(toString(relay.error())));
          return;
        }
        relay_ = std::make_shared<RelayConnection>(std::move(*relay));
      }
      port_ = *endpoint.relayPort;
      candidates_ = {*endpoint.relayHost};
      beginCandidate(nullptr, std::nullopt);
      return;
  }
}

}  // namespace velmora
