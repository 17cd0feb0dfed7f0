/*
 * Runs the host's half of a shared-key challenge and response for one session. `create` draws the
 * key, `acknowledgement` hands it out as hex, `challenge` issues a nonce behind a header naming
 * the session, and `consume` checks the HMAC that comes back and answers with one of its own. The
 * ticket keeps no copy of a challenge, so the caller must pass the one it sent back into
 * `consume`. Calls that need the stored key first check that the ticket is neither used nor past
 * its deadline.
 */
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"

#include <cmath>

#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/TCPPunchToken.hpp"

namespace velmora {

std::expected<PSCSocketHostAuth, PSCSocketAuthError> PSCSocketHostAuth::create(
    std::uint32_t sid, std::uint32_t viewer, std::uint32_t host, std::chrono::duration<double> lifetime,
    const Clock& clock, Random random) {
  // The finiteness test is needed because NaN compares false with both bounds and would otherwise
  // pass as a valid lifetime.
  if (sid == 0 || !isAccessCode(viewer) || !isAccessCode(host) || viewer == host ||
      !std::isfinite(lifetime.count()) || lifetime < minLifetime || lifetime > maxLifetime) {
    return std::unexpected(PSCSocketAuthError::invalid);
  }
  auto key = randomBytes(keySize);
  if (!key) return std::unexpected(key.error());
  PSCSocketHostAuth auth;
  auth.sid_ = sid;
  auth.viewer_ = viewer;
  auth.host_ = host;
  auth.key_.emplace(key->begin(), key->end());
  // The ticket now holds its own copy, so the temporary buffer is wiped before its memory is
  // released.
  secureZero(key->data(), key->size());
  auth.clock_ = &clock;
  // Calling an empty `std::function` throws, so an empty argument is replaced by `randomBytes`.
  // This source serves the challenge nonces only; the key above never comes from it.
  auth.random_ = random ? std::move(random) : Random(randomBytes);
  auth.deadline_ =
      clock.now() + std::chrono::duration_cast<Clock::Duration>(lifetime);
  return auth;
}

// The used flag is tested first, so a consumed ticket still reports `consumed` after its deadline,
// although its key is gone too. The deadline itself already counts as expired.
std::optional<PSCSocketAuthError> PSCSocketHostAuth::stateError() const {
  if (used_) return PSCSocketAuthError::consumed;
  if (!key_ || clock_->now() >= deadline_) return PSCSocketAuthError::expired;
  return std::nullopt;
}

bool PSCSocketHostAuth::pending() const { return !stateError(); }

std::string PSCSocketHostAuth::description() const {
  return std::string("PSCSocketHostAuth(pending: ") + (pending() ? "true" : "false") + ", key: <redacted>)";
}

std::expected<JSONValue, PSCSocketAuthError> PSCSocketHostAuth::acknowledgement() const {
  if (auto error = stateError()) return std::unexpected(*error);
  std::expected<JSONValue, PSCSocketAuthError> result(std::in_place, JSONValue::Object{});
  JSONValue::Object& object = *result->asObject();
  object.emplace("version", 1);
  // Widened to 64 bits because an unsigned 32-bit id can reach 4,294,967,295, beyond a signed
  // 32-bit integer.
  object.emplace("sid", static_cast<std::int64_t>(sid_));
  object.emplace("viewer", static_cast<std::int64_t>(viewer_));
  object.emplace("host", static_cast<std::int64_t>(host_));
  object.emplace("keyHex", hexEncode(*key_));
  return result;
}

Bytes PSCSocketHostAuth::challengeHeader(std::uint32_t sid, std::uint32_t viewer, std::uint32_t host) {
  ByteWriter writer(challengeSize);
  writer.text(ProtocolLabels::socketAuthChallengeTag).u32(sid).u32(viewer).u32(host);
  return writer.take();
}

std::expected<Bytes, PSCSocketAuthError> PSCSocketHostAuth::challenge() const {
  if (auto error = stateError()) return std::unexpected(*error);
  auto fresh = random_(nonceSize);
  if (!fresh) return std::unexpected(fresh.error());
  // An injected source may return any length, and a wrong one would give a challenge that
  // `consume` refuses for its size.
  if (fresh->size() != nonceSize) return std::unexpected(PSCSocketAuthError::randomFailed);
  Bytes out = challengeHeader(sid_, viewer_, host_);
  out.insert(out.end(), fresh->begin(), fresh->end());
  return out;
}

std::expected<Bytes, PSCSocketAuthError> PSCSocketHostAuth::consume(ByteView response, ByteView challenge) {
  if (auto error = stateError()) return std::unexpected(*error);
  const Bytes expectedHeader = challengeHeader(sid_, viewer_, host_);
  // Sizes are tested before contents: the comparison reads 20 bytes of the challenge, and the
  // slices below need all 64 bytes of the response.
  if (response.size() != responseSize || challenge.size() != challengeSize ||
      !std::equal(expectedHeader.begin(), expectedHeader.end(), challenge.begin())) {
    return std::unexpected(PSCSocketAuthError::invalid);
  }
  const ByteView nonce = response.first(nonceSize);
  const ByteView offered = response.subspan(nonceSize);
  // The role is part of the MAC input, so a viewer's proof sent back unchanged does not pass as
  // the host's proof.
  auto expectedProof = proof(*key_, ProtocolLabels::viewerRole, challenge, nonce);
  if (!expectedProof || !constantTimeEqual(*expectedProof, offered)) {
    return std::unexpected(PSCSocketAuthError::invalid);
  }
  auto hostProof = proof(*key_, ProtocolLabels::hostRole, challenge, nonce);
  if (!hostProof) return std::unexpected(hostProof.error());
  // State changes only once both proofs exist, so every earlier return leaves the ticket usable
  // for another attempt until the deadline.
  used_ = true;
  key_.reset();
  return hostProof;
}

// Numbers are written in decimal without padding: sid 7, viewer 123456789 and host 987654321 give
// the marker, then ".7.123456789.987654321.", then the key's hex.
std::string PSCSocketHostAuth::punchMarkerText(std::uint32_t sid, std::uint32_t viewer, std::uint32_t host,
                                               std::string_view keyHex) {
  std::string text(ProtocolLabels::punchMarker);
  for (std::uint32_t n : {sid, viewer, host}) {
    text += '.';
    text += std::to_string(n);
  }
  text += '.';
  text += keyHex;
  return text;
}

std::expected<std::uint64_t, PSCSocketAuthError> PSCSocketHostAuth::punchMarker() const {
  // `pending` does not tell the two reasons apart, so a consumed ticket also answers `expired`
  // here.
  if (!pending()) return std::unexpected(PSCSocketAuthError::expired);
  return tcpPunchToken(sid_, punchMarkerText(sid_, viewer_, host_, hexEncode(*key_)));
}

std::expected<Bytes, PSCSocketAuthError> PSCSocketHostAuth::proof(ByteView key, std::string_view role,
                                                                  ByteView challenge, ByteView nonce) {
  // With the challenge and nonce lengths fixed and only two roles allowed, the three parts can be
  // joined without separators and still be told apart.
  if (key.size() != keySize || (role != ProtocolLabels::viewerRole && role != ProtocolLabels::hostRole) ||
      challenge.size() != challengeSize || nonce.size() != nonceSize) {
    return std::unexpected(PSCSocketAuthError::invalid);
  }
  HmacSha256 mac(key);
  const Digest256 digest = mac.update(role).update(challenge).update(nonce).finish();
  return Bytes(digest.begin(), digest.end());
}

std::expected<Bytes, PSCSocketAuthError> PSCSocketHostAuth::randomBytes(std::size_t count) {
  if (count < 1 || count > 64) return std::unexpected(PSCSocketAuthError::randomFailed);
  auto bytes = SecureRandom::bytes(count);
  if (!bytes || bytes->size() != count) return std::unexpected(PSCSocketAuthError::randomFailed);
  return std::move(*bytes);
}

}  // namespace velmora
