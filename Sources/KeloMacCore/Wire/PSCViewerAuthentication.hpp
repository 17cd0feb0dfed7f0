#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/PSCSocketAuthError.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"

namespace velmora {

// The viewer's one-shot socket-authentication ticket, made from the acknowledgement's "tcp_auth"
// object: its key goes to at most one socket, within 30 s. Shared by reference between the engine's
// queue (validate, punch token) and the transport's queue (claim); the lock makes claim and expiry
// atomic.
class PSCViewerAuthentication {
 public:
  static constexpr std::chrono::seconds lifetime{30};

  // `invalid` for any malformed or mismatching member, session id 0, equal codes or a code outside
  // 100,000,000 ... 999,999,999. The clock must outlive the ticket.
  static std::expected<std::shared_ptr<PSCViewerAuthentication>, PSCSocketAuthError> create(
      const JSONValue& acknowledgement, std::uint32_t sessionID, std::uint32_t viewer, std::uint32_t host,
      const Clock& clock = SystemClock::shared());

  // `invalid` for another viewer, host or session; `expired` or `consumed` for a ticket that can no
  // longer be claimed.
  std::expected<void, PSCSocketAuthError> validate(std::uint32_t client, std::optional<std::uint32_t> peer,
                                                   std::uint32_t attempt) const;
  // The key, once. Expiry erases it.
  std::expected<SecretBytes, PSCSocketAuthError> claimKey();
  bool hasExpired() const;
  // Key present and not expired.
  bool pending() const;

  std::uint32_t sessionID() const { return sessionID_; }
  std::uint32_t viewer() const { return viewer_; }
  std::uint32_t host() const { return host_; }
  std::uint64_t punchToken() const { return punchToken_; }
  std::string description() const { return "PSCViewerAuthentication(<redacted>)"; }

  PSCViewerAuthentication(const PSCViewerAuthentication&) = delete;
  PSCViewerAuthentication& operator=(const PSCViewerAuthentication&) = delete;

 private:
  PSCViewerAuthentication() = default;

  std::uint32_t sessionID_ = 0;
  std::uint32_t viewer_ = 0;
  std::uint32_t host_ = 0;
  mutable std::mutex lock_;
  Clock::TimePoint deadline_;
  const Clock* clock_ = nullptr;
  std::optional<SecretBytes> key_;
  std::uint64_t punchToken_ = 0;
};

// The viewer's side of the socket challenge, response and confirmation. The host speaks first.
// Used on the transport's queue only.
class PSCViewerAuthHandshake {
 public:
  enum class Phase { challenge, confirmation, complete, stopped };

  // Bytes to write to the socket.
  struct Response {
    Bytes bytes;
  };
  // The host proved the key; `remainder` followed its confirmation and belongs to the next layer.
  struct Authenticated {
    Bytes remainder;
  };
  using Action = std::variant<Response, Authenticated>;

  explicit PSCViewerAuthHandshake(std::shared_ptr<PSCViewerAuthentication> ticket,
                                  PSCSocketHostAuth::Random random = PSCSocketHostAuth::randomBytes);

  // Feeds received bytes; returns the actions they caused (none while a record is incomplete).
  std::expected<std::vector<Action>, PSCSocketAuthError> append(ByteView bytes);
  Phase phase() const { return phase_; }

 private:
  PSCSocketAuthError stop(PSCSocketAuthError error);
  std::expected<Bytes, PSCSocketAuthError> answerChallenge();

  std::shared_ptr<PSCViewerAuthentication> ticket_;
  PSCSocketHostAuth::Random random_;
  Phase phase_ = Phase::challenge;
  Bytes buffer_;
  SecretBytes confirmation_;
};

}  // namespace velmora
