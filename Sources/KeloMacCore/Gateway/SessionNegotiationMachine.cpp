/*
 * Matches relayed gateway events against one pending viewer request and tracks whether its session
 * is active or finished. receive() filters by envelope, session id and both access codes before it
 * looks at the message kind, so messages for other sessions change nothing. An acknowledgement
 * goes on to acknowledge(), which fills an endpoint from the fields, checks it against the
 * requested route and sets active_ last. When it fails, both flags stay as they were, so a later
 * acknowledgement can still be accepted.
 */
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

const JSONValue* member(const JSONValue::Object& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// A missing key and a value that is not an integer both give nullopt, so callers cannot tell them
// apart.
std::optional<std::int64_t> integerMember(const JSONValue::Object& fields, std::string_view key) {
  const JSONValue* value = member(fields, key);
  return value ? value->asInteger() : std::nullopt;
}

const std::string* stringMember(const JSONValue::Object& fields, std::string_view key) {
  const JSONValue* value = member(fields, key);
  return value ? value->asString() : nullptr;
}

// An access code field: a JSON integer in 100,000,000 ... 999,999,999, as its decimal text.
std::optional<std::string> code(const JSONValue::Object& fields, std::string_view key) {
  const auto value = integerMember(fields, key);
  if (!value || *value < 100'000'000 || *value > 999'999'999) return std::nullopt;
  return std::to_string(*value);
}

// Takes a pointer so that lookup results can be passed in directly, null included. The range check
// keeps the narrowing cast exact: 65535 passes, while 0 and 65536 give nullopt.
std::optional<std::uint16_t> port(const JSONValue* value) {
  const auto number = value ? value->asInteger() : std::nullopt;
  if (!number || *number < 1 || *number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

}  // namespace

SessionNegotiationMachine::SessionNegotiationMachine(SessionInitRequest request, SessionE2EStore* e2e,
                                                     const Clock* clock)
    : request_(std::move(request)), e2e_(e2e), clock_(clock) {}

std::optional<JSONValue::Object> SessionNegotiationMachine::object(const JSONValue& data) {
  if (const auto* fields = data.asObject()) return *fields;
  const std::string* text = data.asString();
  // The size is checked before parsing, so an oversized body costs no parse; exactly maxTextBody
  // bytes still pass.
  if (!text || text->size() > maxTextBody) return std::nullopt;
  auto parsed = JSONValue::parse(*text, JSONValue::Keys::unique);
  if (!parsed) return std::nullopt;
  // Text that parses to something other than an object, such as "[1]", ends in nullopt.
  if (auto* fields = parsed->asObject()) return std::move(*fields);
  return std::nullopt;
}

std::optional<std::int64_t> SessionNegotiationMachine::strictInteger(const JSONValue& value) {
  if (auto integer = value.asInteger()) return integer;
  const std::string* text = value.asString();
  // Eighteen digits reach at most 999,999,999,999,999,999, below the 64-bit limit of about 9.2 *
  // 10^18, so the loop cannot overflow. Leading zeros are allowed: "0042" gives 42.
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  std::int64_t number = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

std::expected<SessionNegotiationResult, SessionNegotiationError> SessionNegotiationMachine::receive(
    const GatewayEvent& event) {
  const auto ignored = SessionNegotiationResult::ignored();
  // After a refusal or an end, even a matching acknowledgement that arrives late is ignored.
  if (finished_ || event.event != "relay") return ignored;
  const auto fields = object(event.data);
  if (!fields) return ignored;
  const std::string* kind = stringMember(*fields, "kind");
  if (!kind) return ignored;
  const auto sid = integerMember(*fields, "sessionId");
  if (!sid || *sid < 1 || *sid > 4'294'967'295 || *sid != request_.sessionID()) return ignored;
  // A missing or out-of-range code becomes nullopt, which does not equal the host's code, so the
  // event is dropped.
  if (code(*fields, "srcUniqueId") != request_.hostCode()) return ignored;
  // The destination may be left out, but once present it must be valid and match; a value of the
  // wrong type is not treated as absent.
  if (member(*fields, "destUniqueId") && code(*fields, "destUniqueId") != request_.viewerCode()) return ignored;

  if (*kind == "session.init.ack") {
    // A repeated acknowledgement must not replace the accepted endpoint or run the store's
    // finish() a second time.
    if (active_) return ignored;
    return acknowledge(*fields);
  }
  if (*kind == "session.init.nack") {
    finished_ = true;
    // A reason that is absent or not a string is replaced by a fixed word, so the refusal is
    // reported either way.
    const std::string* reason = stringMember(*fields, "reason");
    return SessionNegotiationResult::rejected(reason ? *reason : "rejected");
  }
  if (*kind == "session.end") {
    // An end that arrives before acceptance is ignored and leaves the request open for its
    // acknowledgement.
    if (!active_) return ignored;
    active_ = false;
    finished_ = true;
    const std::string* reason = stringMember(*fields, "reason");
    return SessionNegotiationResult::ended(reason ? *reason : "peer_ended");
  }
  return ignored;
}

std::expected<SessionNegotiationResult, SessionNegotiationError> SessionNegotiationMachine::acknowledge(
    const JSONValue::Object& fields) {
  SessionEndpoint endpoint;
  // The ticket is optional, but one that is present and refused fails the whole acknowledgement
  // instead of being skipped.
  if (const JSONValue* ticket = member(fields, "tcp_auth")) {
    auto authentication =
        PSCViewerAuthentication::create(*ticket, request_.sessionID(), request_.viewerNumber(),
                                        request_.hostNumber(), clock_ ? *clock_ : SystemClock::shared());
    if (!authentication) return std::unexpected(SessionNegotiationError::invalidAuthentication);
    endpoint.authentication = std::move(*authentication);
  }
  const JSONValue* host = member(fields, "host_endpoint");
  if (!host || !host->isObject()) return std::unexpected(SessionNegotiationError::malformedAck);
  const auto hostPort = port(host->find("port"));
  if (!hostPort) return std::unexpected(SessionNegotiationError::malformedAck);
  endpoint.port = *hostPort;
  if (const std::string* inside = host->findString("inside_ip")) endpoint.insideIP = *inside;
  if (const std::string* outside = host->findString("public_ip")) endpoint.publicIP = *outside;
  // An empty room id counts as no room, which keeps relayRoomID unset for the route check below.
  if (const std::string* room = stringMember(fields, "relayRoomId"); room && !room->empty())
    endpoint.relayRoomID = *room;
  const JSONValue* candidates = host->find("host_tcp_cands");
  if (candidates && candidates->isArray())
    endpoint.hostCandidateCount = static_cast<int>(candidates->asArray()->size());

  if (endpoint.insideIP.empty() && endpoint.publicIP.empty() && !endpoint.relayRoomID)
    return std::unexpected(SessionNegotiationError::malformedAck);
  // Works in both directions: a relay request without a room fails, and so does a direct or
  // tcpPunch request whose answer names one.
  if (endpoint.relayRoomID.has_value() != (request_.mode() == SessionRouteMode::relay))
    return std::unexpected(SessionNegotiationError::routeMismatch);
  if (request_.mode() == SessionRouteMode::tcpPunch) {
    // Must stay ahead of the dereference of candidates below: a missing or non-array list never
    // sets the count and so leaves it at its default.
    if (endpoint.hostCandidateCount < 1 ||
        endpoint.hostCandidateCount > static_cast<int>(TCPPunchCandidate::maxPeerCandidates))
      return std::unexpected(SessionNegotiationError::malformedAck);
    auto parsed = TCPPunchCandidate::parseArray(*candidates);
    if (!parsed) return std::unexpected(SessionNegotiationError::malformedAck);
    endpoint.hostCandidates = std::move(*parsed);
  }

  SessionE2EStore& store = e2e_ ? *e2e_ : SessionE2EStore::shared();
  // Runs after all the checks that can refuse the acknowledgement, so a malformed one never
  // reaches the store. active_ follows only on success.
  if (!store.finish(fields)) return std::unexpected(SessionNegotiationError::encryptionFailed);
  active_ = true;

  // Accepts the integer 1 or the boolean true; other values leave the feature off without failing
  // the session.
  if (const JSONValue* commit = host->find("android_text_commit"))
    endpoint.textCommitSupported = commit->asInteger() == 1 || commit->asBool() == true;
  if (const std::string* relayIP = stringMember(fields, "relayIP")) endpoint.relayHost = *relayIP;
  // An absent or out-of-range relay port leaves the field empty; it is no error at this point.
  endpoint.relayPort = port(member(fields, "relayPort"));
  return SessionNegotiationResult::accepted(std::move(endpoint));
}

}  // namespace velmora
