#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// One structured event of the control path: a phase and the identifiers and reason that belong
// to it. Holds access codes, session ids, enumerations and numbers only: never a password, key,
// proof, ticket or address.
struct KeloControlDiagnostic {
  enum class Phase {
    gatewayConnecting,
    gatewayReady,
    gatewayFailed,
    gatewayClosed,
    gatewayDecodeFailed,
    gatewaySendFailed,
    registrationSent,
    registrationAccepted,
    registrationFailed,
    gatewayHeartbeatAccepted,
    gatewayHeartbeatTiming,
    relayQueued,
    relayReceived,
    viewerRequested,
    viewerRequestRejected,
    ignoredWithoutOutgoingSession,
    sessionAccepted,
    sessionRejected,
    sessionEnded,
    sessionProtocolFailed,
    mediaConnecting,
    mediaStreaming,
    mediaFailed,
    viewerTimeout,
    incomingAwaitingApproval,
    incomingPreparing,
    incomingListening,
    incomingRejected,
    incomingEnded,
    incomingAuthenticated,
    incomingCaptureStarting,
    incomingSending,
  };

  // Kind of a relayed session message.
  enum class Kind { initRequest, initAck, initNack, end, candidates, candidatesAck, other };

  enum class Reason {
    auth_failed,
    password_required,
    rejected,
    busy,
    permission_denied,
    unsupported_transport,
    invalid_endpoint,
    transport_failed,
    registration_timeout,
    session_init_timeout,
    other,
    not_registered,
    unsupported_route,
    listener_failed,
    approval_timeout,
    heartbeat_timeout,
    heartbeat_send_failed,
    registration_send_failed,
    registration_invalid,
    registration_rejected,
    managed_registration_timeout,
    managed_registration_rejected,
    gateway_closed,
    local_scheduler_gap,
    // A password proof left unchecked while repeated failures pause password logins.
    password_logins_paused,
    // Why a gateway connection could not be made: refused by the server, or its name not resolved.
    connection_refused,
    name_not_resolved,
    // The gateway named another code for this registered device.
    registration_code_changed,
  };

  Phase phase;
  std::optional<Kind> kind;
  std::optional<std::uint32_t> sessionID;
  std::optional<std::uint32_t> sourceCode;
  std::optional<std::uint32_t> destinationCode;
  std::optional<std::uint32_t> localCode;
  std::optional<SessionRouteMode> route;
  std::optional<Reason> reason;
  std::optional<std::int32_t> errorCode;
  std::optional<std::uint32_t> heartbeatTickGapMillis;
  std::optional<std::uint32_t> heartbeatReferenceAgeMillis;
  std::optional<bool> heartbeatOutstanding;
  std::optional<bool> heartbeatHasAcceptedPong;
  std::optional<std::uint64_t> heartbeatResponseUptimeMillis;

  explicit KeloControlDiagnostic(Phase phase) : phase(phase) {}

  // The record of a relayed session message's body: its kind, session id, sender and recipient
  // codes and reason, each only when valid; the phase alone without a readable body. Reading the
  // gateway event around it is relayDiagnostic's (GatewayEvent.hpp).
  static KeloControlDiagnostic relay(const JSONValue* body, Phase phase);

  // Compact JSON, keys sorted, absent fields left out; "{}" should encoding ever fail.
  std::string jsonLine() const;
  // The members of that JSON object in key order, each value as its JSON text.
  using Member = std::pair<std::string_view, std::string>;
  std::vector<Member> jsonMembers() const;

  // The keyed form; reading needs "phase", ignores unknown keys and refuses unknown enumeration
  // texts, wrong types and numbers outside a field's range.
  JSONValue toJSON() const;
  static std::expected<KeloControlDiagnostic, JSONError> fromJSON(const JSONValue& value);

  // Raw texts and their exact, case-sensitive inverses.
  static std::string_view rawValue(Phase phase) noexcept;
  static std::string_view rawValue(Kind kind) noexcept;
  static std::string_view rawValue(Reason reason) noexcept;
  static std::optional<Phase> parsePhase(std::string_view raw) noexcept;
  static std::optional<Kind> parseKind(std::string_view raw) noexcept;
  static std::optional<Reason> parseReason(std::string_view raw) noexcept;
  // A free text as a reason, `other` when it is none of the raw values.
  static Reason reasonOrOther(std::string_view raw) noexcept;

  bool operator==(const KeloControlDiagnostic&) const = default;
};

}  // namespace velmora
