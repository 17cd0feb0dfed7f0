#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Gateway/SessionEndpoint.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"
#include "KeloMacCore/Routes/ManagedRelayRecords.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"

namespace velmora {

class ManagedRelayGrant;

// What one input did to a managed relay request.
struct ManagedViewerUpdate {
  struct Selected {
    SessionEndpoint endpoint;
    RelayConnection relay;
  };
  struct Rejected {
    std::string reason;
  };
  struct Ended {
    std::string reason;
  };
  struct Ignored {};

  std::variant<Ignored, Selected, Rejected, Ended> value;
};

// The viewer's side of one managed relay request: out of the gateway's prepare prompt, its room
// grant and the host's relayed acknowledgement, in any order, it selects exactly one relay to join
// with the viewer's single-use admission; a refusal or an end of the host stops it, with a reason
// from a fixed list. No queue of its own: it lives on the engine's queue.
class ManagedRelayViewer {
 public:
  using Consume =
      std::function<std::expected<std::shared_ptr<UnifiedRelayViewerAdmission>, std::error_code>(ManagedRelayGrant&)>;
  // Where the selected relay's node is reached (node host names; tests move the port).
  struct Nodes {
    InstallationSettings settings;
    std::uint16_t port = unifiedKeloRelayPort;
  };

  // wrongScope unless the request is on route R and the epoch is not 0. `consume` defaults to the
  // grant's single-use viewer admission.
  static std::expected<std::unique_ptr<ManagedRelayViewer>, ManagedRelayControlError> make(
      SessionInitRequest request, std::uint64_t epoch, Nodes nodes, SessionE2EStore* e2e = nullptr,
      const Clock* clock = nullptr, Consume consume = {});
  ~ManagedRelayViewer();
  ManagedRelayViewer(const ManagedRelayViewer&) = delete;
  ManagedRelayViewer& operator=(const ManagedRelayViewer&) = delete;

  // Errors: the negotiation reader's (SessionNegotiationError) or the admission's, or wrongScope
  // for an admission that does not match its grant (it is revoked).
  using Result = std::expected<ManagedViewerUpdate, std::error_code>;
  Result prepare(const ManagedRelayPrompt& prompt);
  Result receiveGrant(const std::shared_ptr<ManagedRelayGrant>& grant);
  Result receive(const GatewayEvent& event, std::uint64_t receivedAt);
  bool acceptsEnd(const ManagedRelayPrompt& prompt) const;
  // A relayed message naming this request's session and codes.
  bool concerns(const GatewayEvent& event) const;
  bool hasPrompt() const { return prompt_.has_value(); }
  bool mayUseLegacyAssignment(const GatewayEvent& event) const;
  // The acknowledgement that produced the selection, with its receive time, once.
  std::optional<std::pair<GatewayEvent, std::uint64_t>> takeContinuationACK() {
    return std::exchange(continuationACK_, std::nullopt);
  }
  const SessionInitRequest& request() const { return request_; }
  void stop();

  // The twelve reasons a host may give; anything else reads "peer_ended".
  static std::string safeReason(const JSONValue* reason);

  std::string description() const;

 private:
  ManagedRelayViewer(SessionInitRequest request, std::uint64_t epoch, Nodes nodes, SessionE2EStore* e2e,
                     const Clock* clock, Consume consume);
  Result advance();

  SessionInitRequest request_;
  std::uint64_t epoch_;
  Nodes nodes_;
  std::optional<ManagedRelayPrompt> prompt_;
  std::shared_ptr<ManagedRelayGrant> grant_;
  std::optional<std::pair<GatewayEvent, std::uint64_t>> deferred_;
  std::optional<std::pair<GatewayEvent, std::uint64_t>> continuationACK_;
  SessionNegotiationMachine machine_;
  std::optional<RelayConnection> selected_;
  bool stopped_ = false;
  Consume consume_;
};

}  // namespace velmora
