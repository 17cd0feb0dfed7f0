/*
 * Moves frames from a producer to one approved peer through slots that go from reserved to queued
 * to in flight and are then removed. Control runs from arm() through broadcastStarted() and
 * approvePeer() to sharing; pause, stop, revocation or a gate's refusal withdraws the approval and
 * retires its slots. Gates run without the lock, so the frame operations first call verified(),
 * then lock again and repeat the match before touching a slot. Retired slots outlive their
 * approval and even their run, and keep using up the limits until they are finished.
 */
#include "KeloMacCore/Broadcast/IOSBroadcastSession.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace velmora {

// State of one approval, shared so that a thread inside the gate keeps it alive after a
// withdrawal. Matching compares the pointer, so a later approval is never taken for this one. Both
// sequence marks start at 0 with each approval, which lets a new peer's numbering begin again at
// 1.
struct IOSBroadcastSession::Context {
  std::uint64_t id;
  Run run;
  Owner owner;
  Gate gate;
  std::uint64_t lastReserved = 0;
  std::uint64_t lastCommitted = 0;
};

namespace {

constexpr std::array<std::pair<IOSBroadcastSession::Phase, std::string_view>, 6> kPhases{{
    {IOSBroadcastSession::Phase::idle, "idle"},
    {IOSBroadcastSession::Phase::armed, "armed"},
    {IOSBroadcastSession::Phase::awaitingPeerApproval, "awaitingPeerApproval"},
    {IOSBroadcastSession::Phase::sharing, "sharing"},
    {IOSBroadcastSession::Phase::paused, "paused"},
    {IOSBroadcastSession::Phase::finished, "finished"},
}};

// Without secure randomness the token is refused like any other refusal.
std::optional<UUID> freshNonce() {
  auto nonce = UUID::random();
  return nonce ? std::optional<UUID>(*nonce) : std::nullopt;
}

}  // namespace

std::string_view rawValue(IOSBroadcastSession::Phase phase) noexcept {
  // Both lookups read the same table, so a name written by rawValue() reads back as the same
  // phase.
  for (const auto& [value, raw] : kPhases)
    if (value == phase) return raw;
  return {};
}

std::optional<IOSBroadcastSession::Phase> iosBroadcastPhase(std::string_view raw) noexcept {
  for (const auto& [value, text] : kPhases)
    if (text == raw) return value;
  return std::nullopt;
}

std::expected<IOSBroadcastSession::Owner, IOSBroadcastSession::Failure> IOSBroadcastSession::Owner::make(
    UUID id, std::uint32_t peer, std::uint32_t sessionID, std::uint64_t gatewayEpoch) {
  if (peer < 100'000'000 || peer > 999'999'999 || sessionID == 0 || gatewayEpoch == 0)
    return std::unexpected(Failure::invalidOwner);
  return Owner(id, peer, sessionID, gatewayEpoch);
}

std::expected<std::shared_ptr<IOSBroadcastSession>, IOSBroadcastSession::Failure> IOSBroadcastSession::make(
    int maxFrames, std::int64_t maxFrameBytes, std::int64_t maxBytes, int maxOwners,
    std::uint64_t armLifetimeNanoseconds, Clock now) {
  // maxBytes may not be below maxFrameBytes, otherwise a frame of the largest permitted size could
  // not be reserved even with no slot held.
  if (maxFrames < 1 || maxFrames > maximumFrames || maxFrameBytes < 1 || maxFrameBytes > maximumFrameBytes ||
      maxBytes < maxFrameBytes || maxBytes > maximumBytes || maxOwners < 1 || maxOwners > maximumOwners ||
      armLifetimeNanoseconds < 1 || armLifetimeNanoseconds > maximumArmLifetime || !now)
    return std::unexpected(Failure::invalidLimits);
  // The instance id goes into each run and ticket, so tokens of another session object do not
  // match here.
  auto instance = UUID::random();
  if (!instance) return std::unexpected(Failure::invalidLimits);
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<IOSBroadcastSession>(new IOSBroadcastSession(
      *instance, maxFrames, maxFrameBytes, maxBytes, maxOwners, armLifetimeNanoseconds, std::move(now)));
}

IOSBroadcastSession::IOSBroadcastSession(UUID instance, int maxFrames, std::int64_t maxFrameBytes,
                                         std::int64_t maxBytes, int maxOwners, std::uint64_t armLifetime, Clock now)
    : instance_(instance),
      maxFrames_(maxFrames),
      maxFrameBytes_(maxFrameBytes),
      maxBytes_(maxBytes),
      maxOwners_(maxOwners),
      armLifetime_(armLifetime),
      now_(std::move(now)) {}

// Queued frames of the withdrawn approval are dropped; reserved and in-flight ones stay counted
// against the limits until their holders finish them.
void IOSBroadcastSession::retireLocked() {
  // Moving the epoch makes an approvePeer() that is still waiting for its gate give up.
  ++decisionEpoch_;
  context_.reset();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.phase == WorkPhase::queued) {
      it = entries_.erase(it);
      ++dropped_;
    } else {
      it->second.retired = true;
      it->second.payload.reset();
      ++it;
    }
  }
  queued_.clear();
}

void IOSBroadcastSession::removeLocked(std::unordered_map<UUID, Entry>::iterator entry) {
  std::erase(queued_, entry->first);
  entries_.erase(entry);
}

bool IOSBroadcastSession::approvableLocked(const Owner& owner, const Run& run, bool foreground) const {
  // Approval is possible while another peer is sharing and then replaces it. An owner id works
  // once per arming, so a peer that was paused or revoked needs an Owner with a new id.
  return runMatchesLocked(run) && (phase_ == Phase::awaitingPeerApproval || phase_ == Phase::sharing) &&
         foreground && !usedOwners_.contains(owner.id()) &&
         usedOwners_.size() < static_cast<std::size_t>(maxOwners_);
}

bool IOSBroadcastSession::matchesLocked(const std::shared_ptr<Context>& context, const Run& run,
                                        const Owner& owner) const {
  return context && phase_ == Phase::sharing && runMatchesLocked(run) && context_ == context &&
         context->owner == owner;
}

std::optional<IOSBroadcastSession::Run> IOSBroadcastSession::arm(bool foreground) {
  const std::uint64_t now = now_();
  std::lock_guard guard(lock_);
  // Refuses a clock value so high that adding the lifetime would wrap around and put the deadline
  // before the start.
  const bool fits = now <= std::numeric_limits<std::uint64_t>::max() - armLifetime_;
  // The nonce is drawn only when all conditions hold, so a wrong phase, a background call and
  // failed randomness end in the same single rejection.
  const auto nonce =
      foreground && fits && (phase_ == Phase::idle || phase_ == Phase::finished) ? freshNonce() : std::nullopt;
  if (!nonce) {
    ++rejected_;
    return std::nullopt;
  }
  run_ = Run{instance_, *nonce};
  phase_ = Phase::armed;
  // Only the owner ids are forgotten here; retired slots of the previous run stay in entries_ and
  // still take room.
  usedOwners_.clear();
  armedAt_ = now;
  armDeadline_ = now + armLifetime_;
  return run_;
}

bool IOSBroadcastSession::broadcastStarted(const Run& run) {
  const std::uint64_t now = now_();
  std::lock_guard guard(lock_);
  if (!runMatchesLocked(run) || phase_ != Phase::armed) return false;
  // Both ends count: armed at 1000 with a lifetime of 500, a start at 1500 is accepted and one at
  // 1501 finishes the run. A clock reading before armedAt_ finishes it too, and a new arm() is
  // then needed.
  if (armedAt_ <= now && now <= armDeadline_) {
    phase_ = Phase::awaitingPeerApproval;
    return true;
  }
  retireLocked();
  run_.reset();
  phase_ = Phase::finished;
  return false;
}

bool IOSBroadcastSession::approvePeer(const Owner& owner, const Run& run, bool foreground, Gate gate) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    if (!approvableLocked(owner, run, foreground)) return false;
    epoch = decisionEpoch_;
  }
  // The gate may be slow or call back into this session, so it runs between two locked checks.
  if (!gate || !gate(owner)) return false;
  std::lock_guard guard(lock_);
  // The phase alone is not enough: pause() and resume() during the gate call lead back to
  // awaitingPeerApproval, and only the changed epoch shows that this answer is stale.
  if (decisionEpoch_ != epoch || !approvableLocked(owner, run, foreground)) return false;
  // Withdraws the approval being replaced, if there is one, and moves the epoch so that a second
  // approval racing with this one fails.
  retireLocked();
  usedOwners_.insert(owner.id());
  context_ = std::make_shared<Context>(Context{++nextContext_, run, owner, std::move(gate)});
  phase_ = Phase::sharing;
  return true;
}

bool IOSBroadcastSession::pause(const Run& run) {
  std::lock_guard guard(lock_);
  if (!runMatchesLocked(run) || (phase_ != Phase::sharing && phase_ != Phase::awaitingPeerApproval)) return false;
  // The approval does not survive a pause; resume() only returns to waiting for a new one.
  retireLocked();
  phase_ = Phase::paused;
  return true;
}

bool IOSBroadcastSession::resume(const Run& run) {
  std::lock_guard guard(lock_);
  if (!runMatchesLocked(run) || phase_ != Phase::paused) return false;
  phase_ = Phase::awaitingPeerApproval;
  return true;
}

bool IOSBroadcastSession::stop(const Run& run) {
  std::lock_guard guard(lock_);
  // Works in any phase while the run is held; a second stop finds no run and answers false.
  if (!runMatchesLocked(run)) return false;
  retireLocked();
  run_.reset();
  phase_ = Phase::finished;
  return true;
}

bool IOSBroadcastSession::revokePeer(const Owner& owner, const Run& run) {
  std::lock_guard guard(lock_);
  if (phase_ != Phase::sharing || !runMatchesLocked(run) || !context_ || !(context_->owner == owner)) return false;
  retireLocked();
  phase_ = Phase::awaitingPeerApproval;
  return true;
}

std::shared_ptr<IOSBroadcastSession::Context> IOSBroadcastSession::verified(const Run& run, const Owner& owner) {
  std::shared_ptr<Context> context;
  {
    std::lock_guard guard(lock_);
    if (!matchesLocked(context_, run, owner)) return nullptr;
    context = context_;
  }
  // Several threads may be in the same gate at once, so the gate has to tolerate concurrent calls.
  const bool allowed = context->gate(owner);
  std::lock_guard guard(lock_);
  // An answer that arrives after its approval was withdrawn or replaced is discarded, so a late no
  // cannot revoke the next peer.
  if (!matchesLocked(context, run, owner)) return nullptr;
  if (allowed) return context;
  retireLocked();
  phase_ = Phase::awaitingPeerApproval;
  return nullptr;
}

std::optional<IOSBroadcastSession::Ticket> IOSBroadcastSession::reserveFrame(std::int64_t bytes,
                                                                              std::uint64_t sequence,
                                                                              const Run& run, const Owner& owner) {
  if (bytes < 1 || bytes > maxFrameBytes_ || sequence == 0) {
    std::lock_guard guard(lock_);
    ++rejected_;
    return std::nullopt;
  }
  const auto context = verified(run, owner);
  if (!context) return std::nullopt;
  std::lock_guard guard(lock_);
  // The lock was free after verified() returned, so the approval may have gone in between.
  if (!matchesLocked(context, run, owner)) return std::nullopt;
  // Counts every slot, retired ones too. With maxBytes_ at 100 and 80 held, a frame of 20 fits and
  // one of 21 is rejected.
  std::int64_t held = 0;
  for (const auto& [id, entry] : entries_) held += entry.byteCount;
  const bool room = entries_.size() < static_cast<std::size_t>(maxFrames_) && maxBytes_ - held >= bytes;
  const auto nonce = room && sequence > context->lastReserved ? freshNonce() : std::nullopt;
  if (!nonce) {
    ++rejected_;
    return std::nullopt;
  }
  // Moves only on success, so a sequence refused for lack of room can be tried again. Gaps are
  // fine: 9 may follow 5, but 5 may not follow 9.
  context->lastReserved = sequence;
  entries_.emplace(*nonce, Entry{context->id, bytes, sequence, WorkPhase::reserved, false, std::nullopt});
  return Ticket{instance_, *nonce};
}

// A producer's copy that can no longer be used frees its reservation.
void IOSBroadcastSession::rejectFinishedCopyLocked(const Ticket& ticket) {
  if (ticket.instance != instance_) return;
  const auto entry = entries_.find(ticket.nonce);
  // A slot already queued or in flight is left alone, so committing the same ticket twice does not
  // lose the frame.
  if (entry == entries_.end() || entry->second.phase != WorkPhase::reserved) return;
  removeLocked(entry);
  ++dropped_;
}

bool IOSBroadcastSession::commitOwnedBytes(Bytes bytes, const Ticket& ticket, const Run& run, const Owner& owner) {
  const auto context = verified(run, owner);
  std::lock_guard guard(lock_);
  // The approval is gone but the caller's buffer is finished, so its reservation is released here
  // rather than left to use up the limits.
  if (!context) {
    rejectFinishedCopyLocked(ticket);
    return false;
  }
  if (!matchesLocked(context, run, owner) || ticket.instance != instance_) return false;
  const auto found = entries_.find(ticket.nonce);
  if (found == entries_.end()) return false;
  auto& entry = found->second;
  if (entry.retired || entry.context != context->id || entry.phase != WorkPhase::reserved) {
    rejectFinishedCopyLocked(ticket);
    return false;
  }
  // The size must equal the reservation, since the byte limit was checked against that. Commits
  // must also follow sequence order: with 5 and 6 reserved, committing 6 first makes the later
  // commit of 5 a drop.
  if (static_cast<std::int64_t>(bytes.size()) != entry.byteCount || entry.sequence <= context->lastCommitted) {
    removeLocked(found);
    ++dropped_;
    return false;
  }
  context->lastCommitted = entry.sequence;
  entry.phase = WorkPhase::queued;
  entry.payload = std::move(bytes);
  queued_.push_back(ticket.nonce);
  return true;
}

std::optional<IOSBroadcastSession::Delivery> IOSBroadcastSession::nextFrame(const Run& run, const Owner& owner) {
  const auto context = verified(run, owner);
  if (!context) return std::nullopt;
  std::lock_guard guard(lock_);
  if (!matchesLocked(context, run, owner)) return std::nullopt;
  // Retired slots count as well, so a frame still being sent for a withdrawn approval holds back
  // the next peer's first frame until complete() is called.
  for (const auto& [id, entry] : entries_)
    if (entry.phase == WorkPhase::inFlight) return std::nullopt;
  while (!queued_.empty()) {
    const UUID id = queued_.front();
    queued_.pop_front();
    const auto found = entries_.find(id);
    if (found == entries_.end()) continue;
    auto& entry = found->second;
    if (entry.retired || entry.context != context->id || !entry.payload) continue;
    entry.phase = WorkPhase::inFlight;
    // Only the payload leaves; the entry keeps its byteCount, so the bytes stay charged until
    // complete().
    Delivery delivery{Ticket{instance_, id}, std::move(*entry.payload), entry.sequence};
    entry.payload.reset();
    return delivery;
  }
  return std::nullopt;
}

// Ends a slot that is in `phase`; whether its approval was withdrawn meanwhile.
IOSBroadcastSession::Completion IOSBroadcastSession::finishSlot(const Ticket& ticket, WorkPhase phase, bool drop) {
  std::lock_guard guard(lock_);
  if (ticket.instance != instance_) return Completion::unknown;
  const auto found = entries_.find(ticket.nonce);
  // A slot ends once: repeating the call, or completing a frame that is still queued, gives
  // unknown and changes nothing.
  if (found == entries_.end() || found->second.phase != phase) return Completion::unknown;
  const bool retired = found->second.retired;
  removeLocked(found);
  if (drop) ++dropped_;
  return retired ? Completion::retired : Completion::current;
}

IOSBroadcastSession::Completion IOSBroadcastSession::complete(const Ticket& ticket) {
  return finishSlot(ticket, WorkPhase::inFlight, false);
}

IOSBroadcastSession::Completion IOSBroadcastSession::cancelReservation(const Ticket& ticket) {
  return finishSlot(ticket, WorkPhase::reserved, true);
}

bool IOSBroadcastSession::isCurrent(const Ticket& ticket, const Run& run, const Owner& owner) {
  // This query can change state, because a gate that says no withdraws the approval.
  const auto context = verified(run, owner);
  if (!context) return false;
  std::lock_guard guard(lock_);
  if (!matchesLocked(context, run, owner) || ticket.instance != instance_) return false;
  const auto found = entries_.find(ticket.nonce);
  // Any work phase qualifies, so a sender can ask again while its frame is in flight.
  return found != entries_.end() && !found->second.retired && found->second.context == context->id;
}

IOSBroadcastSession::Snapshot IOSBroadcastSession::snapshot() const {
  std::lock_guard guard(lock_);
  Snapshot snapshot;
  snapshot.phase = phase_;
  snapshot.frames = static_cast<int>(entries_.size());
  // One lock covers all counts, so reserved, queued and inFlight add up to frames. retired
  // overlaps them: a single withdrawn frame in flight shows as frames 1, inFlight 1 and retired 1.
  for (const auto& [id, entry] : entries_) {
    snapshot.bytes += entry.byteCount;
    snapshot.reserved += entry.phase == WorkPhase::reserved ? 1 : 0;
    snapshot.inFlight += entry.phase == WorkPhase::inFlight ? 1 : 0;
    snapshot.retired += entry.retired ? 1 : 0;
  }
  snapshot.queued = static_cast<int>(queued_.size());
  snapshot.dropped = dropped_;
  snapshot.rejected = rejected_;
  return snapshot;
}

std::string IOSBroadcastSession::description() const {
  return "IOSBroadcastSession(phase=" + std::string(rawValue(snapshot().phase)) + ",payload=<redacted>)";
}

}  // namespace velmora
