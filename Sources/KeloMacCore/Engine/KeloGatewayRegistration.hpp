#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Engine/KeloGatewayRetirement.hpp"
#include "KeloMacCore/Engine/KeloViewerGateway.hpp"
#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"

namespace velmora {

class GatewayConnectionEvidence;
struct AppleHostResumeRequest;
struct ManagedRelayHostSession;

// This device's registration with its gateway: the one current client and the generation its
// callbacks carry (a replaced client's reports are dropped), the clients it replaced until they
// go quiet, and what the current client told: the access code, the public address, the
// connection's evidence and the managed relay's readiness. Lives on the engine's queue.
class KeloGatewayRegistration final : public KeloViewerGateway,
                                      public std::enable_shared_from_this<KeloGatewayRegistration> {
 public:

  // One gateway client as the engine drives it; RegisteredGatewayClient in the product.
  class Client {
   public:
    virtual ~Client() = default;
    virtual std::expected<void, std::error_code> start(const GatewayDialPlan& plan,
                                                       std::optional<std::string> expectedAccessCode) = 0;
    virtual void stop() = 0;
    virtual void stopAndQuiesce(double timeoutSeconds, std::function<void(GatewayQuiescenceResult)> completion) = 0;
    virtual void send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
                      SendCompletion completion) = 0;
    virtual void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                                      Authorization authorization, SendCompletion completion) = 0;
    virtual void closeManagedViewer(SessionInitRequest request, bool notifyPeer) = 0;
    virtual void approveManagedRelay(UUID promptID, bool inputRequested, SendCompletion completion) = 0;
    virtual void acknowledgeManagedHost(ManagedRelayHostSession session, SendCompletion completion) = 0;
    virtual void closeManagedHost(UUID promptID, std::optional<KeloIncomingFailure> failure) = 0;
    virtual void managedHostContinuation(UUID promptID,
                                         std::function<void(std::optional<AppleHostResumeRequest>)> completion) = 0;
  };
  // Makes a client that reports through these callbacks, messages with their receive time.
  using ClientFactory = std::function<std::shared_ptr<Client>(RegisteredGatewayClient::Callbacks callbacks,
                                                              RegisteredGatewayClient::TimedEvent timedEvent)>;

  // What the current client reports, on the queue; a replaced client's reports never arrive.
  struct Callbacks {
    // Online under an access code; `codeChanged` when it replaced another one of this client.
    std::function<void(bool codeChanged)> onOnline{};
    std::function<void()> onRegistering{};
    // The registration failed or the client stopped: "gateway: <reason>" or "gateway_closed".
    std::function<void(const std::string& reason)> onLost{};
    std::function<void(const GatewayEvent&, std::uint64_t receivedAt)> onEvent{};
    std::function<void(const KeloControlDiagnostic&)> onDiagnostic{};
    // The evidence of a connection that became ready; null when it ended or the client was replaced.
    std::function<void(std::shared_ptr<GatewayConnectionEvidence>)> onConnection{};
    std::function<void(const ManagedRelayUpdate&)> onManaged{};
  };

  struct Configuration {
    DispatchQueue queue;
    ClientFactory clients{};
    Callbacks callbacks{};
    KeloGatewayRetirement::Timing retirement{};
    bool managedEnabled = false;
    // The NAT observation service of the default gateway; none: hosts have no observation endpoint.
    std::optional<std::string> natObservationHost{};
    const Clock* clock = &SystemClock::shared();  // must outlive the object
  };

  // The product's clients.
  static ClientFactory clients(LegacyDeviceRegistration registration, RegisteredGatewayClient::Options options);

  static constexpr std::uint16_t managedOptionalPort = 17984;

  static std::shared_ptr<KeloGatewayRegistration> make(Configuration configuration);
  ~KeloGatewayRegistration() override;
  KeloGatewayRegistration(const KeloGatewayRegistration&) = delete;
  KeloGatewayRegistration& operator=(const KeloGatewayRegistration&) = delete;

  // --- lifecycle
  // First step of a start: the stop's waits are superseded and the managed relay's readiness is
  // forgotten. Then the engine ends what runs over the current client, telling peers through it.
  void prepareRestart(const GatewayDialPlan& plan);
  // Second step: the current client is retired and a new one dials. A failure reason when none
  // could start: "gateway_quiescence_limit" with too many replaced clients still busy,
  // "gateway_invalid_endpoint" when the client refused the plan.
  std::optional<std::string> restart(const GatewayDialPlan& plan, std::optional<std::string> expectedAccessCode);
  // Retires the current client; the engine ended what ran over it first.
  void stop();
  // The stop's wait for the replaced clients (see KeloGatewayRetirement::wait).
  void awaitRetired(double timeoutSeconds, std::uint64_t deadline, KeloGatewayRetirement::Completion completion);
  std::uint64_t uptimeNanos() const { return retirement_->uptimeNanos(); }

  // --- the current client; without one a send completes notReady at once
  Client* client() const { return client_.get(); }
  bool connected() const override { return client_ != nullptr; }
  void send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
            SendCompletion completion) override;
  void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                            Authorization authorization, SendCompletion completion) override;
  void closeManagedViewer(const SessionInitRequest& request, bool notifyPeer) override;

  // --- what the current client told
  std::uint64_t generation() const override { return generation_; }
  const std::optional<std::string>& accessCode() const override { return accessCode_; }
  const std::optional<std::string>& publicIP() const override { return publicIP_; }
  const std::string& host() const { return host_; }  // the host the current client dials
  bool trusted() const;                              // its connection's certificate was verified
  // The observation service hosts name, while registered on a trusted connection to the default gateway.
  std::optional<TCPPunchObservationEndpoint> hostPunchObserver() const;

  // --- the managed relay's readiness
  bool managedEnabled() const override { return managedEnabled_; }
  // The managed relay is enabled but this gateway port does not require it.
  bool managedOptional() const override { return managedOptional_; }
  bool managedRequired() const { return managedEnabled_ && !managedOptional_; }
  const std::optional<std::uint64_t>& managedEpoch() const override { return managedEpoch_; }
  bool needsReconnect() const override { return needsReconnect_; }
  void managedReady(std::uint64_t epoch);
  void markNeedsReconnect() override { needsReconnect_ = true; }
  // Neither alias nor wake requests may go out: no code, or the managed relay is required and not ready.
  bool managedUnavailable() const { return needsReconnect_ || (managedRequired() && !managedEpoch_); }

  struct Key {};
  KeloGatewayRegistration(Key, Configuration configuration);

 private:
  template <class Body>
  auto hop(Body body) {
    return hopTo(weak_from_this(), queue_, std::move(body));
  }
  void clientState(const RegisteredGatewayClientState& state);
  void drop();

  const DispatchQueue queue_;
  const ClientFactory clients_;
  const Callbacks callbacks_;
  const bool managedEnabled_;
  const std::optional<std::string> natObservationHost_;
  std::shared_ptr<KeloGatewayRetirement> retirement_;

  std::shared_ptr<Client> client_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<GatewayConnectionEvidence> evidence_;
  std::optional<std::string> accessCode_;
  std::optional<std::string> publicIP_;
  std::string host_;
  std::optional<TCPPunchObservationEndpoint> officialObserver_;
  bool managedOptional_ = false;
  std::optional<std::uint64_t> managedEpoch_;
  bool needsReconnect_ = false;
};

}  // namespace velmora
