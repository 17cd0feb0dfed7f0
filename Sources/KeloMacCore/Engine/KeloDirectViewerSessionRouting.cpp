/*
 * Starts, restarts and stops the gateway registration and passes on what it reports. Public calls
 * validate their arguments first and make their changes on queue_, where hosts, outgoing session
 * and devices are updated before the resulting state is published. Incoming events run through a
 * fixed chain, and whether an outgoing session is held decides if ready may be announced. Stopping
 * ends the sessions while the client can still carry the news, then retires the registration, and
 * shutdown finally waits for the drain.
 */
#include <cmath>
#include <utility>

#include "KeloMacCore/Engine/KeloDeviceRequests.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Engine/KeloEngineDrain.hpp"
#include "KeloMacCore/Engine/KeloGatewayRegistration.hpp"
#include "KeloMacCore/Engine/KeloHostDispatch.hpp"
#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"

namespace velmora {

// ---------------------------------------------------------------- starting

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(std::string_view host, int port) {
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  return startGateway(*plan, std::nullopt);
}

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(std::string_view host, int port,
                                                                          std::string_view expectedAccessCode) {
  // An expected access code may only go over a protected connection. Managed relay must be
  // enabled, and the plan must use system TLS on protectedRegistrationPort; the overload without a
  // code sets no such conditions.
  if (auto valid = RegisteredGatewayClient::validateExpectedAccessCode(expectedAccessCode); !valid)
    return std::unexpected(make_error_code(valid.error().kind));
  if (!registration_->managedEnabled()) return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  if (plan->protection != GatewayConnectionProtection::systemTLS || plan->port != protectedRegistrationPort)
    return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  return startGateway(*plan, std::string(expectedAccessCode));
}

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(
    const GatewayDialPlan& plan, std::optional<std::string> expectedAccessCode) {
  // Commands racing with the restart are refused before the hop.
  outgoing_->advanceFence();
  queue_.async([weak = weak_from_this(), plan, expectedAccessCode = std::move(expectedAccessCode)]() mutable {
    if (auto self = weak.lock()) self->startGatewayOnQueue(std::move(plan), std::move(expectedAccessCode));
  });
  // Success covers only the arguments. Whether the registration restarts is learned later from the
  // published state.
  return {};
}

void KeloDirectViewerSession::startGatewayOnQueue(GatewayDialPlan plan, std::optional<std::string> expectedAccessCode) {
  // A start that was queued before quitting but runs after shutDownOnQueue must not bring the
  // gateway back.
  if (shutDown_) return;
  registration_->prepareRestart(plan);
  // The sessions end between prepareRestart and restart, because the peers are told through the
  // client that restart replaces.
  hosts_->endManaged(true);
  endSessionsTellingPeers();
  devices_->gatewayRestarted();
  if (auto failure = registration_->restart(plan, std::move(expectedAccessCode)))
    publish(KeloDirectViewerState::failed(*failure));
}

// ---------------------------------------------------------------- what the registration reports

void KeloDirectViewerSession::gatewayOnline(bool codeChanged) {
  if (codeChanged) {
    // Hosts, aliases and the outgoing session belonged to the old code. They are dropped before
    // held() is asked below, so that a session ended here does not suppress the new state.
    hosts_->codeChanged();
    devices_->failAliases(GatewayAliasError::unavailable);
    outgoing_->end(false);
  }
  const auto& accessCode = registration_->accessCode();
  hosts_->registered(accessCode, registration_->generation());
  // A repeated report (the public address after the code) publishes `ready` again.
  if (!outgoing_->held()) {
    // While the required epoch is missing, registering is shown; handleManaged publishes ready
    // once it arrives. The other branch dereferences the access code, so it must be set by then.
    if (registration_->managedRequired() && !registration_->managedEpoch())
      publish(KeloDirectViewerState::registering());
    else
      publish(KeloDirectViewerState::ready(*accessCode));
  }
}

void KeloDirectViewerSession::gatewayLost(const std::string& reason) {
  devices_->failAliases(GatewayAliasError::unavailable);
  hosts_->gatewayLost();
  // Ended without telling the peer, as the gateway that would carry the message is gone.
  outgoing_->end(false);
  publish(KeloDirectViewerState::failed(reason));
}

// ---------------------------------------------------------------- stop and quiesce

void KeloDirectViewerSession::stopGatewayState() {
  hosts_->clearContinuation();
  hosts_->endManaged(true);
  endSessionsTellingPeers();
  // Comes after the sessions have ended, since their farewells go through the registration's
  // client.
  registration_->stop();
  publish(KeloDirectViewerState::stopped());
}

// The peers hear of the end through the current client, before it is retired.
void KeloDirectViewerSession::endSessionsTellingPeers() {
  hosts_->endTellingPeers();
  outgoing_->end(true);
  devices_->failAliases(GatewayAliasError::unavailable);
}

void KeloDirectViewerSession::stopGatewayAndQuiesce(double timeoutSeconds, QuiescenceCompletion completion) {
  // Taken before the hop, so that time spent waiting on the queue can count against the timeout.
  const std::uint64_t start = uptimeNanos();
  const bool valid = std::isfinite(timeoutSeconds) && timeoutSeconds >= minQuiescenceTimeout &&
                     timeoutSeconds <= maxQuiescenceTimeout;
  // An invalid timeout leaves the fence alone, so such a call disturbs no running command.
  if (valid) outgoing_->advanceFence();
  queue_.async([weak = weak_from_this(), start, valid, timeoutSeconds, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const auto deadline = valid ? KeloGatewayRetirement::deadline(start, timeoutSeconds) : std::nullopt;
    // Covers both a rejected timeout and a deadline that could not be formed, and returns before
    // anything is stopped.
    if (!deadline) {
      completion(GatewayQuiescenceResult::invalidTimeout);
      return;
    }
    self->stopGatewayState();
    self->registration_->awaitRetired(timeoutSeconds, *deadline, std::move(completion));
  });
}

// ---------------------------------------------------------------- what the gateway delivers

// Alias and wake replies first, then relayed requests for a host, then the viewer's own.
void KeloDirectViewerSession::handleEvent(const GatewayEvent& event, std::uint64_t receivedAt) {
  // A receiver that returns true has consumed the event and ends the chain; what nobody claims
  // goes to the outgoing session.
  if (devices_->receive(event)) return;
  if (hosts_->receive(event, outgoing_->held(), {registration_->accessCode(), registration_->trusted()})) return;
  outgoing_->receive(event, receivedAt);
}

// What the managed relay control reports: first the registration's and the viewer's side, then,
// whatever the case, the managed incoming host's.
void KeloDirectViewerSession::handleManaged(const ManagedRelayUpdate& update) {
  if (const auto* ready = std::get_if<ManagedRelayUpdate::Ready>(&update.value)) {
    // Compared before managedReady stores the new epoch. Going from none to 7 only informs the
    // outgoing session, 7 to 8 also fails the aliases made under 7, and a repeated 7 does neither.
    if (registration_->managedEpoch() != ready->epoch) {
      if (registration_->managedEpoch()) devices_->failAliases(GatewayAliasError::unavailable);
      outgoing_->managedRegistrationChanged();
    }
    registration_->managedReady(ready->epoch);
    const auto& accessCode = registration_->accessCode();
    if (accessCode && !outgoing_->held()) publish(KeloDirectViewerState::ready(*accessCode));
  } else if (const auto* rejected = std::get_if<ManagedRelayUpdate::Rejected>(&update.value)) {
    // Every other refusal is the host side's.
    if (rejected->error == ManagedRelayControlError::notReady) {
      devices_->failAliases(GatewayAliasError::unavailable);
      // Only the first such refusal marks the registration and may publish. The failed state is
      // withheld while an outgoing session or a host request is held, so it does not replace
      // theirs.
      if (!registration_->needsReconnect()) {
        registration_->markNeedsReconnect();
        if (!outgoing_->held() && !hosts_->holdsRequest())
          publish(KeloDirectViewerState::failed("managed_session_unavailable_reconnect"));
      }
    }
  } else {
    outgoing_->receiveManaged(update);
  }
  // held() is asked again here, because the branches above may have ended the outgoing session.
  hosts_->receive(update, outgoing_->held());
}

// ---------------------------------------------------------------- quitting

void KeloDirectViewerSession::shutdown(double timeoutSeconds, QuiescenceCompletion completion) {
  const bool valid = std::isfinite(timeoutSeconds) && timeoutSeconds >= minQuiescenceTimeout &&
                     timeoutSeconds <= maxQuiescenceTimeout;
  if (!valid) {
    queue_.async([completion = std::move(completion)] { completion(GatewayQuiescenceResult::invalidTimeout); });
    return;
  }
  // One deadline spans both phases: if the gateway stop uses 3 of 10 seconds, the drain has about
  // 7 left.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
  // The gateway stop tells the peers first; the host side and the audio are let go after it.
  auto drain = [weak = weak_from_this(), deadline, completion = std::move(completion)](
                   GatewayQuiescenceResult result) mutable {
    auto self = weak.lock();
    if (!self) return;
    // A gateway that did not quiesce is reported at once, without waiting for the drain;
    // shutDownOnQueue runs regardless, as it is queued separately.
    if (result != GatewayQuiescenceResult::quiesced) return completion(result);
    // Hops once more, so the wait begins after shutDownOnQueue even when no client was retiring.
    self->queue_.async([weak, deadline, completion = std::move(completion)]() mutable {
      auto engine = weak.lock();
      if (!engine) return;
      engine->drain_->wait({engine->channels_->audioQueue()}, deadline, [completion = std::move(completion)](bool quiet) {
        completion(quiet ? GatewayQuiescenceResult::quiesced : GatewayQuiescenceResult::timedOut);
      });
    });
  };
  stopGatewayAndQuiesce(timeoutSeconds, std::move(drain));
  // Queued behind the block of stopGatewayAndQuiesce, so hosts and channels are shut down after
  // the sessions have ended.
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->shutDownOnQueue();
  });
}

void KeloDirectViewerSession::shutDownOnQueue() {
  // From here on startGatewayOnQueue does nothing.
  shutDown_ = true;
  hosts_->shutdown();
  channels_->shutdown();
}

}  // namespace velmora
