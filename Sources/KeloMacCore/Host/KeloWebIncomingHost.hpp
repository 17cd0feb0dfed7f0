#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Host/AppleWebHostResource.hpp"
#include "KeloMacCore/Host/KeloIncomingResource.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Ports/KeloEngineSeams.hpp"

namespace velmora {

class KeloProofFailureLimiter;

// Admits viewers that run in a web browser. Their messages reach this device through the gateway
// as "web." events: each is checked, the password proof (an end-to-end offer or a bare password
// hash) is verified and failed proofs are limited, the local user is asked unless a password
// admitted the request, and the approved browser gets a session token; its media offer then
// starts the media channel to the media bridge of the gateway that delivered the request. Holds
// at most one request. Runs on the engine's queue only; callbacks from other queues hop there and
// compare the request by identity.
class KeloWebIncomingHost final : public KeloEngineWebHost, public std::enable_shared_from_this<KeloWebIncomingHost> {
 public:
  using StateHandler = std::function<void(const KeloIncomingState&)>;
  // Sends after asking `authorization` on the gateway's queue right before the write.
  using AuthorizedSend = std::function<void(GatewayEvent, std::function<bool()> authorization, KeloGatewaySendCompletion)>;

  static constexpr std::string_view mediaProtocol = "kelo-json-tls-v1";
  static constexpr std::int64_t mediaPort = 17992;
  static constexpr std::size_t maxFields = 64;
  static constexpr std::size_t maxEventBytes = 16'384;
  static constexpr std::size_t tokenBytes = 24;

  struct Configuration {
    DispatchQueue queue;
    KeloIncomingPolicy policy;
    StateHandler onState{};
    AuthorizedSend send{};
    AppleWebPrepare prepare{};  // none: AppleWebMedia
    DispatchDuration timeout = std::chrono::seconds(30);
    // The host of the gateway whose events are being delivered: the media bridge runs there.
    std::function<std::string()> gatewayHost{};
    // Failed proofs, shared with the other admissions of this device; none: a limiter of its own.
    std::shared_ptr<KeloProofFailureLimiter> proofFailures{};
    const Clock* clock = nullptr;  // for a limiter of its own; none: the system clock
    // Where tokens come from; none: the secure random source. Tests make it fail.
    std::function<std::expected<Bytes, CryptoError>(std::size_t)> random{};
  };

  static std::shared_ptr<KeloWebIncomingHost> make(Configuration configuration);
  ~KeloWebIncomingHost() override;
  KeloWebIncomingHost(const KeloWebIncomingHost&) = delete;
  KeloWebIncomingHost& operator=(const KeloWebIncomingHost&) = delete;

  // --- on the queue ---
  bool receive(const GatewayEvent& event, std::optional<std::uint32_t> host, bool trusted, bool otherBusy) override;
  bool owns(const UUID& promptID) const override;
  void approve(const UUID& promptID) override;
  void reject(const UUID& promptID) override;
  void reset(bool notifyPeer) override;
  void clearRequest() override;
  bool busy() const override { return request_ != nullptr; }
  std::optional<UUID> waitingPrompt() const override;

  // A 9-digit code from a JSON integer or decimal string ("+" allowed once in front).
  static std::optional<std::uint32_t> code(const JSONValue* value);
  // The media bridge a browser names must be the one this host connects to.
  static bool validBridge(const JSONValue::Object& bridge, std::string_view host);

 private:
  struct Request;

  explicit KeloWebIncomingHost(Configuration configuration);

  void connectRequest(const JSONValue& data, std::uint32_t bridge, std::uint32_t host, const std::string& id,
                      const std::string& viewer, bool otherBusy);
  void mediaOffer(const JSONValue& data);
  struct CheckedPassword;
  // Checks the request's password (its end-to-end proof, or the bare hash) against the policy and
  // counts a failure; the refusal's reason.
  std::expected<CheckedPassword, std::string> checkPassword(const JSONValue& data, std::uint32_t bridge,
                                                            std::uint32_t host);
  void status(std::string_view name, const Request& request, JSONValue::Object body, bool authorized);
  void arm(const std::shared_ptr<Request>& request, KeloIncomingFailure failure);
  void finish(const std::shared_ptr<Request>& request, KeloIncomingFailure failure,
              std::optional<std::string> reason = std::nullopt);
  void clear(const std::shared_ptr<Request>& request);
  void cancelTimer();
  void publish(const KeloIncomingState& state);
  std::string bridgeHost() const;

  DispatchQueue queue_;
  KeloIncomingPolicy policy_;
  StateHandler onState_;
  AuthorizedSend send_;
  AppleWebPrepare prepare_;
  DispatchDuration timeout_;
  std::function<std::string()> gatewayHost_;
  std::shared_ptr<KeloProofFailureLimiter> proofFailures_;
  std::function<std::expected<Bytes, CryptoError>(std::size_t)> random_;
  std::uint32_t host_ = 0;  // this device's code when the current request arrived
  std::shared_ptr<Request> request_;
  std::unique_ptr<DispatchTimer> timer_;
};

}  // namespace velmora
