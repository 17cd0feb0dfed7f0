/*
 * Runs one gateway client at a time and turns its reports into the engine's callbacks. A start
 * goes through prepareRestart() and then restart(), which retires the old client, builds callbacks
 * bound to a new generation and dials. Reports hop to the queue, are checked against the
 * generation and update the access code, address and evidence that the getters read. Replaced
 * clients move to the retirement object, which holds them until they go quiet.
 */
#include "KeloMacCore/Engine/KeloGatewayRegistration.hpp"

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayHostOperations.hpp"

namespace velmora {

namespace {

using Authorization = KeloGatewayRegistration::Authorization;
using SendCompletion = KeloGatewayRegistration::SendCompletion;

// Adapts RegisteredGatewayClient to the Client interface, so that the registration depends only on
// the interface and the factory can supply another implementation.
class RegisteredClient final : public KeloGatewayRegistration::Client {
 public:
  explicit RegisteredClient(std::shared_ptr<RegisteredGatewayClient> client) : client_(std::move(client)) {}

  std::expected<void, std::error_code> start(const GatewayDialPlan& plan,
                                             std::optional<std::string> expectedAccessCode) override {
    return client_->start(plan, std::move(expectedAccessCode));
  }
  void stop() override { client_->stop(); }
  void stopAndQuiesce(double timeoutSeconds, std::function<void(GatewayQuiescenceResult)> completion) override {
    client_->stopAndQuiesce(timeoutSeconds, std::move(completion));
  }
  void send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
            SendCompletion completion) override {
    client_->send(std::move(event), std::move(authorization), replyConsumesAuthorization, std::move(completion));
  }
  void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                            Authorization authorization, SendCompletion completion) override {
    client_->requestManagedViewer(std::move(request), std::move(preparedEvent), std::move(authorization),
                                  std::move(completion));
  }
  void closeManagedViewer(SessionInitRequest request, bool notifyPeer) override {
    client_->closeManagedViewer(std::move(request), notifyPeer);
  }
  void approveManagedRelay(UUID promptID, bool inputRequested, SendCompletion completion) override {
    // The host side of the managed relay is reached through a ManagedRelayHostOperations built
    // around the client for this one call; the adapter keeps no relay state of its own.
    ManagedRelayHostOperations(*client_).approve(promptID, inputRequested, std::move(completion));
  }
  void acknowledgeManagedHost(ManagedRelayHostSession session, SendCompletion completion) override {
    ManagedRelayHostOperations(*client_).acknowledge(std::move(session), std::move(completion));
  }
  void closeManagedHost(UUID promptID, std::optional<KeloIncomingFailure> failure) override {
    ManagedRelayHostOperations(*client_).close(promptID, failure);
  }
  void managedHostContinuation(UUID promptID,
                               std::function<void(std::optional<AppleHostResumeRequest>)> completion) override {
    ManagedRelayHostOperations(*client_).continuation(promptID, std::move(completion));
  }

 private:
  const std::shared_ptr<RegisteredGatewayClient> client_;
};

}  // namespace

KeloGatewayRegistration::ClientFactory KeloGatewayRegistration::clients(LegacyDeviceRegistration registration,
                                                                        RegisteredGatewayClient::Options options) {
  // The factory runs once for each restart, so registration and options are passed on as copies
  // and stay intact for the next client.
  return [registration = std::move(registration), options = std::move(options)](
             RegisteredGatewayClient::Callbacks callbacks,
             RegisteredGatewayClient::TimedEvent timedEvent) -> std::shared_ptr<Client> {
    auto client = std::make_shared<RegisteredGatewayClient>(registration, std::move(callbacks), options);
    // Set before the client is handed out, so that timed delivery is in place by the time
    // restart() calls start().
    client->useTimedEventDelivery(std::move(timedEvent));
    return std::make_shared<RegisteredClient>(std::move(client));
  };
}

std::shared_ptr<KeloGatewayRegistration> KeloGatewayRegistration::make(Configuration configuration) {
  return std::make_shared<KeloGatewayRegistration>(Key{}, std::move(configuration));
}

// The queue is copied and not moved, because the retirement object built last needs the same one.
// A null clock falls back to the system clock.
KeloGatewayRegistration::KeloGatewayRegistration(Key, Configuration configuration)
    : queue_(configuration.queue),
      clients_(std::move(configuration.clients)),
      callbacks_(std::move(configuration.callbacks)),
      managedEnabled_(configuration.managedEnabled),
      natObservationHost_(std::move(configuration.natObservationHost)),
      retirement_(KeloGatewayRetirement::make(configuration.queue, configuration.retirement,
                                              configuration.clock ? *configuration.clock : SystemClock::shared())) {}

// Nothing is reported: a polite end is the engine's stop, run before it lets go.
KeloGatewayRegistration::~KeloGatewayRegistration() {
  // Stops the client directly and not through drop(), which would call onConnection and hand the
  // client to a retirement object this registration is about to release.
  if (client_) client_->stop();
}

// ---------------------------------------------------------------- lifecycle

void KeloGatewayRegistration::prepareRestart(const GatewayDialPlan& plan) {
  // Optional needs all three: the relay enabled, system TLS and port 17984. The same plan on
  // another port makes managedRequired() true, and managedUnavailable() then holds until an epoch
  // arrives.
  managedOptional_ = managedEnabled_ && plan.protection == GatewayConnectionProtection::systemTLS &&
                     plan.port == managedOptionalPort;
  retirement_->supersede();
  managedEpoch_.reset();
  needsReconnect_ = false;
}

// Expects prepareRestart() to have run for the same plan: the relay's readiness and
// managedOptional_ are not touched here.
std::optional<std::string> KeloGatewayRegistration::restart(const GatewayDialPlan& plan,
                                                            std::optional<std::string> expectedAccessCode) {
  // Moved before anything else, so reports of the old client that are already queued fail the
  // generation check. A client started at generation 4 is ignored as soon as this becomes 5.
  ++generation_;
  // Cleared even when this start fails later, so an observer of the previous gateway cannot
  // outlive its plan.
  officialObserver_.reset();
  // Only the default gateway on one of its own ports has the official service; the engine's
  // setting names where it runs.
  if (plan.protection == GatewayConnectionProtection::systemTLS) {
    auto official = TCPPunchObservationEndpoint::official(plan.host, plan.port);
    // Without a configured host no observer is kept. With one, only the host is replaced; the rest
    // of the endpoint stays as official() returned it.
    if (official && natObservationHost_ && !natObservationHost_->empty()) {
      official->host = *natObservationHost_;
      officialObserver_ = std::move(official);
    }
  }
  drop();
  // Checked after drop(), so the client just retired counts too. With the default limit of 31, a
  // start goes on with 31 clients still busy and is refused with 32, leaving no current client.
  if (retirement_->overLimit()) return "gateway_quiescence_limit";
  host_ = plan.host;

  // Every callback of this client is dropped once another start moved the generation.
  const std::uint64_t generation = generation_;
  RegisteredGatewayClient::Callbacks callbacks;
  // The body gets self as a parameter and captures only the generation. Capturing a shared pointer
  // here would form a cycle, since the registration owns the client that holds these callbacks.
  callbacks.onState = hop([generation](KeloGatewayRegistration& self, RegisteredGatewayClientState state) {
    if (self.generation_ == generation) self.clientState(state);
  });
  callbacks.onEvent = hop([generation](KeloGatewayRegistration& self, GatewayEvent event) {
    // An event on this path is stamped when the body runs, so the time includes any wait for the
    // queue.
    if (self.generation_ == generation && self.callbacks_.onEvent) self.callbacks_.onEvent(event, self.uptimeNanos());
  });
  callbacks.onDiagnostic = hop([generation](KeloGatewayRegistration& self, KeloControlDiagnostic diagnostic) {
    if (self.generation_ == generation && self.callbacks_.onDiagnostic) self.callbacks_.onDiagnostic(diagnostic);
  });
  // Evidence is stored before the engine is told, so a handler that calls trusted() sees the new
  // connection.
  callbacks.onConnection =
      hop([generation](KeloGatewayRegistration& self, std::shared_ptr<GatewayConnectionEvidence> evidence) {
        if (self.generation_ != generation) return;
        self.evidence_ = evidence;
        if (self.callbacks_.onConnection) self.callbacks_.onConnection(evidence);
      });
  callbacks.onManaged = hop([generation](KeloGatewayRegistration& self, ManagedRelayUpdate update) {
    if (self.generation_ == generation && self.callbacks_.onManaged) self.callbacks_.onManaged(update);
  });
  // Here the client supplies the receive time, and it is passed on unchanged.
  auto timed = hop([generation](KeloGatewayRegistration& self, GatewayEvent event, std::uint64_t receivedAt) {
    if (self.generation_ == generation && self.callbacks_.onEvent) self.callbacks_.onEvent(event, receivedAt);
  });
  client_ = clients_(std::move(callbacks), std::move(timed));
  // A refused plan leaves the client in client_, and the next drop() retires it like any other.
  if (!client_->start(plan, std::move(expectedAccessCode))) return "gateway_invalid_endpoint";
  return std::nullopt;
}

void KeloGatewayRegistration::stop() {
  // Comes before drop() so that nothing the stopping client still reports reaches the engine.
  ++generation_;
  drop();
}

// Shared by stop() and restart(). It runs without a client too: onConnection still gets null, and
// nothing is retired. publicIP_ keeps its last value.
void KeloGatewayRegistration::drop() {
  evidence_.reset();
  if (callbacks_.onConnection) callbacks_.onConnection(nullptr);
  if (auto client = std::exchange(client_, nullptr)) {
    // client_ is already null here, so sends complete notReady from now on. The closure holds the
    // client alive until the retirement object erases it.
    retirement_->retire([client](double timeoutSeconds, KeloGatewayRetirement::Completion completion) {
      client->stopAndQuiesce(timeoutSeconds, std::move(completion));
    });
  }
  accessCode_.reset();
}

void KeloGatewayRegistration::awaitRetired(double timeoutSeconds, std::uint64_t deadline,
                                           KeloGatewayRetirement::Completion completion) {
  retirement_->wait(timeoutSeconds, deadline, std::move(completion));
}

// ---------------------------------------------------------------- the current client

void KeloGatewayRegistration::send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
                                   SendCompletion completion) {
  if (!client_) {
    // Runs before send() returns, so the caller must be ready for its completion to re-enter.
    if (completion) completion(GatewayTransportError::notReady);
    return;
  }
  // An empty completion is replaced by one that does nothing, so the client gets a callable one
  // either way.
  client_->send(std::move(event), std::move(authorization), replyConsumesAuthorization,
                completion ? std::move(completion) : SendCompletion([](std::error_code) {}));
}

void KeloGatewayRegistration::requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                                                   Authorization authorization, SendCompletion completion) {
  if (!client_) {
    if (completion) completion(GatewayTransportError::notReady);
    return;
  }
  client_->requestManagedViewer(std::move(request), std::move(preparedEvent), std::move(authorization),
                                std::move(completion));
}

void KeloGatewayRegistration::closeManagedViewer(const SessionInitRequest& request, bool notifyPeer) {
  if (client_) client_->closeManagedViewer(request, notifyPeer);
}

void KeloGatewayRegistration::clientState(const RegisteredGatewayClientState& state) {
  if (const auto* online = state.isOnline()) {
    publicIP_ = online->publicIP;
    // The first code after a start is not a change, because drop() emptied accessCode_. Going from
    // code A to B is one: it also forgets the managed epoch, while A reported again keeps it.
    const bool codeChanged = accessCode_ && *accessCode_ != online->accessCode;
    if (codeChanged) managedEpoch_.reset();
    accessCode_ = online->accessCode;
    if (callbacks_.onOnline) callbacks_.onOnline(codeChanged);
    return;
  }
  const auto* failed = state.isFailed();
  // State is cleared before onLost runs, so the handler sees no code, evidence or epoch. The
  // client and the generation stay, so a later online report of the same client is still accepted.
  if (failed || std::holds_alternative<RegisteredGatewayClientState::Stopped>(state.value)) {
    evidence_.reset();
    if (callbacks_.onConnection) callbacks_.onConnection(nullptr);
    managedEpoch_.reset();
    accessCode_.reset();
    if (callbacks_.onLost) callbacks_.onLost(failed ? "gateway: " + failed->reason : "gateway_closed");
    return;
  }
  // Any remaining state counts as registering and leaves the access code and evidence as they
  // were.
  if (callbacks_.onRegistering) callbacks_.onRegistering();
}

bool KeloGatewayRegistration::trusted() const { return evidence_ && evidence_->certificateVerifiedTLS(); }

std::optional<TCPPunchObservationEndpoint> KeloGatewayRegistration::hostPunchObserver() const {
  // officialObserver_ is set when the dial starts, long before the gateway has answered, so it is
  // withheld until a code and a verified certificate are both present.
  if (!accessCode_ || !trusted()) return std::nullopt;
  return officialObserver_;
}

void KeloGatewayRegistration::managedReady(std::uint64_t epoch) {
  // Setting the epoch and clearing the reconnect mark together makes managedUnavailable() false.
  managedEpoch_ = epoch;
  needsReconnect_ = false;
}

}  // namespace velmora
