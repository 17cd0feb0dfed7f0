#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Host/IncomingRequest.hpp"
#include "KeloMacCore/Host/KeloEndedRequests.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Ports/KeloEngineSeams.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"

namespace velmora {

class AppleIncomingContinuation;
class KeloIncomingAuthorization;
class SessionE2EStore;

// The host side of session requests relayed by the gateway ("session.init", routes D, DP and R):
// validates each request, checks the viewer's password proof, refuses with "session.init.nack",
// asks the local user or admits at once, prepares the host resource and answers with
// "session.init.ack". Failed password proofs are limited per viewer and overall: a locked-out
// viewer's proof is refused as auth_failed, like a wrong one; while everyone's failures hold the
// overall limit, a proof is left unchecked and its request asks the local user. One request is
// served at a time, but a request that only waits for the local user's approval makes way for one
// that outranks it: a verified password outranks any unverified request, and while password logins
// are paused an unchecked proof outranks a request with none (whether the proof is right must not
// show). Every operation
// runs on the engine's queue; callbacks from other queues hop there and re-check epoch, prompt and
// object identity.
class KeloIncomingHost final : public KeloEngineDirectHost, public std::enable_shared_from_this<KeloIncomingHost> {
 public:
  // Every time limit, shortened by tests.
  struct Timing {
    DispatchDuration approval = std::chrono::seconds(30);
    DispatchDuration preparationDirect = std::chrono::seconds(8);
    DispatchDuration preparationRelay = std::chrono::seconds(12);
    DispatchDuration preparationPunch = std::chrono::seconds(8);
    Clock::Duration retiredLifetime = std::chrono::seconds(60);
    Clock::Duration startupLifetime = std::chrono::seconds(10);
    // How long a lost connection waits for the viewer's "session.end", which the gateway usually
    // brings just after the socket closed when the viewer ended the session.
    DispatchDuration peerEndGrace = std::chrono::milliseconds(1500);
  };

  static constexpr std::size_t maxFields = 64;
  static constexpr std::size_t maxEventBytes = 16'384;

  using StateHandler = std::function<void(const KeloIncomingState&)>;
  using DiagnosticHandler = std::function<void(const KeloControlDiagnostic&)>;
  // Sends after asking `authorization` on the gateway's queue right before the write.
  using AuthorizedSend = std::function<void(GatewayEvent, std::function<bool()> authorization, KeloGatewaySendCompletion)>;

  struct Configuration {
    DispatchQueue queue;
    KeloIncomingHostOptions options;
    StateHandler onState{};
    KeloGatewaySend send{};
    DiagnosticHandler diagnostic{};
    // None: no approval resume (nothing to continue, no resume object issued).
    std::shared_ptr<AppleIncomingContinuation> continuation{};
    AuthorizedSend authorizedSend{};
    std::function<std::optional<TCPPunchObservationEndpoint>()> punchContext{};
    // The shared default approval password (an installation setting): the media PSK of a session
    // approved without a password. It never admits anyone by itself.
    std::string defaultApprovalPassword{};
    Timing timing{};
    const Clock* clock = nullptr;     // none: the system clock
    SessionE2EStore* e2e = nullptr;   // none: the shared store
    // Failed proofs, shared with the device's other admissions; none: a limiter of its own.
    std::shared_ptr<KeloProofFailureLimiter> proofFailures{};
    // Each resource stopped and let go of, for the owner that waits until they are gone.
    std::function<void(std::weak_ptr<const void>)> released{};
  };

  static std::shared_ptr<KeloIncomingHost> make(Configuration configuration);
  ~KeloIncomingHost() override;
  KeloIncomingHost(const KeloIncomingHost&) = delete;
  KeloIncomingHost& operator=(const KeloIncomingHost&) = delete;

  // --- on the queue ---
  void registerCode(std::uint32_t code, std::uint64_t epoch) override;
  void unregister() override;
  // True when the message was consumed.
  bool receive(const GatewayEvent& event, bool viewerBusy, MakeWay waiting) override;
  bool receive(const GatewayEvent& event, bool viewerBusy) { return receive(event, viewerBusy, {}); }
  void approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
               std::optional<KeloIncomingClipboardSelection> clipboard, bool resuming);
  void reject(const UUID& id, KeloIncomingFailure reason);
  void reset(bool notifyPeer) override;
  void revokeFiles();
  void revokeClipboard();

  const KeloIncomingState& phase() const { return phase_; }
  bool busy() const override { return request_.has_value(); }
  std::shared_ptr<KeloIncomingAuthorization> authorization() const { return authorization_; }
  const DispatchQueue& queue() const { return queue_; }
  std::string description() const;

 private:
  struct StartupBinding {
    std::string requestID;
    std::string deviceID;
  };

  explicit KeloIncomingHost(Configuration configuration);

  std::uint64_t nowNanos() const;
  void admit(const GatewayEvent& event, const JSONValue::Object& fields, std::uint32_t viewer, std::uint32_t sid,
             bool viewerBusy, const MakeWay& waiting);
  bool peerEnd(const JSONValue::Object& fields, std::uint32_t viewer, std::uint32_t sid);
  bool candidates(const GatewayEvent& event, const JSONValue::Object& fields, std::uint32_t viewer, std::uint32_t sid);
  void startApprovalTimer(const KeloIncomingPrompt& prompt);
  // The refusal of a request that no other request holds up: the device's viewer side is busy, too
  // many requests ended lately, or this one did a moment ago.
  std::optional<KeloIncomingFailure> endedRefusal(const IncomingRequest& request, bool proven, bool viewerBusy);
  // Whether the request waiting for approval makes way for a new one that has a verified password
  // (`proven`) or, while password logins are paused, an unchecked proof (`pausedProof`).
  bool waitingOutranked(bool proven, bool pausedProof) const;
  // Checks the proof of a request admitted while password logins were paused, now that the user
  // approved it; stores its keys and password when it holds. Nothing for other requests.
  std::optional<KeloIncomingFailure> checkPausedProof();

  void fail(KeloIncomingFailure failure);
  void clear(bool preservingContinuation);
  void retire();
  void publish(const KeloIncomingState& state);
  void trace(KeloControlDiagnostic::Phase phase);
  void cancelTimer();
  void release(const std::shared_ptr<KeloIncomingResource>& resource);
  void endRequest(const KeloIncomingState& state, bool preservingContinuation);

  void nack(std::uint32_t viewer, std::uint32_t sid, KeloIncomingFailure failure);
  void ack(const IncomingRequest& request, const std::shared_ptr<KeloIncomingHostResource>& resource);
  void routePromotion(const JSONValue::Object& fields, std::uint32_t viewer, std::uint32_t sid);
  void sendAuthorized(GatewayEvent event, const std::shared_ptr<KeloIncomingAuthorization>& permit,
                      KeloGatewaySendCompletion completion);
  void sendPlain(JSONValue::Object data);
  // A failed send ends the request it answered while `answered` says that request is still current.
  void sendAcknowledgement(JSONValue::Object data, std::function<bool(const KeloIncomingHost&)> answered);

  void prepareResource(const IncomingRequest& request, const KeloIncomingPrompt& prompt,
                       const std::shared_ptr<KeloIncomingAuthorization>& permit);
  void preparePunch(const IncomingRequest& request, const KeloIncomingPrompt& prompt,
                    const std::shared_ptr<KeloIncomingAuthorization>& permit);
  void punchPrepared(KeloIncomingHostOptions::PunchResult result, const IncomingRequest& request,
                     const KeloIncomingPrompt& prompt, const std::shared_ptr<KeloIncomingAuthorization>& permit,
                     std::uint64_t epoch);
  void ackPunch(const IncomingRequest& request, const std::shared_ptr<KeloIncomingPunchHostResource>& resource);
  void resourcePrepared(KeloIncomingHostOptions::PrepareResult result, const IncomingRequest& request,
                        const KeloIncomingPrompt& prompt, const std::shared_ptr<KeloIncomingAuthorization>& permit,
                        std::uint64_t epoch);
  void install(const std::shared_ptr<KeloIncomingResource>& resource, const KeloIncomingPrompt& prompt,
               std::uint64_t epoch);
  bool currentResource(const KeloIncomingResource* resource, const KeloIncomingPrompt& prompt,
                       std::uint64_t epoch) const;
  void resourceActivity(const KeloIncomingActivity& activity, const KeloIncomingPrompt& prompt);
  void resourceEnded(KeloIncomingFailure failure, const KeloIncomingPrompt& prompt);
  // The resource's end, told the viewer and published.
  void resourceLost(const KeloIncomingPrompt& prompt,
                    KeloIncomingFailure failure = KeloIncomingFailure::connectionLost);

  JSONValue::Object envelope(std::string_view kind, std::uint32_t viewer, std::uint32_t sid) const;

  DispatchQueue queue_;
  KeloIncomingHostOptions options_;
  StateHandler onState_;
  std::function<void(std::weak_ptr<const void>)> released_;
  KeloGatewaySend send_;
  DiagnosticHandler diagnostic_;
  Timing timing_;
  std::shared_ptr<AppleIncomingContinuation> continuation_;
  AuthorizedSend authorizedSend_;
  std::function<std::optional<TCPPunchObservationEndpoint>()> punchContext_;
  std::string defaultApprovalPassword_;
  const Clock* clock_;
  SessionE2EStore* e2e_;
  std::shared_ptr<KeloProofFailureLimiter> proofFailures_;

  std::optional<std::uint32_t> local_;
  std::uint64_t epoch_ = 0;
  std::optional<IncomingRequest> request_;
  std::optional<KeloIncomingPrompt> prompt_;
  std::shared_ptr<KeloIncomingAuthorization> authorization_;
  std::shared_ptr<KeloIncomingHostResource> resource_;
  std::unique_ptr<DispatchTimer> timer_;
  std::shared_ptr<KeloIncomingPunchHostResource> punchResource_;
  KeloIncomingState phase_;
  KeloEndedRequests ended_;
  std::optional<StartupBinding> startupBinding_;
  // The request's fields while its password proof waits unchecked for the user's approval.
  std::optional<JSONValue::Object> pausedOffer_;
  std::optional<std::uint64_t> startupDeadline_;
};

}  // namespace velmora
