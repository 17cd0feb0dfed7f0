/*
 * Seals and opens PSC frames with a separate key and counter for each direction, and builds that
 * cipher from key blocks, from a shared secret or by a handshake over a blocking socket. The
 * sealing calls all end in `sealParts`, which numbers the frame and binds its clear header to the
 * ciphertext; `open` accepts only the next number and checks the same binding. A cryptographic
 * failure on either side, or any rejected incoming frame, sets one latch that stops both
 * directions.
 */
#include "KeloMacCore/Wire/PSCTCPAead.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"

namespace velmora {

namespace {

// The length follows type (1 byte), channel (1) and flags (2).
constexpr std::size_t kLengthOffset = 4;

// Writes the length least significant byte first: 300, or 0x12C, becomes 2C 01 00 00.
void putLength(PSCTCPAead::Header& header, std::uint32_t size) {
  for (std::size_t i = 0; i < 4; ++i) header[kLengthOffset + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

}  // namespace

PSCTCPAead::PSCTCPAead(SealingDirection tx, SealingDirection rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}

std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> PSCTCPAead::create(ByteView txBlock, ByteView rxBlock) {
  auto tx = SealingDirection::fromBlock(txBlock);
  if (!tx) return std::unexpected(tx.error());
  auto rx = SealingDirection::fromBlock(rxBlock);
  if (!rx) return std::unexpected(rx.error());
  // The constructor is private, so `std::make_shared` cannot reach it.
  return std::shared_ptr<PSCTCPAead>(new PSCTCPAead(std::move(*tx), std::move(*rx)));
}

// Both roles derive the same two directions from the secret under different labels; the role only
// decides which one sends. The host's sending key is thus the viewer's receiving key.
std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> PSCTCPAead::fromSecret(ByteView secret, bool host) {
  if (secret.size() != secretSize) return std::unexpected(SessionE2EError::invalidSize);
  auto hostToViewer = SealingDirection::derive(secret, {}, ProtocolLabels::hostToViewer);
  if (!hostToViewer) return std::unexpected(hostToViewer.error());
  auto viewerToHost = SealingDirection::derive(secret, {}, ProtocolLabels::viewerToHost);
  if (!viewerToHost) return std::unexpected(viewerToHost.error());
  auto* cipher = host ? new PSCTCPAead(std::move(*hostToViewer), std::move(*viewerToHost))
                      : new PSCTCPAead(std::move(*viewerToHost), std::move(*hostToViewer));
  return std::shared_ptr<PSCTCPAead>(cipher);
}

std::expected<SecretBytes, SessionE2EError> PSCTCPAead::socketSecret(std::string_view root, ByteView hostNonce,
                                                                     ByteView viewerNonce) {
  // The host's nonce comes first whichever side is running, since a different order would give the
  // peers different secrets.
  Bytes salt(hostNonce.begin(), hostNonce.end());
  salt.insert(salt.end(), viewerNonce.begin(), viewerNonce.end());
  // The socket keys derive from the root's hex text, as both peers' handshakes do.
  return SessionE2E::hkdf(asBytes(root), salt, asBytes(ProtocolLabels::socketKey), secretSize);
}

Digest256 PSCTCPAead::proof(std::string_view root, std::string_view role, ByteView hostNonce, ByteView viewerNonce) {
  HmacSha256 mac(asBytes(root));
  return mac.update(role).update(hostNonce).update(viewerNonce).finish();
}

PSCTCPAead::Header PSCTCPAead::header(std::uint8_t type, std::uint8_t channel, std::uint16_t flags,
                                      std::uint32_t size, std::uint32_t sequence) {
  Header out{};
  ByteWriter writer(headerSize);
  writer.u8(type).u8(channel).u16(flags).u32(size).u32(sequence);
  std::copy(writer.buffer().begin(), writer.buffer().end(), out.begin());
  return out;
}

std::expected<Bytes, SessionE2EError> PSCTCPAead::random(std::size_t count) {
  auto bytes = SecureRandom::bytes(count);
  if (!bytes) return std::unexpected(SessionE2EError::cryptoUnavailable);
  return std::move(*bytes);
}

// Appends header, counter, ciphertext and tag to `out`, keeping what is already there. `body` must
// not point into `out`, because the `reserve` may move its storage.
std::expected<void, SessionE2EError> PSCTCPAead::sealParts(Header header, ByteView body, Bytes& out) {
  if (failed() || sent_ >= maxCounter) return std::unexpected(SessionE2EError::counterExhausted);
  // Tested before the counter advances, so a refused body uses up no number and the next frame
  // still follows on.
  if (body.size() > maxBody) return std::unexpected(SessionE2EError::invalidSize);
  // The real length must be in place before sealing, because the header is authenticated; callers
  // may pass 0 or a stale value.
  putLength(header, static_cast<std::uint32_t>(body.size()));
  // Incremented before use, so the first frame carries 1, which is what a receiver starting at 0
  // expects.
  const auto counter = counterBytes(++sent_);
  const std::size_t start = out.size();
  // A 100-byte body takes 12 + 24 + 100 = 136 bytes.
  out.reserve(start + headerSize + overhead + body.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), counter.begin(), counter.end());
  if (auto sealed = tx_.seal(counter, body, header, out); !sealed) {
    // The number is already spent, and the peer would refuse the gap it leaves, so the cipher is
    // closed. The resize removes only this partial frame and keeps earlier ones.
    close();
    out.resize(start);
    return std::unexpected(sealed.error());
  }
  return {};
}

std::expected<void, SessionE2EError> PSCTCPAead::seal(ByteView wire, Bytes& out) {
  // Exactly 12 bytes is a valid frame with an empty body and seals to 36 bytes.
  if (wire.size() < headerSize) return std::unexpected(SessionE2EError::invalidSize);
  Header header{};
  std::copy_n(wire.begin(), headerSize, header.begin());
  return sealParts(header, wire.subspan(headerSize), out);
}

std::expected<Bytes, SessionE2EError> PSCTCPAead::seal(ByteView wire) {
  Bytes out;
  if (auto sealed = seal(wire, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<void, SessionE2EError> PSCTCPAead::seal(const PSCTCPMessage& message, Bytes& out) {
  return sealParts(header(message.type, message.channel, message.flags, 0, message.sequence), message.body, out);
}

std::expected<Bytes, SessionE2EError> PSCTCPAead::encode(std::uint8_t type, std::uint8_t channel,
                                                         std::uint16_t flags, std::uint32_t sequence,
                                                         ByteView body) {
  Bytes out;
  if (auto sealed = sealParts(header(type, channel, flags, 0, sequence), body, out); !sealed) {
    return std::unexpected(sealed.error());
  }
  return out;
}

std::expected<void, SessionE2EError> PSCTCPAead::open(ByteView header, ByteView counter, ByteView sealed,
                                                      Bytes& out) {
  if (failed()) return std::unexpected(SessionE2EError::sessionFailed);
  // Unlike the size errors in `sealParts`, each failure from here on closes the cipher for sending
  // as well.
  const auto fail = [this](SessionE2EError error) {
    close();
    return std::unexpected(error);
  };
  // An empty body still has its tag, so 16 sealed bytes is the smallest valid input.
  if (header.size() != headerSize || counter.size() != counterSize || sealed.size() < tagSize) {
    return fail(SessionE2EError::invalidSize);
  }
  const std::uint64_t value = SealingDirection::readCounter(counter);
  // After frame 5 only 6 is accepted: a repeated 5 and a skipped-to 7 both end in `counterReplay`.
  if (value != received_ + 1) return fail(SessionE2EError::counterReplay);
  SealingDirection::CounterBytes counterArray{};
  std::copy(counter.begin(), counter.end(), counterArray.begin());
  if (auto opened = rx_.open(counterArray, sealed, header, out); !opened) return fail(opened.error());
  // Advances only after the tag has verified, so a forged frame cannot move the counter.
  received_ = value;
  return {};
}

std::expected<Bytes, SessionE2EError> PSCTCPAead::open(ByteView header, ByteView counter, ByteView sealed) {
  Bytes out;
  if (auto opened = open(header, counter, sealed, out); !opened) return std::unexpected(opened.error());
  return out;
}

// The host speaks first: it sends its hello and reads one reply, while the viewer reads the hello
// and later the confirmation. Errors from `read` and `write` are passed on unchanged.
std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> PSCTCPAead::negotiate(std::string_view root, bool host,
                                                                                  const Read& read,
                                                                                  const Write& write) {
  auto handshake = PSCE2EHandshake::create(root, host);
  if (!handshake) return std::unexpected(handshake.error());
  if (host) {
    auto hello = handshake->start();
    if (!hello) return std::unexpected(hello.error());
    if (auto sent = write(*hello); !sent) return std::unexpected(sent.error());
  }
  // Exactly the bytes of each incoming message, so nothing is left over for the caller.
  static constexpr std::array<std::size_t, 1> hostReads{PSCE2EHandshake::replySize};
  static constexpr std::array<std::size_t, 2> viewerReads{PSCE2EHandshake::helloSize,
                                                          PSCE2EHandshake::confirmationSize};
  // The two arrays differ in type by their length, so one branch is made a span explicitly to give
  // the conditional a common type.
  const std::span<const std::size_t> reads = host ? std::span<const std::size_t>(hostReads) : viewerReads;
  for (std::size_t need : reads) {
    auto bytes = read(need);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != need) return std::unexpected(SessionE2EError::invalidSize);
    auto actions = handshake->append(*bytes);
    if (!actions) return std::unexpected(actions.error());
    // Actions run in list order and `Established` returns at once, so a `Send` has to come before
    // it to reach the peer.
    for (auto& action : *actions) {
      if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
        if (auto sent = write(send->bytes); !sent) return std::unexpected(sent.error());
      } else if (auto* established = std::get_if<PSCE2EHandshake::Established>(&action)) {
        return std::move(established->cipher);
      }
    }
  }
  // Reached when every expected message was accepted but none of them established a cipher.
  return std::unexpected(SessionE2EError::sessionFailed);
}

}  // namespace velmora
