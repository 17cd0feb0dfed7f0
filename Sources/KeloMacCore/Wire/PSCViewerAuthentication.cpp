/*
 * Carries out the viewer's half of a handshake in which both sides prove that they hold the same
 * key. create checks the acknowledgement and stores the key in a ticket. The handshake gathers the
 * host's challenge in buffer_, claims the key, answers with a nonce and a proof, and later
 * compares the host's confirmation with a value computed in advance. The ticket guards its key
 * with lock_; the handshake has no lock. Any handshake error moves it to stopped, and append then
 * answers consumed.
 */
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

#include <algorithm>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/TCPPunchToken.hpp"

namespace velmora {

namespace {

// A missing member fails. The expected value is widened rather than the member narrowed, so
// 4294967297 does not pass for 1.
bool integerMember(const JSONValue& object, std::string_view key, std::uint32_t expected) {
  auto value = object.findInteger(key);
  return value && *value == static_cast<std::int64_t>(expected);
}

}  // namespace

std::expected<std::shared_ptr<PSCViewerAuthentication>, PSCSocketAuthError> PSCViewerAuthentication::create(
    const JSONValue& acknowledgement, std::uint32_t sessionID, std::uint32_t viewer, std::uint32_t host,
    const Clock& clock) {
  const auto invalid = std::unexpected(PSCSocketAuthError::invalid);
  if (sessionID == 0 || viewer == host || !PSCSocketHostAuth::isAccessCode(viewer) ||
      !PSCSocketHostAuth::isAccessCode(host)) {
    return invalid;
  }
  // Read by its named members: a member a newer host adds is ignored.
  if (!acknowledgement.isObject() || acknowledgement.findInteger("version") != 1 ||
      !integerMember(acknowledgement, "sid", sessionID) || !integerMember(acknowledgement, "viewer", viewer) ||
      !integerMember(acknowledgement, "host", host)) {
    return invalid;
  }
  const std::string* keyHex = acknowledgement.findString("keyHex");
  // Two hex digits stand for one key byte, so this fixes the key length before decoding.
  if (!keyHex || keyHex->size() != 2 * PSCSocketHostAuth::keySize) return invalid;
  auto key = hexDecode(*keyHex);
  if (!key) return invalid;

  // The constructor is private, which std::make_shared could not call.
  auto ticket = std::shared_ptr<PSCViewerAuthentication>(new PSCViewerAuthentication());
  ticket->sessionID_ = sessionID;
  ticket->viewer_ = viewer;
  ticket->host_ = host;
  ticket->key_.emplace(key->begin(), key->end());
  // The decoded copy is wiped only after key_ has taken its bytes; the other order would store a
  // key of zeros.
  secureZero(key->data(), key->size());
  ticket->clock_ = &clock;
  ticket->deadline_ = clock.now() + lifetime;
  // The token is built from the hex text as received, since the decoded bytes are already wiped.
  ticket->punchToken_ =
      tcpPunchToken(sessionID, PSCSocketHostAuth::punchMarkerText(sessionID, viewer, host, *keyHex));
  return ticket;
}

bool PSCViewerAuthentication::hasExpired() const {
  std::lock_guard guard(lock_);
  return clock_->now() >= deadline_;
}

bool PSCViewerAuthentication::pending() const {
  std::lock_guard guard(lock_);
  return key_.has_value() && clock_->now() < deadline_;
}

std::expected<void, PSCSocketAuthError> PSCViewerAuthentication::validate(std::uint32_t client,
                                                                          std::optional<std::uint32_t> peer,
                                                                          std::uint32_t attempt) const {
  // These three fields are set in create and not changed afterwards, so they are compared without
  // the lock. An absent peer does not equal host_ and is invalid.
  if (client != viewer_ || peer != host_ || attempt != sessionID_) {
    return std::unexpected(PSCSocketAuthError::invalid);
  }
  std::lock_guard guard(lock_);
  // Expiry is tested first: a ticket that was claimed and is also past its deadline reports
  // expired, not consumed. The deadline instant itself already counts as expired.
  if (clock_->now() >= deadline_) return std::unexpected(PSCSocketAuthError::expired);
  if (!key_) return std::unexpected(PSCSocketAuthError::consumed);
  return {};
}

std::expected<SecretBytes, PSCSocketAuthError> PSCViewerAuthentication::claimKey() {
  std::lock_guard guard(lock_);
  if (clock_->now() >= deadline_) {
    key_.reset();
    return std::unexpected(PSCSocketAuthError::expired);
  }
  if (!key_) return std::unexpected(PSCSocketAuthError::consumed);
  SecretBytes key = std::move(*key_);
  // Moving the key out leaves the optional engaged, so this reset is what makes the next claim
  // fail with consumed.
  key_.reset();
  return key;
}

// An empty random function is replaced by the default source, so answerChallenge can call random_
// without a check.
PSCViewerAuthHandshake::PSCViewerAuthHandshake(std::shared_ptr<PSCViewerAuthentication> ticket,
                                               PSCSocketHostAuth::Random random)
    : ticket_(std::move(ticket)), random_(random ? std::move(random) : PSCSocketHostAuth::Random(
                                                                          PSCSocketHostAuth::randomBytes)) {
  buffer_.reserve(PSCSocketHostAuth::challengeSize);
}

// Returns its argument so that a caller can stop and report the error in one expression.
PSCSocketAuthError PSCViewerAuthHandshake::stop(PSCSocketAuthError error) {
  phase_ = Phase::stopped;
  buffer_.clear();
  confirmation_.clear();
  return error;
}

std::expected<Bytes, PSCSocketAuthError> PSCViewerAuthHandshake::answerChallenge() {
  const Bytes expected =
      PSCSocketHostAuth::challengeHeader(ticket_->sessionID(), ticket_->viewer(), ticket_->host());
  // Reads as many bytes from buffer_ as the header has, so this may run only once append has
  // gathered a full challenge.
  if (!std::equal(expected.begin(), expected.end(), buffer_.begin())) {
    return std::unexpected(stop(PSCSocketAuthError::invalid));
  }
  // The nonce comes before the key claim: if random_ fails, the ticket's single claim is not
  // spent.
  auto nonce = random_(PSCSocketHostAuth::nonceSize);
  if (!nonce) return std::unexpected(stop(nonce.error()));
  if (nonce->size() != PSCSocketHostAuth::nonceSize) return std::unexpected(stop(PSCSocketAuthError::randomFailed));
  auto key = ticket_->claimKey();
  if (!key) return std::unexpected(stop(key.error()));
  // Both proofs cover the same challenge and nonce and differ in the role label. The host's is
  // kept to check its confirmation; the viewer's is sent.
  auto confirmation = PSCSocketHostAuth::proof(*key, ProtocolLabels::hostRole, buffer_, *nonce);
  auto proof = PSCSocketHostAuth::proof(*key, ProtocolLabels::viewerRole, buffer_, *nonce);
  if (!confirmation || !proof) return std::unexpected(stop(PSCSocketAuthError::invalid));
  confirmation_.assign(confirmation->begin(), confirmation->end());
  Bytes response = std::move(*nonce);
  response.insert(response.end(), proof->begin(), proof->end());
  return response;
}

std::expected<std::vector<PSCViewerAuthHandshake::Action>, PSCSocketAuthError> PSCViewerAuthHandshake::append(
    ByteView bytes) {
  if (phase_ == Phase::complete || phase_ == Phase::stopped) return std::unexpected(PSCSocketAuthError::consumed);
  if (ticket_->hasExpired()) return std::unexpected(stop(PSCSocketAuthError::expired));

  std::vector<Action> actions;
  while (!bytes.empty()) {
    const std::size_t record =
        phase_ == Phase::challenge ? PSCSocketHostAuth::challengeSize : PSCSocketHostAuth::proofSize;
    // If 10 bytes are missing and 50 arrive, 10 are taken and 40 stay in bytes for the next record
    // or the remainder.
    const std::size_t take = std::min(record - buffer_.size(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (buffer_.size() < record) break;

    if (phase_ == Phase::challenge) {
      auto response = answerChallenge();
      if (!response) return std::unexpected(response.error());
      actions.push_back(Response{std::move(*response)});
      // Cleared only now because the proofs read the challenge from buffer_. The loop goes on, as
      // the same input may already hold the confirmation.
      buffer_.clear();
      phase_ = Phase::confirmation;
      continue;
    }
    if (confirmation_.size() != PSCSocketHostAuth::proofSize || !constantTimeEqual(confirmation_, buffer_)) {
      return std::unexpected(stop(PSCSocketAuthError::invalid));
    }
    buffer_.clear();
    confirmation_.clear();
    phase_ = Phase::complete;
    // What is left in bytes came after the confirmation. It is copied, because the view belongs to
    // the caller, and may be empty.
    actions.push_back(Authenticated{Bytes(bytes.begin(), bytes.end())});
    return actions;
  }
  return actions;
}

}  // namespace velmora
