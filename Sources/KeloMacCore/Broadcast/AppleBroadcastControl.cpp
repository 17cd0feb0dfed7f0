/*
 * Converts approval requests and decisions to one canonical JSON byte form and back. Encoding
 * builds the key/value object and serializes it without checking the fields. Decoding narrows step
 * by step: parse() settles size, keys, schema, kind and byte form, decodeRequest() the field
 * ranges, and scoped() the owner, run and time, so a malformed message is reported before a
 * misdirected or late one. The decision's publication methods only consult or revoke a token that
 * all copies of that decision share.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastControl.hpp"

#include <limits>
#include <optional>
#include <string>

#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {
namespace {

using Error = AppleBroadcastControlError;
using Object = JSONValue::Object;

// Access codes have nine digits and do not start with 0, hence 100000000 to 999999999, both ends
// included.
constexpr std::uint64_t maximumCode = 999'999'999;
constexpr std::uint64_t minimumCode = 100'000'000;
// Times travel as signed 64-bit JSON integers, so 2^63 - 1 is the largest that can be read back.
constexpr std::uint64_t maximumTime = std::numeric_limits<std::int64_t>::max();

std::unexpected<Error> invalid() { return std::unexpected(Error::invalidMessage); }

// Used in both directions: to produce a message, and by parse() to rebuild the bytes it was given.
// The size limit therefore holds for senders as well as readers.
AppleBroadcastControlResult<Bytes> serialize(const Object& object) {
  auto text = JSONValue(object).serialize();
  if (!text || text->empty() || text->size() > AppleBroadcastControl::maximumBytes) return invalid();
  return toBytes(*text);
}

// The request's twelve keys; larger values than a signed 64-bit integer are left for the reader
// to refuse.
Object requestObject(const AppleBroadcastApprovalRequest& r, std::string_view kind) {
  // The cast wraps a value that is too large: 2^63 comes out as -2^63, which integer() turns away
  // as negative.
  auto number = [](std::uint64_t value) { return JSONValue(static_cast<std::int64_t>(value)); };
  return Object{
      {"deadline", number(r.deadline)},
      {"host", number(r.host)},
      {"hostEpoch", number(r.hostEpoch)},
      {"issued", number(r.issued)},
      {"kind", JSONValue(kind)},
      {"owner", JSONValue(r.owner.lowercaseString())},
      {"request", JSONValue(r.requestID.lowercaseString())},
      {"run", JSONValue(r.run.lowercaseString())},
      {"schema", JSONValue(AppleBroadcastControl::schema)},
      {"sid", number(r.sessionID)},
      {"viewer", number(r.viewer)},
      {"viewerEpoch", number(r.viewerEpoch)},
  };
}

// Returns the object only when its key set, schema, kind and exact bytes all match. Later steps
// may rely on every expected key being present, but must still check each value's kind and range.
AppleBroadcastControlResult<Object> parse(ByteView bytes, const std::set<std::string_view>& keys,
                                          std::string_view kind) {
  // The size is tested before parsing, so an oversized message costs no parsing work.
  if (bytes.empty() || bytes.size() > AppleBroadcastControl::maximumBytes) return invalid();
  auto value = JSONValue::parse(asText(bytes));
  if (!value || !value->isObject()) return invalid();
  const Object& object = *value->asObject();
  // Equal counts, together with the loop that finds each member in `keys`, prove the two sets
  // identical: nothing is missing and nothing is extra.
  if (object.size() != keys.size()) return invalid();
  for (const auto& [key, member] : object)
    if (!keys.contains(key)) return invalid();
  const auto* schema = value->findString("schema");
  const auto* kindText = value->findString("kind");
  if (!schema || *schema != AppleBroadcastControl::schema || !kindText || *kindText != kind) return invalid();
  // Only the one canonical byte form: spacing, order, escapes and number forms all differ.
  auto again = serialize(object);
  // The four-iterator std::equal compares lengths too, so a message with one trailing space is
  // refused although it parses to the same object.
  if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) return invalid();
  return object;
}

// Gives one empty result for a missing key, another kind, a negative number or a value above
// `max`, so the caller needs a single test. `max` itself is accepted.
std::optional<std::uint64_t> integer(const Object& object, std::string_view key, std::uint64_t max) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  const auto value = found->second.asInteger();  // booleans and 1.0 or 1e3 are other kinds
  if (!value || *value < 0 || static_cast<std::uint64_t>(*value) > max) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::optional<UUID> uuid(const Object& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  const auto* text = found->second.asString();
  if (!text) return std::nullopt;
  auto parsed = UUID::parse(*text);
  // Printing the parsed value again and comparing it with the text admits the lower-case form
  // only, whatever other spellings the parser takes.
  if (!parsed || parsed->lowercaseString() != *text) return std::nullopt;
  return parsed;
}

// Reads the ten fields that requests and decisions have in common. Everything wrong here is
// invalidMessage; whether the request belongs to this run, or is still current, is left to
// scoped().
AppleBroadcastControlResult<AppleBroadcastApprovalRequest> decodeRequest(const Object& object) {
  const auto owner = uuid(object, "owner");
  const auto run = uuid(object, "run");
  const auto request = uuid(object, "request");
  const auto host = integer(object, "host", maximumCode);
  const auto viewer = integer(object, "viewer", maximumCode);
  const auto sid = integer(object, "sid", std::numeric_limits<std::uint32_t>::max());
  const auto hostEpoch = integer(object, "hostEpoch", AppleBroadcastControl::maximumEpoch);
  const auto viewerEpoch = integer(object, "viewerEpoch", AppleBroadcastControl::maximumEpoch);
  const auto issued = integer(object, "issued", maximumTime);
  const auto deadline = integer(object, "deadline", maximumTime);
  // All ten values must exist before the range test below dereferences them.
  if (!owner || !run || !request || !host || !viewer || !sid || !hostEpoch || !viewerEpoch || !issued || !deadline)
    return invalid();
  // The order matters: `issued >= deadline` is ruled out before the unsigned subtraction, which
  // would otherwise wrap to a huge number. With issued 5, a deadline of 30000000005 is exactly the
  // maximum window and passes; 30000000006 does not.
  if (*host < minimumCode || *viewer < minimumCode || *host == *viewer || *sid == 0 || *hostEpoch < 1 ||
      *viewerEpoch < 1 || *issued >= *deadline || *deadline - *issued > AppleBroadcastApprovalRequest::maximumWindow)
    return invalid();
  // The narrowing casts lose nothing, since the codes are at most 999999999 and `sid` was limited
  // to the 32-bit maximum.
  return AppleBroadcastApprovalRequest{*owner,
                                       *run,
                                       *request,
                                       static_cast<std::uint32_t>(*host),
                                       static_cast<std::uint32_t>(*viewer),
                                       static_cast<std::uint32_t>(*sid),
                                       *hostEpoch,
                                       *viewerEpoch,
                                       *issued,
                                       *deadline};
}

// Scope is compared before time, so a request of another run is reported as wrongScope even when
// it has also expired.
AppleBroadcastControlResult<AppleBroadcastApprovalRequest> scoped(const Object& object, const UUID& owner,
                                                                  const UUID& run, std::uint64_t now) {
  auto request = decodeRequest(object);
  if (!request) return request;
  if (request->owner != owner || request->run != run) return std::unexpected(Error::wrongScope);
  if (!request->isFresh(now)) return std::unexpected(Error::expired);
  return request;
}

}  // namespace

std::string_view toString(AppleBroadcastControlError error) noexcept {
  switch (error) {
    case Error::invalidMessage: return "invalidMessage";
    case Error::wrongScope: return "wrongScope";
    case Error::expired: return "expired";
    case Error::notForeground: return "notForeground";
    case Error::alreadyUsed: return "alreadyUsed";
    case Error::exhausted: return "exhausted";
    case Error::retired: return "retired";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new error has no name here.
  return "invalidMessage";
}

// The answer can turn from true to false between two calls, because the token may be revoked
// elsewhere. A decision read from a message has no publication and so gives false.
bool AppleBroadcastApprovalDecision::canPublish() const {
  return publication && publication->authorization && publication->authorization->valid();
}

// The token can still lose its validity after it is returned, so whoever sends with it has to
// check it again at the time of sending.
std::shared_ptr<AppleBroadcastMessageAuthorization> AppleBroadcastApprovalDecision::messageAuthorization() const {
  return canPublish() ? publication->authorization : nullptr;
}

// This can be const because it changes the shared token and not the decision. Every copy of the
// decision loses its permission at once.
void AppleBroadcastApprovalDecision::retirePublication() const {
  if (publication && publication->authorization) publication->authorization->revoke();
}

// Must name exactly the keys that requestObject() writes. A key added in only one of the two
// places makes parse() refuse every request.
const std::set<std::string_view>& AppleBroadcastControl::requestKeys() {
  static const std::set<std::string_view> keys{"deadline", "host", "hostEpoch", "issued", "kind", "owner",
                                               "request",  "run",  "schema",    "sid",    "viewer", "viewerEpoch"};
  return keys;
}

const std::set<std::string_view>& AppleBroadcastControl::decisionKeys() {
  static const std::set<std::string_view> keys = [] {
    // `auto` makes a copy here, so the four insertions do not reach the request's own set: 12 keys
    // there, 16 here.
    auto all = requestKeys();
    all.insert({"allow", "foregroundEpoch", "presentation", "decision"});
    return all;
  }();
  return keys;
}

AppleBroadcastControlResult<Bytes> AppleBroadcastControl::encode(const AppleBroadcastApprovalRequest& request) {
  return serialize(requestObject(request, requestKind));
}

// The publication is left out of the message, since it is a permission of this process. The four
// added keys have to match those in decisionKeys().
AppleBroadcastControlResult<Bytes> AppleBroadcastControl::encode(const AppleBroadcastApprovalDecision& decision) {
  auto object = requestObject(decision.request, decisionKind);
  object.emplace("allow", JSONValue(decision.allow));
  object.emplace("foregroundEpoch", JSONValue(decision.foregroundEpoch.lowercaseString()));
  object.emplace("presentation", JSONValue(decision.presentationID.lowercaseString()));
  object.emplace("decision", JSONValue(decision.decisionID.lowercaseString()));
  return serialize(object);
}

AppleBroadcastControlResult<AppleBroadcastApprovalRequest> AppleBroadcastControl::request(ByteView bytes,
                                                                                          const UUID& owner,
                                                                                          const UUID& run,
                                                                                          std::uint64_t now) {
  auto object = parse(bytes, requestKeys(), requestKind);
  if (!object) return std::unexpected(object.error());
  return scoped(*object, owner, run, now);
}

AppleBroadcastControlResult<AppleBroadcastApprovalDecision> AppleBroadcastControl::decision(ByteView bytes,
                                                                                            const UUID& owner,
                                                                                            const UUID& run,
                                                                                            std::uint64_t now) {
  auto object = parse(bytes, decisionKeys(), decisionKind);
  if (!object) return std::unexpected(object.error());
  auto request = scoped(*object, owner, run, now);
  if (!request) return std::unexpected(request.error());
  // The lookup needs no test for a missing key, because parse() has already proved that all
  // decision keys are there.
  const auto allow = object->find("allow")->second.asBool();
  const auto foregroundEpoch = uuid(*object, "foregroundEpoch");
  const auto presentation = uuid(*object, "presentation");
  const auto decisionID = uuid(*object, "decision");
  // `!allow` asks whether a boolean was present, not what it says, so a refusal with `allow` false
  // passes this test.
  if (!allow || !foregroundEpoch || !presentation || !decisionID) return invalid();
  return AppleBroadcastApprovalDecision{*request, *allow, *foregroundEpoch, *presentation, *decisionID, nullptr};
}

}  // namespace velmora
