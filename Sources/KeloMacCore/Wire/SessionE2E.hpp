#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

class P256PrivateKey;

// The stateless cryptography of the end-to-end layer, shared by the gateway key agreement, the
// socket handshake and the web cipher. Hex is lower case both ways.
struct SessionE2E {
  SessionE2E() = delete;

  static constexpr std::size_t publicKeySize = 65;  // uncompressed X9.63
  static constexpr std::size_t rootSize = 32;       // also every proof
  static constexpr std::size_t hkdfMaxCount = 8160;

  static std::string hex(ByteView bytes);
  // Exactly `count` bytes from 2 × count lower-case hex characters; anything else is `encoding`.
  static std::expected<Bytes, SessionE2EError> unhex(std::string_view text, std::size_t count);
  static Digest256 hmac(ByteView key, ByteView data);
  // RFC 5869 with HMAC-SHA256; an empty salt is 32 zero bytes; count 1 ... 8,160 (else invalidSize).
  static std::expected<SecretBytes, SessionE2EError> hkdf(ByteView ikm, ByteView salt, ByteView info,
                                                          std::size_t count);
  // Raw 32-byte P-256 agreement with the peer's public key hex: a wrong length or non-hex text is
  // `encoding`, a point that is not a valid uncompressed P-256 point is `publicKey`.
  static std::expected<SecretBytes, SessionE2EError> shared(const P256PrivateKey& own,
                                                            std::string_view peerHex);
  // Compares UTF-8 bytes; the time does not depend on where equal-length texts differ.
  static bool constantEqual(std::string_view a, std::string_view b);

  // hex(HMAC(psk text, viewer tag LF binding)); the empty string for an empty PSK.
  static std::string viewerProof(std::string_view psk, std::string_view binding);
  // The first non-empty password whose viewer proof equals `proof`; the empty string for an empty
  // proof (no password offered). A proof that is not 64 hex characters is `encoding`; no match is
  // `authFailed`.
  static std::expected<std::string, SessionE2EError> matchPassword(std::string_view proof,
                                                                   std::string_view binding,
                                                                   std::span<const std::string> passwords);
  // hex(HKDF(shared ‖ password, binding LF hostPub, session master label, 32)), as text in a
  // wiping buffer.
  static std::expected<SecretBytes, SessionE2EError> root(ByteView shared, std::string_view password,
                                                          std::string_view binding, std::string_view hostPub);
  // The agreement and the root in one step, as both roles compute it.
  static std::expected<SecretBytes, SessionE2EError> agreeRoot(const P256PrivateKey& own,
                                                               std::string_view peerHex,
                                                               std::string_view password,
                                                               std::string_view binding,
                                                               std::string_view hostPub);
  // hex(HMAC(root hex text, host tag LF binding LF hostPub)).
  static std::string hostProof(std::string_view root, std::string_view binding, std::string_view hostPub);
  // Six decimal digits from the root hex text; the empty string for an empty root.
  static std::string verificationCode(std::string_view root);
  // The digits of a verification MAC: its first 8 hex digits modulo 1,000,000, zero-padded.
  static std::string verificationDigits(const Digest256& mac);
};

}  // namespace velmora
