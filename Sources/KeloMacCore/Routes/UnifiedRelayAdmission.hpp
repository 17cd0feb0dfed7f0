#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"

namespace velmora {

// The unified relay nodes. Their host names are installation settings.
enum class UnifiedKeloRelayNode { relay78, relay91, relay109 };

inline constexpr std::array<UnifiedKeloRelayNode, 3> allUnifiedKeloRelayNodes{
    UnifiedKeloRelayNode::relay78, UnifiedKeloRelayNode::relay91, UnifiedKeloRelayNode::relay109};
inline constexpr std::uint16_t unifiedKeloRelayPort = 43443;

std::string_view rawValue(UnifiedKeloRelayNode node) noexcept;
std::optional<UnifiedKeloRelayNode> unifiedKeloRelayNode(std::string_view rawValue) noexcept;
std::string unifiedKeloRelayHost(UnifiedKeloRelayNode node, const InstallationSettings& settings);

enum class UnifiedRelayAdmissionError { invalidGrant, wrongSession, expired, alreadyUsed };

std::string_view toString(UnifiedRelayAdmissionError error) noexcept;

// The join line both sides write first on the relay connection: compact JSON in a fixed key order
// (type, roomId, role, token, channel) and one line feed. Room and token come from checked
// character sets, so nothing needs escaping.
Bytes unifiedRelayJoinLine(std::string_view room, std::string_view role, std::string_view token);

// What both admissions hold of the grant: the room on its node, the session, the expiry on the
// maker's clock and the maker's authorization. The token is guarded by the admission's lock.
class UnifiedRelayAdmissionGrant {
 public:
  UnifiedKeloRelayNode node() const { return node_; }
  const std::string& bootID() const { return bootID_; }
  const std::string& room() const { return room_; }
  std::uint32_t sessionID() const { return sessionID_; }
  // The maker's authorization.
  bool authorized() const { return !authorization_ || authorization_(); }

 protected:
  UnifiedRelayAdmissionGrant(UnifiedKeloRelayNode node, std::string bootID, std::string room, std::string token,
                             std::uint32_t sessionID, const Clock& clock, Clock::TimePoint expires,
                             std::function<bool()> authorization);
  bool expired() const { return clock_->now() >= expires_; }
  // The join line for `role`; the token is wiped.
  Bytes takeJoinLine(std::string_view role);
  void wipeToken();

 private:
  UnifiedKeloRelayNode node_;
  std::string bootID_;
  std::string room_;
  std::uint32_t sessionID_;
  const Clock* clock_;
  Clock::TimePoint expires_;
  std::function<bool()> authorization_;
  std::string token_;
};

// The viewer's single-use, expiring permission to join one relay room for one session. Made on the
// engine's queue, read from the media queue: every mutable field is under `lock`.
class UnifiedRelayViewerAdmission : public UnifiedRelayAdmissionGrant {
 public:
  static constexpr std::uint32_t maxRemainingTTLSeconds = 20;

  // `invalidGrant` for a boot id or token that is not 32 (64) lower-case hex characters, a room
  // outside 1...120 bytes of [A-Za-z0-9._-], codes that are not access codes or are equal, session
  // id 0, or a lifetime outside 1...20 s. The clock must outlive the admission.
  static std::expected<std::shared_ptr<UnifiedRelayViewerAdmission>, UnifiedRelayAdmissionError> make(
      UnifiedKeloRelayNode node, std::string bootID, std::string room, std::string token, std::uint32_t viewer,
      std::uint32_t peer, std::uint32_t sessionID, std::uint32_t remainingTTLSeconds,
      const Clock& clock = SystemClock::shared(), std::function<bool()> authorization = {});

  // Still usable for this attempt. The caller holds `lock`.
  std::expected<void, UnifiedRelayAdmissionError> check(std::uint32_t client, std::uint32_t attempt,
                                                        std::optional<std::uint32_t> peer) const;
  // The join line, once; the token is wiped afterwards.
  std::expected<Bytes, UnifiedRelayAdmissionError> takeRegistration(std::uint32_t client, std::uint32_t attempt,
                                                                    std::optional<std::uint32_t> peer);
  // Ends the admission (the transport's clear()); the token is wiped.
  void deactivate();
  bool active() const;

  std::uint32_t viewer() const { return viewer_; }
  std::uint32_t peer() const { return peer_; }
  std::string description() const;

  mutable std::mutex lock;

  UnifiedRelayViewerAdmission(const UnifiedRelayViewerAdmission&) = delete;
  UnifiedRelayViewerAdmission& operator=(const UnifiedRelayViewerAdmission&) = delete;

 private:
  using UnifiedRelayAdmissionGrant::UnifiedRelayAdmissionGrant;

  std::uint32_t viewer_ = 0;
  std::uint32_t peer_ = 0;
  // Under `lock`, with the token:
  bool used_ = false;
  bool active_ = true;
};

// The host's single-use permission to join one relay room for one approved session, made from the
// gateway's grant. Order of use: claimPSC() (the media transport binds itself), check() and
// takeRegistration() (the relay channel), markNodeJoined() (the node confirmed), revoke(). A failure
// never changes the admission. `lock` is taken before the scope lock; the authorization callback
// runs under `lock` and may take the grant lease's lock.
class UnifiedRelayHostAdmission : public UnifiedRelayAdmissionGrant {
 public:
  // `invalidGrant` for a boot id or token that is not 32 (64) lower-case hex characters, a room that
  // is not a relay room name (the join line inserts both unescaped), codes that are not access codes
  // or are equal, or session id 0. The clock must outlive the admission.
  static std::expected<std::shared_ptr<UnifiedRelayHostAdmission>, UnifiedRelayAdmissionError> make(
      UnifiedKeloRelayNode node, std::string bootID, std::string room, std::string token, std::uint32_t host,
      std::uint32_t viewer, std::uint32_t sessionID, Clock::TimePoint expires,
      const Clock& clock = SystemClock::shared(), std::function<bool()> authorization = {});

  // Still usable for this session. The caller holds `lock`.
  std::expected<void, UnifiedRelayAdmissionError> check(std::uint32_t host, std::uint32_t viewer,
                                                        std::uint32_t sessionID) const;
  // The media transport binds itself, once, before the join line is taken.
  std::expected<void, UnifiedRelayAdmissionError> claimPSC();
  // The join line, once; the token is wiped afterwards.
  std::expected<Bytes, UnifiedRelayAdmissionError> takeRegistration(std::uint32_t host, std::uint32_t viewer,
                                                                    std::uint32_t sessionID);
  // The relay node confirmed the join taken before.
  std::expected<void, UnifiedRelayAdmissionError> markNodeJoined();
  void revoke();

  bool active() const;
  bool joined() const;

  std::uint32_t host() const { return host_; }
  std::uint32_t viewer() const { return viewer_; }
  std::string description() const { return "UnifiedRelayHostAdmission(token: <redacted>)"; }

  mutable std::mutex lock;

  UnifiedRelayHostAdmission(const UnifiedRelayHostAdmission&) = delete;
  UnifiedRelayHostAdmission& operator=(const UnifiedRelayHostAdmission&) = delete;

 private:
  using UnifiedRelayAdmissionGrant::UnifiedRelayAdmissionGrant;
  bool inScope() const;

  std::uint32_t host_ = 0;
  std::uint32_t viewer_ = 0;
  mutable std::mutex scopeLock_;
  bool active_ = true;  // under scopeLock_
  // Under `lock`, with the token:
  bool used_ = false;
  bool joined_ = false;
  bool pscClaimed_ = false;
};

// Room names of relay data: 1...120 bytes of ASCII letters, digits, "-", "." and "_".
bool isRelayRoomName(std::string_view room) noexcept;

}  // namespace velmora
