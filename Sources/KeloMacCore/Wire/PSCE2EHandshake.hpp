#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// The three-message nonce and proof exchange that turns the session root into per-socket keys,
// fed with whatever chunks the socket delivers:
//   1 host → viewer: magic (8), host nonce (32)
//   2 viewer → host: viewer nonce (32), viewer proof (32)
//   3 host → viewer: host proof (32)
// Owned by one transport and used on its queue only.
class PSCE2EHandshake {
 public:
  static constexpr std::size_t helloSize = PSCTCPAead::magic.size() + PSCTCPAead::nonceSize;
  static constexpr std::size_t replySize = PSCTCPAead::nonceSize + kSha256Size;
  static constexpr std::size_t confirmationSize = kSha256Size;

  // Bytes to write to the socket, in order.
  struct Send {
    Bytes bytes;
  };
  // The socket cipher, and the received bytes that followed the handshake (sealed frames for the
  // stream decoder).
  struct Established {
    std::shared_ptr<PSCTCPAead> cipher;
    Bytes remainder;
  };
  using Action = std::variant<Send, Established>;

  // `encoding` unless the root is 64 lower-case hex characters.
  static std::expected<PSCE2EHandshake, SessionE2EError> create(std::string_view root, bool host);

  // Host only, once, before any append: message 1. Misuse is `sessionFailed`.
  std::expected<Bytes, SessionE2EError> start();
  // Feeds a received chunk; returns the actions it caused, in order.
  std::expected<std::vector<Action>, SessionE2EError> append(ByteView chunk);

  // 0 new, 1 nonces under way, 2 established.
  int stage() const { return stage_; }

 private:
  PSCE2EHandshake() = default;
  std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> keys() const;
  std::string_view rootText() const { return asText(root_); }

  SecretBytes root_;  // the root's hex text: proofs and the socket secret are keyed with it
  bool host_ = false;
  Bytes buffer_;
  Bytes hostNonce_;
  Bytes viewerNonce_;
  int stage_ = 0;
};

}  // namespace velmora
