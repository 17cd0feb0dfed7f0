/*
 * Moves clipboard content both ways for one connection, on one queue for decoding and one for
 * sending. Incoming messages wait in a single slot where a newer one replaces the older, are
 * decoded by the drain loop, and become a snapshot that can be consumed once. Outgoing content
 * takes the one send slot until its completion is reported. Every slow step or closure call is
 * followed by another check of authorization, age and revision or send identity, since any of
 * these may change while the lock is released.
 */
#include "KeloMacCore/Clipboard/PSCClipboardHostService.hpp"

#include <chrono>

namespace velmora {

std::uint64_t PSCClipboardHostService::uptimeNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

PSCClipboardHostService::PSCClipboardHostService(Authorized authorized, Sender sender, Changed changed,
                                                 ClockNanos clock, Decode decode, Changed stateChanged)
    : inbound_("velmora.apple.host.clipboard.in"),
      outbound_("velmora.apple.host.clipboard.out"),
      authorized_(std::move(authorized)),
      sender_(std::move(sender)),
      changed_(std::move(changed)),
      clock_(clock ? std::move(clock) : ClockNanos(uptimeNanos)),
      decode_(decode ? std::move(decode) : Decode(PSCClipboardWire::decode)),
      stateChanged_(std::move(stateChanged)) {}

std::shared_ptr<PSCClipboardHostService> PSCClipboardHostService::make(Authorized authorized, Sender sender,
                                                                       Changed changed, ClockNanos clock,
                                                                       Decode decode, Changed stateChanged) {
  return std::shared_ptr<PSCClipboardHostService>(new PSCClipboardHostService(
      std::move(authorized), std::move(sender), std::move(changed), std::move(clock), std::move(decode),
      std::move(stateChanged)));
}

PSCClipboardHostService::~PSCClipboardHostService() { revoke(); }

// The first test keeps the unsigned subtraction from wrapping if the clock reads earlier than
// issued. An age of exactly 30 seconds still counts as fresh.
bool PSCClipboardHostService::fresh(std::uint64_t issued) const {
  const std::uint64_t now = clock_();
  return now >= issued && now - issued <= lifetime;
}

// The closures run before the lock is taken, so an authorization callback may call back into this
// service without deadlock.
bool PSCClipboardHostService::current(std::uint64_t revision, std::uint64_t issued) const {
  if (!authorized_() || !fresh(issued)) return false;
  std::lock_guard guard(lock_);
  return active_ && revision_ == revision;
}

bool PSCClipboardHostService::receive(ByteView message) {
  if (message.size() < minMessage || message.size() > maxMessage) return false;
  if (!authorized_()) return false;
  const std::uint64_t issued = clock_();
  bool schedule = false;
  {
    std::lock_guard guard(lock_);
    if (!active_) return false;
    // The new revision makes a decode still running for an older message fail its next check, so
    // old content cannot overwrite newer content. The snapshot held so far is dropped even if the
    // new message later fails to decode.
    ++revision_;
    latest_.reset();
    pending_ = Work{Bytes(message.begin(), message.end()), revision_, issued};
    // draining_ allows one queued or running drain at a time. If one exists, its loop picks up the
    // message just stored.
    if (!draining_) {
      draining_ = true;
      schedule = true;
    }
  }
  if (stateChanged_) stateChanged_();
  if (schedule) {
    inbound_.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->drain();
    });
  }
  return true;
}

void PSCClipboardHostService::drain() {
  std::unique_lock guard(lock_);
  while (pending_ && active_) {
    Work work = std::move(*pending_);
    pending_.reset();
    guard.unlock();
    if (current(work.revision, work.issued)) {
      auto content = decode_(work.bytes);
      // Decoding runs unlocked and may take long, so the work is checked again before storing. The
      // test under the lock below closes the remaining gap between this check and the write to
      // latest_.
      if (content && current(work.revision, work.issued)) {
        bool stored = false;
        {
          std::lock_guard store(lock_);
          if (active_ && revision_ == work.revision) {
            latest_ = std::make_shared<const Snapshot>(Snapshot{work.revision, work.issued, std::move(*content)});
            stored = true;
          }
        }
        if (stored && current(work.revision, work.issued)) {
          if (changed_) changed_();
          if (stateChanged_) stateChanged_();
        }
      }
    }
    guard.lock();
  }
  // This matters when the loop ended because active_ went false. Clearing draining_ under the same
  // lock means a message arriving next schedules a fresh drain.
  pending_.reset();
  draining_ = false;
}

std::shared_ptr<const PSCClipboardHostService::Snapshot> PSCClipboardHostService::receivedSnapshot() {
  if (!authorized_()) return nullptr;
  std::shared_ptr<const Snapshot> held;
  {
    std::lock_guard guard(lock_);
    if (!active_ || !latest_) return nullptr;
    held = latest_;
  }
  if (current(held->revision, held->issued)) return held;
  std::lock_guard guard(lock_);
  // A newer snapshot may have been stored since the lock was released, so only the outdated one is
  // removed.
  if (latest_ == held) latest_.reset();
  return nullptr;
}

std::expected<void, PSCDataError> PSCClipboardHostService::consume(const std::shared_ptr<const Snapshot>& snapshot,
                                                                   const Submit& submit) {
  if (!snapshot || !current(snapshot->revision, snapshot->issued)) return std::unexpected(PSCDataError::stale);
  {
    std::lock_guard guard(lock_);
    if (!active_ || latest_ != snapshot || revision_ != snapshot->revision)
      return std::unexpected(PSCDataError::stale);
    // The snapshot is taken before submit runs, so a second call with it gets stale. It is not put
    // back if a later check or submit itself fails.
    latest_.reset();
  }
  if (!current(snapshot->revision, snapshot->issued)) return std::unexpected(PSCDataError::stale);
  if (stateChanged_) stateChanged_();
  // stateChanged_ is outside code and may have revoked the service or let a new message in, so the
  // snapshot is checked once more right before it is handed over.
  if (!current(snapshot->revision, snapshot->issued)) return std::unexpected(PSCDataError::stale);
  return submit(snapshot->content);
}

bool PSCClipboardHostService::sending(const std::shared_ptr<Outgoing>& send) const {
  if (!authorized_() || !fresh(send->issued)) return false;
  std::lock_guard guard(lock_);
  return active_ && outgoing_ == send;
}

bool PSCClipboardHostService::send(const PSCClipboardWire::Content& content, std::function<void(bool)> completion) {
  if (!PSCClipboardWire::queuedByteBound(content)) return false;
  if (!authorized_()) return false;
  auto outgoing = std::make_shared<Outgoing>(Outgoing{clock_(), std::move(completion)});
  {
    std::lock_guard guard(lock_);
    // One send at a time: a second is refused until finish empties the slot.
    if (!active_ || outgoing_) return false;
    outgoing_ = outgoing;
  }
  outbound_.async([weak = weak_from_this(), outgoing, content] {
    auto self = weak.lock();
    // With the service gone there is no slot to release, but the accepted send still owes its
    // caller an answer, so the completion gets false directly.
    if (!self) {
      if (outgoing->done) outgoing->done(false);
      return;
    }
    if (self->sending(outgoing)) {
      auto bytes = PSCClipboardWire::encode(content);
      if (bytes && self->sending(outgoing)) {
        self->sender_(std::move(*bytes), [weak, outgoing](bool written) {
          if (auto owner = weak.lock()) {
            owner->finish(outgoing, written);
          } else if (outgoing->done) {
            outgoing->done(false);
          }
        });
        return;
      }
    }
    self->finish(outgoing, false);
  });
  return true;
}

// The result is worked out before the slot is emptied, because sending() compares against
// outgoing_. A write that succeeded is still reported as false if authorization, age or active_ no
// longer holds. The identity test lets the completion run once even if finish is called twice for
// the same send.
void PSCClipboardHostService::finish(const std::shared_ptr<Outgoing>& send, bool success) {
  const bool result = success && sending(send);
  {
    std::lock_guard guard(lock_);
    if (outgoing_ != send) return;
    outgoing_.reset();
  }
  if (send->done) send->done(result);
}

// Raising the revision stops work that is being decoded. outgoing_ stays in place on purpose of
// the contract: its finish call finds active_ false and reports failure to the sender's caller.
// Repeated calls are harmless and notify only the first time, which covers the call from the
// destructor.
void PSCClipboardHostService::revoke() {
  bool wasActive = false;
  {
    std::lock_guard guard(lock_);
    wasActive = active_;
    active_ = false;
    ++revision_;
    pending_.reset();
    latest_.reset();
  }
  if (wasActive && stateChanged_) stateChanged_();
}

PSCClipboardHostService::State PSCClipboardHostService::state() const {
  std::lock_guard guard(lock_);
  return State{pending_.has_value(), draining_, outgoing_ != nullptr, latest_ != nullptr, active_};
}

bool PSCClipboardHostService::active() const {
  std::lock_guard guard(lock_);
  return active_;
}

bool PSCClipboardHostService::sendCurrent() const {
  std::shared_ptr<Outgoing> send;
  {
    std::lock_guard guard(lock_);
    send = outgoing_;
  }
  return send && sending(send);
}

}  // namespace velmora
