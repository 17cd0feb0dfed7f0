/*
 * Issues, carries and checks the one-time token that lets a viewer return to an approved session
 * under a new id. On the host, approved() builds the object for the acknowledgement and consume()
 * later trades the presented token for a replacement. On the viewer, receiveAcknowledgement()
 * stores the token, and takeRecovery() moves it into a proof tied to a lease, then waits for the
 * next acknowledgement. Each side keeps its own session id, route, hop count and millisecond
 * deadline, and presented() followed by disconnected() restarts that deadline. The lease and the
 * proof lock themselves; the host and viewer objects do not.
 */
#include "KeloMacCore/Host/AppleApprovalResume.hpp"

#include <charconv>
#include <limits>

#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"

namespace velmora {

namespace {

constexpr std::uint64_t kWindow = AppleApprovalResume::window.count();
constexpr std::uint32_t kFirstCode = 100'000'000;
constexpr std::uint32_t kLastCode = 999'999'999;

// Compares numeric values, so the enumerators' order is the order of routes; reordering them would
// change which resumes are accepted. An equal route is not later.
bool later(SessionRouteMode from, SessionRouteMode to) { return static_cast<int>(from) < static_cast<int>(to); }

// now + 45 s, or none when that would not fit.
std::optional<std::uint64_t> windowFrom(std::uint64_t now) {
  // Subtracting on the limit's side keeps the test itself from wrapping; a wrapped sum would be a
  // small number that looks long past.
  if (now > std::numeric_limits<std::uint64_t>::max() - kWindow) return std::nullopt;
  return now + kWindow;
}

bool exactKeys(const JSONValue& value, std::initializer_list<std::string_view> keys) {
  const auto* object = value.asObject();
  // With distinct names in keys, equal sizes plus every name present leave no room for an extra
  // key.
  if (!object || object->size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object->contains(key)) return false;
  }
  return true;
}

std::optional<std::uint32_t> decimalCode(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "12a" stops at 'a' and yields none. "4294967296" is one
  // past the 32-bit range and yields none through the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool AppleApprovalResume::lowerHex(std::string_view text) noexcept {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AppleApprovalResume::wellFormedToken(std::string_view text) noexcept {
  return text.size() == 64 && lowerHex(text);
}

std::expected<std::string, AppleApprovalResumeError> AppleApprovalResume::randomToken() {
  auto bytes = SecureRandom::bytes(32);
  if (!bytes) return std::unexpected(AppleApprovalResumeError::randomFailed);
  std::string token = hexEncode(*bytes);
  // The raw bytes are the same secret as the returned hex text, so this buffer is wiped before it
  // is released.
  secureZero(bytes->data(), bytes->size());
  return token;
}

std::uint64_t AppleApprovalResume::milliseconds(const Clock& clock) {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // A negative reading becomes 0, since the cast alone would turn it into a huge value that lies
  // past any normal deadline.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// Lease and proof.

bool AppleResumeSendLease::valid() const {
  std::lock_guard guard(lock_);
  // The deadline itself is already too late: with 46000, a reading of 45999 is valid and 46000 is
  // not.
  return active_ && AppleApprovalResume::milliseconds(clock_) < deadline_;
}

void AppleResumeSendLease::end() {
  std::lock_guard guard(lock_);
  active_ = false;
}

std::expected<JSONValue, AppleApprovalResumeError> AppleApprovalResumeProof::takeWireValue() {
  std::lock_guard guard(lock_);
  // The lease is checked first, so an ended one gives wrongScope even if the token was already
  // taken. The proof's lock is held while the lease takes its own; the lease never calls back into
  // the proof, so the order cannot reverse.
  if (!lease_->valid()) {
    if (token_) secureZero(token_->data(), token_->size());
    token_.reset();
    return std::unexpected(AppleApprovalResumeError::wrongScope);
  }
  if (!token_) return std::unexpected(AppleApprovalResumeError::consumed);
  JSONValue value = JSONValue::Object{{"version", AppleApprovalResume::version},
                                      {"previousSessionId", previousSessionID_},
                                      {"token", std::move(*token_)}};
  // Moving the string out leaves the optional engaged, so without this reset a second call would
  // pass the check above instead of reporting consumed.
  token_.reset();
  return value;
}

// Host.

AppleHostApprovalResume::AppleHostApprovalResume(const Clock& clock, AppleResumeTokenSource random)
    : clock_(clock), random_(std::move(random)) {}

// route_ keeps its value: the empty token already makes canResume() refuse, and approved() sets
// the route before a token is held again.
void AppleHostApprovalResume::clear() {
  deadline_ = 0;
  peer_ = 0;
  sid_ = 0;
  epoch_ = 0;
  hops_ = 0;
  secureZero(token_.data(), token_.size());
  token_.clear();
  live_ = false;
}

std::expected<std::string, AppleApprovalResumeError> AppleHostApprovalResume::draw() {
  auto fresh = random_();
  if (!fresh) {
    clear();
    return std::unexpected(fresh.error());
  }
  // The source can be supplied by the caller, so its text is checked here. At a first approval
  // token_ is empty and cannot match 64 digits; during consume() the comparison keeps the spent
  // token from becoming its own replacement.
  if (!AppleApprovalResume::wellFormedToken(*fresh) || KeloIncomingPolicy::equal(*fresh, token_)) {
    clear();
    return std::unexpected(AppleApprovalResumeError::randomFailed);
  }
  return fresh;
}

std::expected<JSONValue, AppleApprovalResumeError> AppleHostApprovalResume::approved(std::uint32_t peer,
                                                                                    std::uint32_t sessionID,
                                                                                    std::uint64_t gatewayGeneration,
                                                                                    SessionRouteMode route) {
  if (gatewayGeneration == 0 || sessionID == 0 || peer < kFirstCode || peer > kLastCode) {
    return std::unexpected(AppleApprovalResumeError::invalid);
  }
  // Also true right after consume(), which has moved sid_ to the new session. The acknowledgement
  // then carries the replacement token with the time left, and hops_ keeps its count; a new
  // approval would set it back to 0.
  const bool same = !token_.empty() && peer == peer_ && sessionID == sid_ && gatewayGeneration == epoch_;
  if (!same) {
    auto fresh = draw();
    if (!fresh) return std::unexpected(fresh.error());
    // Token and deadline are both obtained before any field is assigned, so a failure leaves
    // cleared state and not a half-made approval. At a reading of 1000 the deadline is 46000.
    auto deadline = windowFrom(now());
    if (!deadline) {
      clear();
      return std::unexpected(AppleApprovalResumeError::expired);
    }
    peer_ = peer;
    sid_ = sessionID;
    epoch_ = gatewayGeneration;
    route_ = route;
    deadline_ = *deadline;
    hops_ = 0;
    live_ = false;
    token_ = std::move(*fresh);
  }
  return JSONValue::Object{{"version", AppleApprovalResume::version},
                           {"previousSessionId", sid_},
                           {"token", token_},
                           {"ttlMs", static_cast<std::int64_t>(remainingMilliseconds())}};
}

std::uint64_t AppleHostApprovalResume::remainingMilliseconds() const {
  const auto current = now();
  // A deadline of 0 means none is set. With 46000, a reading of 31000 gives 15000 and a reading of
  // 46000 gives 0.
  if (deadline_ == 0 || current >= deadline_) return 0;
  return std::min<std::uint64_t>(deadline_ - current, kWindow);
}

void AppleHostApprovalResume::presented() {
  if (!token_.empty() && now() < deadline_) live_ = true;
}

void AppleHostApprovalResume::disconnected() {
  // A session that never became live keeps the deadline of its issue. One approved at 1000, live
  // from 3000 and lost at 600000 has its deadline moved from 46000 to 645000. If the sum would not
  // fit, 0 is stored, which canResume() treats as passed.
  if (!live_) return;
  live_ = false;
  deadline_ = windowFrom(now()).value_or(0);
}

bool AppleHostApprovalResume::canResume(std::uint32_t peer, std::uint32_t previous, std::uint32_t next,
                                        std::uint64_t gatewayGeneration, SessionRouteMode route,
                                        const JSONValue& proof) const {
  // Even the right token is refused while the session is live; disconnected() has to come first.
  if (live_) return false;
  if (token_.empty() || peer != peer_ || previous != sid_ || next == previous || next == 0 ||
      gatewayGeneration != epoch_) {
    return false;
  }
  if (now() >= deadline_) return false;
  // Counts resumes already granted: 0 and 1 pass, 2 is refused.
  if (hops_ >= AppleApprovalResume::resumeLimit) return false;
  if (!later(route_, route)) return false;
  if (!exactKeys(proof, {"version", "previousSessionId", "token"})) return false;
  const std::string* token = proof.findString("token");
  if (proof.findInteger("version") != AppleApprovalResume::version ||
      proof.findInteger("previousSessionId") != static_cast<std::int64_t>(previous) || !token ||
      !AppleApprovalResume::wellFormedToken(*token)) {
    return false;
  }
  return KeloIncomingPolicy::equal(*token, token_);
}

std::expected<bool, AppleApprovalResumeError> AppleHostApprovalResume::consume(std::uint32_t peer,
                                                                               std::uint32_t previous,
                                                                               std::uint32_t next,
                                                                               std::uint64_t gatewayGeneration,
                                                                               SessionRouteMode route,
                                                                               const JSONValue& proof) {
  if (!canResume(peer, previous, next, gatewayGeneration, route, proof)) return false;
  // Drawn before anything else changes. If it fails, draw() has cleared the state, so the
  // presented token cannot be tried again.
  auto replacement = draw();
  if (!replacement) return std::unexpected(replacement.error());
  // deadline_ is left alone: the resumed session inherits the time that remains, and gets a new
  // window only after it has been presented and lost in turn.
  sid_ = next;
  route_ = route;
  ++hops_;
  secureZero(token_.data(), token_.size());
  token_ = std::move(*replacement);
  return true;
}

// Viewer.

std::expected<std::unique_ptr<AppleViewerApprovalResume>, AppleApprovalResumeError> AppleViewerApprovalResume::make(
    UUID owner, const SessionInitRequest& request, std::uint64_t gatewayGeneration, const Clock& clock) {
  auto viewer = decimalCode(request.viewerCode());
  auto host = decimalCode(request.hostCode());
  // Codes that are empty, not purely decimal or beyond 32 bits stop here, so the object holds
  // numbers it can compare with the ids in an acknowledgement.
  if (gatewayGeneration == 0 || !viewer || !host) return std::unexpected(AppleApprovalResumeError::invalid);
  return std::make_unique<AppleViewerApprovalResume>(Key{}, owner, *viewer, *host, gatewayGeneration,
                                                     request.sessionID(), request.mode(), clock);
}

// The first session id counts as seen, so takeRecovery() cannot reuse it. awaiting_ starts true,
// so an acknowledgement must arrive before any recovery.
AppleViewerApprovalResume::AppleViewerApprovalResume(Key, UUID owner, std::uint32_t viewer, std::uint32_t host,
                                                     std::uint64_t generation, std::uint32_t sessionID,
                                                     SessionRouteMode route, const Clock& clock)
    : owner_(owner),
      viewer_(viewer),
      host_(host),
      gatewayGeneration_(generation),
      clock_(clock),
      sid_(sessionID),
      route_(route),
      seenSessionIDs_{sessionID} {}

// This also ends the lease, so a proof that outlives the object can no longer give out its token.
AppleViewerApprovalResume::~AppleViewerApprovalResume() { clear(); }

void AppleViewerApprovalResume::endLease() {
  if (proofLease_) proofLease_->end();
  proofLease_.reset();
}

void AppleViewerApprovalResume::clear() {
  endLease();
  if (token_) secureZero(token_->data(), token_->size());
  if (previousToken_) secureZero(previousToken_->data(), previousToken_->size());
  token_.reset();
  previousToken_.reset();
  deadline_ = 0;
  awaiting_ = false;
  live_ = false;
  ended_ = true;
}

std::expected<bool, AppleApprovalResumeError> AppleViewerApprovalResume::receiveAcknowledgement(
    const GatewayEvent& event, UUID owner, std::uint64_t gatewayGeneration, std::uint64_t receivedAt) {
  if (ended_ || owner != owner_ || gatewayGeneration != gatewayGeneration_ || !awaiting_) return false;
  const auto* data = event.data.asObject();
  if (event.event != "relay" || !data || data->empty()) return false;
  const std::string* kind = event.data.findString("kind");
  if (!kind || *kind != "session.init.ack") return false;
  if (event.data.findInteger("sessionId") != static_cast<std::int64_t>(sid_)) return false;
  // The acknowledgement travels from host to viewer, so the host's code is the source and the
  // viewer's the destination.
  if (event.data.findInteger("srcUniqueId") != static_cast<std::int64_t>(host_) ||
      event.data.findInteger("destUniqueId") != static_cast<std::int64_t>(viewer_)) {
    return false;
  }
  const JSONValue* resume = event.data.find("approval_resume");
  if (!resume) {
    clear();
    return false;
  }
  auto refuse = [&](AppleApprovalResumeError error) -> std::expected<bool, AppleApprovalResumeError> {
    clear();
    return std::unexpected(error);
  };
  const auto current = now();
  // An arrival time later than the present would stretch the deadline computed from it.
  if (current < receivedAt) return refuse(AppleApprovalResumeError::invalid);
  if (!exactKeys(*resume, {"version", "previousSessionId", "token", "ttlMs"})) {
    return refuse(AppleApprovalResumeError::invalid);
  }
  const std::string* token = resume->findString("token");
  auto ttl = resume->findInteger("ttlMs");
  if (resume->findInteger("version") != AppleApprovalResume::version ||
      resume->findInteger("previousSessionId") != static_cast<std::int64_t>(sid_) || !ttl || *ttl < 1 ||
      *ttl > static_cast<std::int64_t>(kWindow) || !token || !AppleApprovalResume::wellFormedToken(*token)) {
    return refuse(AppleApprovalResumeError::invalid);
  }
  // previousToken_ is the one spent by the last recovery; the host replaces a token when it
  // consumes it, so the same text again is refused.
  if (previousToken_ && KeloIncomingPolicy::equal(*token, *previousToken_)) {
    return refuse(AppleApprovalResumeError::invalid);
  }
  const auto ttlMs = static_cast<std::uint64_t>(*ttl);
  // The lifetime runs from arrival, so time spent waiting in a queue counts against it. Received
  // at 10000 with 45000 ms, the token is accepted at 54999 and expired at 55000.
  if (receivedAt > std::numeric_limits<std::uint64_t>::max() - ttlMs || current >= receivedAt + ttlMs) {
    return refuse(AppleApprovalResumeError::expired);
  }
  token_ = *token;
  if (previousToken_) secureZero(previousToken_->data(), previousToken_->size());
  previousToken_.reset();
  // The attempt that carried the last proof has been answered, so that proof loses its send
  // permission. On the first acknowledgement there is no lease to end.
  endLease();
  deadline_ = receivedAt + ttlMs;
  awaiting_ = false;
  live_ = false;
  return true;
}

void AppleViewerApprovalResume::presented(std::uint32_t sessionID) {
  if (!ended_ && sessionID == sid_ && !awaiting_ && token_ && now() < deadline_) live_ = true;
}

void AppleViewerApprovalResume::disconnected(std::uint32_t sessionID) {
  if (ended_ || sessionID != sid_ || !live_) return;
  live_ = false;
  deadline_ = windowFrom(now()).value_or(0);
}

std::expected<std::shared_ptr<AppleApprovalResumeProof>, AppleApprovalResumeError>
AppleViewerApprovalResume::takeRecovery(UUID owner, std::uint64_t gatewayGeneration, std::uint32_t nextSessionID,
                                        SessionRouteMode route) {
  // These refusals change nothing, so the caller may ask again, for instance after disconnected().
  // awaiting_ blocks a second recovery until the pending session is acknowledged.
  if (ended_ || owner != owner_ || gatewayGeneration != gatewayGeneration_ || live_ || awaiting_ ||
      hops_ >= AppleApprovalResume::resumeLimit || nextSessionID == 0 || seenSessionIDs_.contains(nextSessionID) ||
      !later(route_, route)) {
    return std::unexpected(AppleApprovalResumeError::wrongScope);
  }
  if (now() >= deadline_) {
    clear();
    return std::unexpected(AppleApprovalResumeError::expired);
  }
  if (!token_) return std::unexpected(AppleApprovalResumeError::consumed);
  // The lease takes the token's own deadline, so the proof cannot be used for longer than the
  // token would have lived.
  auto lease = std::make_shared<AppleResumeSendLease>(deadline_, clock_);
  endLease();
  proofLease_ = lease;
  // Copied before the move below empties the string; receiveAcknowledgement() needs it to
  // recognise a repeated token.
  previousToken_ = *token_;
  auto proof = std::make_shared<AppleApprovalResumeProof>(sid_, lease, std::move(*token_));
  token_.reset();
  // Changed only after the proof was built, because the proof must name the session being left and
  // not the next one.
  sid_ = nextSessionID;
  seenSessionIDs_.insert(nextSessionID);
  route_ = route;
  ++hops_;
  awaiting_ = true;
  return proof;
}

}  // namespace velmora
