#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayHeartbeat.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Gateway/ManagedGatewayScope.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClientState.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// This device's registered connection to its gateway: dials, registers, waits for the access
// code, keeps the connection alive with heartbeats, hands every other message to its owner and is
// the one road for the owner's gateway sends. It never reconnects by itself: a failed or stopped
// client stays so until started again.
//
// Every callback runs on the client's queue. Releasing the client publishes nothing.
class SessionE2EStore;
class OutboundQueueBudget;

class RegisteredGatewayClient {
 public:
  struct Callbacks {
    std::function<void(const RegisteredGatewayClientState&)> onState;
    // Messages the client does not consume, unless timed delivery replaced it.
    std::function<void(const GatewayEvent&)> onEvent;
    std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
    // The evidence of a connection that became ready; null when it ended and at every clear.
    std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onConnection;
    std::function<void(const ManagedRelayUpdate&)> onManaged;
  };

  // Every time limit of the client; tests shorten them.
  struct Timing {
    double registrationTimeout = 8.0;  // from start to online
    double managedReadyTimeout = 8.0;  // from the managed control's creation to its confirmation
    GatewayHeartbeatPolicy heartbeat = GatewayHeartbeatPolicy::standard();
    double retireTimeout = 8.0;        // each quiescence request to a retired transport
    DispatchDuration quiescencePoll = std::chrono::milliseconds(10);
    DispatchDuration retireRetryDelay = std::chrono::seconds(1);
    DispatchDuration maxHeartbeatPeriod = std::chrono::seconds(1);
    DispatchDuration maxManagedTickPeriod = std::chrono::milliseconds(250);
  };

  struct Options {
    // With it the registration asks for the managed relay, which then needs certificate-verified
    // TLS; without a factory no control can be made and a managed registration is refused.
    bool enableManagedRelay = false;
    ManagedRelayControlFactory managedRelayControl;
    std::shared_ptr<const KeloIncomingPolicy> managedHostPolicy;
    Timing timing;
    // Where relayed session requests keep their end-to-end keys; none: the shared store. It must
    // be the store the negotiation and the media read, and outlive the client object; work of the
    // client still queued when the client is destroyed never reads it.
    SessionE2EStore* e2e = nullptr;
    // The budget the owner's sends are counted against; none: one of its own (sendCountLimit,
    // sendByteLimit). Tests hold it to see a full budget.
    std::shared_ptr<OutboundQueueBudget> sends;
  };

  using SendCompletion = std::function<void(std::error_code)>;
  using Authorization = std::function<bool()>;
  using TimedEvent = std::function<void(const GatewayEvent&, std::uint64_t receivedAtNanos)>;

  static constexpr std::int64_t sendCountLimit = 128;
  static constexpr std::int64_t sendByteLimit = 2'097'152;
  // Retired transports a start tolerates before it refuses to dial.
  static constexpr std::size_t maxRetiringTransports = 31;
  static constexpr std::size_t maxQuiescenceWaits = 16;
  static constexpr double minQuiescenceTimeout = 0.05;
  static constexpr double maxQuiescenceTimeout = 8.0;
  static constexpr std::size_t maxErrorLogCharacters = 200;
  static constexpr std::string_view managedRelayProtocol = "kelo-json-tls-v1";
  static constexpr std::string_view managedRelayCatalog = "approved-nodes-v2";

  RegisteredGatewayClient(LegacyDeviceRegistration registration, Callbacks callbacks);
  RegisteredGatewayClient(LegacyDeviceRegistration registration, Callbacks callbacks, Options options);
  ~RegisteredGatewayClient();
  RegisteredGatewayClient(const RegisteredGatewayClient&) = delete;
  RegisteredGatewayClient& operator=(const RegisteredGatewayClient&) = delete;

  // From now on messages go here, with the uptime (ns) at which they came off the connection.
  void useTimedEventDelivery(TimedEvent timedEvent);

  // Nine ASCII digits, the first not zero; otherwise invalidAccessCode.
  static std::expected<void, GatewayRegistrationError> validateExpectedAccessCode(std::string_view code);

  // Synchronous refusals change nothing: untrustedChannel (ManagedRelayControlError) for a managed
  // registration without system TLS, invalidAccessCode (GatewayRegistrationError::Kind), or the
  // dial plan's GatewayTransportError. Otherwise the start is queued.
  std::expected<void, std::error_code> start(const GatewayDialPlan& plan,
                                             std::optional<std::string> expectedCode = std::nullopt);
  // The protected registration for a known code: managed relay, system TLS, the protected port.
  std::expected<void, std::error_code> startProtected(const GatewayDialPlan& plan, std::string_view expectedAccessCode);
  std::expected<void, std::error_code> start(std::string_view host, int port);
  std::expected<void, std::error_code> start(std::string_view host, int port, std::string_view expectedAccessCode);

  // Sends one message for the owner while the registration is online and `authorization` holds,
  // adding this device's end-to-end offer or answer to relayed session messages. The completion
  // runs once: at once on this thread for wrongScope, a sizing error or queueLimit, otherwise on
  // the client's queue, and, as every other callback, never once the client is destroyed (it is
  // then dropped unrun). Errors: GatewayTransportError, GatewayWireError, ManagedRelayControlError,
  // the session end-to-end errors (see sessionE2EErrorCode), or the transport's write error.
  void send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
            SendCompletion completion);

  // ---- managed relay (any thread; completions on the client's queue, as send()'s) ----
  // Viewer: the relayed "session.init" of a route-R request (or the prepared recovery event, which
  // may differ from it only by "approval_resume"), then "managedRelay.begin". notReady unless
  // online under the request's viewer code with a live registration; wrongScope when a lease
  // ended, the connection changed or `authorization` turned false before a write completed.
  void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                            Authorization authorization, SendCompletion completion);
  void closeManagedViewer(SessionInitRequest request, bool notifyPeer);
  void beginManagedRelay(std::uint32_t hostCode, std::uint32_t sessionID, SendCompletion completion);
  // The managed relay's host operations (ManagedRelayHostOperations) run `work` on the queue while
  // the client lives.
  void withManagedScope(std::function<void(ManagedGatewayScope&)> work);

  void stop();
  // Stops, then reports once every retired connection is quiet and no send is outstanding, or the
  // timeout (0.05 to 8 s) passes, or a start supersedes the wait.
  void stopAndQuiesce(double timeoutSeconds, std::function<void(GatewayQuiescenceResult)> completion);

  const DispatchQueue& queue() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The end-to-end store's errors as they reach a send completion.
std::error_code sessionE2EErrorCode(SessionE2EError error) noexcept;
std::optional<SessionE2EError> sessionE2EError(std::error_code code) noexcept;

}  // namespace velmora
