/*
 * Keeps the room token of one relay session until a viewer or host admission takes it, and builds
 * the host's acknowledgement event for an authorized session. A take checks role, lease, earlier
 * use and time left, builds the admission, then marks the grant taken and wipes its copy of the
 * token. The host path goes on to pair the admission with an incoming authorization, and the grant
 * can later recognise that session as its own. One lock covers the token, the taken mark and the
 * remembered host admission. Admissions and the authorization carry callbacks on the grant's
 * lease, which ties them to it after the take.
 */
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"

#include <algorithm>
#include <chrono>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

namespace {

// Nanoseconds since the clock's own epoch, so the value compares only with deadlines measured on
// the same clock.
std::uint64_t nanosOf(const Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

// Zeroing comes first because clear() resets the length and would leave the characters in the
// buffer.
void wipe(std::string& text) {
  secureZero(text.data(), text.size());
  text.clear();
}

}  // namespace

ManagedRelayGrant::ManagedRelayGrant(ManagedRelayPrompt prompt, Room room, std::shared_ptr<ManagedRelayLease> lease,
                                     std::uint64_t expires, const Clock& clock, bool inputRequested)
    : prompt_(std::move(prompt)),
      node_(room.node),
      nodeHost_(std::move(room.nodeHost)),
      bootID_(std::move(room.bootID)),
      room_(std::move(room.room)),
      lease_(std::move(lease)),
      expires_(expires),
      clock_(&clock),
      inputRequested_(inputRequested),
      token_(std::move(room.token)) {
  wipe(room.token);
}

ManagedRelayGrant::~ManagedRelayGrant() { wipe(token_); }

std::uint64_t ManagedRelayGrant::now() const { return nanosOf(*clock_); }

bool ManagedRelayGrant::taken() const {
  std::lock_guard guard(lock_);
  return taken_;
}

// Turns true only at the deadline itself: with half a second left this is still false, though a
// take is already refused as expired. Once taken, a grant no longer counts as expired here.
bool ManagedRelayGrant::expiredUntaken() const {
  std::lock_guard guard(lock_);
  return !taken_ && now() >= expires_;
}

void ManagedRelayGrant::retire() {
  {
    std::lock_guard guard(lock_);
    wipe(token_);
  }
  lease_->deactivate();
}

// The caller must hold lock_, since taken_ is read here without locking. The order of the checks
// decides the error: a lease that no longer admits gives untrustedChannel even if the grant was
// also used or is out of time. On success the result is the time left in nanoseconds.
std::expected<std::uint64_t, std::error_code> ManagedRelayGrant::takable(ManagedRelayRole role) const {
  if (prompt_.role != role) return std::unexpected(make_error_code(ManagedRelayControlError::wrongRole));
  if (!lease_->admits()) return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  if (taken_) return std::unexpected(make_error_code(ManagedRelayControlError::alreadyUsed));
  const std::uint64_t t = now();
  // Testing t >= expires_ first keeps the unsigned subtraction from wrapping round. The second
  // test demands a whole second, so 0.9 s left is refused.
  if (t >= expires_ || expires_ - t < managed_relay::second)
    return std::unexpected(make_error_code(ManagedRelayControlError::expired));
  return expires_ - t;
}

std::expected<std::shared_ptr<UnifiedRelayViewerAdmission>, std::error_code> ManagedRelayGrant::takeViewerAdmission() {
  std::lock_guard guard(lock_);
  auto remaining = takable(ManagedRelayRole::viewer);
  if (!remaining) return std::unexpected(remaining.error());
  // Division rounds down, so 5.9 s left becomes 5 before the cap is applied. The one-second
  // minimum in takable() keeps the quotient from being 0.
  const auto seconds = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*remaining / managed_relay::second, UnifiedRelayViewerAdmission::maxRemainingTTLSeconds));
  auto admission = UnifiedRelayViewerAdmission::make(node_, bootID_, room_, token_, prompt_.viewerCode,
                                                     prompt_.hostCode, prompt_.sessionID, seconds, *clock_,
                                                     [lease = lease_] { return lease->admits(); });
  if (!admission) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Set only after the admission exists, so a failed make leaves the grant untaken and its token
  // unwiped.
  taken_ = true;
  wipe(token_);
  return std::move(*admission);
}

std::expected<std::shared_ptr<UnifiedRelayHostAdmission>, std::error_code> ManagedRelayGrant::takeHostAdmission() {
  std::lock_guard guard(lock_);
  auto remaining = takable(ManagedRelayRole::host);
  if (!remaining) return std::unexpected(remaining.error());
  // The host admission gets the absolute deadline, rebuilt from nanoseconds on the same clock,
  // where the viewer's gets a count of seconds.
  auto admission = UnifiedRelayHostAdmission::make(
      node_, bootID_, room_, token_, prompt_.hostCode, prompt_.viewerCode, prompt_.sessionID,
      Clock::TimePoint(std::chrono::nanoseconds(expires_)), *clock_, [lease = lease_] { return lease->admits(); });
  if (!admission) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  taken_ = true;
  wipe(token_);
  // Copied before the move below empties the local pointer; owns() compares against it later.
  hostAdmission_ = *admission;
  return std::move(*admission);
}

std::expected<ManagedRelayHostSession, std::error_code> ManagedRelayGrant::takeHostSession() {
  auto admission = takeHostAdmission();
  if (!admission) return std::unexpected(admission.error());
  KeloIncomingPrompt prompt{prompt_.id, prompt_.sessionID, prompt_.viewerCode, prompt_.hostCode,
                            SessionRouteMode::relay};
  // Weak, so the authorization's callbacks do not keep the admission alive. The session holds the
  // strong reference, and once the last one goes the validity callback returns false.
  std::weak_ptr<UnifiedRelayHostAdmission> weak = *admission;
  auto authorization = KeloIncomingAuthorization::scoped(
      prompt, inputRequested_, std::nullopt,
      // The grant's lease, not the admission's own state: a relay channel that ends revokes its
      // admission and must still report its own reason.
      [weak, lease = lease_] { return !weak.expired() && lease->valid(); },
      [weak] {
        if (auto held = weak.lock()) held->revoke();
      });
  if (!authorization) {
    // Nothing may keep a live room token once the session cannot be authorized.
    (*admission)->revoke();
    return std::unexpected(make_error_code(ManagedRelayControlError::wrongScope));
  }
  return ManagedRelayHostSession{std::move(*admission), std::move(authorization), prompt_, nodeHost_};
}

// Matches on the identity of the admission object, not on equal codes, and then on the prompt id
// in both the authorization and the session. A grant taken as viewer has no host admission and
// returns false.
bool ManagedRelayGrant::owns(const ManagedRelayHostSession& session) const {
  {
    std::lock_guard guard(lock_);
    auto held = hostAdmission_.lock();
    if (!held || held != session.admission || !taken_) return false;
  }
  return session.authorization && session.authorization->prompt().id == prompt_.id && session.prompt.id == prompt_.id;
}

// Checks that authorization, prompt and admission describe the same joined, active relay session
// before building any data. The host is the source and the viewer the destination.
std::expected<GatewayEvent, ManagedRelayControlError> ManagedRelayHostSession::acknowledgement() const {
  using E = ManagedRelayControlError;
  if (!admission || !authorization || !authorization->valid()) return std::unexpected(E::wrongScope);
  const KeloIncomingPrompt& incoming = authorization->prompt();
  if (incoming.route != SessionRouteMode::relay || incoming.id != prompt.id) return std::unexpected(E::wrongScope);
  if (!admission->joined() || !admission->active() || !admission->authorized()) return std::unexpected(E::wrongScope);
  if (incoming.hostCode != admission->host() || incoming.viewerCode != admission->viewer() ||
      incoming.sessionID != admission->sessionID())
    return std::unexpected(E::wrongScope);
  const std::string& room = admission->room();
  // The 37 characters are the prefix plus 32 lowercase hex digits, which leaves five for the
  // prefix. The digits alone become the binding, while relayRoomId carries the whole name.
  if (room.size() != 37 || !room.starts_with(managed_relay::roomPrefix)) return std::unexpected(E::wrongScope);
  const std::string binding = room.substr(managed_relay::roomPrefix.size());
  if (!managed_relay::isLowerHex(binding, 32)) return std::unexpected(E::invalidMessage);

  JSONValue::Object endpoint{
      {"inside_ip", ""},
      {"public_ip", nodeHost},
      {"port", static_cast<std::int64_t>(unifiedKeloRelayPort)},
      {"enable_tcp_punch", false},
      {"stable_public_media_port", false},
      {"android_text_commit", static_cast<std::int64_t>(authorization->inputRequested() ? 1 : 0)},
  };
  JSONValue::Object data{
      {"kind", "session.init.ack"},
      {"srcUniqueId", static_cast<std::int64_t>(incoming.hostCode)},
      {"destUniqueId", static_cast<std::int64_t>(incoming.viewerCode)},
      {"sessionId", static_cast<std::int64_t>(incoming.sessionID)},
      {"route", "relay"},
      {"transport", "tcp"},
      {"relayRoomId", room},
      {"relayIP", nodeHost},
      {"relayPort", static_cast<std::int64_t>(unifiedKeloRelayPort)},
      {"managedRelayBinding", binding},
      {"host_endpoint", std::move(endpoint)},
  };
  // Validity is asked again because it may have changed since the first check. If it has lapsed,
  // or there is no continuation, the event goes out without approval_resume; a continuation that
  // does not fit the session id fails the whole acknowledgement.
  if (authorization->valid()) {
    if (auto ack = authorization->continuationACK()) {
      if (!AppleIncomingContinuation::validACK(*ack, incoming.sessionID)) return std::unexpected(E::wrongScope);
      data["approval_resume"] = std::move(*ack);
    }
  }
  return GatewayEvent{"relay", JSONValue(std::move(data))};
}

}  // namespace velmora
