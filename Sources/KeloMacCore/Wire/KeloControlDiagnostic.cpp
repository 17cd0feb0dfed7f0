/*
 * Builds control-path event records and converts them to and from JSON. Name tables indexed by
 * enumeration value supply the texts in both directions. A record comes either from a relayed
 * message body, where unusable members are dropped, or from its own keyed JSON form, where one bad
 * member refuses the whole record. Output goes through jsonMembers for the sorted text line or
 * through toJSON for a JSON value, so a new field has to be added to both writers and to fromJSON.
 */
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"

#include <array>
#include <limits>
#include <vector>


namespace velmora {

namespace {

using Diagnostic = KeloControlDiagnostic;

// The position of a name is the numeric value of its Phase, so the order must match the
// enumeration exactly: gatewayClosed is 3 and finds the fourth entry. Inserting a phase in one
// place only would shift the texts of those after it.
constexpr std::array<std::string_view, 32> phaseNames = {
    "gatewayConnecting",        "gatewayReady",          "gatewayFailed",
    "gatewayClosed",            "gatewayDecodeFailed",   "gatewaySendFailed",
    "registrationSent",         "registrationAccepted",  "registrationFailed",
    "gatewayHeartbeatAccepted", "gatewayHeartbeatTiming", "relayQueued",
    "relayReceived",            "viewerRequested",       "viewerRequestRejected",
    "ignoredWithoutOutgoingSession", "sessionAccepted",  "sessionRejected",
    "sessionEnded",             "sessionProtocolFailed", "mediaConnecting",
    "mediaStreaming",           "mediaFailed",           "viewerTimeout",
    "incomingAwaitingApproval", "incomingPreparing",     "incomingListening",
    "incomingRejected",         "incomingEnded",         "incomingAuthenticated",
    "incomingCaptureStarting",  "incomingSending",
};

// Same order as Kind, whose enumerators are spelled differently from the texts: initAck is 1 and
// maps to "session.init.ack".
constexpr std::array<std::string_view, 7> kindNames = {
    "session.init", "session.init.ack", "session.init.nack", "session.end",
    "session.tcp_candidates", "session.tcp_candidates_ack", "other",
};

// Same order as Reason. The array size is fixed by hand, and entries left out at the end would
// become empty texts without a compile error.
constexpr std::array<std::string_view, 28> reasonNames = {
    "auth_failed",          "password_required",       "rejected",
    "busy",                 "permission_denied",       "unsupported_transport",
    "invalid_endpoint",     "transport_failed",        "registration_timeout",
    "session_init_timeout", "other",                   "not_registered",
    "unsupported_route",    "listener_failed",         "approval_timeout",
    "heartbeat_timeout",    "heartbeat_send_failed",   "registration_send_failed",
    "registration_invalid", "registration_rejected",   "managed_registration_timeout",
    "managed_registration_rejected", "gateway_closed", "local_scheduler_gap",
    "password_logins_paused", "connection_refused", "name_not_resolved",
    "registration_code_changed",
};

// Linear search whose matching index becomes the enumerator, which makes it the inverse of
// rawValue as long as table and enumeration agree.
template <typename E, std::size_t N>
std::optional<E> parseName(const std::array<std::string_view, N>& names, std::string_view raw) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The range is checked in 64 bits before narrowing. Callers must keep low at 0 or above and high
// within 32 bits, or the cast would change the value.
std::optional<std::uint32_t> integerIn(const JSONValue* value, std::int64_t low, std::int64_t high) {
  if (!value) return std::nullopt;
  auto integer = value->asInteger();
  if (!integer || *integer < low || *integer > high) return std::nullopt;
  return static_cast<std::uint32_t>(*integer);
}

// Relayed access codes have exactly nine digits, so 99999999 is dropped as out of range.
constexpr std::int64_t firstCode = 100'000'000;
constexpr std::int64_t lastCode = 999'999'999;

// Collects members in the order given, which callers keep sorted by key.
class MemberWriter {
 public:
  // Only an absent value is skipped; a present 0 is written. The key is stored as a view, so it
  // must outlive the collected members, as string literals do.
  template <typename T>
  void integer(std::string_view key, const std::optional<T>& value) {
    if (value) members_.emplace_back(key, std::to_string(*value));
  }
  void flag(std::string_view key, const std::optional<bool>& value) {
    if (value) members_.emplace_back(key, *value ? "true" : "false");
  }
  // Adds the quotes but escapes nothing, so it suits only fixed texts without quotes, backslashes
  // or control characters.
  void text(std::string_view key, std::optional<std::string_view> value) {
    if (value) members_.emplace_back(key, "\"" + std::string(*value) + "\"");
  }
  // Moves the list out, so it is the last call on a writer.
  std::vector<Diagnostic::Member> finish() { return std::move(members_); }

 private:
  std::vector<Diagnostic::Member> members_;
};

template <typename E>
std::optional<std::string_view> rawOf(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return Diagnostic::rawValue(*value);
}

std::optional<std::string_view> routeRaw(const std::optional<SessionRouteMode>& route) {
  if (!route) return std::nullopt;
  return velmora::rawValue(*route);
}

}  // namespace

// The index is not checked, so a value cast from outside the enumeration would read past the
// table.
std::string_view Diagnostic::rawValue(Phase phase) noexcept { return phaseNames[static_cast<std::size_t>(phase)]; }
std::string_view Diagnostic::rawValue(Kind kind) noexcept { return kindNames[static_cast<std::size_t>(kind)]; }
std::string_view Diagnostic::rawValue(Reason reason) noexcept { return reasonNames[static_cast<std::size_t>(reason)]; }

std::optional<Diagnostic::Phase> Diagnostic::parsePhase(std::string_view raw) noexcept {
  return parseName<Phase>(phaseNames, raw);
}
std::optional<Diagnostic::Kind> Diagnostic::parseKind(std::string_view raw) noexcept {
  return parseName<Kind>(kindNames, raw);
}
std::optional<Diagnostic::Reason> Diagnostic::parseReason(std::string_view raw) noexcept {
  return parseName<Reason>(reasonNames, raw);
}
// For text that comes from a peer: an unknown reason is kept as a category instead of being lost
// or failing the record.
Diagnostic::Reason Diagnostic::reasonOrOther(std::string_view raw) noexcept {
  return parseReason(raw).value_or(Reason::other);
}

// Each member is judged on its own, so one bad value leaves just that field empty. A null or
// non-object body yields the bare phase.
Diagnostic Diagnostic::relay(const JSONValue* body, Phase phase) {
  Diagnostic record(phase);
  if (!body || !body->isObject()) return record;
  // 0 does not count as a session id and leaves the field empty.
  record.sessionID = integerIn(body->find("sessionId"), 1, std::numeric_limits<std::uint32_t>::max());
  record.sourceCode = integerIn(body->find("srcUniqueId"), firstCode, lastCode);
  record.destinationCode = integerIn(body->find("destUniqueId"), firstCode, lastCode);
  // An unrecognised kind is recorded as other, which keeps it distinct from a body that carries no
  // kind.
  if (const auto* kind = body->findString("kind")) record.kind = parseKind(*kind).value_or(Kind::other);
  if (const auto* reason = body->findString("reason")) record.reason = reasonOrOther(*reason);
  return record;
}

// The call order below is the output order. A new field belongs at its sorted place by key,
// because nothing sorts the members afterwards.
std::vector<Diagnostic::Member> Diagnostic::jsonMembers() const {
  // Every value is a number, a flag or a raw text without characters that need escaping.
  MemberWriter line;
  line.integer("destinationCode", destinationCode);
  line.integer("errorCode", errorCode);
  line.flag("heartbeatHasAcceptedPong", heartbeatHasAcceptedPong);
  line.flag("heartbeatOutstanding", heartbeatOutstanding);
  line.integer("heartbeatReferenceAgeMillis", heartbeatReferenceAgeMillis);
  line.integer("heartbeatResponseUptimeMillis", heartbeatResponseUptimeMillis);
  line.integer("heartbeatTickGapMillis", heartbeatTickGapMillis);
  line.text("kind", rawOf(kind));
  line.integer("localCode", localCode);
  line.text("phase", rawValue(phase));
  line.text("reason", rawOf(reason));
  line.text("route", routeRaw(route));
  line.integer("sessionID", sessionID);
  line.integer("sourceCode", sourceCode);
  return line.finish();
}

std::string Diagnostic::jsonLine() const {
  std::string out = "{";
  for (const auto& [key, value] : jsonMembers()) {
    // A length above 1 means a member already follows the opening brace, so the comma goes only
    // between members. A record with just a phase gives {"phase":"gatewayReady"}.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  }
  return out + "}";
}

JSONValue Diagnostic::toJSON() const {
  JSONValue::Object object;
  object.emplace("phase", std::string(rawValue(phase)));
  // Serves numbers and flags that convert directly. Enumerations need their raw text and the
  // unsigned 64-bit uptime needs a cap, so those are written separately.
  auto put = [&](std::string_view key, const auto& value) {
    if (value) object.emplace(std::string(key), JSONValue(*value));
  };
  if (kind) object.emplace("kind", std::string(rawValue(*kind)));
  put("sessionID", sessionID);
  put("sourceCode", sourceCode);
  put("destinationCode", destinationCode);
  put("localCode", localCode);
  // The namespace must be spelled out, because inside a member function the struct's own rawValue
  // overloads hide the one for routes.
  if (route) object.emplace("route", std::string(velmora::rawValue(*route)));
  if (reason) object.emplace("reason", std::string(rawValue(*reason)));
  put("errorCode", errorCode);
  put("heartbeatTickGapMillis", heartbeatTickGapMillis);
  put("heartbeatReferenceAgeMillis", heartbeatReferenceAgeMillis);
  put("heartbeatOutstanding", heartbeatOutstanding);
  put("heartbeatHasAcceptedPong", heartbeatHasAcceptedPong);
  // JSON integers are signed here, so a larger value is capped at 2^63-1 rather than turning
  // negative.
  if (heartbeatResponseUptimeMillis) {
    // Uptime in milliseconds stays far below 2^63.
    object.emplace("heartbeatResponseUptimeMillis",
                   JSONValue(static_cast<std::int64_t>(std::min<std::uint64_t>(
                       *heartbeatResponseUptimeMillis, std::numeric_limits<std::int64_t>::max()))));
  }
  return JSONValue(std::move(object));
}

// Phase is read first because a record cannot be constructed without one. Every refusal reports
// typeMismatch, whichever member caused it.
std::expected<Diagnostic, JSONError> Diagnostic::fromJSON(const JSONValue& value) {
  if (!value.isObject()) return std::unexpected(JSONError::typeMismatch);
  const auto* phaseText = value.findString("phase");
  if (!phaseText) return std::unexpected(JSONError::typeMismatch);
  auto phase = parsePhase(*phaseText);
  if (!phase) return std::unexpected(JSONError::typeMismatch);
  Diagnostic record(*phase);
  // The readers below cannot return from this function themselves, so they set this flag, which is
  // tested once after all members are read.
  bool bad = false;

  // An absent member leaves the field empty. Unlike relay, an unknown text is an error here and
  // does not become other.
  auto readEnum = [&](std::string_view key, auto parse, auto& field) {
    const auto* member = value.find(key);
    if (!member) return;
    const auto* text = member->asString();
    auto parsed = text ? parse(*text) : std::nullopt;
    if (!parsed) {
      bad = true;
      return;
    }
    field = *parsed;
  };
  // The limits follow from the field's own type: sessionID refuses -1 and 4294967296, while
  // errorCode accepts negatives. The unsigned 64-bit field needs its own upper limit, since
  // casting its maximum to a signed type would give -1 and refuse everything.
  auto readInteger = [&](std::string_view key, auto& field) {
    using T = typename std::remove_reference_t<decltype(field)>::value_type;
    const auto* member = value.find(key);
    if (!member) return;
    auto integer = member->asInteger();
    constexpr auto low = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    // Every 64-bit unsigned value a JSON integer can hold fits; narrower types are checked.
    constexpr auto high = sizeof(T) < sizeof(std::int64_t) ? static_cast<std::int64_t>(std::numeric_limits<T>::max())
                                                          : std::numeric_limits<std::int64_t>::max();
    if (!integer || *integer < low || *integer > high) {
      bad = true;
      return;
    }
    field = static_cast<T>(*integer);
  };
  auto readFlag = [&](std::string_view key, std::optional<bool>& field) {
    const auto* member = value.find(key);
    if (!member) return;
    if (auto flag = member->asBool()) {
      field = *flag;
    } else {
      bad = true;
    }
  };

  readEnum("kind", parseKind, record.kind);
  readEnum("reason", parseReason, record.reason);
  readEnum("route", sessionRouteMode, record.route);
  readInteger("sessionID", record.sessionID);
  // Codes are held only to their 32-bit type here; the nine-digit range belongs to relay.
  readInteger("sourceCode", record.sourceCode);
  readInteger("destinationCode", record.destinationCode);
  readInteger("localCode", record.localCode);
  readInteger("errorCode", record.errorCode);
  readInteger("heartbeatTickGapMillis", record.heartbeatTickGapMillis);
  readInteger("heartbeatReferenceAgeMillis", record.heartbeatReferenceAgeMillis);
  readInteger("heartbeatResponseUptimeMillis", record.heartbeatResponseUptimeMillis);
  readFlag("heartbeatOutstanding", record.heartbeatOutstanding);
  readFlag("heartbeatHasAcceptedPong", record.heartbeatHasAcceptedPong);
  if (bad) return std::unexpected(JSONError::typeMismatch);
  return record;
}

}  // namespace velmora
