#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/SealingDirection.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// The per-socket cipher: every PSC frame sealed with AES-256-GCM under one key and one strictly
// increasing counter per direction.
//
// Sealed frame: PSC header (12, in clear, authenticated; its length field is the plain body's),
// counter (8, big-endian), ciphertext, tag (16).
//
// Threading: the receiver accepts only the next counter, so frames must reach the socket in the
// order they were sealed. The sending half is therefore owned by one strand, the one that also
// enqueues the sealed bytes to the socket; `seal` must only be called there. The receiving half
// (`open`, and the stream decoder over it) belongs to the receiving strand. The two halves share
// nothing but the failure latch, which `close()` may set from any thread.
class PSCTCPAead {
 public:
  static constexpr std::string_view magic = ProtocolLabels::socketMagic;
  static constexpr std::size_t headerSize = PSCTCPWire::headerSize;
  static constexpr std::size_t counterSize = SealingDirection::counterSize;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t overhead = counterSize + tagSize;
  static constexpr std::size_t maxBody = PSCTCPWire::maxBodySize;
  static constexpr std::uint64_t maxCounter = (std::uint64_t{1} << 63) - 1;
  static constexpr std::size_t nonceSize = 32;
  static constexpr std::size_t secretSize = 32;

  using Header = std::array<std::uint8_t, headerSize>;
  using Read = std::function<std::expected<Bytes, SessionE2EError>(std::size_t)>;
  using Write = std::function<std::expected<void, SessionE2EError>(ByteView)>;

  // From two 36-byte key blocks (key, then nonce prefix).
  static std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> create(ByteView txBlock, ByteView rxBlock);
  // The direction blocks of a socket secret, assigned by role.
  static std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> fromSecret(ByteView secret, bool host);
  // HKDF(root hex text, hn ‖ vn, socket label, 32).
  static std::expected<SecretBytes, SessionE2EError> socketSecret(std::string_view root, ByteView hostNonce,
                                                                  ByteView viewerNonce);
  // HMAC(root hex text, role tag ‖ hn ‖ vn), the role tag given as text.
  static Digest256 proof(std::string_view root, std::string_view role, ByteView hostNonce, ByteView viewerNonce);

  static Header header(std::uint8_t type, std::uint8_t channel, std::uint16_t flags, std::uint32_t size,
                       std::uint32_t sequence);
  static SealingDirection::CounterBytes counterBytes(std::uint64_t counter) {
    return SealingDirection::counterBytes(counter);
  }
  // Bytes from the secure random source; `cryptoUnavailable` when it fails.
  static std::expected<Bytes, SessionE2EError> random(std::size_t count);

  // The whole handshake over a blocking socket: `read` returns exactly the count asked for.
  static std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> negotiate(std::string_view root, bool host,
                                                                               const Read& read,
                                                                               const Write& write);

  // Sending strand only. One encoded plain frame (header and body; its length field is ignored).
  // `invalidSize` for fewer than 12 bytes or a body over 16 MiB (the cipher stays usable);
  // `counterExhausted` once failed, closed or out of counters.
  std::expected<Bytes, SessionE2EError> seal(ByteView wire);
  // Appends the sealed frame to out.
  std::expected<void, SessionE2EError> seal(ByteView wire, Bytes& out);
  // Seals a message straight from its fields, without an intermediate plain frame.
  std::expected<void, SessionE2EError> seal(const PSCTCPMessage& message, Bytes& out);
  std::expected<Bytes, SessionE2EError> encode(std::uint8_t type, std::uint8_t channel, std::uint16_t flags,
                                               std::uint32_t sequence, ByteView body);

  // Receiving strand only. The counter must be exactly the last one plus 1. Every failure latches;
  // a latched cipher answers `sessionFailed`.
  std::expected<Bytes, SessionE2EError> open(ByteView header, ByteView counter, ByteView sealed);
  // Appends the plain body to out.
  std::expected<void, SessionE2EError> open(ByteView header, ByteView counter, ByteView sealed, Bytes& out);

  // Any thread: every later seal and open fails.
  void close() { failed_.store(true, std::memory_order_release); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  PSCTCPAead(const PSCTCPAead&) = delete;
  PSCTCPAead& operator=(const PSCTCPAead&) = delete;

 private:
  PSCTCPAead(SealingDirection tx, SealingDirection rx);
  std::expected<void, SessionE2EError> sealParts(Header header, ByteView body, Bytes& out);

  SealingDirection tx_;
  std::uint64_t sent_ = 0;  // counter of the last sealed frame
  SealingDirection rx_;
  std::uint64_t received_ = 0;  // counter of the last opened frame
  std::atomic<bool> failed_{false};
};

}  // namespace velmora
