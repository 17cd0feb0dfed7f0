/*
 * Runs the viewer's half of a candidate exchange over relayed gateway events: it publishes its
 * addresses once, then waits for the host's acknowledgement, which carries the delay before the
 * race starts. Publishing must come first, since until then incoming events are ignored. A valid
 * acknowledgement or the expiry finishes the exchange, after which nothing more is reported. The
 * caller passes in the time, and all calls must use the same millisecond clock.
 */
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"

#include <limits>
#include <string_view>

namespace velmora {
namespace {

constexpr std::string_view kCandidatesKind = "session.tcp_candidates";
constexpr std::string_view kAcknowledgementKind = "session.tcp_candidates_ack";

// A relayed body is an object, or the JSON text of one.
std::optional<JSONValue::Object> relayedObject(const JSONValue& data) {
  if (const auto* fields = data.asObject()) return *fields;
  const std::string* text = data.asString();
  // Oversized text is dropped before it reaches the parser.
  if (!text || text->size() > TCPPunchCandidateExchange::maxTextBytes) return std::nullopt;
  auto parsed = JSONValue::parse(*text, JSONValue::Keys::unique);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  return std::move(*parsed->asObject());
}

bool integerEquals(const JSONValue::Object& fields, std::string_view key, std::uint32_t expected) {
  const auto found = fields.find(key);
  if (found == fields.end()) return false;
  const auto value = found->second.asInteger();
  // Compared in 64 bits, so 4294967297 does not wrap round and match an expected 1.
  return value && *value == static_cast<std::int64_t>(expected);
}

}  // namespace

std::expected<TCPPunchCandidateExchange, TCPPunchError> TCPPunchCandidateExchange::make(TCPPunchSession session) {
  if (session.role != TCPPunchRole::viewer) return std::unexpected(TCPPunchError::sessionMismatch);
  return TCPPunchCandidateExchange(std::move(session));
}

JSONValue TCPPunchCandidateExchange::candidatesJSON(const std::vector<TCPPunchCandidate>& candidates) {
  JSONValue::Array array;
  array.reserve(candidates.size());
  for (const auto& candidate : candidates) array.push_back(candidate.json());
  return JSONValue(std::move(array));
}

std::expected<GatewayEvent, TCPPunchError> TCPPunchCandidateExchange::publish(
    const std::vector<TCPPunchCandidate>& candidates, std::uint64_t nowMs) {
  // The time check keeps publish time plus expiryMs within 64 bits. The count is taken before
  // repeats are removed, so 65 entries are refused even if only 64 differ.
  if (publishedAt_ || finished_ || nowMs > std::numeric_limits<std::uint64_t>::max() - expiryMs ||
      candidates.empty() || candidates.size() > TCPPunchCandidate::maxPeerCandidates)
    return std::unexpected(TCPPunchError::invalidConfiguration);
  // The list goes through the same parser as a peer's, which checks each address and drops
  // repeats. A failure here leaves the exchange unpublished, so a corrected list can still be
  // sent.
  auto parsed = TCPPunchCandidate::parseArray(candidatesJSON(candidates));
  if (!parsed) return std::unexpected(parsed.error());
  publishedAt_ = nowMs;
  JSONValue::Object data;
  data["kind"] = kCandidatesKind;
  data["sessionId"] = session_.sessionID;
  data["srcUniqueId"] = session_.viewerCode;
  data["destUniqueId"] = session_.hostCode;
  data["tcp_cands"] = candidatesJSON(*parsed);
  return GatewayEvent{"relay", JSONValue(std::move(data))};
}

// Needs a publish time. The first comparison guards the unsigned subtraction: published at 1000
// and asked at 900, the difference would wrap to a huge number and look expired.
bool TCPPunchCandidateExchange::expired(std::uint64_t nowMs) const {
  return nowMs >= *publishedAt_ && nowMs - *publishedAt_ >= expiryMs;
}

// Events that are not this session's acknowledgement are ignored, while a matching one with a bad
// delay gives an error. That error does not finish the exchange, so a later valid acknowledgement
// can still start the race.
std::expected<TCPPunchExchangeResult, TCPPunchError> TCPPunchCandidateExchange::receive(const GatewayEvent& event,
                                                                                        std::uint64_t nowMs) {
  const auto ignored = TCPPunchExchangeResult::ignored();
  if (finished_ || !publishedAt_) return ignored;
  // Before the event is read: whatever arrives after the expiry reports it, once.
  if (expired(nowMs)) {
    finished_ = true;
    return TCPPunchExchangeResult::timedOut();
  }
  if (nowMs < *publishedAt_ || event.event != "relay") return ignored;
  const auto fields = relayedObject(event.data);
  if (!fields) return ignored;
  const auto kind = fields->find("kind");
  if (kind == fields->end() || !kind->second.asString() || *kind->second.asString() != kAcknowledgementKind)
    return ignored;
  // The direction is reversed from publish: the source must now be the host's code.
  if (!integerEquals(*fields, "sessionId", session_.sessionID) ||
      !integerEquals(*fields, "srcUniqueId", session_.hostCode))
    return ignored;
  // The destination may be left out, but if present it must be this viewer.
  if (fields->contains("destUniqueId") && !integerEquals(*fields, "destUniqueId", session_.viewerCode)) return ignored;

  const auto delay = fields->find("raceStartDelayMs");
  const auto delayMs = delay == fields->end() ? std::nullopt : delay->second.asInteger();
  // A missing, non-integer or zero delay is refused, as is one above the maximum.
  if (!delayMs || *delayMs < 1 || *delayMs > static_cast<std::int64_t>(maxRaceStartDelayMs))
    return std::unexpected(TCPPunchError::invalidConfiguration);
  finished_ = true;
  return TCPPunchExchangeResult::startAfter(static_cast<std::uint64_t>(*delayMs));
}

// For a caller's timer when no event arrives. It shares the finished flag with receive, so only
// one of them reports the timeout, and a repeated call returns false.
bool TCPPunchCandidateExchange::expire(std::uint64_t nowMs) {
  if (finished_ || !publishedAt_ || !expired(nowMs)) return false;
  finished_ = true;
  return true;
}

// Builds the host's reply in the form receive checks, with the host as source. The delay is
// written as given; receive accepts 1 up to maxRaceStartDelayMs.
GatewayEvent TCPPunchCandidateExchange::acknowledgement(const TCPPunchSession& hostSession,
                                                        std::uint32_t raceStartDelayMs) {
  JSONValue::Object data;
  data["kind"] = kAcknowledgementKind;
  data["srcUniqueId"] = hostSession.hostCode;
  data["destUniqueId"] = hostSession.viewerCode;
  data["sessionId"] = hostSession.sessionID;
  data["raceStartDelayMs"] = raceStartDelayMs;
  return GatewayEvent{"relay", JSONValue(std::move(data))};
}

}  // namespace velmora
