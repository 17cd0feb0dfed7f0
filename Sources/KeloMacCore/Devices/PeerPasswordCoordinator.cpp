/*
 * Holds one typed password until its session shows a first frame, then has it written, and runs
 * reads and removals through the same path. That path is perform(), which takes the lease and
 * hands the store call to the worker, and finish(), which releases the lease on the main thread
 * and decides whether the result still counts. Observers and owner checks are foreign code that
 * may call back in, so steps remember revision_ as a token and compare it after such calls.
 * mutating_ refuses new work during a step, active_ during a store call; cancel() is let through
 * at any time.
 */
#include "KeloMacCore/Devices/PeerPasswordCoordinator.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/MainQueue.hpp"

namespace velmora {
namespace {

using Failure = PeerPasswordError::Kind;

// Every kind but invalid becomes unavailable. Missing never comes from here: read() derives it
// from a successful call that found no value.
PeerCredentialFailure credentialFailure(const PeerPasswordError& error) {
  return error.kind == Failure::invalid ? PeerCredentialFailure::invalid : PeerCredentialFailure::unavailable;
}

}  // namespace

std::string_view credentialFailureMessage(PeerCredentialFailure failure) {
  switch (failure) {
    case PeerCredentialFailure::missing: return "이 장치에 저장된 비밀번호가 없습니다. 직접 입력해서 연결하세요.";
    case PeerCredentialFailure::invalid:
      return "저장 비밀번호를 처리할 수 없습니다. 직접 입력하거나 해당 저장 항목을 명시적으로 삭제하세요.";
    case PeerCredentialFailure::unavailable:
      return "비밀번호 저장소에 접근할 수 없습니다. 로그인 키링이 실행 중이고 잠금이 해제되어 있는지 확인한 뒤 직접 다시 "
             "시도하세요.";
  }
  return {};
}

// The validity of one store call, shared between the main thread and the keychain worker.
struct PeerPasswordCoordinator::Lease {
  Lease(Clock::TimePoint deadline, const Clock& clock) : deadline(deadline), clock(clock) {}

  // The deadline itself is already too late. Both the main thread and the worker ask this, hence
  // the lock.
  bool valid() const {
    std::lock_guard guard(lock);
    return enabled && clock.now() < deadline;
  }
  // Ignores the time, so finish() can tell a call that ran late from one that was cancelled.
  bool isEnabled() const {
    std::lock_guard guard(lock);
    return enabled;
  }
  void disable() {
    std::lock_guard guard(lock);
    enabled = false;
  }

  mutable std::mutex lock;
  bool enabled = true;
  const Clock::TimePoint deadline;
  const Clock& clock;
};

PeerPasswordCoordinator::PeerPasswordCoordinator(Dependencies dependencies)
    : store_(std::move(dependencies.store)),
      worker_(dependencies.worker),
      main_(dependencies.main),
      clock_(dependencies.clock),
      expiry_(std::move(dependencies.expiry)),
      lifetime_(dependencies.lifetime),
      operationLifetime_(dependencies.operationLifetime) {
  // Zero is refused and the limit itself is allowed: a lifetime of 60 s passes, 61 s stops the
  // process.
  const auto inRange = [](Clock::Duration value, Clock::Duration limit) {
    return value > Clock::Duration::zero() && value <= limit;
  };
  if (!store_ || !expiry_ || !inRange(lifetime_, defaultLifetime) ||
      !inRange(operationLifetime_, defaultOperationLifetime)) {
    std::abort();
  }
}

PeerPasswordCoordinator::~PeerPasswordCoordinator() {
  // Keeps queued work that has not begun from touching the store; a store call already under way
  // is not interrupted. Callbacks that arrive later find alive_ gone and do nothing.
  if (active_) active_->disable();
  expiry_->cancel();
}

bool PeerPasswordCoordinator::arm(std::string_view password, const PeerPasswordSession& context) {
  if (mutating_ || active_) return false;
  auto data = PeerPasswordValue::encode(password);
  if (!data) return false;
  const Clock::TimePoint deadline = clock_.now() + lifetime_;

  mutating_ = true;
  // Taken before the first notification below, so a cancel() from an observer shows as a changed
  // revision.
  const std::uint64_t token = ++revision_;
  clearCandidate();
  const std::uint64_t id = ++nextCandidateID_;
  candidate_ = Candidate{id, context, std::move(*data), deadline};
  setSavePending(true);
  // Asked again after each notification, because an observer may have called cancel() and dropped
  // the candidate.
  const auto holds = [&] { return revision_ == token && candidate_ && candidate_->id == id; };
  if (holds()) setMessage(armedText);
  if (holds()) {
    // The id ties this expiry to its own candidate, so it cannot drop a later one.
    expiry_->schedule(lifetime_, [this, alive = std::weak_ptr<const bool>(alive_), id] {
      if (alive.lock()) expire(id);
    });
    mutating_ = false;
    return true;
  }
  clearCandidate();
  clearMessage();
  mutating_ = false;
  return false;
}

// Reached from the timer and from presented(), whichever notices the deadline first. It can run
// inside another step, so mutating_ is put back to its former value, not to false.
void PeerPasswordCoordinator::expire(std::uint64_t candidateID) {
  if (!candidate_ || candidate_->id != candidateID) return;
  const bool wasMutating = std::exchange(mutating_, true);
  const std::uint64_t token = ++revision_;
  clearCandidate();
  if (revision_ == token) {
    setMessage(expiredText);
    // An observer cancelled while the text was being shown, so the text is withdrawn.
    if (revision_ != token) clearMessage();
  }
  mutating_ = wasMutating;
}

// The timer and the candidate go first, so an observer told of the change already finds nothing
// pending. clearing_ stops that observer's cancel() from notifying a second time.
void PeerPasswordCoordinator::clearCandidate() {
  expiry_->cancel();
  candidate_.reset();
  if (clearing_) return;
  clearing_ = true;
  if (state_.savePending) setSavePending(false);
  clearing_ = false;
}

bool PeerPasswordCoordinator::presented(const PeerPasswordSession& session, const OwnerIsCurrent& ownerIsCurrent) {
  if (mutating_ || !candidate_) return false;
  // A frame of another session leaves the candidate waiting for its own.
  if (!(candidate_->context == session)) return false;
  // The timer may not have fired yet, so the deadline is checked here as well.
  if (clock_.now() >= candidate_->deadline) {
    expire(candidate_->id);
    return false;
  }
  const std::uint64_t token = revision_;
  const std::uint64_t id = candidate_->id;
  // The owner check may itself change state, so the candidate is looked up afresh. A failed check
  // drops the password unsaved.
  if (!ownerIsCurrent() || revision_ != token || !candidate_ || candidate_->id != id) {
    cancel();
    return false;
  }

  // The password and address are taken out before clearCandidate() destroys the candidate. It does
  // not raise revision_, so the token still reveals an observer's cancel().
  SecretBytes data = std::move(candidate_->data);
  const PeerPasswordAddress address = candidate_->context.address;
  mutating_ = true;
  clearCandidate();
  // Must be reset here, as perform() refuses to start while it is set.
  mutating_ = false;

  if (revision_ != token || !ownerIsCurrent() || revision_ != token) return false;
  return perform(Operation::write, address, std::move(data), ownerIsCurrent,
                 [this, alive = std::weak_ptr<const bool>(alive_)](Outcome outcome) {
                   if (!alive.lock()) return;
                   if (outcome.result) {
                     setMessage(savedText);
                   } else if (const auto failure = credentialFailure(outcome.result.error());
                              failure == PeerCredentialFailure::invalid) {
                     setMessage(credentialFailureMessage(failure));
                   } else {
                     setMessage(notKeptText);
                   }
                 });
}

bool PeerPasswordCoordinator::read(const PeerPasswordAddress& address, OwnerIsCurrent ownerIsCurrent,
                                   ReadCompletion completion) {
  // Two copies are needed: perform() consumes one, and the completion asks the other after showing
  // a failure.
  auto owner = ownerIsCurrent;
  return perform(
      Operation::read, address, {}, std::move(ownerIsCurrent),
      [this, alive = std::weak_ptr<const bool>(alive_), owner = std::move(owner),
       completion = std::move(completion)](Outcome outcome) mutable {
        if (!alive.lock()) return;
        if (outcome.result && *outcome.result) {
          // Already checked on the worker; the working text stays until the caller moves on.
          completion(std::move(**outcome.result));
          return;
        }
        const PeerCredentialFailure failure =
            outcome.result ? PeerCredentialFailure::missing : credentialFailure(outcome.result.error());
        const std::uint64_t token = revision_;
        setMessage(credentialFailureMessage(failure));
        // The failure text stays visible, but the caller hears of it only if no observer cancelled
        // and the owner is still current.
        if (revision_ == token && owner() && revision_ == token) completion(std::unexpected(failure));
      });
}

bool PeerPasswordCoordinator::remove(const PeerPasswordAddress& address, OwnerIsCurrent ownerIsCurrent) {
  return perform(Operation::remove, address, {}, std::move(ownerIsCurrent),
                 [this, alive = std::weak_ptr<const bool>(alive_)](Outcome outcome) {
                   if (!alive.lock()) return;
                   if (outcome.result) {
                     setMessage(removedText);
                   } else {
                     setMessage(credentialFailureMessage(credentialFailure(outcome.result.error())));
                   }
                 });
}

// False means refused, with nothing changed. True means accepted, even when the call is cancelled
// before it reaches the worker.
bool PeerPasswordCoordinator::perform(Operation operation, const PeerPasswordAddress& address, SecretBytes data,
                                      OwnerIsCurrent ownerIsCurrent, Finish completion) {
  if (mutating_ || active_) return false;
  // Counted from before queueing, so a call that waits 4 of its 10 seconds has 6 left.
  const Clock::TimePoint deadline = clock_.now() + operationLifetime_;

  mutating_ = true;
  const std::uint64_t token = ++revision_;
  auto lease = std::make_shared<Lease>(deadline, clock_);
  active_ = lease;
  // First notification of this step. An observer cannot start other work here, but its cancel()
  // disables the lease, which the checks below notice.
  setBusy(true);

  bool holds = revision_ == token && lease->valid();
  if (holds) {
    setMessage(workingText);
    holds = revision_ == token && lease->valid() && ownerIsCurrent() && revision_ == token && lease->valid();
  }
  if (!holds) {
    finish(lease, token, ownerIsCurrent, completion, Outcome{std::unexpected(PeerPasswordError{Failure::cancelled})});
    mutating_ = false;
    return true;
  }

  // Captures the store and the lease but not this, so the work can outlast the coordinator.
  auto work = [store = store_, lease, operation, address, data = std::move(data)]() -> Outcome {
    // A call cancelled or expired while it waited in the queue never reaches the store.
    if (!lease->valid()) return {std::unexpected(PeerPasswordError{Failure::cancelled})};
    switch (operation) {
      case Operation::write: {
        auto written = store->write(data, address);
        if (!written) return {std::unexpected(written.error())};
        return {std::optional<SecretBytes>()};
      }
      case Operation::remove: {
        auto removed = store->remove(address);
        if (!removed) return {std::unexpected(removed.error())};
        return {std::optional<SecretBytes>()};
      }
      case Operation::read: {
        auto value = store->read(address);
        // Checked on the worker, so the main thread receives only a usable password or an error.
        if (value && *value && !PeerPasswordValue::isValid(**value)) {
          return {std::unexpected(PeerPasswordError{Failure::invalid})};
        }
        return {std::move(value)};
      }
    }
    return {std::unexpected(PeerPasswordError{Failure::unavailable})};
  };
  // The outcome marked late is the one delivered when the worker gives up waiting.
  worker_.run<Outcome>(
      main_, std::move(work), Outcome{std::unexpected(PeerPasswordError{Failure::unavailable}), true},
      [this, alive = std::weak_ptr<const bool>(alive_), lease, token, ownerIsCurrent = std::move(ownerIsCurrent),
       completion = std::move(completion)](Outcome outcome) mutable {
        if (alive.lock()) finish(lease, token, ownerIsCurrent, completion, std::move(outcome));
      });
  // From here active_ alone refuses new work, until finish() releases it.
  mutating_ = false;
  return true;
}

void PeerPasswordCoordinator::finish(const std::shared_ptr<Lease>& lease, std::uint64_t token,
                                     const OwnerIsCurrent& ownerIsCurrent, Finish& completion, Outcome outcome) {
  // The answer belongs to a lease that is no longer the active one.
  if (active_ != lease) return;
  const bool wasMutating = std::exchange(mutating_, true);
  active_.reset();
  setBusy(false);

  // The worker's own deadline is never earlier than the lease's, so an unanswered call is late too.
  const bool late = outcome.late || clock_.now() >= lease->deadline;
  // Asks isEnabled(), since valid() is false once the deadline has passed. The completion is not
  // run: the result is dropped and only the text tells of it.
  if (revision_ == token && lease->isEnabled() && late && ownerIsCurrent() && revision_ == token) {
    setMessage(tooLateText);
    if (revision_ != token) clearMessage();
    mutating_ = wasMutating;
    return;
  }
  // The lease is asked again last, because time passes during the owner check. The completion runs
  // with mutating_ set, so a read started from inside it is refused.
  if (!late && revision_ == token && lease->valid() && ownerIsCurrent() && revision_ == token && lease->valid()) {
    completion(std::move(outcome));
    if (revision_ == token) {
      mutating_ = wasMutating;
      return;
    }
  }
  // Reached after a cancel or when the owner is no longer current; takes the working text away.
  clearMessage();
  mutating_ = wasMutating;
}

// The revision and the lease come before the nesting check, so even a nested call invalidates what
// is running. active_ is kept: the state stays busy and new calls are refused until the worker's
// answer reaches finish().
void PeerPasswordCoordinator::cancel() {
  ++revision_;
  if (active_) active_->disable();
  if (cancelling_) return;
  cancelling_ = true;
  const bool wasMutating = std::exchange(mutating_, true);
  clearCandidate();
  clearMessage();
  mutating_ = wasMutating;
  cancelling_ = false;
}

void PeerPasswordCoordinator::clearMessage() {
  if (!state_.message.empty()) {
    state_.message.clear();
    changed();
  }
}

// An unchanged text notifies nobody. Otherwise the state is set first, so observers read the new
// value.
void PeerPasswordCoordinator::setMessage(std::string_view text) {
  if (state_.message == text) return;
  state_.message = std::string(text);
  changed();
}

void PeerPasswordCoordinator::setBusy(bool busy) {
  if (state_.busy == busy) return;
  state_.busy = busy;
  changed();
}

void PeerPasswordCoordinator::setSavePending(bool pending) {
  if (state_.savePending == pending) return;
  state_.savePending = pending;
  changed();
}

void PeerPasswordCoordinator::changed() {
  if (onChange_) onChange_();
}

}  // namespace velmora
