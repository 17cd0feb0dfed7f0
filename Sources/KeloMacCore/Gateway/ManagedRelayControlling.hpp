#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/OneWayLease.hpp"

namespace velmora {

// Defined by the host admission and the relay routes; the gateway client only passes them on.
class KeloIncomingPolicy;
class SessionE2EStore;
class UUID;
struct AppleHostResumeRequest;
struct ManagedRelayPrompt;
struct ManagedRelayHostSession;
class ManagedRelayGrant;

// Values start at 1 so that a std::error_code made from one is never mistaken for success.
enum class ManagedRelayControlError {
  notReady = 1,
  invalidMessage,
  wrongScope,
  busy,
  expired,
  rejected,
  untrustedChannel,
  wrongRole,
  alreadyUsed,
  reconnecting,
};

std::string_view rawValue(ManagedRelayControlError error) noexcept;
const std::error_category& managedRelayControlErrorCategory() noexcept;
std::error_code make_error_code(ManagedRelayControlError error) noexcept;

// Ties sends to one managed registration: holds while active and its predicate says current.
class ManagedRegistrationLease : public OneWayLease {
 public:
  explicit ManagedRegistrationLease(std::function<bool()> current) : current_(std::move(current)) {}

  bool holds() const { return active() && (!current_ || current_()); }

 private:
  const std::function<bool()> current_;
};

// What a managed relay control reports to the gateway client's owner.
struct ManagedRelayUpdate {
  struct Ready {
    std::uint64_t epoch;
    bool operator==(const Ready&) const = default;
  };
  struct Prepared {
    std::shared_ptr<const ManagedRelayPrompt> prompt;
    bool operator==(const Prepared&) const = default;
  };
  struct Grant {
    std::shared_ptr<ManagedRelayGrant> grant;
    bool operator==(const Grant&) const = default;
  };
  struct Ended {
    std::uint32_t sessionID;
    std::optional<ManagedRelayControlError> reason;
    bool operator==(const Ended&) const = default;
  };
  struct SessionEnded {
    std::shared_ptr<const ManagedRelayPrompt> prompt;
    std::optional<ManagedRelayControlError> reason;
    bool operator==(const SessionEnded&) const = default;
  };
  struct Rejected {
    ManagedRelayControlError error;
    bool operator==(const Rejected&) const = default;
  };

  std::variant<Ready, Prepared, Grant, Ended, SessionEnded, Rejected> value;

  bool operator==(const ManagedRelayUpdate&) const = default;
};

// The managed relay state of one registered connection, as the gateway client drives it. The relay
// routes provide the implementation; the client creates one through a factory when a registration
// comes online and uses it only on its own queue.
// The host's acknowledgement of a managed relay session, ready for the gateway client to add the
// end-to-end answer and send: `holds` says whether the session may still be acknowledged.
struct ManagedHostAcknowledgement {
  GatewayEvent event;
  std::uint32_t hostCode = 0;
  std::function<bool()> holds;
};

class ManagedRelayControlling {
 public:
  virtual ~ManagedRelayControlling() = default;

  // Present once the gateway confirmed the managed registration.
  virtual std::optional<std::uint64_t> epoch() const = 0;
  // A "managedRelay." message and its receive time (uptime nanoseconds).
  virtual void receive(const GatewayEvent& event, std::uint64_t receivedAt) = 0;
  // True when the message belonged to one of the control's relay sessions and was consumed.
  virtual bool receiveSession(const GatewayEvent& event, std::uint64_t receivedAt) = 0;
  // Expires requests and sessions whose deadlines passed.
  virtual void tick() = 0;
  // Ends everything; with notifyServer, and while the connection is current, tells the gateway.
  virtual void stop(bool notifyServer) = 0;
  // The registration lease while it holds.
  virtual std::shared_ptr<ManagedRegistrationLease> currentRegistrationLease() const = 0;

  // What the gateway client's managed operations ask of the control; a control that only keeps the
  // registration refuses them.
  // The viewer announces a session to `host`; with sendCommand the control tells the gateway.
  virtual std::expected<void, ManagedRelayControlError> begin(std::uint32_t host, std::uint32_t sessionID,
                                                              bool sendCommand) {
    (void)host, (void)sessionID, (void)sendCommand;
    return std::unexpected(ManagedRelayControlError::notReady);
  }
  // The host's local user approved the prompted session.
  virtual std::expected<void, ManagedRelayControlError> approve(const UUID& promptID, bool inputRequested) {
    (void)promptID, (void)inputRequested;
    return std::unexpected(ManagedRelayControlError::notReady);
  }
  // Retires the entry of this prompt, telling the gateway.
  virtual void end(const UUID& promptID) { (void)promptID; }
  virtual void endViewerRequest(std::uint32_t sessionID) { (void)sessionID; }
  virtual std::shared_ptr<ManagedRegistrationLease> viewerRequestLease(std::uint32_t sessionID,
                                                                       std::optional<std::uint32_t> host) const {
    (void)sessionID, (void)host;
    return nullptr;
  }
  virtual std::shared_ptr<const ManagedRelayPrompt> currentHostPrompt(const UUID& promptID) const {
    (void)promptID;
    return nullptr;
  }
  virtual std::optional<AppleHostResumeRequest> hostContinuationRequest(const UUID& promptID) const;
  virtual std::shared_ptr<ManagedRegistrationLease> hostAcknowledgementLease(
      const ManagedRelayHostSession& session) const {
    (void)session;
    return nullptr;
  }
  // The acknowledgement of a session while its lease holds (wrongScope otherwise).
  virtual std::expected<ManagedHostAcknowledgement, ManagedRelayControlError> hostAcknowledgement(
      const ManagedRelayHostSession& session) const {
    (void)session;
    return std::unexpected(ManagedRelayControlError::wrongScope);
  }
};

// What a new control is made from.
struct ManagedRelayControlContext {
  std::uint32_t code = 0;
  std::shared_ptr<GatewayConnectionEvidence> evidence;
  std::shared_ptr<const KeloIncomingPolicy> hostPolicy;
  // Where relayed requests' end-to-end proofs are checked; none: the shared store.
  SessionE2EStore* e2e = nullptr;
  std::function<void(GatewayEvent)> send;
  std::function<void(ManagedRelayUpdate)> update;
};

// Refuses (untrustedChannel) unless the evidence is valid certificate-verified TLS.
using ManagedRelayControlFactory =
    std::function<std::expected<std::unique_ptr<ManagedRelayControlling>, ManagedRelayControlError>(
        ManagedRelayControlContext)>;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::ManagedRelayControlError> : std::true_type {};
