/*
 * Runs both ends of the session key agreement and keeps the results in one map guarded by a mutex.
 * A viewer calls offer to put its key and proof into a request, then finish on the answer to
 * obtain the root. A host calls verify and then commit, or accept for both, and ack to put its key
 * and proof into the answer. After that, secret hands out the root and retain resets its expiry.
 * No timer runs: stale entries go when a later call purges.
 */
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "KeloMacCore/Platform/P256.hpp"
#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"

namespace velmora {

namespace {

using TimePoint = Clock::TimePoint;
using Object = JSONValue::Object;

// The role is part of the key, so one store can hold the viewer's and the host's entry for the
// same session id side by side.
struct Key {
  std::uint32_t sid;
  bool host;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// One role's side of a session. A viewer entry starts with key set and root and proof empty;
// finish clears key, fills both and replaces pub with the host's public key. A host entry is
// stored complete by commit and has no key.
struct State {
  std::optional<P256PrivateKey> key;  // viewer, until finish
  std::string pub;
  std::string binding;
  SecretBytes password;  // PSK text
  std::uint32_t peer = 0;
  bool host = false;
  TimePoint expires;
  SecretBytes root;  // hex text
  std::string proof;
  TimePoint created;
  bool retained = false;  // media read the root
};

bool isKind(const Object& fields, std::string_view kind) {
  auto it = fields.find("kind");
  if (it == fields.end()) return false;
  const std::string* text = it->second.asString();
  return text && *text == kind;
}

const std::string* stringField(const Object& fields, std::string_view key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : it->second.asString();
}

// A field that yields no string is treated like a missing one and takes the fallback.
std::string stringOr(const Object& fields, std::string_view key, std::string_view fallback) {
  const std::string* text = stringField(fields, key);
  return text ? *text : std::string(fallback);
}

struct OfferFields {
  std::string publicKey;
  std::string proof;
};

// The "e2e" object: exactly "version" (the integer 1), "publicKey" and "proof" (strings).
std::expected<OfferFields, SessionE2EError> e2eFields(const Object& fields) {
  auto it = fields.find("e2e");
  const Object* e2e = it == fields.end() ? nullptr : it->second.asObject();
  // The count makes the match exact: an extra member is refused just like a missing one.
  if (!e2e || e2e->size() != 3) return std::unexpected(SessionE2EError::updateRequired);
  // The two pointers below point into this local copy, so the strings must be copied into the
  // result before it goes out of scope.
  const JSONValue object(*e2e);
  const std::string* publicKey = object.findString("publicKey");
  const std::string* proof = object.findString("proof");
  if (object.findInteger("version") != 1 || !publicKey || !proof) {
    return std::unexpected(SessionE2EError::updateRequired);
  }
  return OfferFields{*publicKey, *proof};
}

JSONValue e2eObject(const std::string& publicKey, const std::string& proof) {
  return Object{{"version", 1}, {"publicKey", publicKey}, {"proof", proof}};
}

}  // namespace

// The helpers do not lock. Each caller must hold lock from the first look at states until it has
// finished with any reference or iterator into it.
struct SessionE2EStore::Impl {
  Limits limits;
  const Clock* clock = nullptr;
  std::mutex lock;
  std::map<Key, State> states;

  // Expired means strictly earlier than now: an entry expiring exactly now stays.
  void purge(TimePoint at) {
    std::erase_if(states, [at](const auto& item) { return item.second.expires < at; });
  }

  // The limit counts the entry a store would replace, too.
  bool full(bool host) const {
    if (states.size() >= limits.capacity) return true;
    std::size_t role = 0;
    // With a perRoleCapacity of 2 and two host entries, the host role is full while a viewer entry
    // may still fit, provided the total capacity is not reached.
    for (const auto& [key, state] : states) role += key.host == host ? 1 : 0;
    return role >= limits.perRoleCapacity;
  }

  // Makes room among the host's entries for an answer to a verified password: the oldest entry
  // that proves no password and that no media has read goes.
  bool evictUnproven() {
    auto oldest = states.end();
    for (auto it = states.begin(); it != states.end(); ++it) {
      const State& state = it->second;
      if (!it->first.host || !state.password.empty() || state.retained) continue;
      // The strict comparison keeps the first candidate when creation times are equal, which in
      // map order is the one with the lowest session id.
      if (oldest == states.end() || state.created < oldest->second.created) oldest = it;
    }
    if (oldest == states.end()) return false;
    states.erase(oldest);
    return true;
  }

  // Uses the same boundary as purge, but removes nothing. The pointer holds only while the entry
  // exists, so it must not be used after the lock is released.
  State* live(Key key, TimePoint at) {
    auto it = states.find(key);
    if (it == states.end() || it->second.expires < at) return nullptr;
    return &it->second;
  }
};

std::string SessionE2EStore::HostAcceptance::verificationCode() const {
  return SessionE2E::verificationCode(asText(root_));
}

// Only the address of the clock is kept, so the clock must outlive the store.
SessionE2EStore::SessionE2EStore(Limits limits, const Clock& clock) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->clock = &clock;
}

SessionE2EStore::SessionE2EStore() : SessionE2EStore(Limits{}) {}

SessionE2EStore::~SessionE2EStore() = default;

SessionE2EStore& SessionE2EStore::shared() {
  static SessionE2EStore store;
  return store;
}

// Reads an id from 1 to 4,294,967,295 given as an integer, a whole floating-point number or
// decimal text. Thus 7, "+7" and "007" all give 7, while 0, 7.5, "-7" and "7 " give nullopt.
// Callers can rely on a present value being nonzero.
std::optional<std::uint32_t> SessionE2EStore::uint32(const Object& fields, std::string_view key) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  const JSONValue& value = it->second;
  std::uint64_t n = 0;
  if (auto integer = value.asInteger()) {
    if (*integer < 1 || static_cast<std::uint64_t>(*integer) > max) return std::nullopt;
    n = static_cast<std::uint64_t>(*integer);
  } else if (auto number = value.asNumber()) {
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined.
    if (!std::isfinite(*number) || std::trunc(*number) != *number || *number < 1 ||
        *number > static_cast<double>(max)) {
      return std::nullopt;
    }
    n = static_cast<std::uint64_t>(*number);
  } else if (const std::string* text = value.asString()) {
    std::string_view digits = *text;
    // std::from_chars does not take a plus sign, so one is removed here. A second one fails the
    // digit test on the next line.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    std::uint32_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // Comparing end with the end of the text refuses trailing characters, and ec catches overflow
    // such as "4294967296".
    if (ec != std::errc() || end != digits.data() + digits.size() || parsed == 0) return std::nullopt;
    n = parsed;
  } else {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Builds the text that both roles mix into proofs and root. Session 7 from viewer 100 to host 200
// with default fields gives the lines bind-v1, 7, 100, 200, direct, tcp and the viewer's key. Ids
// are printed from their parsed values, so "007" and 7 bind alike, and a missing route equals an
// explicit "direct".
std::expected<std::string, SessionE2EError> SessionE2EStore::binding(const Object& fields, std::uint32_t viewer,
                                                                     std::uint32_t host,
                                                                     std::string_view viewerPub) {
  const auto sid = uint32(fields, "sessionId");
  if (!sid) return std::unexpected(SessionE2EError::binding);
  const std::string route = stringOr(fields, "route", "direct");
  const std::string transport = stringOr(fields, "transport", "tcp");
  // Besides refusing equal or zero ids, this limits route and transport to fixed words, so neither
  // can bring a line feed into the text and shift its lines.
  if (viewer == 0 || host == 0 || viewer == host || (route != "direct" && route != "relay") ||
      (transport != "tcp" && transport != "dt")) {
    return std::unexpected(SessionE2EError::binding);
  }
  std::string text(ProtocolLabels::bindingVersion);
  for (const std::string& line : {std::to_string(*sid), std::to_string(viewer), std::to_string(host), route,
                                  transport, std::string(viewerPub)}) {
    text += '\n';
    text += line;
  }
  return text;
}

// Turns a session.init request into an offer in place; other kinds pass through untouched. The
// request is changed only after the last step that returns an error, so a refused one keeps its
// original fields.
std::expected<void, SessionE2EError> SessionE2EStore::offer(Object& fields, std::uint32_t selfCode) {
  if (!isKind(fields, "session.init")) return {};
  const auto sid = uint32(fields, "sessionId");
  const auto host = uint32(fields, "destUniqueId");
  if (!sid || !host) return std::unexpected(SessionE2EError::binding);

  std::lock_guard guard(impl_->lock);
  const TimePoint now = impl_->clock->now();
  impl_->purge(now);
  const Key key{*sid, false};
  // A request that already carries an offer, with its entry still stored, is let through as it is.
  // A new key pair here would no longer fit the public key in that request. Without "e2e" the code
  // goes on and replaces the entry.
  if (impl_->states.contains(key) && fields.contains("e2e")) return {};
  if (impl_->full(false)) return std::unexpected(SessionE2EError::requestLimit);

  auto pair = P256PrivateKey::generate();
  if (!pair) return std::unexpected(toSessionE2EError(pair.error()));
  const std::string pub = SessionE2E::hex(pair->publicKey().x963());

  // Read in place: the PSK is never copied outside a wiping buffer.
  const std::string* pskField = stringField(fields, "pskHex");
  const ByteView pskBytes = pskField ? asBytes(*pskField) : ByteView();
  SecretBytes psk(pskBytes.begin(), pskBytes.end());
  // Decoding only checks the form, 64 hex characters. The hex text itself, not the decoded bytes,
  // serves as the password from here on.
  if (!psk.empty() && !SessionE2E::unhex(asText(psk), SessionE2E::rootSize)) {
    return std::unexpected(SessionE2EError::encoding);
  }
  auto text = binding(fields, selfCode, *host, pub);
  if (!text) return std::unexpected(text.error());

  fields["e2e"] = e2eObject(pub, SessionE2E::viewerProof(asText(psk), *text));
  // The proof above was made from the separate psk buffer, so the request can go on without the
  // PSK text and the password hash.
  fields["pskHex"] = "";
  fields.erase("passwordHash");

  State& state = impl_->states[key];
  // operator[] may return an existing entry; the reset clears its old root, proof and retained
  // mark.
  state = State{};
  state.key = std::move(*pair);
  state.pub = pub;
  state.binding = std::move(*text);
  state.password = std::move(psk);
  state.peer = *host;
  state.host = false;
  state.created = now;
  state.expires = now + impl_->limits.lifetime;
  return {};
}

// Checks an offer and does the host's key agreement without taking the lock or storing anything.
// The session exists for ack and secret only once the result has gone through commit.
std::expected<SessionE2EStore::HostAcceptance, SessionE2EError> SessionE2EStore::verify(
    const Object& fields, std::uint32_t selfCode, std::span<const std::string> passwords) const {
  const auto sid = uint32(fields, "sessionId");
  const auto viewer = uint32(fields, "srcUniqueId");
  if (!sid || !viewer) return std::unexpected(SessionE2EError::binding);
  auto offered = e2eFields(fields);
  if (!offered) return std::unexpected(offered.error());
  if (!SessionE2E::unhex(offered->publicKey, SessionE2E::publicKeySize)) {
    return std::unexpected(SessionE2EError::encoding);
  }
  // The host id is selfCode, not a field of the request, so an offer made for another host code
  // leads to a different binding here.
  auto text = binding(fields, *viewer, selfCode, offered->publicKey);
  if (!text) return std::unexpected(text.error());
  // An offer with an empty proof passes with an empty password, which commit later treats as
  // unproven.
  auto matched = SessionE2E::matchPassword(offered->proof, *text, passwords);
  if (!matched) return std::unexpected(matched.error());

  auto pair = P256PrivateKey::generate();
  if (!pair) return std::unexpected(toSessionE2EError(pair.error()));
  std::string pub = SessionE2E::hex(pair->publicKey().x963());
  auto root = SessionE2E::agreeRoot(*pair, offered->publicKey, *matched, *text, pub);
  if (!root) return std::unexpected(root.error());

  HostAcceptance acceptance;
  acceptance.sid_ = *sid;
  acceptance.viewer_ = *viewer;
  // The proof has to be computed before the binding text and pub are moved into the acceptance
  // below.
  acceptance.proof_ = SessionE2E::hostProof(asText(*root), *text, pub);
  acceptance.binding_ = std::move(*text);
  const ByteView matchedBytes = asBytes(*matched);
  acceptance.password_ = SecretBytes(matchedBytes.begin(), matchedBytes.end());
  // The plain string copy is wiped as soon as the acceptance holds the password in its own buffer.
  secureZero(matched->data(), matched->size());
  acceptance.pub_ = std::move(pub);
  acceptance.root_ = std::move(*root);
  return acceptance;
}

std::expected<std::string, SessionE2EError> SessionE2EStore::commit(HostAcceptance acceptance) {
  std::lock_guard guard(impl_->lock);
  const TimePoint now = impl_->clock->now();
  impl_->purge(now);
  const Key key{acceptance.sid_, true};
  // The binding includes the viewer's public key, so a match means the same offer came again. The
  // stored key, proof and root stay and the newly made ones are dropped, so ack keeps giving the
  // answer that it gave before.
  if (auto it = impl_->states.find(key); it != impl_->states.end() &&
                                          it->second.binding == acceptance.binding_ &&
                                          it->second.password == acceptance.password_) {
    return acceptance.password();
  }
  // The order matters: eviction is tried only when there is no room and the offer proved a
  // password. With two unproven, unretained host entries and a perRoleCapacity of 2, a third offer
  // with a password displaces the older one, while one without gets requestLimit.
  if (impl_->full(true) && (acceptance.password_.empty() || !impl_->evictUnproven() || impl_->full(true)))
    return std::unexpected(SessionE2EError::requestLimit);

  State& state = impl_->states[key];
  state = State{};
  state.pub = std::move(acceptance.pub_);
  state.binding = std::move(acceptance.binding_);
  state.password = acceptance.password_;
  state.peer = acceptance.viewer_;
  state.host = true;
  state.created = now;
  state.expires = now + impl_->limits.lifetime;
  state.root = std::move(acceptance.root_);
  state.proof = std::move(acceptance.proof_);
  return std::string(asText(state.password));
}

std::expected<std::string, SessionE2EError> SessionE2EStore::accept(const Object& fields, std::uint32_t selfCode,
                                                                    std::span<const std::string> passwords) {
  auto acceptance = verify(fields, selfCode, passwords);
  if (!acceptance) return std::unexpected(acceptance.error());
  return commit(std::move(*acceptance));
}

std::expected<void, SessionE2EError> SessionE2EStore::ack(Object& fields) {
  if (!isKind(fields, "session.init.ack") && !isKind(fields, "session.crypto.ready")) return {};
  const auto sid = uint32(fields, "sessionId");
  if (!sid) return std::unexpected(SessionE2EError::missingOffer);
  std::lock_guard guard(impl_->lock);
  impl_->purge(impl_->clock->now());
  auto it = impl_->states.find(Key{*sid, true});
  // A missing or invalid destUniqueId gives nullopt, which equals no peer, so the answer is filled
  // in only for the viewer that made the offer.
  if (it == impl_->states.end() || uint32(fields, "destUniqueId") != it->second.peer) {
    return std::unexpected(SessionE2EError::missingOffer);
  }
  fields["e2e"] = e2eObject(it->second.pub, it->second.proof);
  return {};
}

// Completes the viewer's side from the host's answer. The entry changes only after the host's
// proof has passed, so a wrong answer leaves the key in place and a correct one can still follow.
std::expected<void, SessionE2EError> SessionE2EStore::finish(const Object& fields) {
  const auto sid = uint32(fields, "sessionId");
  if (!sid) return std::unexpected(SessionE2EError::missingRequest);
  auto answer = e2eFields(fields);
  if (!answer) return std::unexpected(answer.error());

  std::lock_guard guard(impl_->lock);
  impl_->purge(impl_->clock->now());
  auto it = impl_->states.find(Key{*sid, false});
  if (it == impl_->states.end() || uint32(fields, "srcUniqueId") != it->second.peer) {
    return std::unexpected(SessionE2EError::missingRequest);
  }
  State& state = it->second;
  // A cleared key means that the session is already finished. The same answer delivered twice
  // succeeds without changing anything; a different one is refused, so the root cannot be swapped.
  if (!state.key) {
    const bool same = !state.root.empty() && state.pub == answer->publicKey &&
                      SessionE2E::constantEqual(state.proof, answer->proof);
    if (!same) return std::unexpected(SessionE2EError::ackReplay);
    return {};
  }
  auto root =
      SessionE2E::agreeRoot(*state.key, answer->publicKey, asText(state.password), state.binding, answer->publicKey);
  if (!root) return std::unexpected(root.error());
  // A matching proof shows that the host derived the same root, and with it used the same password
  // and binding.
  if (!SessionE2E::constantEqual(SessionE2E::hostProof(asText(*root), state.binding, answer->publicKey),
                                 answer->proof)) {
    return std::unexpected(SessionE2EError::transcriptAuthFailed);
  }
  state.key.reset();
  state.pub = answer->publicKey;
  state.proof = answer->proof;
  state.root = std::move(*root);
  return {};
}

// Returns a copy that stays usable after the lock is released. It is empty when there is no live
// entry and also while a viewer entry still waits for finish.
SecretBytes SessionE2EStore::secret(std::uint32_t sid, bool host) {
  std::lock_guard guard(impl_->lock);
  impl_->purge(impl_->clock->now());
  auto it = impl_->states.find(Key{sid, host});
  return it == impl_->states.end() ? SecretBytes() : it->second.root;
}

void SessionE2EStore::retain(std::uint32_t sid, bool host, std::chrono::seconds duration) {
  std::lock_guard guard(impl_->lock);
  const TimePoint now = impl_->clock->now();
  // An entry past its expiry is gone even if no purge has removed it yet.
  State* state = impl_->live(Key{sid, host}, now);
  if (state && !state->root.empty()) {
    // The expiry is set from now, not added to the old one, so a short duration can bring it
    // forward. Entries without a root are left alone, and the mark below keeps evictUnproven away
    // from this one.
    state->expires = now + duration;
    state->retained = true;
  }
}

void SessionE2EStore::forget(std::uint32_t sid, bool host) {
  std::lock_guard guard(impl_->lock);
  impl_->states.erase(Key{sid, host});
}

void SessionE2EStore::forgetHost(std::uint32_t sid, std::uint32_t viewer) {
  std::lock_guard guard(impl_->lock);
  auto it = impl_->states.find(Key{sid, true});
  // The session id alone is not enough: if another viewer's offer has since taken the same id, its
  // entry stays.
  if (it != impl_->states.end() && it->second.peer == viewer) impl_->states.erase(it);
}

std::string SessionE2EStore::verificationCode(std::uint32_t sid, bool host) {
  // secret takes the lock itself, and std::mutex is not recursive, so the lock must not be held
  // here. The returned copy lives until the end of the statement, which keeps the text view valid.
  return SessionE2E::verificationCode(asText(secret(sid, host)));
}

}  // namespace velmora
