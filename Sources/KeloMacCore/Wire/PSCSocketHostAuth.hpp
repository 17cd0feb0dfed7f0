#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/PSCSocketAuthError.hpp"

namespace velmora {

// The host's socket-authentication ticket of one approved session: it issues the "tcp_auth"
// object, challenges each viewer socket, verifies exactly one response and answers with the host's
// proof. Used on the host transport's queue only; no lock.
class PSCSocketHostAuth {
 public:
  using Random = std::function<std::expected<Bytes, PSCSocketAuthError>(std::size_t)>;

  static constexpr std::size_t keySize = 32;
  static constexpr std::size_t nonceSize = 32;
  static constexpr std::size_t proofSize = 32;
  static constexpr std::size_t challengeHeaderSize = 20;  // tag, sid, viewer, host
  static constexpr std::size_t challengeSize = challengeHeaderSize + nonceSize;
  static constexpr std::size_t responseSize = nonceSize + proofSize;
  static constexpr std::chrono::duration<double> minLifetime{0.05};
  static constexpr std::chrono::duration<double> maxLifetime{30.0};

  // Draws the key from the secure random source. The clock must outlive the ticket. `invalid` for sid 0, a code outside
  // 100,000,000 ... 999,999,999, equal codes or a lifetime that is not finite and within
  // 0.05 ... 30 s; `randomFailed` when the random source fails.
  static std::expected<PSCSocketHostAuth, PSCSocketAuthError> create(std::uint32_t sid, std::uint32_t viewer,
                                                                     std::uint32_t host,
                                                                     std::chrono::duration<double> lifetime,
                                                                     const Clock& clock = SystemClock::shared(),
                                                                     Random random = randomBytes);

  // The five-member "tcp_auth" object for the acknowledgement.
  std::expected<JSONValue, PSCSocketAuthError> acknowledgement() const;
  // A fresh 52-byte challenge; changes no state (the caller keeps it with its peer).
  std::expected<Bytes, PSCSocketAuthError> challenge() const;
  // Verifies a 64-byte response to `challenge` and returns the 32-byte host proof. After the first
  // success the ticket is used and the key erased; a failed response leaves it pending.
  std::expected<Bytes, PSCSocketAuthError> consume(ByteView response, ByteView challenge);
  // The punch token of route DP's hello.
  std::expected<std::uint64_t, PSCSocketAuthError> punchMarker() const;

  bool pending() const;
  // Never shows the key.
  std::string description() const;

  // HMAC-SHA256 under the key over the role ("viewer" or "host"), the challenge and the nonce.
  static std::expected<Bytes, PSCSocketAuthError> proof(ByteView key, std::string_view role, ByteView challenge,
                                                        ByteView nonce);
  // 1 ... 64 bytes from the secure random source, else `randomFailed`.
  static std::expected<Bytes, PSCSocketAuthError> randomBytes(std::size_t count);

  // What both sides build identically: the first 20 challenge bytes, and the punch marker text
  // that the punch token is computed over.
  static Bytes challengeHeader(std::uint32_t sid, std::uint32_t viewer, std::uint32_t host);
  static std::string punchMarkerText(std::uint32_t sid, std::uint32_t viewer, std::uint32_t host,
                                     std::string_view keyHex);
  static bool isAccessCode(std::uint32_t code) { return code >= 100'000'000 && code <= 999'999'999; }

 private:
  PSCSocketHostAuth() = default;
  std::optional<PSCSocketAuthError> stateError() const;

  std::uint32_t sid_ = 0;
  std::uint32_t viewer_ = 0;
  std::uint32_t host_ = 0;
  std::optional<SecretBytes> key_;
  Clock::TimePoint deadline_;
  const Clock* clock_ = nullptr;
  Random random_;
  bool used_ = false;
};

}  // namespace velmora
