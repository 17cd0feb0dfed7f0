/*
 * Tracks the relay sessions of one access code, as viewer or as host, from request to grant and
 * end. A viewer session starts in expected_ through begin and moves to entries_ when the gateway's
 * prepare arrives. A host session needs both a prepare and the viewer's relayed request, in either
 * order, and then approve. In both roles a grant message then puts a ManagedRelayGrant on the
 * entry and publishes it. Ended sessions leave records of their identifiers, so late messages
 * cannot revive them. A registration must come first, and tick applies deadlines when calls come
 * in.
 */
#include "KeloMacCore/Routes/ManagedRelayControl.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayHostRequest.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

using E = ManagedRelayControlError;
using managed_relay::addSaturating;
using managed_relay::isAccessCode;
using managed_relay::isEpoch;
using managed_relay::isLowerHex;
using managed_relay::isSessionID;

std::unexpected<E> fail(E error) { return std::unexpected(error); }

// Demands the exact key set, so a message with an extra or a missing field is refused. The size
// test plus containment is enough as long as the listed keys are distinct.
bool keysExactly(const JSONValue& value, std::initializer_list<std::string_view> keys) {
  const auto* object = value.asObject();
  if (!object || object->size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object->contains(key); });
}

// The "epochs" object of a prepare or grant: exactly host and viewer, each an epoch.
std::optional<std::pair<std::uint64_t, std::uint64_t>> readEpochs(const JSONValue& data) {
  // Host comes first in the returned pair and viewer second; prepare relies on that order when it
  // compares epochs.
  const JSONValue* epochs = data.find("epochs");
  if (!epochs || !keysExactly(*epochs, {"host", "viewer"})) return std::nullopt;
  const auto host = epochs->findInteger("host");
  const auto viewer = epochs->findInteger("viewer");
  if (!host || !viewer || !isEpoch(*host) || !isEpoch(*viewer)) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(*host), static_cast<std::uint64_t>(*viewer)};
}

// A missing field and one that fails isLowerHex at the given size both give nullopt, so callers
// need a single test.
std::optional<std::string> hexField(const JSONValue& data, std::string_view key, std::size_t size) {
  const std::string* text = data.findString(key);
  if (!text || !isLowerHex(*text, size)) return std::nullopt;
  return *text;
}

bool protocolIs(const JSONValue& data) {
  const std::string* text = data.findString("protocol");
  return text && *text == managed_relay::protocol;
}

// Builds the key that prepare looks up in retiredHostRequests_, so it must have the same form as
// the key() of a request and of a prompt. Viewer 5 and session 7 give 5:7.
std::string sessionKey(std::uint32_t viewer, std::uint32_t sessionID) {
  return std::to_string(viewer) + ":" + std::to_string(sessionID);
}

}  // namespace

// Refuses to build a control unless the evidence is present, valid and reports system TLS. The
// constructor repeats none of these tests.
std::expected<std::unique_ptr<ManagedRelayControl>, ManagedRelayControlError> ManagedRelayControl::make(
    ManagedRelayControlContext context, NodeHost nodeHost, const Clock& clock) {
  const auto& evidence = context.evidence;
  const bool trusted =
      evidence && evidence->valid() && evidence->protection() == GatewayConnectionProtection::systemTLS;
  if (!trusted) return fail(E::untrustedChannel);
  return std::unique_ptr<ManagedRelayControl>(new ManagedRelayControl(std::move(context), std::move(nodeHost), clock));
}

ManagedRelayControlFactory ManagedRelayControl::factory(const InstallationSettings& settings, const Clock& clock) {
  // The settings are copied into the closure, but the clock is captured by reference and the
  // control keeps its address, so the clock must outlive the factory and the controls it makes.
  return [settings, &clock](ManagedRelayControlContext context)
             -> std::expected<std::unique_ptr<ManagedRelayControlling>, ManagedRelayControlError> {
    auto made = make(std::move(context),
                     [settings](UnifiedKeloRelayNode node) { return unifiedKeloRelayHost(node, settings); }, clock);
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<ManagedRelayControlling>(std::move(*made));
  };
}

// Without a store in the context the control uses the shared SessionE2EStore. A store that is
// passed in comes as a plain pointer and must outlive the control.
ManagedRelayControl::ManagedRelayControl(ManagedRelayControlContext context, NodeHost nodeHost, const Clock& clock)
    : code_(context.code),
      evidence_(std::move(context.evidence)),
      hostPolicy_(std::move(context.hostPolicy)),
      e2e_(context.e2e ? context.e2e : &SessionE2EStore::shared()),
      nodeHost_(std::move(nodeHost)),
      clock_(&clock),
      send_(std::move(context.send)),
      update_(std::move(context.update)) {}

// Grants and leases may still be held elsewhere, so they are switched off here. Nothing is
// published and the server gets no end message; a caller that wants those must call stop first.
ManagedRelayControl::~ManagedRelayControl() {
  if (registrationLease_) registrationLease_->deactivate();
  for (auto& [sid, item] : expected_) item.lease->deactivate();
  for (auto& [binding, entry] : entries_) {
    if (entry.grant) entry.grant->retire();
    entry.lease->deactivate();
    if (entry.viewerRequestLease) entry.viewerRequestLease->deactivate();
  }
}

// ---------------------------------------------------------------- basics

std::uint64_t ManagedRelayControl::now() const {
  // Nanoseconds since the clock's own epoch. Deadlines and the receivedAt arguments are compared
  // with this value, so they must come from the same clock.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

bool ManagedRelayControl::current() const { return evidence_ && evidence_->valid(); }

// Stricter than current(): the protection must be system TLS as well. Both read the evidence
// afresh, so the answer can change between two calls.
bool ManagedRelayControl::authority() const {
  return evidence_ && evidence_->protection() == GatewayConnectionProtection::systemTLS && evidence_->valid();
}

void ManagedRelayControl::publish(ManagedRelayUpdate update) {
  if (update_) update_(std::move(update));
}

// With no send callback the event is dropped, and the caller gets no sign of it.
void ManagedRelayControl::send(std::string name, JSONValue::Object data) {
  if (send_) send_(GatewayEvent{std::move(name), JSONValue(std::move(data))});
}

void ManagedRelayControl::sendEnd(const ManagedRelayPrompt& prompt) {
  send("managedRelay.end", {{"binding", prompt.binding}, {"sessionId", static_cast<std::int64_t>(prompt.sessionID)}});
}

// A scan, because entries_ is keyed by binding and not by prompt id. The pointer leads into the
// map and is valid only until that entry is erased.
const ManagedRelayControl::Entry* ManagedRelayControl::entryByPrompt(const UUID& id) const {
  for (const auto& [binding, entry] : entries_) {
    if (entry.prompt->id == id) return &entry;
  }
  return nullptr;
}

// A retired number stays refused until a new registration clears the set; tick does not age it
// out. The ambiguity note goes too, since it matters just while a local viewer session uses the
// number.
void ManagedRelayControl::retireSessionID(std::uint32_t sessionID) {
  retiredSessionIDs_.insert(sessionID);
  ambiguousViewerEnds_.erase(sessionID);
}

// Drops the records closest to expiry until the map fits: with two records over maxRetired, the
// two with the smallest times go.
void ManagedRelayControl::trim(std::map<std::string, std::uint64_t>& map) {
  while (map.size() > maxRetired) {
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    map.erase(oldest);
  }
}

std::shared_ptr<ManagedRegistrationLease> ManagedRelayControl::currentRegistrationLease() const {
  // A lease that exists but no longer holds is reported as none, so callers need to test just one
  // pointer.
  return registrationLease_ && registrationLease_->holds() ? registrationLease_ : nullptr;
}

bool ManagedRelayControl::identifierAvailable(std::uint32_t sessionID) const {
  // A set, because a host request and its entry share one number and must count once. A number
  // already in use passes even at the limit, as it takes no new slot. A new one with 3 retired and
  // 2 in use needs maxSessionIDs to be at least 6.
  std::set<std::uint32_t> inUse;
  for (const auto& [sid, item] : expected_) inUse.insert(sid);
  for (const auto& [binding, entry] : entries_) inUse.insert(entry.prompt->sessionID);
  for (const auto& [key, request] : hostRequests_) inUse.insert(request->sessionID());
  if (inUse.contains(sessionID)) return true;
  return retiredSessionIDs_.size() + inUse.size() < maxSessionIDs;
}

// ---------------------------------------------------------------- viewer begin and host approval

std::expected<void, ManagedRelayControlError> ManagedRelayControl::begin(std::uint32_t host, std::uint32_t sessionID,
                                                                         bool sendCommand) {
  if (!ready()) return fail(E::notReady);
  tick();
  // tick may just have stopped the control, so stopped_ is tested after it. viewerQuarantined_ is
  // set by gatewayError and blocks new viewer sessions until the next registration.
  if (viewerQuarantined_ || stopped_) return fail(E::notReady);
  if (!isAccessCode(host) || host == code_ || sessionID == 0) return fail(E::wrongScope);
  if (!identifierAvailable(sessionID)) return fail(E::notReady);
  // The number must be free in both roles, because relayed session.end messages identify a session
  // by number and codes, without a binding. Retired numbers are refused as well, so a late message
  // for an old session cannot hit a new one.
  const bool hostRequestUses = std::any_of(hostRequests_.begin(), hostRequests_.end(),
                                           [&](const auto& item) { return item.second->sessionID() == sessionID; });
  const bool entryUses = std::any_of(entries_.begin(), entries_.end(),
                                     [&](const auto& item) { return item.second.prompt->sessionID == sessionID; });
  if (expected_.contains(sessionID) || retiredSessionIDs_.contains(sessionID) || hostRequestUses || entryUses)
    return fail(E::busy);
  if (expected_.size() + entries_.size() > maxOpen) return fail(E::busy);
  if (!registrationLease_) return fail(E::notReady);
  auto registration = registrationLease_;
  // The request's lease is built around a check of the registration lease in force now, which ties
  // it to this registration and not to a later one.
  auto lease = std::make_shared<ManagedRegistrationLease>([registration] { return registration->holds(); });
  expected_[sessionID] = Expected{host, addSaturating(now(), expectedLifetime), std::move(lease)};
  // With sendCommand false the request is recorded without telling the gateway; prepare still
  // needs that record to accept the session.
  if (sendCommand) {
    send("managedRelay.begin",
         {{"hostCode", static_cast<std::int64_t>(host)}, {"sessionId", static_cast<std::int64_t>(sessionID)}});
  }
  return {};
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::approve(const UUID& promptID, bool inputRequested) {
  if (!ready()) return fail(E::notReady);
  tick();
  const std::uint64_t t = now();
  for (auto& [binding, entry] : entries_) {
    if (entry.prompt->id != promptID) continue;
    // The viewer's request must be attached, match the prompt and be within its own deadline as
    // well as the entry's. A second approve fails because authorized is already set.
    if (entry.prompt->role != ManagedRelayRole::host || !entry.request || !entry.request->matches(*entry.prompt) ||
        t >= entry.request->deadline() || entry.authorized || entry.grant || t >= entry.deadline)
      return fail(E::wrongScope);
    entry.authorized = true;
    entry.inputRequested = inputRequested;
    // Approval swaps the waiting deadline for the final one. That was counted from the prepare, so
    // approving late does not add to the total time for the grant to arrive.
    entry.deadline = entry.finalDeadline;
    send("managedRelay.authorize",
         {{"binding", entry.prompt->binding}, {"sessionId", static_cast<std::int64_t>(entry.prompt->sessionID)}});
    return {};
  }
  return fail(E::wrongScope);
}

// ---------------------------------------------------------------- expiry, retirement, stop

void ManagedRelayControl::tick() {
  // Evidence that is no longer valid stops the control here, which is why prepare, grant and
  // hostRequest test ready() again after calling tick.
  if (stopped_ || !current()) return stop(true);
  const std::uint64_t t = now();
  // Keys are collected first, because the loop below erases from the map walked here.
  std::vector<std::string> lapsed;
  for (const auto& [key, request] : hostRequests_) {
    if (t >= request->deadline()) lapsed.push_back(key);
  }
  for (const auto& key : lapsed) {
    const auto& request = hostRequests_.at(key);
    // A lapsed request whose host entry still exists is dropped without retiring its session
    // number, since the entry goes on using it. retire records both the key and the number when
    // the entry ends.
    const bool held = std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
      return item.second.prompt->role == ManagedRelayRole::host &&
             item.second.prompt->sessionID == request->sessionID() && item.second.prompt->viewerCode == request->viewer();
    });
    if (held)
      hostRequests_.erase(key);
    else
      retireHostRequest(key);
  }
  std::erase_if(retiredHostRequests_, [t](const auto& item) { return item.second <= t; });
  std::erase_if(retired_, [t](const auto& item) { return item.second <= t; });
  for (auto it = expected_.begin(); it != expected_.end();) {
    // The successor is taken before endExpected erases the current element; erasing from a
    // std::map leaves its other iterators valid.
    auto next = std::next(it);
    if (t >= it->second.deadline) endExpected(it, E::expired);
    it = next;
  }
  std::vector<std::string> due;
  for (const auto& [binding, entry] : entries_) {
    // Once granted, an entry no longer follows its own deadline: the grant tells whether it ran
    // out before being taken. Without a grant, reaching the deadline exactly counts as expired.
    if (entry.grant ? entry.grant->expiredUntaken() : t >= entry.deadline) due.push_back(binding);
  }
  for (const auto& binding : due) retire(binding, E::expired, true);
}

void ManagedRelayControl::endExpected(std::map<std::uint32_t, Expected>::iterator it,
                                      std::optional<ManagedRelayControlError> reason) {
  // Number and lease are copied out before the erase destroys the element. The update is published
  // last, so its handler finds the request already gone.
  const std::uint32_t sessionID = it->first;
  auto lease = it->second.lease;
  expected_.erase(it);
  retireSessionID(sessionID);
  lease->deactivate();
  publish(ManagedRelayUpdate{ManagedRelayUpdate::Ended{sessionID, reason}});
}

// Takes the binding by value because callers pass a key or a prompt field that belongs to the very
// entry being erased. An unknown binding is ignored, so a second call does nothing.
void ManagedRelayControl::retire(std::string binding, std::optional<ManagedRelayControlError> reason,
                                 bool notifyServer) {
  auto found = entries_.find(binding);
  if (found == entries_.end()) return;
  Entry entry = std::move(found->second);
  entries_.erase(found);
  if (entry.prompt->role == ManagedRelayRole::host) retireHostRequest(entry.prompt->key());
  retireSessionID(entry.prompt->sessionID);
  // For a reconnecting viewer the end is published before the grant and leases are switched off.
  // For other reasons it comes last, after that and after the message to the server.
  if (reason == E::reconnecting) publish(ManagedRelayUpdate{ManagedRelayUpdate::SessionEnded{entry.prompt, reason}});
  if (entry.grant) entry.grant->retire();
  entry.lease->deactivate();
  if (entry.viewerRequestLease) entry.viewerRequestLease->deactivate();
  // The binding is remembered so that prepare answers busy if it is offered again before the
  // record expires.
  retired_[binding] = addSaturating(now(), retiredLifetime);
  trim(retired_);
  // stop sets stopped_ before it retires entries, so nothing is sent from here then; stop sends
  // the end messages itself.
  if (notifyServer && current() && !stopped_) sendEnd(*entry.prompt);
  if (reason != E::reconnecting) publish(ManagedRelayUpdate{ManagedRelayUpdate::SessionEnded{entry.prompt, reason}});
}

// The key is recorded even when no request is stored, which keeps out a request that arrives after
// its host entry has ended.
void ManagedRelayControl::retireHostRequest(const std::string& key) {
  auto found = hostRequests_.find(key);
  if (found != hostRequests_.end()) {
    retireSessionID(found->second->sessionID());
    hostRequests_.erase(found);
  }
  retiredHostRequests_[key] = addSaturating(now(), retiredLifetime);
  trim(retiredHostRequests_);
}

// An empty reason marks an end that was asked for, not a failure. A prompt id without an entry is
// ignored.
void ManagedRelayControl::end(const UUID& promptID) {
  if (const Entry* entry = entryByPrompt(promptID)) retire(entry->prompt->binding, std::nullopt, true);
}

void ManagedRelayControl::endViewerRequest(std::uint32_t sessionID) {
  // A prepared session is looked for first, then one still waiting. The return inside the loop
  // matters, as end erases the element being visited.
  for (const auto& [binding, entry] : entries_) {
    if (entry.prompt->role == ManagedRelayRole::viewer && entry.prompt->sessionID == sessionID)
      return end(entry.prompt->id);
  }
  auto found = expected_.find(sessionID);
  // No message goes to the server here, because managedRelay.end needs the binding that prepare
  // would have brought.
  if (found != expected_.end()) endExpected(found, std::nullopt);
}

void ManagedRelayControl::endPendingViewers(std::optional<ManagedRelayControlError> reason) {
  while (!expected_.empty()) endExpected(expected_.begin(), reason);
}

// Host requests that have no entry vanish without an update or a retirement record. Entries are
// taken from the front one at a time, since retire erases them and may run the update handler.
void ManagedRelayControl::retireAll(std::optional<ManagedRelayControlError> reason) {
  hostRequests_.clear();
  while (!entries_.empty()) retire(entries_.begin()->first, reason, false);
  endPendingViewers(reason);
}

void ManagedRelayControl::stop(bool notifyServer) {
  if (stopped_) return;
  // The prompts are saved before retireAll empties entries_, and the end messages go out last,
  // when the local state is already closed.
  std::vector<std::shared_ptr<const ManagedRelayPrompt>> ends;
  if (notifyServer && current()) {
    for (const auto& [binding, entry] : entries_) ends.push_back(entry.prompt);
  }
  if (registrationLease_) registrationLease_->deactivate();
  registrationLease_.reset();
  // Set before retireAll, so that a callback reaching stop again returns at once and retire sends
  // nothing. No method here clears it: a stopped control stays stopped.
  stopped_ = true;
  retireAll(E::notReady);
  epoch_.reset();
  for (const auto& prompt : ends) sendEnd(*prompt);
}

// ---------------------------------------------------------------- accessors

std::shared_ptr<ManagedRegistrationLease> ManagedRelayControl::viewerRequestLease(
    std::uint32_t sessionID, std::optional<std::uint32_t> host) const {
  if (!currentRegistrationLease()) return nullptr;
  auto found = expected_.find(sessionID);
  // The same lease object is returned before and after prepare, which moves it from expected_ into
  // the entry, so a holder need not fetch it again. If a host is given it must match.
  if (found != expected_.end() && (!host || *host == found->second.host)) return found->second.lease;
  for (const auto& [binding, entry] : entries_) {
    if (entry.prompt->role == ManagedRelayRole::viewer && entry.prompt->sessionID == sessionID &&
        (!host || entry.prompt->hostCode == *host))
      return entry.viewerRequestLease;
  }
  return nullptr;
}

std::shared_ptr<const ManagedRelayPrompt> ManagedRelayControl::currentHostPrompt(const UUID& promptID) const {
  // The prompt is withheld as soon as the evidence or the registration lease fails, even if no
  // tick has yet removed the entry.
  if (stopped_ || !current() || !currentRegistrationLease()) return nullptr;
  const Entry* entry = entryByPrompt(promptID);
  if (!entry || entry->prompt->role != ManagedRelayRole::host) return nullptr;
  return entry->prompt;
}

std::optional<AppleHostResumeRequest> ManagedRelayControl::hostContinuationRequest(const UUID& promptID) const {
  auto prompt = currentHostPrompt(promptID);
  if (!prompt) return std::nullopt;
  const Entry& entry = entries_.at(prompt->binding);
  const std::uint64_t t = now();
  // A continuation exists only between the attachment of the request and its approval, and before
  // both deadlines.
  if (entry.authorized || entry.grant || t >= entry.deadline || !entry.request || t >= entry.request->deadline())
    return std::nullopt;
  return entry.request->continuation(*prompt);
}

std::shared_ptr<ManagedRegistrationLease> ManagedRelayControl::hostAcknowledgementLease(
    const ManagedRelayHostSession& session) const {
  if (!session.authorization || !session.admission) return nullptr;
  const UUID id = session.authorization->prompt().id;
  if (!currentHostPrompt(id) || !session.authorization->valid()) return nullptr;
  // The admission's state, the authorization and the entry here must all agree: the entry has to
  // be approved and its grant has to own this very session. The result is the registration lease,
  // so the acknowledgement is bound to the current registration.
  if (!session.admission->joined() || !session.admission->active() || !session.admission->authorized()) return nullptr;
  const Entry* entry = entryByPrompt(id);
  if (!entry || !entry->authorized || !entry->grant || !entry->grant->owns(session)) return nullptr;
  return currentRegistrationLease();
}

std::expected<ManagedHostAcknowledgement, ManagedRelayControlError> ManagedRelayControl::hostAcknowledgement(
    const ManagedRelayHostSession& session) const {
  auto lease = hostAcknowledgementLease(session);
  if (!lease) return std::unexpected(ManagedRelayControlError::wrongScope);
  auto ack = session.acknowledgement();
  if (!ack) return std::unexpected(ack.error());
  // The check captures the lease, admission and authorization but not the control, so it does not
  // depend on the control staying alive, and it reads their state anew at each call.
  auto holds = [lease, admission = session.admission, authorization = session.authorization] {
    return lease->holds() && authorization->valid() && admission->joined() && admission->active() &&
           admission->authorized();
  };
  return ManagedHostAcknowledgement{std::move(*ack), session.prompt.hostCode, std::move(holds)};
}

// ---------------------------------------------------------------- inbound gateway events

void ManagedRelayControl::receive(const GatewayEvent& event, std::uint64_t receivedAt) {
  // An arrival time later than now means the two times do not fit one clock; the control stops, as
  // it does for evidence that is no longer valid.
  if (stopped_ || !current() || now() < receivedAt) return stop(true);
  std::expected<void, E> result;
  if (!event.data.isObject()) {
    result = fail(E::invalidMessage);
  } else if (event.event == "managedRelay.registered") {
    result = registered(event.data);
  } else if (event.event == "managedRelay.prepare") {
    result = prepare(event.data);
  } else if (event.event == "managedRelay.grant") {
    result = grant(event.data, receivedAt);
  } else if (event.event == "managedRelay.ended") {
    result = ended(event.data);
  } else if (event.event == "managedRelay.error") {
    result = gatewayError(event.data);
  } else {
    result = fail(E::invalidMessage);
  }
  if (result) return;
  // A bad registration leaves no scope to work in, so it stops the control before the rejection is
  // published. Other bad messages are just reported here.
  if (event.event == "managedRelay.registered") stop(true);
  publish(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{result.error()}});
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::registered(const JSONValue& data) {
  if (!keysExactly(data, {"protocol", "accessCode", "connectionEpoch"}) || !protocolIs(data)) return fail(E::wrongScope);
  const auto code = data.findInteger("accessCode");
  const auto epoch = data.findInteger("connectionEpoch");
  if (!code || *code != code_ || !epoch || !isEpoch(*epoch)) return fail(E::wrongScope);
  const auto value = static_cast<std::uint64_t>(*epoch);
  // A repeat of the current epoch resets nothing and does not publish Ready again.
  if (epoch_ == value) return {};
  // An earlier epoch is rejected but returned as success, since an error would make receive stop
  // the control. After 5 and then 6, a second 5 is rejected and 6 stays in force.
  if (seenEpochs_.contains(value)) {
    publish(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{E::wrongScope}});
    return {};
  }
  // Seen epochs are not forgotten, because forgetting one would let it be accepted again. When the
  // set is full the control stops instead.
  if (seenEpochs_.size() >= maxEpochs) {
    stop(true);
    publish(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{E::notReady}});
    return {};
  }
  // A new epoch voids the old one: its lease goes first, then its sessions end without messages to
  // the server. Session numbers become usable again, while retired_ is kept, so old bindings stay
  // refused until their records expire.
  if (epoch_) {
    if (registrationLease_) registrationLease_->deactivate();
    retireAll(E::wrongScope);
    retiredHostRequests_.clear();
  }
  retiredSessionIDs_.clear();
  ambiguousViewerEnds_.clear();
  viewerQuarantined_ = false;
  seenEpochs_.insert(value);
  auto evidence = evidence_;
  registrationLease_ = std::make_shared<ManagedRegistrationLease>([evidence] { return evidence && evidence->valid(); });
  epoch_ = value;
  publish(ManagedRelayUpdate{ManagedRelayUpdate::Ready{value}});
  return {};
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::prepare(const JSONValue& data) {
  if (!ready()) return fail(E::notReady);
  tick();
  if (!ready()) return fail(E::notReady);
  if (!keysExactly(data, {"protocol", "binding", "sessionId", "hostCode", "viewerCode", "epochs"}) || !protocolIs(data))
    return fail(E::wrongScope);
  const auto binding = hexField(data, "binding", 32);
  const auto sessionID = data.findInteger("sessionId");
  const auto hostCode = data.findInteger("hostCode");
  const auto viewerCode = data.findInteger("viewerCode");
  const auto epochs = readEpochs(data);
  if (!binding || !sessionID || !isSessionID(*sessionID) || !hostCode || !isAccessCode(*hostCode) || !viewerCode ||
      !isAccessCode(*viewerCode) || *viewerCode == *hostCode || !epochs)
    return fail(E::wrongScope);
  const auto sid = static_cast<std::uint32_t>(*sessionID);
  const auto host = static_cast<std::uint32_t>(*hostCode);
  const auto viewer = static_cast<std::uint32_t>(*viewerCode);
  ManagedRelayRole role;
  // The role follows from which side carries this access code and the current epoch; a prepare
  // made for an earlier registration matches neither. The codes were checked to differ, so both
  // roles cannot match.
  if (code_ == host && epoch_ == epochs->first)
    role = ManagedRelayRole::host;
  else if (code_ == viewer && epoch_ == epochs->second)
    role = ManagedRelayRole::viewer;
  else
    return fail(E::wrongScope);

  if (role == ManagedRelayRole::host) {
    // The collision test comes before the others because it also notes an ambiguous peer for
    // receiveSession.
    if (auto collision = rejectViewerCollision(sid, viewer); !collision) return collision;
    if (retiredSessionIDs_.contains(sid)) return fail(E::wrongScope);
    if (!identifierAvailable(sid)) return fail(E::notReady);
    if (retiredHostRequests_.contains(sessionKey(viewer, sid))) return fail(E::wrongScope);
  }
  if (auto existing = entries_.find(*binding); existing != entries_.end()) {
    // A repeat with identical fields succeeds without a second Prepared. The same binding with
    // other details is refused and the existing entry stays as it is.
    const auto& p = *existing->second.prompt;
    if (p.sessionID == sid && p.hostCode == host && p.viewerCode == viewer && p.hostEpoch == epochs->first &&
        p.viewerEpoch == epochs->second)
      return {};
    return fail(E::wrongScope);
  }
  if (retired_.contains(*binding)) return fail(E::busy);
  const std::uint64_t t = now();
  std::shared_ptr<ManagedRegistrationLease> requestLease;
  if (role == ManagedRelayRole::host) {
    // While one host entry exists a further host session is refused as busy; viewer sessions are
    // not held to that rule.
    const bool hostEntry = std::any_of(entries_.begin(), entries_.end(),
                                       [](const auto& item) { return item.second.prompt->role == ManagedRelayRole::host; });
    if (expected_.size() + entries_.size() > maxOpen || hostEntry) return fail(E::busy);
  } else {
    auto found = expected_.find(sid);
    // A viewer accepts a prepare only for a request that begin recorded, naming the same host and
    // not yet past its deadline. The request is used up and its lease passes to the entry.
    if (found == expected_.end() || found->second.host != host || found->second.deadline <= t) return fail(E::wrongScope);
    requestLease = found->second.lease;
    expected_.erase(found);
  }
  auto id = UUID::random();
  if (!id) return fail(E::notReady);
  auto prompt = std::make_shared<const ManagedRelayPrompt>(
      ManagedRelayPrompt{*id, *binding, sid, host, viewer, epochs->first, epochs->second, role});
  Entry entry;
  entry.prompt = prompt;
  entry.finalDeadline = addSaturating(t, finalLifetime);
  // The lease outlives the control inside grants and admissions: it reads the evidence, not us.
  auto evidence = evidence_;
  entry.lease = std::make_shared<ManagedRelayLease>(
      [evidence] { return evidence && evidence->valid(); },
      [evidence] { return evidence && evidence->protection() == GatewayConnectionProtection::systemTLS && evidence->valid(); });
  // A host entry first gets the time allowed for approval, which approve replaces with
  // finalDeadline. A viewer has nothing to approve and gets the final time at once.
  entry.deadline = addSaturating(t, role == ManagedRelayRole::host ? hostEntryLifetime : finalLifetime);
  entry.viewerRequestLease = std::move(requestLease);
  entries_.emplace(*binding, std::move(entry));
  // The entry must be in the map by now, as notifyHost looks it up there. It publishes the host's
  // prompt once the viewer's request is attached; a viewer's prompt goes out directly below.
  if (role == ManagedRelayRole::host) return notifyHost(*binding);
  publish(ManagedRelayUpdate{ManagedRelayUpdate::Prepared{prompt}});
  return {};
}

// Joins a host entry with the viewer's request, whichever came first: prepare and hostRequest both
// call it. A missing half counts as success and waits for the other call. An entry that already
// has its request returns early, so Prepared is published once for it.
std::expected<void, ManagedRelayControlError> ManagedRelayControl::notifyHost(const std::string& binding) {
  auto found = entries_.find(binding);
  if (found == entries_.end() || found->second.prompt->role != ManagedRelayRole::host || found->second.request) return {};
  auto request = hostRequests_.find(found->second.prompt->key());
  if (request == hostRequests_.end()) return {};
  if (!request->second->matches(*found->second.prompt) || now() >= request->second->deadline())
    return fail(E::wrongScope);
  found->second.request = request->second;
  publish(ManagedRelayUpdate{ManagedRelayUpdate::Prepared{found->second.prompt}});
  return {};
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::rejectViewerCollision(std::uint32_t sessionID,
                                                                                         std::uint32_t peer) {
  // Looks for a local viewer session with this number, waiting or prepared, and notes the host it
  // is aimed at. Success means there is none.
  std::optional<std::uint32_t> host;
  if (auto found = expected_.find(sessionID); found != expected_.end()) {
    host = found->second.host;
  } else {
    for (const auto& [binding, entry] : entries_) {
      if (entry.prompt->role == ManagedRelayRole::viewer && entry.prompt->sessionID == sessionID) {
        host = entry.prompt->hostCode;
        break;
      }
    }
  }
  if (!host) return {};
  // If the remote viewer is also the host being viewed, a later end from it could mean either
  // session. Say this side views host B as session 7 and B opens its own session 7 towards this
  // side: B's end for 7 is then ambiguous, and receiveSession swallows it.
  if (*host == peer) ambiguousViewerEnds_[sessionID] = peer;
  return fail(E::busy);
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::grant(const JSONValue& data, std::uint64_t receivedAt) {
  if (!ready()) return fail(E::notReady);
  tick();
  if (!ready()) return fail(E::notReady);
  if (!keysExactly(data, {"protocol", "role", "sessionId", "hostCode", "viewerCode", "epochs", "roomId", "token", "port",
                          "channel", "ttlSeconds", "bootId", "nodeId", "host"}) ||
      !protocolIs(data))
    return fail(E::wrongScope);
  const std::string* room = data.findString("roomId");
  // The room id is the prefix followed by the binding: 37 characters less 32 of hex leave 5 for
  // the prefix. The binding then finds the entry.
  if (!room || room->size() != 37 || !room->starts_with(managed_relay::roomPrefix)) return fail(E::wrongScope);
  const std::string binding = room->substr(managed_relay::roomPrefix.size());
  if (!isLowerHex(binding, 32)) return fail(E::wrongScope);
  auto found = entries_.find(binding);
  // An entry takes one grant; a second is refused and cannot replace the first.
  if (found == entries_.end() || found->second.grant || now() >= found->second.deadline) return fail(E::wrongScope);
  Entry& entry = found->second;
  const ManagedRelayPrompt& p = *entry.prompt;
  const std::string* role = data.findString("role");
  const JSONValue expectedEpochs(JSONValue::Object{{"host", static_cast<std::int64_t>(p.hostEpoch)},
                                                   {"viewer", static_cast<std::int64_t>(p.viewerEpoch)}});
  // The grant must repeat the prepared prompt field by field. A missing integer is an empty
  // optional, which compares unequal, so absence needs no test of its own.
  if (!role || *role != rawValue(p.role) || data.findInteger("sessionId") != std::int64_t{p.sessionID} ||
      data.findInteger("hostCode") != std::int64_t{p.hostCode} ||
      data.findInteger("viewerCode") != std::int64_t{p.viewerCode} || !data.find("epochs") ||
      *data.find("epochs") != expectedEpochs)
    return fail(E::wrongScope);
  const auto ttl = data.findInteger("ttlSeconds");
  const std::string* nodeID = data.findString("nodeId");
  const auto parsedNode = unifiedKeloRelayNode(nodeID ? std::string_view(*nodeID) : std::string_view());
  if (!parsedNode) return fail(E::wrongScope);
  const UnifiedKeloRelayNode node = parsedNode.value();
  const std::string* nodeHost = data.findString("host");
  const auto bootID = hexField(data, "bootId", 32);
  const auto token = hexField(data, "token", 64);
  // The host name in the message must equal the one nodeHost_ gives for that node, so a grant
  // cannot point the session at another address.
  if (data.findInteger("port") != std::int64_t{unifiedKeloRelayPort} || data.findInteger("channel") != 0 || !ttl ||
      *ttl < 1 || *ttl > 20 || !nodeHost || nodeHost->empty() || !nodeHost_ || *nodeHost != nodeHost_(node) ||
      !bootID || !token)
    return fail(E::wrongScope);
  if (p.role == ManagedRelayRole::host && !entry.authorized) return fail(E::wrongScope);
  const std::uint64_t lifetime = static_cast<std::uint64_t>(*ttl) * second;
  // The lifetime counts from arrival, not from handling: a 20 second grant handled 3 seconds late
  // has 17 left. The first comparison keeps the sum from wrapping around.
  if (receivedAt > std::numeric_limits<std::uint64_t>::max() - lifetime || now() >= receivedAt + lifetime)
    return fail(E::expired);
  // The grant shares the entry's lease, so retire also switches off the lease of a grant already
  // handed out.
  entry.grant = std::make_shared<ManagedRelayGrant>(
      p, ManagedRelayGrant::Room{node, *nodeHost, *bootID, *room, *token}, entry.lease, receivedAt + lifetime, *clock_,
      entry.inputRequested);
  publish(ManagedRelayUpdate{ManagedRelayUpdate::Grant{entry.grant}});
  return {};
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::ended(const JSONValue& data) {
  if (!ready()) return fail(E::notReady);
  const auto binding = hexField(data, "binding", 32);
  const auto sessionID = data.findInteger("sessionId");
  if (!keysExactly(data, {"binding", "sessionId"}) || !binding || !sessionID || !isSessionID(*sessionID))
    return fail(E::invalidMessage);
  auto found = entries_.find(*binding);
  // The binding may have been retired here already, for instance when both sides end at once, so
  // an unknown one is no error.
  if (found == entries_.end()) return {};
  if (found->second.prompt->sessionID != *sessionID) return fail(E::wrongScope);
  // The server sent this end, so it is not told again.
  retire(*binding, std::nullopt, false);
  return {};
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::gatewayError(const JSONValue& data) {
  const std::string* error = keysExactly(data, {"error"}) ? data.findString("error") : nullptr;
  if (!error) return fail(E::invalidMessage);
  if (*error == "managed_session_not_ready" || *error == "managed_session_rejected") {
    if (!ready()) return fail(E::notReady);
    // The message holds nothing but the error, so it cannot be matched to one request. Viewer
    // sessions without a grant and waiting ones therefore all end, while host sessions and granted
    // viewers go on.
    viewerQuarantined_ = true;
    std::vector<std::string> bindings;
    for (const auto& [binding, entry] : entries_) {
      if (entry.prompt->role == ManagedRelayRole::viewer && !entry.grant) bindings.push_back(binding);
    }
    for (const auto& binding : bindings) retire(binding, E::notReady, true);
    endPendingViewers(E::notReady);
    publish(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{E::notReady}});
    return {};
  }
  if (*error == "managed_control_rejected") {
    // This error clears ungranted work in both roles. A request whose entry has a grant is kept,
    // and unlike above begin is not blocked afterwards.
    std::vector<std::string> keys;
    for (const auto& [key, request] : hostRequests_) {
      const bool granted = std::any_of(entries_.begin(), entries_.end(), [&](const auto& item) {
        return item.second.grant && item.second.request && item.second.request->key() == key;
      });
      if (!granted) keys.push_back(key);
    }
    for (const auto& key : keys) retireHostRequest(key);
    std::vector<std::string> bindings;
    for (const auto& [binding, entry] : entries_) {
      if (!entry.grant) bindings.push_back(binding);
    }
    for (const auto& binding : bindings) retire(binding, E::rejected, true);
    endPendingViewers(E::rejected);
    return {};
  }
  return fail(E::invalidMessage);
}

// ---------------------------------------------------------------- relayed session messages

bool ManagedRelayControl::receiveSession(const GatewayEvent& event, std::uint64_t receivedAt) {
  const auto* data = event.data.asObject();
  if (event.event != "relay" || !data || data->empty()) return false;
  const JSONValue& d = event.data;
  const bool marked = data->contains("managedRelayProtocol") || data->contains("managedRelayContext");
  const std::string* kind = d.findString("kind");
  const auto dest = d.findInteger("destUniqueId");
  const auto src = d.findInteger("srcUniqueId");
  const auto sid = d.findInteger("sessionId");
  const bool toMe = dest && *dest == code_;
  if (kind && (*kind == "session.end" || *kind == "session.init.nack") && toMe && sid && src) {
    auto ambiguous = ambiguousViewerEnds_.find(static_cast<std::uint32_t>(*sid));
    if (isSessionID(*sid) && ambiguous != ambiguousViewerEnds_.end() && ambiguous->second == *src) return true;
  }
  if (kind && *kind == "session.end" && toMe && src && sid) {
    // Both maps are searched, as a request can wait without an entry and an entry can outlive the
    // stored request.
    std::vector<std::string> keys;
    for (const auto& [key, request] : hostRequests_) {
      if (request->viewer() == *src && request->sessionID() == *sid) keys.push_back(key);
    }
    std::vector<std::string> bindings;
    for (const auto& [binding, entry] : entries_) {
      if (entry.prompt->role == ManagedRelayRole::host && entry.prompt->viewerCode == *src &&
          entry.prompt->sessionID == *sid)
        bindings.push_back(binding);
    }
    const std::string* reason = d.findString("reason");
    const bool reconnecting = reason && *reason == "viewer_reconnecting";
    for (const auto& binding : bindings) retire(binding, reconnecting ? std::optional(E::reconnecting) : std::nullopt, true);
    for (const auto& key : keys) {
      auto found = hostRequests_.find(key);
      // Retiring the entries above may already have removed this request and recorded its key.
      if (found == hostRequests_.end()) continue;
      retireSessionID(found->second->sessionID());
      hostRequests_.erase(found);
      retiredHostRequests_[key] = addSaturating(now(), retiredLifetime);
      trim(retiredHostRequests_);
    }
    // An end that matched nothing falls through, so the caller still gets it unless it carries one
    // of the managed fields.
    if (!keys.empty() || !bindings.empty()) return true;
  }
  if (!marked) return false;
  if (auto result = hostRequest(event, receivedAt); !result)
    publish(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{result.error()}});
  return true;
}

std::expected<void, ManagedRelayControlError> ManagedRelayControl::hostRequest(const GatewayEvent& event,
                                                                               std::uint64_t receivedAt) {
  if (!ready()) return fail(E::notReady);
  tick();
  if (!ready()) return fail(E::notReady);
  if (now() < receivedAt) return fail(E::expired);
  // The viewer's gateway client blanks the clear password fields and proves the password end to
  // end; the host takes the match from that proof.
  std::optional<SessionE2EStore::HostAcceptance> acceptance;
  std::string verified;
  if (const auto* fields = event.data.asObject(); fields && fields->contains("e2e")) {
    const auto candidates = hostPolicy_ ? hostPolicy_->candidates() : std::vector<std::string>{};
    // The proof is verified here but committed near the end, once the other checks have passed, so
    // a refused or repeated request does not commit it.
    auto checked = e2e_->verify(*fields, code_, candidates);
    if (!checked) return fail(checked.error() == SessionE2EError::authFailed ? E::rejected : E::wrongScope);
    verified = checked->password();
    acceptance.emplace(std::move(*checked));
  }
  auto read = ManagedRelayHostRequest::read(event, code_, *epoch_, receivedAt, hostPolicy_.get(),
                                            acceptance ? &verified : nullptr);
  // The password copy is wiped before the result is looked at, so the error return cannot skip
  // this step.
  secureZero(verified.data(), verified.size());
  if (!read) return fail(read.error());
  auto request = std::move(*read);
  if (now() >= request->deadline()) return fail(E::expired);
  if (auto collision = rejectViewerCollision(request->sessionID(), request->viewer()); !collision) return collision;
  const std::string key = request->key();
  if (retiredSessionIDs_.contains(request->sessionID()) || retiredHostRequests_.contains(key)) return fail(E::wrongScope);
  std::shared_ptr<const ManagedRelayHostRequest> known;
  if (auto found = hostRequests_.find(key); found != hostRequests_.end()) {
    known = found->second;
  } else {
    // tick can drop a lapsed request whose entry lives on, so the entries are searched as well.
    for (const auto& [binding, entry] : entries_) {
      if (entry.request && entry.prompt->viewerCode == request->viewer() &&
          entry.prompt->sessionID == request->sessionID()) {
        known = entry.request;
        break;
      }
    }
  }
  if (known) {
    // An identical repeat succeeds and changes nothing. A different request under the same viewer
    // and number ends the stored one and its entries, since the two contradict each other.
    if (known->same(*request)) return {};
    retireHostRequest(key);
    std::vector<std::string> bindings;
    for (const auto& [binding, entry] : entries_) {
      if (entry.prompt->viewerCode == request->viewer() && entry.prompt->sessionID == request->sessionID())
        bindings.push_back(binding);
    }
    for (const auto& binding : bindings) retire(binding, E::wrongScope, true);
    return fail(E::wrongScope);
  }
  if (hostRequests_.size() >= maxHostRequests) return fail(E::busy);
  if (!identifierAvailable(request->sessionID())) return fail(E::notReady);
  if (acceptance && !e2e_->commit(std::move(*acceptance))) return fail(E::wrongScope);
  hostRequests_.emplace(key, std::move(request));
  std::vector<std::string> bindings;
  // The bindings are copied because notifyHost publishes, and an update handler could change
  // entries_ during the loop. notifyHost ignores a binding that is gone by then.
  for (const auto& [binding, entry] : entries_) bindings.push_back(binding);
  for (const auto& binding : bindings) {
    if (auto attached = notifyHost(binding); !attached) return attached;
  }
  return {};
}

}  // namespace velmora
