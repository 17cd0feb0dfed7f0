/*
 * Takes one incoming session request at a time from gateway message to end. receive() filters
 * events, admit() checks the password proof and asks the user or approves at once, approve() has a
 * resource prepared, and ack() or ackPunch() tells the viewer where to connect. request_, prompt_,
 * authorization_ and phase_ describe the current session. Timers, factories and resources answer
 * later on queue_, where each answer is compared with the epoch and prompt before it counts.
 * Endings run trace, retire, clear and publish in that order, because the first two still need
 * request_.
 */
#include "KeloMacCore/Host/KeloIncomingHost.hpp"

#include <algorithm>
#include <utility>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingFailureError.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Host/KeloHostLog.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {
namespace {

using Phase = KeloControlDiagnostic::Phase;
using Case = KeloIncomingState::Case;

// Codes are nine-digit numbers without a leading zero. Both bounds fit 32 bits, so integerField()
// can narrow a code without loss.
constexpr std::int64_t kMinCode = 100'000'000;
constexpr std::int64_t kMaxCode = 999'999'999;

std::optional<std::uint32_t> integerField(const JSONValue::Object& fields, std::string_view key, std::int64_t min,
                                          std::int64_t max) {
  // A missing field, a value that is not an integer and one out of range all give nullopt. Callers
  // must keep min and max within 0 to 4,294,967,295, or the cast at the end would change the
  // value.
  const auto found = fields.find(key);
  if (found == fields.end()) return std::nullopt;
  const auto value = found->second.asInteger();
  if (!value || *value < min || *value > max) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

const std::string* stringField(const JSONValue::Object& fields, std::string_view key) {
  // The pointer refers into fields and is valid only as long as that object is; null means the
  // field is missing or not a string.
  const auto found = fields.find(key);
  return found == fields.end() ? nullptr : found->second.asString();
}

bool bindingText(const std::string* text) {
  // Accepts 1 to 128 letters, digits and hyphens, so "a1-B2" passes and "a_b" does not. The null
  // check lets callers hand over a failed lookup directly.
  if (!text || text->empty() || text->size() > 128) return false;
  return std::ranges::all_of(*text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The socket-authentication ticket the acknowledgement may carry, checked against the request.
bool validTicket(const JSONValue& ticket, const IncomingRequest& request) {
  // Session, viewer and host must all match the request, so a ticket made for another session is
  // never announced, and the key must have PSK form.
  const auto* object = ticket.asObject();
  if (!object || object->empty()) return false;
  const auto* key = ticket.findString("keyHex");
  return ticket.findInteger("version") == 1 && ticket.findInteger("sid") == static_cast<std::int64_t>(request.sid) &&
         ticket.findInteger("viewer") == static_cast<std::int64_t>(request.viewer) &&
         ticket.findInteger("host") == static_cast<std::int64_t>(request.host) && key &&
         KeloPasswordProof::isPSK(*key);
}

// Whether the request's "e2e" offer carries a password proof; the store checks its form.
bool offersProof(const JSONValue::Object& fields) {
  const auto found = fields.find("e2e");
  if (found == fields.end()) return false;
  const auto* proof = found->second.findString("proof");
  // An empty proof counts as none, so such a request is treated as one without a password and does
  // not touch the failure limiter.
  return proof && !proof->empty();
}

// What the proof check after the user's approval reads of a request, and nothing else of it.
JSONValue::Object pausedCopy(const JSONValue::Object& fields) {
  JSONValue::Object kept;
  // "e2e" carries the proof, so the copy is itself a secret and has to be dropped through
  // wipeProof().
  for (std::string_view key : {"sessionId", "srcUniqueId", "route", "transport", "e2e"}) {
    if (const auto found = fields.find(key); found != fields.end()) kept.emplace(found->first, found->second);
  }
  return kept;
}

// The proof can be guessed against offline: it is wiped, not merely freed.
void wipeProof(std::optional<JSONValue::Object>& offer) {
  if (!offer) return;
  if (const auto found = offer->find("e2e"); found != offer->end()) {
    if (JSONValue* proof = found->second.find("proof")) {
      if (std::string* text = proof->asString()) wipeSecret(*text);
    }
  }
  // The reset comes last: it frees the text without overwriting it, so wiping afterwards would be
  // too late.
  offer.reset();
}

GatewayEvent relayEvent(JSONValue::Object data) { return GatewayEvent{"relay", JSONValue(std::move(data))}; }

// Callbacks first, so nothing a stopping resource reports reaches the host.
void detachAndStop(const std::shared_ptr<KeloIncomingResource>& resource) {
  // Null is accepted, so callers can pass on whatever an emptied slot held.
  if (!resource) return;
  resource->setOnActivity({});
  resource->setOnEnd({});
  resource->stop();
}

// A resource factory's completion: it hops to the host's queue and hands the result to `prepared`;
// a resource that comes back to a host that is gone is stopped.
template <class Result, class Prepared>
auto onPrepared(std::weak_ptr<KeloIncomingHost> weakSelf, DispatchQueue queue, IncomingRequest request,
                KeloIncomingPrompt prompt, std::shared_ptr<KeloIncomingAuthorization> permit, std::uint64_t epoch,
                Prepared prepared) {
  // The completion may run on any thread. A host that is already gone is noticed at once and the
  // resource is stopped there; otherwise the host is looked up again after the hop, since it can
  // disappear in between. Request, prompt, permit and epoch travel as copies, so the receiving
  // method can compare them with the host's state at that later time.
  return [weakSelf, queue, request, prompt, permit, epoch, prepared](Result result) mutable {
    if (weakSelf.expired()) {
      if (result) (*result)->stop();
      return;
    }
    queue.async([weakSelf, result = std::move(result), request, prompt, permit, epoch, prepared]() mutable {
      const auto self = weakSelf.lock();
      if (!self) {
        if (result) (*result)->stop();
        return;
      }
      ((*self).*prepared)(std::move(result), request, prompt, permit, epoch);
    });
  };
}

}  // namespace

// Absent clock, key store and limiter fall back to defaults. The default limiter takes *clock_, so
// clock_ must be initialised before proofFailures_, and members are initialised in the order of
// their declaration, not of this list.
KeloIncomingHost::KeloIncomingHost(Configuration configuration)
    : queue_(std::move(configuration.queue)),
      options_(std::move(configuration.options)),
      onState_(std::move(configuration.onState)),
      released_(std::move(configuration.released)),
      send_(std::move(configuration.send)),
      diagnostic_(std::move(configuration.diagnostic)),
      timing_(configuration.timing),
      continuation_(std::move(configuration.continuation)),
      authorizedSend_(std::move(configuration.authorizedSend)),
      punchContext_(std::move(configuration.punchContext)),
      defaultApprovalPassword_(std::move(configuration.defaultApprovalPassword)),
      clock_(configuration.clock ? configuration.clock : &SystemClock::shared()),
      e2e_(configuration.e2e ? configuration.e2e : &SessionE2EStore::shared()),
      proofFailures_(configuration.proofFailures ? std::move(configuration.proofFailures)
                                                 : std::make_shared<KeloProofFailureLimiter>(*clock_)),
      ended_(KeloEndedRequests::Limits{.lifetime = timing_.retiredLifetime}) {}

std::shared_ptr<KeloIncomingHost> KeloIncomingHost::make(Configuration configuration) {
  // The host has to be owned by a shared_ptr: its timers, completions and resource callbacks take
  // weak_from_this(), which would be empty for an object owned in another way.
  return std::shared_ptr<KeloIncomingHost>(new KeloIncomingHost(std::move(configuration)));
}

KeloIncomingHost::~KeloIncomingHost() {
  // Destruction takes the session apart without sending a message or publishing a state. Resources
  // lose their end callback before they are stopped, so stopping them reports nothing back.
  wipeProof(pausedOffer_);
  if (timer_) timer_->cancel();
  if (authorization_) authorization_->revoke(false);
  if (punchResource_) {
    punchResource_->setOnEnd({});
    punchResource_->stop();
  }
  if (resource_) {
    resource_->setOnEnd({});
    resource_->stop();
  }
}

std::uint64_t KeloIncomingHost::nowNanos() const {
  // Used for the startup deadline, where only differences between two readings matter, so the
  // clock's starting point is of no importance.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

std::string KeloIncomingHost::description() const {
  // Shows the phase and the busy flag only, so the text carries no codes and no proof.
  return std::string("KeloIncomingHost(phase: ") + std::string(rawValue(phase_.kind)) +
         ", busy: " + (busy() ? "true" : "false") + ")";
}

// ---------------------------------------------------------------- registration

void KeloIncomingHost::registerCode(std::uint32_t code, std::uint64_t epoch) {
  // A code outside the range or an epoch of 0 means the host has no registration, and whatever is
  // running ends.
  if (code < kMinCode || code > kMaxCode || epoch == 0) {
    unregister();
    return;
  }
  // Registering the same pair again changes nothing, so a running session survives a repeated
  // registration.
  if (local_ == code && epoch_ == epoch) return;
  if (continuation_) continuation_->clear();
  // trace() and retire() read request_, which clear() resets, so both come before it.
  if (request_) trace(Phase::incomingEnded);
  retire();
  clear(false);
  publish(KeloIncomingState::idle());
  local_ = code;
  epoch_ = epoch;
  // The memory of ended requests belongs to the former registration. Without this, requests
  // retired just above would still count against viewers under the new code.
  ended_.clear();
  // A continuation that already has this code and epoch keeps its scope; only a differing one is
  // cleared and bound anew.
  if (continuation_ && (continuation_->local() != code || continuation_->epoch() != epoch)) {
    continuation_->clear();
    continuation_->setScope(code, epoch);
  }
}

void KeloIncomingHost::unregister() {
  if (continuation_) continuation_->clear();
  if (request_) trace(Phase::incomingEnded);
  retire();
  clear(false);
  publish(KeloIncomingState::idle());
  // With no local code, receive() turns away every event.
  local_.reset();
  // Timers and preparation results still under way compare the epoch they were started with, so
  // raising it makes them stale.
  ++epoch_;
  ended_.clear();
}

// ---------------------------------------------------------------- dispatch

bool KeloIncomingHost::receive(const GatewayEvent& event, bool viewerBusy, MakeWay waiting) {
  // Returns true when the event was dealt with here and false when it is not for this host, which
  // leaves it to the caller. Sender, destination and session number are checked before the kind is
  // looked at, so no handler sees an event addressed to another code.
  if (!local_) return false;
  const auto fields = IncomingRequest::fields(event);
  if (!fields || fields->empty()) return false;
  const auto viewer = integerField(*fields, "srcUniqueId", kMinCode, kMaxCode);
  // A request that names this host's own code as the viewer is ignored, not answered.
  if (!viewer || *viewer == *local_) return false;
  const auto host = integerField(*fields, "destUniqueId", kMinCode, kMaxCode);
  // local_ is set at this point, so a missing or malformed destination, being nullopt, can never
  // compare equal.
  if (host != local_) return false;
  const auto sid = integerField(*fields, "sessionId", 1, 4'294'967'295LL);
  if (!sid) return false;
  const auto* kind = stringField(*fields, "kind");
  if (!kind) return false;
  if (*kind == "session.init") {
    // Counts as handled even when it is refused, because admit() then sends the refusal itself.
    admit(event, *fields, *viewer, *sid, viewerBusy, waiting);
    return true;
  }
  if (*kind == "session.end") return peerEnd(*fields, *viewer, *sid);
  if (*kind == "session.tcp_candidates") return candidates(event, *fields, *viewer, *sid);
  if (*kind == "session.route") {
    routePromotion(*fields, *viewer, *sid);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- admission

void KeloIncomingHost::admit(const GatewayEvent& event, const JSONValue::Object& fields, std::uint32_t viewer,
                             std::uint32_t sid, bool viewerBusy, const MakeWay& waiting) {
  // The event is encoded only to learn whether it fits maxEventBytes; the result is thrown away.
  // The size and form checks come before any proof is verified, so malformed requests cost little.
  if (fields.size() > maxFields || !GatewayWire::encode(event, maxEventBytes))
    return nack(viewer, sid, KeloIncomingFailure::unsupportedTransport);

  const auto* route = stringField(fields, "route");
  const auto* transport = stringField(fields, "transport");
  if (!route || (*route != "direct" && *route != "relay") || !transport || (*transport != "tcp" && *transport != "dt"))
    return nack(viewer, sid, KeloIncomingFailure::unsupportedTransport);
  // The route decides first: "relay" gives relay whatever the transport says. For "direct", "dt"
  // gives tcpPunch and "tcp" gives direct.
  const SessionRouteMode mode = *route == "relay"    ? SessionRouteMode::relay
                                : *transport == "dt" ? SessionRouteMode::tcpPunch
                                                     : SessionRouteMode::direct;
  // A punch request needs both the factory and a context available right now. preparePunch() asks
  // for the context again, since the approval may take a while.
  if (mode == SessionRouteMode::tcpPunch && (!options_.preparePunch || !punchContext_ || !punchContext_()))
    return nack(viewer, sid, KeloIncomingFailure::unsupportedTransport);

  if (!fields.contains("e2e")) return nack(viewer, sid, KeloIncomingFailure::encryptionRequired);
  // A locked-out viewer's proof is not even checked, so that guessing learns nothing meanwhile.
  const bool proves = offersProof(fields);
  // The limiter is consulted only for requests that carry a proof. A viewer who is refused for
  // wrong passwords can therefore still ask the local user without one, and paused below always
  // implies that a proof was offered.
  const auto verdict = proves ? proofFailures_->verdict(viewer) : KeloProofFailureLimiter::Verdict::check;
  if (verdict == KeloProofFailureLimiter::Verdict::refuse) return nack(viewer, sid, KeloIncomingFailure::authFailed);
  // While password logins are paused the proof is not checked either: the request asks the local
  // user like one without a password, and its proof is checked only once the user approved it.
  const bool paused = verdict == KeloProofFailureLimiter::Verdict::pause;
  std::optional<SessionE2EStore::HostAcceptance> acceptance;
  std::string proof;
  if (paused) {
    // Checked against no password at all: only the offer's form is looked at, and a well-formed
    // offer with a proof fails as auth_failed.
    auto form = e2e_->verify(fields, *local_, {});
    // With no password to compare, authFailed is the one answer that shows a well-formed offer.
    // Every other outcome, success included, is refused.
    if (form || form.error() != SessionE2EError::authFailed)
      return nack(viewer, sid, KeloIncomingFailure::encryptionRequired);
  } else {
    // Only a wrong password counts towards the viewer's lockout. A malformed offer, or a refusal
    // of a request without a proof, leaves the count alone.
    const auto refuseProof = [&](KeloIncomingFailure failure) {
      if (proves && failure == KeloIncomingFailure::authFailed) proofFailures_->failed(viewer);
      nack(viewer, sid, failure);
    };
    // Verified without storing: a refused request must never replace a live session's keys.
    const auto candidates = options_.policy.candidates();
    auto verified = e2e_->verify(fields, *local_, candidates);
    if (!verified) {
      return refuseProof(verified.error() == SessionE2EError::authFailed ? KeloIncomingFailure::authFailed
                                                                         : KeloIncomingFailure::encryptionRequired);
    }
    proof = verified->password();
    // An empty proof means the viewer gave no password and passes this check; a proof that is
    // present must be hexadecimal text.
    if (!proof.empty() && !KeloIncomingPolicy::hex(proof)) return refuseProof(KeloIncomingFailure::authFailed);
    // Called with an empty proof as well, so the policy also decides about requests without a
    // password.
    if (auto refused = options_.policy.authenticate(proof)) return refuseProof(*refused);
    // Reported only for a real proof, so a request without a password cannot pass for a successful
    // login.
    if (!proof.empty()) proofFailures_->succeeded(viewer);
    acceptance = std::move(*verified);
  }

  // For a paused request proof is still empty, so proven is false and the request is treated as
  // one without a password until checkPausedProof() has run.
  IncomingRequest incoming{viewer, *local_, sid, mode, proof};
  const bool proven = !proof.empty();

  if (request_ && request_->key() != incoming.key() && waitingOutranked(proven, paused && proves)) {
    // The owner's password is not kept out by a request anyone can send: the waiting prompt ends
    // as refused and this request is admitted as if it had come first, unless it would be refused
    // even so.
    if (auto refused = endedRefusal(incoming, proven, viewerBusy)) return nack(viewer, sid, *refused);
    // fail() sends the waiting viewer its refusal and clears request_, so the block for an
    // occupied host below is skipped. For example, viewer A waits without a password and B arrives
    // with the right one: A is told rejected and B goes on.
    fail(KeloIncomingFailure::rejected);
  }
  if (request_) {
    const bool sameKey = request_->key() == incoming.key();
    // A copy of a paused request, or a paused request beside another: asked about once.
    if (paused || pausedOffer_) {
      // The prompt for this very request is already showing, so its copy is dropped without an
      // answer; a refusal would end the attempt the user is still deciding on.
      if (sameKey) return;
      return nack(viewer, sid, KeloIncomingFailure::busy);
    }
    if (sameKey && KeloIncomingPolicy::equal(request_->proof, proof)) {
      // A retransmission: the same answer again, where one was sent.
      if (!e2e_->commit(std::move(*acceptance))) return;
      // An acknowledgement was sent only in these two phases. While approval or preparation is
      // still running nothing is repeated, because the first answer is yet to come.
      if (phase_.kind == Case::listening && resource_) ack(*request_, resource_);
      if (phase_.kind == Case::punchWaiting && punchResource_) ackPunch(*request_, punchResource_);
      return;
    }
    // The viewer asked without a password, and while the prompt is showing sends the same request
    // again with a correct one. The password then answers the prompt in the user's place.
    if (sameKey && request_->proof.empty() && !proof.empty() && options_.policy.hasProvider() && prompt_ &&
        phase_.kind == Case::awaitingApproval) {
      // The keys are committed before anything changes, so after a failure the earlier request is
      // still waiting with its prompt and timer.
      if (!e2e_->commit(std::move(*acceptance))) return nack(viewer, sid, KeloIncomingFailure::encryptionRequired);
      cancelTimer();
      // The stored request has to carry the proof before approve() runs, which takes the media key
      // from it.
      request_ = incoming;
      // A copy, because a failure inside approve() resets prompt_ while the id passed by reference
      // is still in use.
      const auto prompt = *prompt_;
      approve(prompt.id, options_.policy.passwordInput(), options_.policy.passwordFiles(prompt), std::nullopt, false);
      return;
    }
    // Everything else that arrives during a session is refused, including the same request with a
    // different proof at a later stage.
    return nack(viewer, sid, KeloIncomingFailure::busy);
  }

  // Another host's prompt waiting for approval holds up only requests without a verified password.
  if (auto refused = endedRefusal(incoming, proven, viewerBusy || (waiting && !proven)))
    return nack(viewer, sid, *refused);
  // Called only after the check above, so another host's prompt does not give way to a request
  // that check turns down.
  if (waiting && proven) waiting();

  // Drawn before any state changes, so a failing random source leaves the host idle.
  auto id = UUID::random();
  if (!id) return nack(viewer, sid, KeloIncomingFailure::rejected);

  // From here on the request occupies the host. The early exits below undo request_ and
  // startupBinding_ by hand, since nothing has been published yet that fail() would have to end.
  request_ = incoming;
  startupDeadline_.reset();
  startupBinding_.reset();
  // The binding lets the viewer ask later for a switch to relay, so a relay request needs none. An
  // incomplete or malformed one is ignored without refusing the request; routePromotion() will
  // then refuse the switch.
  if (mode != SessionRouteMode::relay) {
    const auto found = fields.find("startupRoute");
    if (found != fields.end() && found->second.isObject()) {
      const auto* requestID = found->second.findString("requestId");
      const auto* deviceID = found->second.findString("deviceId");
      if (bindingText(requestID) && bindingText(deviceID)) startupBinding_ = StartupBinding{*requestID, *deviceID};
    }
  }
  const KeloIncomingPrompt prompt{*id, sid, viewer, *local_, mode};

  const auto resume = fields.find("approval_resume");
  bool resuming = false;
  if (resume != fields.end()) {
    // A resume object has to be accepted by the continuation. If it is not, the request is
    // rejected instead of being turned into an ordinary prompt.
    if (!continuation_ || !continuation_->consume(AppleHostResumeRequest{prompt, resume->second})) {
      request_.reset();
      startupBinding_.reset();
      return nack(viewer, sid, KeloIncomingFailure::rejected);
    }
    resuming = true;
  } else if (continuation_) {
    // A fresh request ends any earlier approval that could have been resumed.
    continuation_->clear();
  }

  // Admitted: only now do the request's keys go into the store; a paused request's once its
  // proof was checked.
  if (paused) {
    // No keys are stored yet; approve() gets them committed through checkPausedProof().
    pausedOffer_ = pausedCopy(fields);
  } else if (!e2e_->commit(std::move(*acceptance))) {
    request_.reset();
    startupBinding_.reset();
    return nack(viewer, sid, KeloIncomingFailure::encryptionRequired);
  }

  if (resuming) {
    prompt_ = prompt;
    // Assigned directly, not published: approve() insists on this phase, but the user must not be
    // shown a prompt for a session approved earlier.
    phase_ = KeloIncomingState::awaitingApproval(prompt);
    // The input permission comes from the earlier approval. Files and clipboard are not passed on
    // here.
    approve(prompt.id, continuation_->inputRequested(prompt), std::nullopt, std::nullopt, true);
    return;
  }
  if (!proof.empty() && options_.policy.hasProvider()) {
    // Admission by password: no prompt; input follows the policy's switch and its folder is
    // shared writable; the clipboard is not shared.
    prompt_ = prompt;
    // Again set without publishing, so approve() accepts the call and no prompt appears.
    phase_ = KeloIncomingState::awaitingApproval(prompt);
    approve(prompt.id, options_.policy.passwordInput(), options_.policy.passwordFiles(prompt), std::nullopt, false);
    return;
  }
  prompt_ = prompt;
  auto asking = KeloIncomingState::awaitingApproval(prompt);
  // Tells the observer that a password was offered but not checked.
  asking.passwordsPaused = paused;
  publish(asking);
  startApprovalTimer(prompt);
}

std::optional<KeloIncomingFailure> KeloIncomingHost::endedRefusal(const IncomingRequest& request, bool proven,
                                                                  bool viewerBusy) {
  // A busy host answers busy before the ended requests are consulted, so the viewer learns nothing
  // of them.
  if (viewerBusy) return KeloIncomingFailure::busy;
  // Decides whether a request that ended a short time ago may come back. The proven flag is passed
  // along so that a verified password can be judged differently from an unverified request.
  switch (ended_.verdict(request.key(), request.viewer, proven, clock_->now())) {
    case KeloEndedRequests::Verdict::busy: return KeloIncomingFailure::busy;
    case KeloEndedRequests::Verdict::repeated: return KeloIncomingFailure::rejected;
    case KeloEndedRequests::Verdict::admit: break;
  }
  return std::nullopt;
}

bool KeloIncomingHost::waitingOutranked(bool proven, bool pausedProof) const {
  // Only a prompt still waiting for the user, held by a request without a checked proof, can be
  // displaced. Once approved, or admitted by password, a request keeps its place.
  if (!request_ || !prompt_ || phase_.kind != Case::awaitingApproval || !request_->proof.empty()) return false;
  // An unchecked proof outranks a request that has none, but not another unchecked proof, so two
  // paused requests cannot keep pushing each other out.
  return proven || (pausedProof && !pausedOffer_);
}

std::optional<KeloIncomingFailure> KeloIncomingHost::checkPausedProof() {
  // Taking the offer out of the member means it is checked once at most. For a request that was
  // not paused there is nothing to check, and nullopt lets approve() continue.
  auto offer = std::exchange(pausedOffer_, std::nullopt);
  if (!offer) return std::nullopt;
  // The guard wipes the offer on every way out of this method, early refusals included.
  struct Wipe {
    std::optional<JSONValue::Object>& offer;
    ~Wipe() { wipeProof(offer); }
  } wipe{offer};
  const std::uint32_t viewer = request_->viewer;
  // Fetched now and not at admission, so the passwords in force when the user approves are the
  // ones that count.
  const auto candidates = options_.policy.candidates();
  auto acceptance = e2e_->verify(*offer, *local_, candidates);
  const auto refused = [&](KeloIncomingFailure failure) {
    // As in admit(), only a wrong password is counted against the viewer.
    if (failure == KeloIncomingFailure::authFailed) proofFailures_->failed(viewer);
    return failure;
  };
  if (!acceptance) {
    return refused(acceptance.error() == SessionE2EError::authFailed ? KeloIncomingFailure::authFailed
                                                                     : KeloIncomingFailure::encryptionRequired);
  }
  std::string proof = acceptance->password();
  if (!KeloIncomingPolicy::hex(proof)) return refused(KeloIncomingFailure::authFailed);
  if (auto failure = options_.policy.authenticate(proof)) return refused(*failure);
  // The success is reported only once the keys are stored, so a failed commit does not count as a
  // login.
  if (!e2e_->commit(std::move(*acceptance))) return KeloIncomingFailure::encryptionRequired;
  proofFailures_->succeeded(viewer);
  // approve() reads the proof from the request right afterwards to set the media key.
  request_->proof = std::move(proof);
  return std::nullopt;
}

void KeloIncomingHost::startApprovalTimer(const KeloIncomingPrompt& prompt) {
  timer_ = std::make_unique<DispatchTimer>(queue_);
  // The weak reference keeps the timer from holding the host alive. Comparing epoch and prompt id
  // makes a firing that was already queued harmless when another request has taken over.
  timer_->schedule(timing_.approval, [weak = weak_from_this(), epoch = epoch_, id = prompt.id] {
    const auto self = weak.lock();
    if (!self || self->epoch_ != epoch || !self->prompt_ || self->prompt_->id != id) return;
    self->reject(id, KeloIncomingFailure::approvalTimeout);
  });
}

void KeloIncomingHost::approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                               std::optional<KeloIncomingClipboardSelection> clipboard, bool resuming) {
  // A second click, or an answer to a prompt that is gone, finds no matching id or phase and is
  // ignored.
  if (!request_ || !prompt_ || prompt_->id != id || phase_.kind != Case::awaitingApproval) return;
  const KeloIncomingPrompt prompt = *prompt_;
  // Each selection belongs to one prompt. One made for a different prompt makes the whole call
  // count for nothing, and the user's prompt stays open.
  if ((files && files->prompt() != prompt) || (clipboard && clipboard->prompt() != prompt)) return;
  // The user let a request in whose password was not checked: without the right one its keys
  // cannot be agreed, so it is refused as a wrong password would have been.
  if (auto failure = checkPausedProof()) return fail(*failure);
  // Runs for admissions by password too, since they also pass resuming as false; a resumed session
  // already has its record.
  if (!resuming && continuation_) continuation_->manualApproval(prompt, inputRequested);
  // The approval timer must go before the preparation timer takes the same slot.
  cancelTimer();
  // The results of both preparation paths are accepted only in the preparing phase, so it is
  // entered before either starts.
  publish(KeloIncomingState::preparing(prompt));

  // With a password, the proof itself becomes the media PSK. Without one, it is derived from the
  // configured default approval password.
  std::string mediaPSK =
      request_->proof.empty() ? KeloPasswordProof::pskHex(defaultApprovalPassword_) : request_->proof;
  authorization_ = KeloIncomingAuthorization::approved(prompt, inputRequested, std::move(mediaPSK));
  if (continuation_ && !continuation_->bind(*authorization_)) return fail(KeloIncomingFailure::permissionDenied);
  // If a chosen share cannot be bound, the request ends; the session does not start with less than
  // the user approved.
  if ((files && !authorization_->bindFiles(*files)) || (clipboard && !authorization_->bindClipboard(*clipboard)))
    return fail(KeloIncomingFailure::permissionDenied);

  // Copies, because a failure inside the calls below clears request_, prompt_ and authorization_
  // while their arguments are still in use.
  const IncomingRequest request = *request_;
  const auto permit = authorization_;
  if (prompt.route == SessionRouteMode::tcpPunch) {
    preparePunch(request, prompt, permit);
  } else {
    prepareResource(request, prompt, permit);
  }
}

void KeloIncomingHost::reject(const UUID& id, KeloIncomingFailure reason) {
  // Works only while the prompt is open. After approval a late rejection has no effect, and the
  // session has to be ended through reset().
  if (!prompt_ || prompt_->id != id || phase_.kind != Case::awaitingApproval) return;
  fail(reason);
}

// ---------------------------------------------------------------- endings

void KeloIncomingHost::fail(KeloIncomingFailure failure) {
  // The revocation needs prompt_ and the refusal needs request_, so both happen before
  // endRequest() clears them.
  if (prompt_ && continuation_) continuation_->revoke(*prompt_);
  if (request_) nack(request_->viewer, request_->sid, failure);
  endRequest(KeloIncomingState::ended(failure), false);
}

void KeloIncomingHost::endRequest(const KeloIncomingState& state, bool preservingContinuation) {
  // The order matters: trace() and retire() read the request, clear() drops it, and the observer
  // is told last, when the host can already take a new request.
  trace(Phase::incomingEnded);
  retire();
  clear(preservingContinuation);
  publish(state);
}

void KeloIncomingHost::reset(bool notifyPeer) {
  if (continuation_) continuation_->clear();
  if (request_) trace(Phase::incomingEnded);
  if (notifyPeer && request_) {
    // Before an acknowledgement the viewer is still waiting for an answer to its request, so it
    // gets a refusal. Afterwards it holds a session and gets "session.end" instead.
    switch (phase_.kind) {
      case Case::awaitingApproval:
      case Case::preparing:
      case Case::ended:
      case Case::idle: nack(request_->viewer, request_->sid, KeloIncomingFailure::rejected); break;
      case Case::listening:
      case Case::active:
      case Case::punchWaiting:
      case Case::punching: {
        auto data = envelope("session.end", request_->viewer, request_->sid);
        data["reason"] = "host_session_closed";
        sendPlain(std::move(data));
        break;
      }
    }
  }
  retire();
  clear(false);
  publish(KeloIncomingState::idle());
}

void KeloIncomingHost::retire() {
  if (!request_) return;
  // Remembers the request, so a late copy of it is caught by endedRefusal() and does not open a
  // second prompt.
  ended_.add(request_->key(), request_->viewer, clock_->now());
}

void KeloIncomingHost::clear(bool preservingContinuation) {
  wipeProof(pausedOffer_);
  startupBinding_.reset();
  startupDeadline_.reset();
  cancelTimer();
  // Each member is emptied before its old value is revoked or released, so anything called during
  // the teardown finds the session already without it.
  if (auto permit = std::exchange(authorization_, nullptr)) permit->revoke(preservingContinuation);
  release(std::exchange(resource_, nullptr));
  // The request can no longer lead to media: its keys go at once rather than after their lifetime,
  // so that requests ended early cannot fill the store.
  if (request_) e2e_->forgetHost(request_->sid, request_->viewer);
  // Reset only now, because forgetHost() above needs the session number and viewer code.
  request_.reset();
  prompt_.reset();
  release(std::exchange(punchResource_, nullptr));
}

void KeloIncomingHost::release(const std::shared_ptr<KeloIncomingResource>& resource) {
  detachAndStop(resource);
  // The owner hears of the release after the resource was detached and stopped, and never for an
  // empty slot.
  if (resource && released_) released_(resource);
}

void KeloIncomingHost::cancelTimer() {
  if (!timer_) return;
  // One slot serves the approval, preparation and end-grace timers, so it has to be free before
  // the next phase starts its own.
  timer_->cancel();
  timer_.reset();
}

// A repeated idle is still passed on: another host may have shown an end since, and the engine
// drops what the user already sees.
void KeloIncomingHost::publish(const KeloIncomingState& state) {
  // A state equal to the current one is dropped, so a repeated identical activity reaches neither
  // the log nor the observer.
  if (state == phase_ && state.kind != Case::idle) return;
  // Set before the callback, so an observer that asks the host for its phase gets the new one.
  phase_ = state;
  switch (state.kind) {
    case Case::awaitingApproval: trace(Phase::incomingAwaitingApproval); break;
    case Case::preparing: trace(Phase::incomingPreparing); break;
    case Case::listening: trace(Phase::incomingListening); break;
    // Activities are logged by kind: the two named below have phases of their own, and any other
    // counts as sending. An active state without an activity is not logged.
    case Case::active:
      if (state.activity) {
        if (std::holds_alternative<KeloIncomingActivity::Authenticated>(state.activity->value)) {
          trace(Phase::incomingAuthenticated);
        } else if (std::holds_alternative<KeloIncomingActivity::CaptureStarting>(state.activity->value)) {
          trace(Phase::incomingCaptureStarting);
        } else {
          trace(Phase::incomingSending);
        }
      }
      break;
    default: break;
  }
  if (onState_) onState_(state);
}

void KeloIncomingHost::trace(KeloControlDiagnostic::Phase phase) {
  // Without a request there is nothing to describe. Callers therefore trace before clear(), or the
  // ending would go unrecorded.
  if (!request_ || !diagnostic_) return;
  KeloControlDiagnostic record(phase);
  record.sessionID = request_->sid;
  record.sourceCode = request_->viewer;
  record.destinationCode = request_->host;
  record.route = request_->route;
  // Counted in the control log: a proof that was not checked because logins were paused.
  if (phase == Phase::incomingAwaitingApproval && pausedOffer_)
    record.reason = KeloControlDiagnostic::Reason::password_logins_paused;
  diagnostic_(record);
}

// ---------------------------------------------------------------- answers

JSONValue::Object KeloIncomingHost::envelope(std::string_view kind, std::uint32_t viewer, std::uint32_t sid) const {
  JSONValue::Object data;
  data["kind"] = kind;
  // Answers go the other way round: this host is the source and the viewer the destination. The 0
  // stands in when no code is registered.
  data["srcUniqueId"] = local_.value_or(0);
  data["destUniqueId"] = viewer;
  data["sessionId"] = sid;
  return data;
}

void KeloIncomingHost::sendPlain(JSONValue::Object data) {
  // Best effort: the result is ignored, because nothing in the host's state depends on these
  // messages arriving.
  if (send_) send_(relayEvent(std::move(data)), [](std::error_code) {});
}

void KeloIncomingHost::nack(std::uint32_t viewer, std::uint32_t sid, KeloIncomingFailure failure) {
  // Takes viewer and session as arguments instead of reading request_, because most refusals
  // happen before a request is stored, or concern a different one from that being served.
  if (diagnostic_) {
    KeloControlDiagnostic record(Phase::incomingRejected);
    record.sessionID = sid;
    record.sourceCode = viewer;
    if (local_) record.destinationCode = *local_;
    // A failure text the log does not know is recorded as "other", while the viewer gets the exact
    // text below.
    record.reason = KeloControlDiagnostic::reasonOrOther(rawValue(failure));
    diagnostic_(record);
  }
  auto data = envelope("session.init.nack", viewer, sid);
  data["reason"] = rawValue(failure);
  sendPlain(std::move(data));
}

void KeloIncomingHost::sendAuthorized(GatewayEvent event, const std::shared_ptr<KeloIncomingAuthorization>& permit,
                                      KeloGatewaySendCompletion completion) {
  if (authorizedSend_) {
    // The sender receives a test it can run at the moment of sending. Holding the permit weakly
    // means a queued message neither keeps a finished permission alive nor passes once it is gone.
    std::weak_ptr<KeloIncomingAuthorization> weak = permit;
    authorizedSend_(std::move(event),
                    [weak] {
                      const auto held = weak.lock();
                      return held && held->valid();
                    },
                    std::move(completion));
    return;
  }
  // The plain sender takes no such test, so the permit is checked once here. A refusal is reported
  // through the completion, which lets callers treat it like a failed send.
  if (!permit || !permit->valid() || !send_) {
    if (completion) completion(KeloIncomingFailureError::revoked);
    return;
  }
  send_(std::move(event), std::move(completion));
}

void KeloIncomingHost::ack(const IncomingRequest& request, const std::shared_ptr<KeloIncomingHostResource>& resource) {
  // Checked again although resourcePrepared() did so, because a retransmitted request reaches this
  // point much later.
  if (!resource->readyForAcknowledgement()) return fail(KeloIncomingFailure::listenerFailed);
  const KeloIncomingEndpoint endpoint = resource->endpoint();
  // Prompt id and epoch are noted now, so that a failed send reported later can be matched to the
  // session it belonged to.
  const std::optional<UUID> noted = prompt_ ? std::optional<UUID>(prompt_->id) : std::nullopt;
  const std::uint64_t epoch = epoch_;

  JSONValue::Object data;
  data["transport"] = "tcp";
  data["relayRoomId"] = endpoint.relayRoomID.value_or("");
  JSONValue::Object hostEndpoint;
  hostEndpoint["inside_ip"] = endpoint.insideIP;
  hostEndpoint["public_ip"] = endpoint.publicIP;
  hostEndpoint["port"] = endpoint.port;
  hostEndpoint["android_text_commit"] = endpoint.textCommitSupported;
  hostEndpoint["enable_tcp_punch"] = false;
  data["host_endpoint"] = std::move(hostEndpoint);
  // The relay address is announced only when host and port are both present.
  if (endpoint.relayHost && endpoint.relayPort) {
    data["relayIP"] = *endpoint.relayHost;
    data["relayPort"] = *endpoint.relayPort;
  }
  // A ticket is optional on this path, but one that does not match the request ends the session.
  // Commit-style text input is offered only together with a ticket.
  if (auto ticket = resource->tcpAuthentication()) {
    if (!validTicket(*ticket, request)) return fail(KeloIncomingFailure::authFailed);
    data["tcp_auth"] = std::move(*ticket);
    if (endpoint.textCommitSupported) data["text_input_mode"] = "commit-v1";
  }
  // The permission can have been withdrawn since approval, so it is checked before anything is
  // offered to the viewer.
  if (!authorization_ || !prompt_ || !authorization_->valid()) return fail(KeloIncomingFailure::permissionDenied);
  if (continuation_) {
    // The resume object is optional here: if none is produced or it cannot be attached, the
    // acknowledgement goes out without it. ackPunch() refuses in the same situation.
    if (auto resume = continuation_->acknowledgement(*prompt_)) {
      if (authorization_->setContinuationACK(std::move(*resume))) {
        if (auto stored = authorization_->continuationACK()) data["approval_resume"] = std::move(*stored);
      }
    }
  }
  if (startupBinding_) {
    const std::uint64_t now = nowNanos();
    // The deadline is set by the first acknowledgement and kept for later ones, so repeating the
    // answer does not extend it. With a lifetime of 30 seconds, a repetition after 10 seconds
    // announces 20,000 ms.
    if (!startupDeadline_) {
      startupDeadline_ = now + static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.startupLifetime).count());
    }
    const std::uint64_t left = *startupDeadline_ > now ? *startupDeadline_ - now : 0;
    // Less than one millisecond would be rounded down to a ttlMs of 0, so the offer is left out
    // instead.
    if (left >= 1'000'000) {
      JSONValue::Object startup;
      startup["version"] = 1;
      startup["requestId"] = startupBinding_->requestID;
      startup["deviceId"] = startupBinding_->deviceID;
      startup["route"] = rawValue(request.route);
      startup["ttlMs"] = static_cast<std::int64_t>(left / 1'000'000);
      data["startupRoute"] = std::move(startup);
    }
  }
  data["srcUniqueId"] = *local_;
  data["destUniqueId"] = request.viewer;
  data["sessionId"] = request.sid;
  data["kind"] = "session.init.ack";

  std::weak_ptr<KeloIncomingHostResource> weakResource = resource;
  // A failed send ends the session only if it is still the same one. The resource is compared too,
  // because a switch to relay keeps epoch and prompt id but replaces the resource, and the old
  // answer's failure must not end the new route.
  sendAcknowledgement(std::move(data), [weakResource, epoch, noted](const KeloIncomingHost& self) {
    const auto resource = weakResource.lock();
    return resource && self.epoch_ == epoch && self.prompt_ && noted && self.prompt_->id == *noted &&
           self.resource_ == resource;
  });
}

void KeloIncomingHost::sendAcknowledgement(JSONValue::Object data,
                                           std::function<bool(const KeloIncomingHost&)> answered) {
  sendAuthorized(relayEvent(std::move(data)), authorization_,
                 [weakSelf = weak_from_this(), queue = queue_, answered = std::move(answered)](std::error_code error) {
                   // Success needs no action. A failure may be reported on any thread, so it moves
                   // to the host's queue before the state is read.
                   if (!error) return;
                   queue.async([weakSelf, answered] {
                     const auto self = weakSelf.lock();
                     if (self && answered(*self)) self->fail(KeloIncomingFailure::transportFailed);
                   });
                 });
}

void KeloIncomingHost::routePromotion(const JSONValue::Object& fields, std::uint32_t viewer, std::uint32_t sid) {
  // A viewer with no session here gets no answer: the source code is only what the message
  // says, and a refusal to it would let anyone reflect messages at any code.
  if (!request_ || request_->viewer != viewer) return;
  const auto refuse = [&] { nack(viewer, sid, KeloIncomingFailure::rejected); };
  // From here on the sender is the viewer being served, so each failed condition gets a refusal.
  // The running session itself goes on unchanged.
  if (request_->sid != sid) return refuse();
  if (!prompt_ || !authorization_ || !authorization_->valid()) return refuse();
  const auto startup = fields.find("startupRoute");
  if (!startupBinding_ || startup == fields.end() || !startup->second.isObject()) return refuse();
  const auto* requestID = startup->second.findString("requestId");
  const auto* deviceID = startup->second.findString("deviceId");
  // Both identifiers must repeat those given in the original request; this ties the switch to the
  // viewer device that started the session.
  if (!requestID || *requestID != startupBinding_->requestID || !deviceID || *deviceID != startupBinding_->deviceID)
    return refuse();
  // The deadline exists only after an acknowledgement has gone out, so a switch asked for earlier
  // is refused as well.
  if (!startupDeadline_ || nowNanos() >= *startupDeadline_) return refuse();
  const auto* next = stringField(fields, "nextRoute");
  if (!next) return refuse();
  // A switch is possible only while the viewer is still trying to connect. Once the session is
  // active, or while something is being prepared, it is too late or too early.
  if (phase_.kind != Case::listening && phase_.kind != Case::punchWaiting && phase_.kind != Case::punching)
    return refuse();

  KeloHostLog::write("session.route next=" + KeloHostLog::escaped(*next) + " sid=" + std::to_string(sid));
  // Relay, written "R", is the only route that can be switched to. Any other is reported as failed
  // and the present one stays open.
  if (*next != "R") {
    auto data = envelope("session.route.failed", viewer, sid);
    data["route"] = *next;
    sendPlain(std::move(data));
    return;
  }

  cancelTimer();
  // The old resources are detached before the new preparation starts, so their ending cannot be
  // taken for the end of the session.
  release(std::exchange(resource_, nullptr));
  release(std::exchange(punchResource_, nullptr));
  // Request, permission and prompt each hold the route. They change together and before the copies
  // below are taken, because the prepared resource and its callbacks are matched against those
  // copies.
  request_->route = SessionRouteMode::relay;
  authorization_->promote(SessionRouteMode::relay);
  prompt_->route = SessionRouteMode::relay;
  publish(KeloIncomingState::preparing(*prompt_));
  const IncomingRequest request = *request_;
  const KeloIncomingPrompt prompt = *prompt_;
  const auto permit = authorization_;
  // The user is not asked again: the approval already given is carried over with the same permit.
  prepareResource(request, prompt, permit);
}

// ---------------------------------------------------------------- preparation

void KeloIncomingHost::prepareResource(const IncomingRequest& request, const KeloIncomingPrompt& prompt,
                                       const std::shared_ptr<KeloIncomingAuthorization>& permit) {
  if (!options_.prepare) return fail(KeloIncomingFailure::listenerFailed);
  const std::uint64_t epoch = epoch_;
  const bool relay = request.route == SessionRouteMode::relay;
  // Started before the factory is called, so that a factory that never answers still leads to an
  // end.
  timer_ = std::make_unique<DispatchTimer>(queue_);
  timer_->schedule(relay ? timing_.preparationRelay : timing_.preparationDirect,
                   [weak = weak_from_this(), epoch, id = prompt.id, route = request.route] {
                     const auto self = weak.lock();
                     // The phase is compared as well, so a firing that was queued just before the
                     // resource became ready does not end a listening session.
                     if (!self || self->epoch_ != epoch || !self->prompt_ || self->prompt_->id != id ||
                         self->phase_.kind != Case::preparing)
                       return;
                     KeloHostLog::write("prepare timeout route=" + std::string(rawValue(route)));
                     self->fail(KeloIncomingFailure::listenerFailed);
                   });
  options_.prepare(permit, onPrepared<KeloIncomingHostOptions::PrepareResult>(
                               weak_from_this(), queue_, request, prompt, permit, epoch,
                               &KeloIncomingHost::resourcePrepared));
}

void KeloIncomingHost::resourcePrepared(KeloIncomingHostOptions::PrepareResult result, const IncomingRequest& request,
                                        const KeloIncomingPrompt& prompt,
                                        const std::shared_ptr<KeloIncomingAuthorization>& permit, std::uint64_t epoch) {
  // The session can have ended, been replaced or lost its permission during preparation. The
  // result counts only if epoch, prompt, permit and phase all still fit.
  const bool current = epoch_ == epoch && prompt_ && prompt_->id == prompt.id && authorization_ == permit &&
                       permit->valid() && phase_.kind == Case::preparing;
  if (!current) {
    // Nobody else owns a late resource, so it is stopped here, unless it is the one already in
    // use, as when a completion arrives twice.
    if (result && *result != resource_) (*result)->stop();
    return;
  }
  // Follows the check above, so a stale result cannot cancel the timer of a newer preparation.
  cancelTimer();
  const std::string route(rawValue(request.route));
  if (!result) {
    KeloHostLog::write("prepare failed route=" + route + " reason=" + std::string(rawValue(result.error())));
    return fail(result.error());
  }
  auto resource = std::move(*result);
  KeloHostLog::write("prepare ready route=" + route);
  if (!resource->readyForAcknowledgement()) {
    resource->stop();
    return fail(KeloIncomingFailure::listenerFailed);
  }
  // The resource is stored and its callbacks set before the state is published and the viewer
  // answered. Activity, endings and send failures are all matched against resource_, and would be
  // dropped if it were still empty.
  resource_ = resource;
  install(resource, prompt, epoch_);
  publish(KeloIncomingState::listening(prompt));
  ack(request, resource);
}

void KeloIncomingHost::preparePunch(const IncomingRequest& request, const KeloIncomingPrompt& prompt,
                                    const std::shared_ptr<KeloIncomingAuthorization>& permit) {
  // Asked again, because the context that was there at admission may have gone while the user was
  // deciding.
  const auto observer = punchContext_ ? punchContext_() : std::nullopt;
  if (!options_.preparePunch || !observer) return fail(KeloIncomingFailure::unsupportedTransport);
  const std::uint64_t epoch = epoch_;
  timer_ = std::make_unique<DispatchTimer>(queue_);
  timer_->schedule(timing_.preparationPunch, [weak = weak_from_this(), epoch, id = prompt.id] {
    const auto self = weak.lock();
    if (!self || self->epoch_ != epoch || !self->prompt_ || self->prompt_->id != id) return;
    self->fail(KeloIncomingFailure::listenerFailed);
  });
  // The permit goes with the call, so the resource is built for this approval, and the answer
  // comes back through punchPrepared() on the host's queue.
  options_.preparePunch(permit, *observer,
                        onPrepared<KeloIncomingHostOptions::PunchResult>(weak_from_this(), queue_, request, prompt,
                                                                         permit, epoch, &KeloIncomingHost::punchPrepared));
}

void KeloIncomingHost::punchPrepared(KeloIncomingHostOptions::PunchResult result, const IncomingRequest& request,
                                     const KeloIncomingPrompt& prompt,
                                     const std::shared_ptr<KeloIncomingAuthorization>& permit, std::uint64_t epoch) {
  // Follows the same rules as resourcePrepared(), but compares the whole prompt and not just its
  // id.
  const bool current = epoch_ == epoch && prompt_ == prompt && authorization_ == permit && permit->valid() &&
                       phase_.kind == Case::preparing;
  if (!current) {
    if (result && *result != punchResource_) (*result)->stop();
    return;
  }
  cancelTimer();
  if (!result) return fail(result.error());
  auto resource = std::move(*result);
  if (!resource->readyForAcknowledgement()) {
    resource->stop();
    return fail(KeloIncomingFailure::listenerFailed);
  }
  // Stored in its own slot, as candidates() and the punch acknowledgement look for it there and
  // not in resource_.
  punchResource_ = resource;
  install(resource, prompt, epoch_);
  publish(KeloIncomingState::punchWaiting(prompt));
  ackPunch(request, resource);
}

void KeloIncomingHost::ackPunch(const IncomingRequest& request,
                                const std::shared_ptr<KeloIncomingPunchHostResource>& resource) {
  const auto refuse = [this] { fail(KeloIncomingFailure::authFailed); };
  // Unlike in ack(), the ticket is required on this path: without a valid one the request ends.
  JSONValue ticket = resource->tcpAuthentication();
  if (!resource->readyForAcknowledgement() || !prompt_ || !authorization_ || !authorization_->valid()) return refuse();
  // The host's own candidates pass through the same parser as the viewer's, so a list that cannot
  // be parsed, or is empty, is never announced.
  auto candidates = TCPPunchCandidate::parseArray(TCPPunchCandidateExchange::candidatesJSON(resource->punchCandidates()));
  if (!candidates || candidates->empty() || !validTicket(ticket, request)) return refuse();
  // Unlike routes D and R, a punch session is never acknowledged without its resume object.
  if (!continuation_) return refuse();
  // The object is handed to the permit and then read back from it, so what is sent is what the
  // permit holds.
  auto resume = continuation_->acknowledgement(*prompt_);
  if (!resume || !authorization_->setContinuationACK(std::move(*resume))) return refuse();
  auto stored = authorization_->continuationACK();
  if (!stored) return refuse();

  const KeloIncomingPrompt noted = *prompt_;
  const std::uint64_t epoch = epoch_;
  JSONValue::Object data;
  data["route"] = "direct";
  data["transport"] = "dt";
  data["relayRoomId"] = "";
  data["tcp_auth"] = std::move(ticket);
  data["approval_resume"] = std::move(*stored);
  JSONValue::Object hostEndpoint;
  hostEndpoint["inside_ip"] = "";
  // The first candidate doubles as the public address; the list was found not to be empty above.
  // The inside address stays blank.
  hostEndpoint["public_ip"] = candidates->front().ip;
  hostEndpoint["port"] = candidates->front().port;
  hostEndpoint["enable_tcp_punch"] = true;
  // Text commit follows the input permission here, whereas ack() takes it from the endpoint.
  hostEndpoint["android_text_commit"] = authorization_->inputRequested();
  hostEndpoint["host_tcp_cands"] = TCPPunchCandidateExchange::candidatesJSON(*candidates);
  data["host_endpoint"] = std::move(hostEndpoint);
  data["srcUniqueId"] = *local_;
  data["destUniqueId"] = request.viewer;
  data["sessionId"] = request.sid;
  data["kind"] = "session.init.ack";

  std::weak_ptr<KeloIncomingPunchHostResource> weakResource = resource;
  sendAcknowledgement(std::move(data), [weakResource, epoch, noted](const KeloIncomingHost& self) {
    const auto resource = weakResource.lock();
    return resource && self.epoch_ == epoch && self.prompt_ == noted && self.punchResource_ == resource;
  });
}

void KeloIncomingHost::install(const std::shared_ptr<KeloIncomingResource>& resource, const KeloIncomingPrompt& prompt,
                               std::uint64_t epoch) {
  // The resource owns these callbacks, so a strong reference to it would form a cycle that never
  // ends, and one to the host would keep the host alive as long as its resource.
  std::weak_ptr<KeloIncomingHost> weakSelf = weak_from_this();
  std::weak_ptr<KeloIncomingResource> weakResource = resource;
  resource->setOnActivity([weakSelf, weakResource, prompt, epoch, queue = queue_](const KeloIncomingActivity& activity) {
    queue.async([weakSelf, weakResource, prompt, epoch, activity] {
      const auto self = weakSelf.lock();
      const auto held = weakResource.lock();
      // Checked after the hop and not before, because the session can change while the call is
      // waiting in the queue.
      if (!self || !held || !self->currentResource(held.get(), prompt, epoch)) return;
      self->resourceActivity(activity, prompt);
    });
  });
  resource->setOnEnd([weakSelf, weakResource, prompt, epoch, queue = queue_](KeloIncomingFailure failure) {
    queue.async([weakSelf, weakResource, prompt, epoch, failure] {
      const auto self = weakSelf.lock();
      const auto held = weakResource.lock();
      if (!self || !held || !self->currentResource(held.get(), prompt, epoch)) return;
      self->resourceEnded(failure, prompt);
    });
  });
}

bool KeloIncomingHost::currentResource(const KeloIncomingResource* resource, const KeloIncomingPrompt& prompt,
                                       std::uint64_t epoch) const {
  // Either slot may match, since one method serves both kinds of resource. Callers hold a strong
  // reference, so the pointer is not null and cannot match an empty slot.
  return epoch_ == epoch && prompt_ == prompt &&
         (resource == resource_.get() || resource == punchResource_.get());
}

void KeloIncomingHost::resourceActivity(const KeloIncomingActivity& activity, const KeloIncomingPrompt& prompt) {
  // Reports that arrive after the permission was withdrawn, or that are invalid in themselves, do
  // not move the session to active.
  if (!authorization_ || !authorization_->valid() || !activity.valid()) return;
  if (continuation_) continuation_->activity(activity, prompt);
  publish(KeloIncomingState::active(prompt, activity));
}

void KeloIncomingHost::resourceEnded(KeloIncomingFailure failure, const KeloIncomingPrompt& prompt) {
  // The viewer ending a session closes its socket, which usually gets here before the gateway
  // brings its "session.end": a lost connection waits a moment for that end, so that an end the
  // viewer meant reads as an end rather than as a lost connection.
  if (failure == KeloIncomingFailure::connectionLost) {
    // Replaces whatever timer is set. If the viewer's "session.end" arrives first, endRequest()
    // cancels this one and resets the prompt, so the loss is never reported.
    cancelTimer();
    timer_ = std::make_unique<DispatchTimer>(queue_);
    timer_->schedule(timing_.peerEndGrace, [weak = weak_from_this(), epoch = epoch_, prompt] {
      const auto self = weak.lock();
      if (!self || self->epoch_ != epoch || self->prompt_ != prompt) return;
      self->resourceLost(prompt);
    });
    return;
  }
  // Other failures have no end message to wait for and are reported at once.
  resourceLost(prompt, failure);
}

void KeloIncomingHost::resourceLost(const KeloIncomingPrompt& prompt, KeloIncomingFailure failure) {
  // The continuation is asked only about a lost connection; any other failure rules out resuming
  // without consulting it.
  const bool resumable =
      failure == KeloIncomingFailure::connectionLost && continuation_ && continuation_->lost(prompt);
  // A resumable session sends no "session.end", which leaves the viewer free to come back with
  // "approval_resume". Otherwise the approval is withdrawn and the viewer is told why.
  if (!resumable) {
    if (continuation_) continuation_->revoke(prompt);
    auto data = envelope("session.end", prompt.viewerCode, prompt.sessionID);
    data["reason"] = rawValue(failure);
    sendPlain(std::move(data));
  }
  // The flag travels on to the permit, so revoking it leaves the continuation in place when the
  // session may be resumed.
  endRequest(KeloIncomingState::ended(failure), resumable);
}

// ---------------------------------------------------------------- peer messages

bool KeloIncomingHost::peerEnd(const JSONValue::Object& fields, std::uint32_t viewer, std::uint32_t sid) {
  const auto* reason = stringField(fields, "reason");
  // This one reason marks an end the viewer means to follow with a new request; a missing or
  // different reason is a final end.
  const bool reconnecting = reason && *reason == "viewer_reconnecting";
  if (request_ && request_->sid == sid && request_->viewer == viewer) {
    if (continuation_) continuation_->peerEnd(viewer, sid, reconnecting);
    endRequest(KeloIncomingState::ended(), reconnecting);
    return true;
  }
  // The session may already have been lost here while its continuation is still waiting, so the
  // end is offered to it too. If neither knows the session, false leaves the event to the caller.
  return continuation_ && continuation_->peerEnd(viewer, sid, reconnecting);
}

bool KeloIncomingHost::candidates(const GatewayEvent& event, const JSONValue::Object& fields, std::uint32_t viewer,
                                  std::uint32_t sid) {
  // Anything that is not for the current punch session returns false. After this check the event
  // is this host's own, so the exits below return true even when the message is ignored.
  if (!request_ || request_->sid != sid || request_->viewer != viewer ||
      request_->route != SessionRouteMode::tcpPunch || !prompt_ || !authorization_ || !punchResource_ ||
      !authorization_->valid())
    return false;
  // Only the first usable list counts. Once the phase is punching, repetitions are swallowed.
  if (phase_.kind != Case::punchWaiting) return true;
  if (fields.size() > maxFields || !GatewayWire::encode(event, maxEventBytes)) return true;
  const auto list = fields.find("tcp_cands");
  if (list == fields.end()) return true;
  auto candidates = TCPPunchCandidate::parseArray(list->second);
  // A malformed list leaves the phase untouched, so a correct one sent later can still start the
  // punch.
  if (!candidates) return true;
  const auto& parsed = *candidates;

  // Published before the candidates are handed over, so a second message cannot start the exchange
  // again.
  publish(KeloIncomingState::punching(*prompt_));
  std::weak_ptr<KeloIncomingHost> weakSelf = weak_from_this();
  std::weak_ptr<KeloIncomingAuthorization> weakPermit = authorization_;
  punchResource_->receiveCandidates(
      parsed, [weakSelf, weakPermit, prompt = *prompt_, queue = queue_](GatewayEvent reply,
                                                                          KeloGatewaySendCompletion completion) {
        // Every path that does not send must still report to the completion, since the resource
        // may be waiting for the outcome.
        if (weakSelf.expired()) {
          if (completion) completion(KeloIncomingFailureError::revoked);
          return;
        }
        queue.async([weakSelf, weakPermit, prompt, reply = std::move(reply), completion = std::move(completion)] {
          const auto self = weakSelf.lock();
          const auto permit = weakPermit.lock();
          // The reply was produced for one session under one permit. It goes out only if both are
          // still current after the hop; otherwise it counts as revoked.
          if (!self || !permit || self->prompt_ != prompt || self->authorization_ != permit || !permit->valid()) {
            if (completion) completion(KeloIncomingFailureError::revoked);
            return;
          }
          self->sendAuthorized(reply, permit, completion);
        });
      });
  return true;
}

void KeloIncomingHost::revokeFiles() {
  // The continuation is revoked as well, so the earlier approval, which included the files, cannot
  // be resumed. The running session is not ended.
  if (prompt_ && continuation_) continuation_->revoke(*prompt_);
  if (authorization_) authorization_->revokeFiles();
}

void KeloIncomingHost::revokeClipboard() {
  // Withdrawn together with the clipboard for the same reason as in revokeFiles().
  if (prompt_ && continuation_) continuation_->revoke(*prompt_);
  if (authorization_) authorization_->revokeClipboard();
}

}  // namespace velmora
