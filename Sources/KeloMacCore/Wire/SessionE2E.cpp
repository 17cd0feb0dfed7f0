/*
 * Computes the proofs, the session root and the verification digits from a P-256 agreement, a
 * password and a binding text. agreeRoot chains shared and root; the root's hex text then keys
 * hostProof and verificationCode. viewerProof is keyed by the password alone, which lets
 * matchPassword test candidates before any agreement. Both roles must pass byte-identical binding
 * and host key text, since one differing character changes the results.
 */
#include "KeloMacCore/Wire/SessionE2E.hpp"

#include <cstdio>

#include "KeloMacCore/Platform/P256.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"

namespace velmora {

namespace {

constexpr char kLineFeed = '\n';

}  // namespace

std::string SessionE2E::hex(ByteView bytes) { return hexEncode(bytes); }

std::expected<Bytes, SessionE2EError> SessionE2E::unhex(std::string_view text, std::size_t count) {
  // Testing the length first turns away odd or wrong-sized text before decoding: a count of 32
  // needs exactly 64 characters.
  if (text.size() != 2 * count) return std::unexpected(SessionE2EError::encoding);
  auto bytes = hexDecode(text);
  if (!bytes || bytes->size() != count) return std::unexpected(SessionE2EError::encoding);
  return std::move(*bytes);
}

Digest256 SessionE2E::hmac(ByteView key, ByteView data) { return hmacSha256(key, data); }

std::expected<SecretBytes, SessionE2EError> SessionE2E::hkdf(ByteView ikm, ByteView salt, ByteView info,
                                                             std::size_t count) {
  // The upper bound is 255 blocks of 32 bytes, the most that HKDF with SHA-256 can expand.
  if (count < 1 || count > hkdfMaxCount) return std::unexpected(SessionE2EError::invalidSize);
  auto out = hkdfSha256(ikm, salt, info, count);
  if (!out) return std::unexpected(toSessionE2EError(out.error()));
  return std::move(*out);
}

std::expected<SecretBytes, SessionE2EError> SessionE2E::shared(const P256PrivateKey& own,
                                                               std::string_view peerHex) {
  // The length is checked here so that a short or long key reads as an encoding fault, not as a
  // bad point.
  auto bytes = unhex(peerHex, publicKeySize);
  if (!bytes) return std::unexpected(bytes.error());
  auto peer = P256PublicKey::fromX963(*bytes);
  if (!peer) return std::unexpected(SessionE2EError::publicKey);
  auto secret = own.sharedSecret(*peer);
  if (!secret) return std::unexpected(toSessionE2EError(secret.error()));
  return std::move(*secret);
}

bool SessionE2E::constantEqual(std::string_view a, std::string_view b) { return constantTimeEqual(a, b); }

std::string SessionE2E::viewerProof(std::string_view psk, std::string_view binding) {
  if (psk.empty()) return {};
  HmacSha256 mac(asBytes(psk));
  mac.update(ProtocolLabels::viewerRole).update(std::string_view(&kLineFeed, 1)).update(binding);
  return hex(mac.finish());
}

std::expected<std::string, SessionE2EError> SessionE2E::matchPassword(std::string_view proof,
                                                                      std::string_view binding,
                                                                      std::span<const std::string> passwords) {
  if (proof.empty()) return std::string();
  // The decoded bytes are dropped; the call is there so that malformed text reports encoding,
  // while a well-formed proof that fits no password reports authFailed.
  if (auto decoded = unhex(proof, rootSize); !decoded) return std::unexpected(decoded.error());
  for (const std::string& password : passwords) {
    // An empty password would give an empty viewer proof, which cannot equal the 64 characters
    // required above.
    if (password.empty()) continue;
    if (constantEqual(viewerProof(password, binding), proof)) return password;
  }
  return std::unexpected(SessionE2EError::authFailed);
}

std::expected<SecretBytes, SessionE2EError> SessionE2E::root(ByteView shared, std::string_view password,
                                                             std::string_view binding,
                                                             std::string_view hostPub) {
  SecretBytes ikm(shared.begin(), shared.end());
  // The password bytes directly follow the raw agreement in the key material, so peers holding
  // different passwords reach different roots. An empty password adds nothing and leaves the
  // agreement alone as input.
  const ByteView pw = asBytes(password);
  ikm.insert(ikm.end(), pw.begin(), pw.end());
  ByteWriter writer(binding.size() + 1 + hostPub.size());
  // This text is the HKDF salt, which ties the root to one binding and one host key.
  writer.text(binding).u8(static_cast<std::uint8_t>(kLineFeed)).text(hostPub);
  auto key = hkdf(ikm, writer.buffer(), asBytes(ProtocolLabels::sessionMaster), rootSize);
  if (!key) return std::unexpected(key.error());
  // The root is handed on as 64 hex characters, not 32 raw bytes. The later MACs are keyed with
  // that text, so decoding it first would give other proofs and digits.
  return hexEncodeSecret(*key);
}

std::expected<SecretBytes, SessionE2EError> SessionE2E::agreeRoot(const P256PrivateKey& own,
                                                                  std::string_view peerHex,
                                                                  std::string_view password,
                                                                  std::string_view binding,
                                                                  std::string_view hostPub) {
  auto secret = shared(own, peerHex);
  if (!secret) return std::unexpected(secret.error());
  return root(*secret, password, binding, hostPub);
}

std::string SessionE2E::hostProof(std::string_view root, std::string_view binding, std::string_view hostPub) {
  const std::string_view lf(&kLineFeed, 1);
  HmacSha256 mac(asBytes(root));
  // The tag, binding and host key are fed in a fixed order with a line feed between them; the MAC
  // depends on this exact layout.
  mac.update(ProtocolLabels::hostRole).update(lf).update(binding).update(lf).update(hostPub);
  return hex(mac.finish());
}

std::string SessionE2E::verificationCode(std::string_view root) {
  if (root.empty()) return {};
  return verificationDigits(hmac(asBytes(root), asBytes(ProtocolLabels::verification)));
}

std::string SessionE2E::verificationDigits(const Digest256& mac) {
  const std::uint32_t leading = (std::uint32_t{mac[0]} << 24) | (std::uint32_t{mac[1]} << 16) |
                                (std::uint32_t{mac[2]} << 8) | std::uint32_t{mac[3]};
  char digits[8];
  // Leading bytes 00 0F 42 45 are 1,000,005, which leaves 5 and prints as 000005. The padding
  // keeps the length at six, which the return below relies on.
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(leading % 1'000'000));
  return std::string(digits, 6);
}

}  // namespace velmora
