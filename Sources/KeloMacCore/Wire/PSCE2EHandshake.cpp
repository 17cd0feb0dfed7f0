/*
 * Runs both ends of the nonce and proof exchange as a small state machine over a byte buffer, so
 * messages may arrive split or joined. The host calls start and then append until the viewer's
 * 64-byte reply is complete; the viewer only calls append. Each side checks the other's proof
 * before it derives the cipher, and the last action hands over that cipher with the bytes already
 * received beyond the handshake.
 */
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"

#include <algorithm>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"

namespace velmora {

std::expected<PSCE2EHandshake, SessionE2EError> PSCE2EHandshake::create(std::string_view root, bool host) {
  // The decoded bytes serve only as a format check; the hex text itself is what gets stored.
  if (!SessionE2E::unhex(root, SessionE2E::rootSize)) return std::unexpected(SessionE2EError::encoding);
  PSCE2EHandshake handshake;
  const ByteView text = asBytes(root);
  handshake.root_.assign(text.begin(), text.end());
  handshake.host_ = host;
  return handshake;
}

// Needs both nonces in place. Both sides pass them in the same host-then-viewer order, and host_
// tells the cipher which end it is.
std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> PSCE2EHandshake::keys() const {
  auto secret = PSCTCPAead::socketSecret(rootText(), hostNonce_, viewerNonce_);
  if (!secret) return std::unexpected(secret.error());
  return PSCTCPAead::fromSecret(*secret, host_);
}

std::expected<Bytes, SessionE2EError> PSCE2EHandshake::start() {
  if (!host_ || stage_ != 0) return std::unexpected(SessionE2EError::sessionFailed);
  auto nonce = PSCTCPAead::random(PSCTCPAead::nonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  hostNonce_ = std::move(*nonce);
  stage_ = 1;
  Bytes hello(PSCTCPAead::magic.begin(), PSCTCPAead::magic.end());
  hello.insert(hello.end(), hostNonce_.begin(), hostNonce_.end());
  return hello;
}

std::expected<std::vector<PSCE2EHandshake::Action>, SessionE2EError> PSCE2EHandshake::append(ByteView chunk) {
  std::vector<Action> actions;
  if (host_) {
    if (stage_ != 1) return std::unexpected(SessionE2EError::sessionFailed);
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    // Not enough for a reply yet: the bytes stay buffered and no action results.
    if (buffer_.size() < replySize) return actions;
    const ByteView reply(buffer_.data(), replySize);
    const Bytes viewerNonce(reply.begin(), reply.begin() + PSCTCPAead::nonceSize);
    const Digest256 expected = PSCTCPAead::proof(rootText(), ProtocolLabels::viewerRole, hostNonce_, viewerNonce);
    if (!constantTimeEqual(expected, reply.subspan(PSCTCPAead::nonceSize))) {
      return std::unexpected(SessionE2EError::viewerProof);
    }
    // The nonce is stored only once its proof has matched; keys reads it from the member.
    viewerNonce_ = viewerNonce;
    auto cipher = keys();
    if (!cipher) return std::unexpected(cipher.error());
    const Digest256 hostProof = PSCTCPAead::proof(rootText(), ProtocolLabels::hostRole, hostNonce_, viewerNonce_);
    stage_ = 2;
    // The proof must be sent before the cipher is used, because the viewer expects these 32 bytes
    // in plain form.
    actions.push_back(Send{Bytes(hostProof.begin(), hostProof.end())});
    actions.push_back(Established{std::move(*cipher), Bytes(buffer_.begin() + replySize, buffer_.end())});
    buffer_.clear();
    return actions;
  }

  // Once established, the transport feeds the stream decoder instead; stray bytes are ignored.
  if (stage_ == 2) return actions;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (stage_ == 0) {
    if (buffer_.size() < helloSize) return actions;
    // The magic is compared once all 40 bytes of the hello are there; a mismatch is reported as
    // updateRequired, apart from a failed proof.
    if (!std::equal(PSCTCPAead::magic.begin(), PSCTCPAead::magic.end(), buffer_.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
      return std::unexpected(SessionE2EError::updateRequired);
    }
    auto nonce = PSCTCPAead::random(PSCTCPAead::nonceSize);
    if (!nonce) return std::unexpected(nonce.error());
    hostNonce_.assign(buffer_.begin() + PSCTCPAead::magic.size(), buffer_.begin() + helloSize);
    viewerNonce_ = std::move(*nonce);
    // Drops the hello so that the confirmation starts at the front of the buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + helloSize);
    stage_ = 1;
    const Digest256 proof = PSCTCPAead::proof(rootText(), ProtocolLabels::viewerRole, hostNonce_, viewerNonce_);
    Bytes reply = viewerNonce_;
    reply.insert(reply.end(), proof.begin(), proof.end());
    actions.push_back(Send{std::move(reply)});
  }
  // Reached both right after the hello and on later chunks, so a Send is returned even though the
  // confirmation is still incomplete.
  if (buffer_.size() < confirmationSize) return actions;
  const Digest256 expected = PSCTCPAead::proof(rootText(), ProtocolLabels::hostRole, hostNonce_, viewerNonce_);
  if (!constantTimeEqual(expected, ByteView(buffer_.data(), confirmationSize))) {
    return std::unexpected(SessionE2EError::hostProof);
  }
  auto cipher = keys();
  if (!cipher) return std::unexpected(cipher.error());
  stage_ = 2;
  actions.push_back(Established{std::move(*cipher), Bytes(buffer_.begin() + confirmationSize, buffer_.end())});
  buffer_.clear();
  return actions;
}

}  // namespace velmora
