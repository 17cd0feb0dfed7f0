/*
 * Tracks the file clipboard of one session: the remote side's current offer, and this side's query
 * for a target path. Validity hangs on a tree of leases, with the owner at the root, the
 * permission scope below it, and each offer or query below the scope, so ending one level ends all
 * beneath it. Public calls change state under one lock, build a numbered state record there, and
 * publish it after unlocking. A query moves from pending to a target that can be authorized once,
 * while a repeating tick expires whichever of the two is overdue.
 */
#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"

#include <algorithm>

#include "KeloMacCore/Platform/SecureRandom.hpp"

namespace velmora {

// A lease is valid only while it and all its ancestors are. Each lock is released before the
// parent's is taken, so the walk holds one at a time and invalidating a parent needs no list of
// its children.
bool PSCFileClipboardLease::isValid() const {
  for (const PSCFileClipboardLease* lease = this; lease; lease = lease->parent_.get()) {
    std::lock_guard guard(lease->lock_);
    if (!lease->valid_) return false;
  }
  return true;
}

void PSCFileClipboardLease::invalidate() {
  std::lock_guard guard(lock_);
  valid_ = false;
}

bool PSCFileClipboardOffer::available() const {
  std::lock_guard guard(lock_);
  return !used_ && lease_->isValid();
}

bool PSCFileClipboardTarget::available() const {
  const auto now = clock_.now();
  std::lock_guard guard(lock_);
  return !used_ && now < deadline_ && lease_->isValid();
}

std::expected<std::shared_ptr<PSCFileClipboard>, PSCDataError> PSCFileClipboard::make(std::uint32_t sessionID,
                                                                                    std::optional<UUID> context,
                                                                                    OnState onState, Timing timing) {
  std::uint64_t first = 0;
  // Zero is redrawn so that it never serves as a query id; beginQuery skips it as well when the
  // counter wraps.
  while (first == 0) {
    auto drawn = SecureRandom::uint64();
    if (!drawn) return std::unexpected(PSCDataError::io);
    first = *drawn;
  }
  auto machine = std::make_shared<PSCFileClipboard>(Key{}, sessionID, context, std::move(onState), timing, first);
  // Scheduling uses weak_from_this, which works only once the shared pointer exists, so it cannot
  // move into the constructor.
  machine->scheduleTick();
  return machine;
}

PSCFileClipboard::PSCFileClipboard(Key, std::uint32_t sessionID, std::optional<UUID> context, OnState onState,
                                   Timing timing, std::uint64_t firstID)
    : timing_(timing),
      onState_(std::move(onState)),
      context_(context),
      owner_(std::make_shared<PSCFileClipboardLease>(sessionID)),
      deadlineQueue_("velmora.apple.file-clipboard.deadline"),
      timer_(deadlineQueue_),
      scope_(std::make_shared<PSCFileClipboardLease>(sessionID, owner_)),
      nextID_(firstID) {}

PSCFileClipboard::~PSCFileClipboard() {
  timer_.cancel();
  owner_->invalidate();
  scope_->invalidate();
}

// Each tick arms the next, and a closed machine breaks the chain. The weak pointer keeps the timer
// from holding the machine alive.
void PSCFileClipboard::scheduleTick() {
  timer_.schedule(timing_.tick, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->expire();
    bool closed = false;
    {
      std::lock_guard guard(self->lock_);
      closed = self->closed_;
    }
    if (!closed) self->scheduleTick();
  });
}

// The caller must hold lock_. Clipboard and files permission are both required; either one alone
// leaves the feature unavailable.
bool PSCFileClipboard::allowedLocked() const {
  constexpr std::uint32_t both = clipboardBit | filesBit;
  return !closed_ && owner_->sessionID() != 0 && ready_ && (mask_ & both) == both && scope_->isValid();
}

PSCFileClipboard::Phase PSCFileClipboard::readyOrUnavailableLocked() const {
  return allowedLocked() ? Phase::ready : Phase::unavailable;
}

PSCFileClipboard::Phase PSCFileClipboard::clearedOrUnavailableLocked() const {
  return allowedLocked() ? Phase::cleared : Phase::unavailable;
}

// The caller must hold lock_. The sequence number is taken together with the state it describes,
// so records published from different threads can be put in order even if they arrive swapped. A
// pending query's id takes precedence over a target's.
PSCFileClipboardState PSCFileClipboard::changeLocked(Phase phase, std::optional<PSCDataError> error) {
  phase_ = phase;
  error_ = error;
  PSCFileClipboardState state;
  state.sessionID = owner_->sessionID();
  state.sequence = ++sequence_;
  state.owner = owner_;
  state.context = context_;
  state.phase = phase_;
  state.offer = offer_;
  state.target = target_;
  state.error = error_;
  if (pending_) {
    state.queryID = pending_->query.id;
  } else if (target_) {
    state.queryID = target_->id();
  }
  return state;
}

// Call this with lock_ released, so that the handler may call back into the machine.
void PSCFileClipboard::publish(const std::optional<PSCFileClipboardState>& state) const {
  if (state && onState_) onState_(*state);
}

// Invalidating the lease reaches anyone who still holds the offer or was given its lease by
// authorize. highestIntent_ stays, so dropping an offer does not let older intents back in.
void PSCFileClipboard::dropOfferLocked() {
  if (offer_) offer_->lease_->invalidate();
  offer_.reset();
  lastWire_.reset();
}

void PSCFileClipboard::dropTargetLocked() {
  if (target_) target_->lease_->invalidate();
  target_.reset();
}

void PSCFileClipboard::dropPendingLocked() {
  if (pending_) pending_->query.lease->invalidate();
  pending_.reset();
}

void PSCFileClipboard::setReady(std::uint32_t sessionID) {
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (closed_ || sessionID != owner_->sessionID()) return;
    ready_ = true;
    // The earlier error is carried over here, while setPermission clears it.
    state = changeLocked(readyOrUnavailableLocked(), error_);
  }
  publish(state);
}

void PSCFileClipboard::setPermission(std::uint32_t mask) {
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    constexpr std::uint32_t both = clipboardBit | filesBit;
    // Only a change in these two bits ends the running offer, query and target; other bits are
    // just recorded. The replaced scope also makes an intent or target that is being decoded right
    // now fail its scope comparison.
    if ((mask & both) != (mask_ & both)) {
      scope_->invalidate();
      scope_ = std::make_shared<PSCFileClipboardLease>(owner_->sessionID(), owner_);
      dropOfferLocked();
      dropTargetLocked();
      dropPendingLocked();
    }
    mask_ = mask;
    state = changeLocked(readyOrUnavailableLocked(), std::nullopt);
  }
  publish(state);
}

void PSCFileClipboard::receiveIntent(ByteView body) {
  std::shared_ptr<PSCFileClipboardLease> scope;
  {
    std::lock_guard guard(lock_);
    if (!allowedLocked()) return;
    // Decoding and drawing the id happen unlocked. The scope is remembered so that a permission
    // change in between, even one that was switched back, discards the result.
    scope = scope_;
  }
  auto intent = PSCClipboardFileWire::decodeIntent(body);
  std::optional<UUID> offerID;
  if (intent && !intent->cleared()) {
    auto id = UUID::random();
    if (!id) intent = std::unexpected(PSCDataError::io);
    else offerID = *id;
  }
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (!allowedLocked() || scope != scope_) return;
    // With highestIntent_ at 7, an intent with id 5 is ignored, id 7 with the same bytes is a
    // harmless repeat, id 7 with other bytes drops the offer and fails with integrity, and id 8
    // replaces the offer. A clear is accepted with id 7 or more, or with id 0, which leaves the
    // highest at 7.
    if (!intent) {
      dropOfferLocked();
      state = changeLocked(Phase::failed, intent.error());
    } else if (intent->id() != 0 && intent->id() < highestIntent_) {
      return;
    } else if (intent->id() == highestIntent_ && !intent->cleared()) {
      if (lastWire_ && std::equal(lastWire_->begin(), lastWire_->end(), body.begin(), body.end())) return;
      dropOfferLocked();
      state = changeLocked(Phase::failed, PSCDataError::integrity);
    } else {
      dropOfferLocked();
      highestIntent_ = std::max(highestIntent_, intent->id());
      lastWire_ = Bytes(body.begin(), body.end());
      if (intent->cleared()) {
        state = changeLocked(Phase::cleared, std::nullopt);
      } else {
        offer_ = std::make_shared<PSCFileClipboardOffer>(
            *offerID, std::move(*intent), std::make_shared<PSCFileClipboardLease>(owner_->sessionID(), scope_));
        state = changeLocked(Phase::offered, std::nullopt);
      }
    }
  }
  publish(state);
}

void PSCFileClipboard::receiveTarget(ByteView body) {
  // The time is taken on arrival, so time spent waiting for the lock or decoding does not count
  // against the deadline.
  const auto now = timing_.clock->now();
  std::shared_ptr<PSCFileClipboardLease> scope;
  std::shared_ptr<PSCFileClipboardLease> queryLease;
  Clock::TimePoint deadline;
  {
    std::lock_guard guard(lock_);
    if (!allowedLocked() || !pending_ || body.size() < 8) return;
    std::uint64_t id = 0;
    // The id is little-endian in the first eight bytes: 01 02 followed by six zeros gives 2 * 256
    // + 1 = 513. It is compared before the full decode, so a malformed reply to another query
    // cannot fail the current one.
    for (int i = 7; i >= 0; --i) id = (id << 8) | body[static_cast<std::size_t>(i)];
    if (id != pending_->query.id) return;
    scope = scope_;
    queryLease = pending_->query.lease;
    deadline = pending_->deadline;
  }
  auto target = PSCClipboardFileWire::decodeTarget(body);
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    // The lease pointer identifies the query across the unlocked decode. If it was cancelled or
    // replaced meanwhile, this reply is dropped silently.
    if (!allowedLocked() || scope != scope_ || !pending_ || pending_->query.lease != queryLease) return;
    if (now >= deadline) {
      dropPendingLocked();
      state = changeLocked(Phase::failed, PSCDataError::stale);
    } else if (!target) {
      dropPendingLocked();
      state = changeLocked(Phase::failed, target.error());
    } else if (!target->available()) {
      dropPendingLocked();
      dropTargetLocked();
      state = changeLocked(Phase::targetUnavailable, std::nullopt);
    } else {
      // The id is copied before the reset. dropPendingLocked would be wrong here, since it
      // invalidates the lease that the new target depends on.
      const std::uint64_t id = pending_->query.id;
      pending_.reset();  // the target keeps the query's lease
      target_ = std::make_shared<PSCFileClipboardTarget>(id, target->path, queryLease, now + timing_.targetDeadline,
                                                         *timing_.clock);
      state = changeLocked(Phase::targetReady, std::nullopt);
    }
  }
  publish(state);
}

// This works without permission too, in which case the phase becomes unavailable instead of
// cleared.
void PSCFileClipboard::clearRemoteOffer() {
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    dropOfferLocked();
    state = changeLocked(clearedOrUnavailableLocked(), std::nullopt);
  }
  publish(state);
}

std::expected<PSCFileClipboardQuery, PSCDataError> PSCFileClipboard::beginQuery() {
  const auto now = timing_.clock->now();
  PSCFileClipboardQuery query;
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (!allowedLocked()) return std::unexpected(PSCDataError::denied);
    if (pending_) return std::unexpected(PSCDataError::busy);
    // queryCount_ is not lowered when a query ends, so this caps the queries over the machine's
    // whole life, not those running at once.
    if (queryCount_ >= maximumQueries) return std::unexpected(PSCDataError::limit);
    query.id = nextID_;
    nextID_ = nextID_ == UINT64_MAX ? 1 : nextID_ + 1;
    ++queryCount_;
    dropTargetLocked();
    query.sessionID = owner_->sessionID();
    query.lease = std::make_shared<PSCFileClipboardLease>(owner_->sessionID(), scope_);
    // The stored copy and the returned query share one lease, so dropping the pending query also
    // invalidates it for the caller. With the old target dropped above, a pending query and a
    // target never exist together.
    pending_ = Pending{query, now + timing_.queryDeadline};
    state = changeLocked(Phase::querying, std::nullopt);
  }
  publish(state);
  return query;
}

void PSCFileClipboard::querySendFailed(const PSCFileClipboardQuery& query) {
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    // A failure reported late, after the query was answered, cancelled or replaced, matches
    // nothing and changes nothing.
    if (!pending_ || pending_->query.id != query.id || pending_->query.lease != query.lease) return;
    dropPendingLocked();
    state = changeLocked(Phase::failed, PSCDataError::io);
  }
  publish(state);
}

// The id may belong to the pending query or to the target it became. Cancelling a target that was
// already authorized invalidates the lease handed out for it.
void PSCFileClipboard::cancelQuery(std::uint64_t id) {
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    const bool pendingMatches = pending_ && pending_->query.id == id;
    const bool targetMatches = target_ && target_->id() == id;
    if (!pendingMatches && !targetMatches) return;
    dropPendingLocked();
    dropTargetLocked();
    state = changeLocked(readyOrUnavailableLocked(), std::nullopt);
  }
  publish(state);
}

std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError> PSCFileClipboard::authorize(
    const std::shared_ptr<PSCFileClipboardTarget>& target) {
  const auto now = timing_.clock->now();
  std::lock_guard guard(lock_);
  if (!allowedLocked() || !target || target != target_) return std::unexpected(PSCDataError::stale);
  // Locks are taken in the order machine, target, lease. available() starts at the target and
  // never takes the machine's lock, so the two cannot deadlock.
  std::lock_guard targetGuard(target->lock_);
  if (target->used_ || now >= target->deadline_ || !target->lease_->isValid()) {
    return std::unexpected(PSCDataError::stale);
  }
  // Marked under the target's lock, so of two callers one gets the lease and the other gets stale.
  // From here on the deadline no longer applies, and expire leaves the target alone.
  target->used_ = true;
  return target->lease_;
}

// Works like the target version, but an offer has no deadline: it lasts until it is used,
// replaced, cleared or its scope ends.
std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError> PSCFileClipboard::authorize(
    const std::shared_ptr<PSCFileClipboardOffer>& offer) {
  std::lock_guard guard(lock_);
  if (!allowedLocked() || !offer || offer != offer_) return std::unexpected(PSCDataError::stale);
  std::lock_guard offerGuard(offer->lock_);
  if (offer->used_ || !offer->lease_->isValid()) return std::unexpected(PSCDataError::stale);
  offer->used_ = true;
  return offer->lease_;
}

void PSCFileClipboard::expire() {
  const auto now = timing_.clock->now();
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (pending_ && now >= pending_->deadline) {
      dropPendingLocked();
      state = changeLocked(Phase::failed, PSCDataError::stale);
    } else if (target_) {
      bool expired = false;
      {
        std::lock_guard targetGuard(target_->lock_);
        // A used target is kept past its deadline, because its lease may be covering work in
        // progress.
        expired = !target_->used_ && now >= target_->deadline_;
      }
      if (!expired) return;
      dropTargetLocked();
      state = changeLocked(Phase::failed, PSCDataError::stale);
    }
  }
  publish(state);
}

void PSCFileClipboard::stop() {
  std::optional<PSCFileClipboardState> state;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    // Setting closed_ first makes later calls return early or be refused, so stopped is the last
    // state with a new sequence number. The previous error is kept in it, and a second stop
    // publishes nothing.
    closed_ = true;
    owner_->invalidate();
    scope_->invalidate();
    dropOfferLocked();
    dropTargetLocked();
    dropPendingLocked();
    state = changeLocked(Phase::stopped, error_);
  }
  // A tick takes lock_ itself, so the timer is cancelled after the lock is released.
  timer_.cancel();
  publish(state);
}

}  // namespace velmora
