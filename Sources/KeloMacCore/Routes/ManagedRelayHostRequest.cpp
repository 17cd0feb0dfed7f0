/*
 * Turns a relayed "session.init" event into an immutable request, or into an error that says why
 * it was refused. The reading goes from the event's shape and size to the nested context, then to
 * the outer fields that must repeat it, and last to the password proof, so no object exists until
 * everything has passed. The finished request is then compared with repeats and with the gateway's
 * prompt, and supplies the resume request for a prompt it matches.
 */
#include "KeloMacCore/Routes/ManagedRelayHostRequest.hpp"

#include <set>

#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

namespace {

using E = ManagedRelayControlError;

// Equal size plus the presence of each listed key rules out extra fields, as long as the list has
// no duplicates. An object with "host", "viewer" and a third key fails on size.
bool keysExactly(const JSONValue::Object& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool stringIs(const JSONValue& object, std::string_view key, std::string_view value) {
  const std::string* text = object.findString(key);
  return text && *text == value;
}

// nullopt: absent; an empty string: an empty proof; otherwise 64 lower-case hex characters.
std::expected<std::optional<std::string>, E> readProof(const JSONValue& data, std::string_view key) {
  // Absent and blank are kept apart for the caller: an absent "pskHex" lets "passwordHash" supply
  // the proof, while a blank one is still compared with it.
  const JSONValue* value = data.find(key);
  if (!value) return std::nullopt;
  const std::string* text = value->asString();
  if (!text) return std::unexpected(E::rejected);
  if (text->empty() || managed_relay::isLowerHex(*text, 64)) return std::optional<std::string>(*text);
  return std::unexpected(E::rejected);
}

}  // namespace

// Overwrites the proof before the string's memory is released, where its bytes could otherwise
// linger.
ManagedRelayHostRequest::~ManagedRelayHostRequest() { secureZero(proof_.data(), proof_.size()); }

std::expected<std::shared_ptr<const ManagedRelayHostRequest>, ManagedRelayControlError> ManagedRelayHostRequest::read(
    const GatewayEvent& event, std::uint32_t local, std::uint64_t epoch, std::uint64_t receivedAt,
    const KeloIncomingPolicy* policy, const std::string* verifiedProof) {
  using namespace managed_relay;
  const JSONValue::Object* data = event.data.asObject();
  if (event.event != "relay" || !data || data->size() > keyLimit) return std::unexpected(E::wrongScope);
  // The encoded line is discarded; encoding serves only to refuse an event that cannot be written
  // within lineLimit.
  if (!GatewayWire::encode(event, lineLimit)) return std::unexpected(E::wrongScope);
  const JSONValue& d = event.data;
  if (!stringIs(d, "kind", "session.init") || !stringIs(d, "route", "relay") || !stringIs(d, "transport", "tcp") ||
      !stringIs(d, "managedRelayProtocol", protocol))
    return std::unexpected(E::wrongScope);
  const JSONValue::Object* context = d.findObject("managedRelayContext");
  // The context may hold nothing beyond these keys, whereas the outer object may carry other
  // fields up to keyLimit.
  if (!context || !keysExactly(*context, {"protocol", "sessionId", "hostCode", "viewerCode", "epochs"}))
    return std::unexpected(E::wrongScope);
  const JSONValue contextValue(*context);
  const JSONValue::Object* epochs = contextValue.findObject("epochs");
  if (!stringIs(contextValue, "protocol", protocol) || !epochs || !keysExactly(*epochs, {"host", "viewer"}))
    return std::unexpected(E::wrongScope);
  const auto hostCode = contextValue.findInteger("hostCode");
  const auto viewerCode = contextValue.findInteger("viewerCode");
  const auto sessionID = contextValue.findInteger("sessionId");
  // These ranges also make the later casts to 32 bits lossless: an access code is at most
  // 999,999,999 and a session id at most 4,294,967,295.
  if (!hostCode || !viewerCode || !sessionID || !isAccessCode(*hostCode) || !isAccessCode(*viewerCode) ||
      !isSessionID(*sessionID))
    return std::unexpected(E::wrongScope);
  if (*hostCode != local || *hostCode == *viewerCode) return std::unexpected(E::wrongScope);
  // at() cannot miss here, because keysExactly has already found both keys.
  const auto hostEpoch = epochs->at("host").asInteger();
  const auto viewerEpoch = epochs->at("viewer").asInteger();
  // isEpoch requires at least 1, so the cast to unsigned never sees a negative value.
  if (!hostEpoch || !viewerEpoch || !isEpoch(*hostEpoch) || !isEpoch(*viewerEpoch) ||
      static_cast<std::uint64_t>(*hostEpoch) != epoch)
    return std::unexpected(E::wrongScope);
  // The viewer is the source and the host the destination. A missing outer field reads as nullopt,
  // which differs from the checked context value and so fails too.
  if (d.findInteger("srcUniqueId") != viewerCode || d.findInteger("destUniqueId") != hostCode ||
      d.findInteger("sessionId") != sessionID)
    return std::unexpected(E::wrongScope);

  auto psk = readProof(d, "pskHex");
  if (!psk) return std::unexpected(psk.error());
  auto hash = readProof(d, "passwordHash");
  if (!hash) return std::unexpected(hash.error());
  if (*psk && *hash && !KeloIncomingPolicy::equal(**psk, **hash)) return std::unexpected(E::rejected);
  // A present "pskHex" wins even when blank; with both fields absent the proof is empty.
  std::string proof = *psk ? std::move(**psk) : (*hash ? std::move(**hash) : std::string());
  // Done before the policy check, so the policy judges the password proven end to end rather than
  // the clear fields.
  if (verifiedProof) {
    if (!proof.empty() && !KeloIncomingPolicy::equal(proof, *verifiedProof)) return std::unexpected(E::rejected);
    proof = *verifiedProof;
    if (!proof.empty() && !isLowerHex(proof, 64)) return std::unexpected(E::rejected);
  }
  // A value returned by authenticate means refusal. The local proof is wiped by hand because no
  // request owns it yet, so the destructor will not do it.
  if (policy ? policy->authenticate(proof).has_value() : !proof.empty()) {
    secureZero(proof.data(), proof.size());
    return std::unexpected(E::rejected);
  }
  // Subtracting from the maximum avoids the overflow it tests for; a wrapped sum would give a
  // deadline in the distant past.
  if (receivedAt > std::numeric_limits<std::uint64_t>::max() - lifetime) return std::unexpected(E::expired);

  // The constructor is private, so std::make_shared could not reach it.
  auto request = std::shared_ptr<ManagedRelayHostRequest>(new ManagedRelayHostRequest());
  request->host_ = static_cast<std::uint32_t>(*hostCode);
  request->viewer_ = static_cast<std::uint32_t>(*viewerCode);
  request->sessionID_ = static_cast<std::uint32_t>(*sessionID);
  request->hostEpoch_ = epoch;
  request->viewerEpoch_ = static_cast<std::uint64_t>(*viewerEpoch);
  request->deadline_ = receivedAt + lifetime;
  request->proof_ = std::move(proof);
  if (const JSONValue* resume = d.find("approval_resume")) request->resumeProof_ = *resume;
  return request;
}

// Same format as ManagedRelayPrompt::key, so a request and its prompt yield equal text: viewer
// 123456789 with session 7 gives "123456789:7".
std::string ManagedRelayHostRequest::key() const { return std::to_string(viewer_) + ":" + std::to_string(sessionID_); }

// The resume proof takes part, so a repeat that carries a different "approval_resume" is not the
// same request.
bool ManagedRelayHostRequest::same(const ManagedRelayHostRequest& other) const {
  return host_ == other.host_ && viewer_ == other.viewer_ && sessionID_ == other.sessionID_ &&
         hostEpoch_ == other.hostEpoch_ && viewerEpoch_ == other.viewerEpoch_ &&
         proof_.size() == other.proof_.size() && KeloIncomingPolicy::equal(proof_, other.proof_) &&
         resumeProof_ == other.resumeProof_;
}

// The prompt's id and binding are left out because a request holds neither.
bool ManagedRelayHostRequest::matches(const ManagedRelayPrompt& prompt) const {
  return prompt.role == ManagedRelayRole::host && prompt.hostCode == host_ && prompt.viewerCode == viewer_ &&
         prompt.sessionID == sessionID_ && prompt.hostEpoch == hostEpoch_ && prompt.viewerEpoch == viewerEpoch_;
}

// nullopt means the prompt does not match. A matching request without "approval_resume" still
// gives a result, with an empty resume proof. The prompt id comes from the prompt, as the request
// has none.
std::optional<AppleHostResumeRequest> ManagedRelayHostRequest::continuation(const ManagedRelayPrompt& prompt) const {
  if (!matches(prompt)) return std::nullopt;
  return AppleHostResumeRequest{KeloIncomingPrompt{prompt.id, sessionID_, viewer_, host_, SessionRouteMode::relay},
                                resumeProof_};
}

std::string ManagedRelayHostRequest::description() const {
  return "ManagedRelayHostRequest(sessionID: " + std::to_string(sessionID_) + ", proof: <redacted>)";
}

}  // namespace velmora
