/*
 * Guards the one-time use of a relay grant, for the viewer and for the host. Each make function
 * checks the grant data and stores it with an expiry and an authorization callback;
 * takeRegistration then checks the caller's ids and trades the token for a join line exactly once,
 * wiping the stored copy. The viewer admission keeps all its state under one lock. The host
 * admission has a second lock just for its active flag, and adds two steps around registration:
 * claimPSC before it and markNodeJoined after it.
 */
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"

#include <algorithm>

#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"

namespace velmora {

namespace {

bool isLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The shape every admission's grant data must have.
bool isGrantShape(std::string_view bootID, std::string_view room, std::string_view token, std::uint32_t self,
                  std::uint32_t other, std::uint32_t sessionID) {
  // The two codes must differ, since a grant joins two separate parties. The hex and room checks
  // also matter later: they keep quotes and backslashes out of the join line.
  return isLowerHex(bootID, 32) && isLowerHex(token, 64) && isRelayRoomName(room) &&
         PSCSocketHostAuth::isAccessCode(self) && PSCSocketHostAuth::isAccessCode(other) && self != other &&
         sessionID != 0;
}


}  // namespace

std::string_view rawValue(UnifiedKeloRelayNode node) noexcept {
  switch (node) {
    case UnifiedKeloRelayNode::relay78: return "relay-78";
    case UnifiedKeloRelayNode::relay91: return "relay-91";
    case UnifiedKeloRelayNode::relay109: return "relay-109";
  }
  // Reached only for a value outside the enum, such as one made by a cast.
  return "relay-78";
}

// Searches through rawValue, so the two directions cannot drift apart. The match is exact and
// case-sensitive.
std::optional<UnifiedKeloRelayNode> unifiedKeloRelayNode(std::string_view text) noexcept {
  for (auto node : allUnifiedKeloRelayNodes) {
    if (rawValue(node) == text) return node;
  }
  return std::nullopt;
}

// An empty string means the settings name no host for this node; callers have to test for it.
std::string unifiedKeloRelayHost(UnifiedKeloRelayNode node, const InstallationSettings& settings) {
  return settings.relayHost(rawValue(node)).value_or(std::string());
}

std::string_view toString(UnifiedRelayAdmissionError error) noexcept {
  switch (error) {
    case UnifiedRelayAdmissionError::invalidGrant: return "invalidGrant";
    case UnifiedRelayAdmissionError::wrongSession: return "wrongSession";
    case UnifiedRelayAdmissionError::expired: return "expired";
    case UnifiedRelayAdmissionError::alreadyUsed: return "alreadyUsed";
  }
  return "invalidGrant";
}

// Letters, digits, dash, dot and underscore only, 1 to 120 characters. Each of them can stand in a
// JSON string without escaping.
bool isRelayRoomName(std::string_view room) noexcept {
  if (room.empty() || room.size() > 120) return false;
  return std::all_of(room.begin(), room.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The parts are inserted as they are, without escaping, so callers must pass values already
// checked as for a grant. The newline ends the message and has to stay last.
Bytes unifiedRelayJoinLine(std::string_view room, std::string_view role, std::string_view token) {
  std::string line;
  line.reserve(64 + room.size() + token.size());
  line += R"({"type":"join","roomId":")";
  line += room;
  line += R"(","role":")";
  line += role;
  line += R"(","token":")";
  line += token;
  line += R"(","channel":0})";
  line += '\n';
  return Bytes(line.begin(), line.end());
}

// Only the address of the clock is kept, so the clock must outlive the grant.
UnifiedRelayAdmissionGrant::UnifiedRelayAdmissionGrant(UnifiedKeloRelayNode node, std::string bootID, std::string room,
                                                       std::string token, std::uint32_t sessionID, const Clock& clock,
                                                       Clock::TimePoint expires, std::function<bool()> authorization)
    : node_(node),
      bootID_(std::move(bootID)),
      room_(std::move(room)),
      sessionID_(sessionID),
      clock_(&clock),
      expires_(expires),
      authorization_(std::move(authorization)),
      token_(std::move(token)) {}

// Can give a usable line only once, because the token is wiped after the copy. Callers check and
// set their used flag first, under their lock.
Bytes UnifiedRelayAdmissionGrant::takeJoinLine(std::string_view role) {
  Bytes line = unifiedRelayJoinLine(room_, role, token_);
  wipeToken();
  return line;
}

void UnifiedRelayAdmissionGrant::wipeToken() {
  // Overwritten before clearing, because clear only resets the length and would leave the
  // characters in the buffer.
  std::fill(token_.begin(), token_.end(), '\0');
  token_.clear();
}

std::expected<std::shared_ptr<UnifiedRelayViewerAdmission>, UnifiedRelayAdmissionError>
UnifiedRelayViewerAdmission::make(UnifiedKeloRelayNode node, std::string bootID, std::string room, std::string token,
                                  std::uint32_t viewer, std::uint32_t peer, std::uint32_t sessionID,
                                  std::uint32_t remainingTTLSeconds, const Clock& clock,
                                  std::function<bool()> authorization) {
  const auto invalid = std::unexpected(UnifiedRelayAdmissionError::invalidGrant);
  if (!isGrantShape(bootID, room, token, viewer, peer, sessionID)) return invalid;
  // The range test comes before the addition below, so a lifetime of 0 or an oversized one never
  // becomes a deadline. A value of 30 expires 30 seconds after now on the given clock.
  if (remainingTTLSeconds < 1 || remainingTTLSeconds > maxRemainingTTLSeconds) return invalid;
  std::shared_ptr<UnifiedRelayViewerAdmission> admission(new UnifiedRelayViewerAdmission(
      node, std::move(bootID), std::move(room), std::move(token), sessionID, clock,
      clock.now() + std::chrono::seconds(remainingTTLSeconds), std::move(authorization)));
  admission->viewer_ = viewer;
  admission->peer_ = peer;
  return admission;
}

// Takes no lock itself, so the caller must hold it. The order decides the answer: a wrong party
// always gets wrongSession and learns nothing about use or expiry, and a grant that is both used
// and expired reports alreadyUsed.
std::expected<void, UnifiedRelayAdmissionError> UnifiedRelayViewerAdmission::check(
    std::uint32_t client, std::uint32_t attempt, std::optional<std::uint32_t> peer) const {
  if (!active_) return std::unexpected(UnifiedRelayAdmissionError::wrongSession);
  if (!authorized() || client != viewer_ || attempt != sessionID() || !peer || *peer != peer_) {
    return std::unexpected(UnifiedRelayAdmissionError::wrongSession);
  }
  if (used_) return std::unexpected(UnifiedRelayAdmissionError::alreadyUsed);
  if (expired()) return std::unexpected(UnifiedRelayAdmissionError::expired);
  return {};
}

// The check and the used flag share one lock hold, so of two threads calling at once only one gets
// the line. A failed check leaves the grant unused, and the right caller can still take it.
std::expected<Bytes, UnifiedRelayAdmissionError> UnifiedRelayViewerAdmission::takeRegistration(
    std::uint32_t client, std::uint32_t attempt, std::optional<std::uint32_t> peer) {
  std::lock_guard guard(lock);
  if (auto checked = check(client, attempt, peer); !checked) return std::unexpected(checked.error());
  used_ = true;
  return takeJoinLine("viewer");
}

// Final, as nothing here sets the flag back. Later registrations get wrongSession, even if the
// grant had been used.
void UnifiedRelayViewerAdmission::deactivate() {
  std::lock_guard guard(lock);
  active_ = false;
  wipeToken();
}

bool UnifiedRelayViewerAdmission::active() const {
  std::lock_guard guard(lock);
  return active_;
}

// The token is left out on purpose, so that the text can be printed without giving it away.
std::string UnifiedRelayViewerAdmission::description() const {
  return "UnifiedRelayViewerAdmission(" + std::string(rawValue(node())) + ", token: <redacted>)";
}

// ---- host admission

std::expected<std::shared_ptr<UnifiedRelayHostAdmission>, UnifiedRelayAdmissionError> UnifiedRelayHostAdmission::make(
    UnifiedKeloRelayNode node, std::string bootID, std::string room, std::string token, std::uint32_t host,
    std::uint32_t viewer, std::uint32_t sessionID, Clock::TimePoint expires, const Clock& clock,
    std::function<bool()> authorization) {
  if (!isGrantShape(bootID, room, token, host, viewer, sessionID)) {
    return std::unexpected(UnifiedRelayAdmissionError::invalidGrant);
  }
  std::shared_ptr<UnifiedRelayHostAdmission> admission(new UnifiedRelayHostAdmission(
      node, std::move(bootID), std::move(room), std::move(token), sessionID, clock, expires, std::move(authorization)));
  admission->host_ = host;
  admission->viewer_ = viewer;
  return admission;
}

// The scope lock is dropped before the authorization callback runs, so a slow callback does not
// block revoke from clearing the flag or active from reading it.
bool UnifiedRelayHostAdmission::inScope() const {
  {
    std::lock_guard guard(scopeLock_);
    if (!active_) return false;
  }
  return authorized();
}

// Reads the used flag without locking, so the caller must hold the main lock. As for the viewer,
// scope and ids come before use and expiry.
std::expected<void, UnifiedRelayAdmissionError> UnifiedRelayHostAdmission::check(std::uint32_t host,
                                                                                std::uint32_t viewer,
                                                                                std::uint32_t sessionID) const {
  if (!inScope() || host != host_ || viewer != viewer_ || sessionID != this->sessionID()) {
    return std::unexpected(UnifiedRelayAdmissionError::wrongSession);
  }
  if (used_) return std::unexpected(UnifiedRelayAdmissionError::alreadyUsed);
  if (expired()) return std::unexpected(UnifiedRelayAdmissionError::expired);
  return {};
}

// Can succeed once, and only before registration. The claim does not use up the grant:
// takeRegistration ignores this flag and still works afterwards.
std::expected<void, UnifiedRelayAdmissionError> UnifiedRelayHostAdmission::claimPSC() {
  std::lock_guard guard(lock);
  if (!inScope()) return std::unexpected(UnifiedRelayAdmissionError::wrongSession);
  if (pscClaimed_ || used_) return std::unexpected(UnifiedRelayAdmissionError::alreadyUsed);
  pscClaimed_ = true;
  return {};
}

std::expected<Bytes, UnifiedRelayAdmissionError> UnifiedRelayHostAdmission::takeRegistration(std::uint32_t host,
                                                                                           std::uint32_t viewer,
                                                                                           std::uint32_t sessionID) {
  std::lock_guard guard(lock);
  if (auto checked = check(host, viewer, sessionID); !checked) return std::unexpected(checked.error());
  used_ = true;
  return takeJoinLine("host");
}

// Valid once, and only after the join line was taken; a call too early or a repeated one gets
// invalidGrant. Expiry is not tested, so a join that completes after the deadline still counts.
std::expected<void, UnifiedRelayAdmissionError> UnifiedRelayHostAdmission::markNodeJoined() {
  std::lock_guard guard(lock);
  if (!inScope()) return std::unexpected(UnifiedRelayAdmissionError::wrongSession);
  if (!used_ || joined_) return std::unexpected(UnifiedRelayAdmissionError::invalidGrant);
  joined_ = true;
  return {};
}

// The flag is cleared first under its own lock, so scope checks fail at once even while another
// thread holds the main lock. The two locks are never held together here, whereas other methods
// take the scope lock inside the main one; nesting them the other way round could deadlock.
void UnifiedRelayHostAdmission::revoke() {
  {
    std::lock_guard guard(scopeLock_);
    active_ = false;
  }
  std::lock_guard guard(lock);
  wipeToken();
  joined_ = false;
}

// Needs only the scope lock, so it does not wait for a registration in progress.
bool UnifiedRelayHostAdmission::active() const {
  std::lock_guard guard(scopeLock_);
  return active_;
}

// Goes back to false after a revoke, so it tells whether the join still stands, not whether one
// ever happened.
bool UnifiedRelayHostAdmission::joined() const {
  std::lock_guard guard(lock);
  return joined_;
}

}  // namespace velmora
