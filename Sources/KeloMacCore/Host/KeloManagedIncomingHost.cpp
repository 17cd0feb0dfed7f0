/*
 * Drives one managed relay session at a time through prompt, approval, grant, resource and
 * acknowledgement, with phase_ recording the step. receive() feeds in the relay's updates: a
 * prepare prompt takes the ticket, lookedUp() asks the user or resumes through approve(),
 * granted() turns the room grant into a session, and resourceReady() hooks up the resource and
 * sends the acknowledgement. Steps that complete later check the generation first, so late answers
 * fall away. Failures, timeouts and remote endings converge on finish(), which bumps the
 * generation and clears the session's state.
 */
#include "KeloMacCore/Host/KeloManagedIncomingHost.hpp"

#include <utility>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"

namespace velmora {

using Failure = KeloIncomingFailure;
using Case = KeloIncomingState::Case;

std::shared_ptr<KeloManagedIncomingHost> KeloManagedIncomingHost::make(Configuration configuration) {
  // granted() calls consume without testing it, so the default has to be in place before the host
  // is built.
  if (!configuration.consume) configuration.consume = [](ManagedRelayGrant& grant) { return grant.takeHostSession(); };
  return std::make_shared<KeloManagedIncomingHost>(std::move(configuration));
}

KeloManagedIncomingHost::KeloManagedIncomingHost(Configuration configuration) : config_(std::move(configuration)) {}

// Tears down quietly: no state is published and the control is not told. The handlers are cleared
// before stop() so that stopping cannot call back into a host that is being destroyed.
KeloManagedIncomingHost::~KeloManagedIncomingHost() {
  timer_.reset();
  if (session_ && session_->authorization) session_->authorization->revoke(false);
  if (resource_) {
    resource_->setOnActivity(nullptr);
    resource_->setOnEnd(nullptr);
    resource_->stop();
  }
}

// Dereferences ticket_ unchecked, so callers must hold a ticket; finish() therefore calls it
// before resetting the ticket.
KeloIncomingPrompt KeloManagedIncomingHost::ticketPrompt() const {
  return KeloIncomingPrompt{ticket_->id, ticket_->sessionID, ticket_->viewerCode, ticket_->hostCode,
                            SessionRouteMode::relay};
}

void KeloManagedIncomingHost::publish(KeloIncomingState state) {
  phase_ = std::move(state);
  if (config_.onState) config_.onState(phase_);
}

void KeloManagedIncomingHost::cancelTimer() { timer_.reset(); }

// Replaces whatever deadline was running, so one timer serves all the steps. The captured
// generation makes a firing that was already queued harmless once finish() has moved on. Expiry
// tells the peer and gives up the continuation.
void KeloManagedIncomingHost::deadline(DispatchDuration after, Failure failure) {
  cancelTimer();
  timer_ = std::make_unique<DispatchTimer>(config_.queue);
  timer_->schedule(after, [weak = weak_from_this(), generation = generation_, failure] {
    auto self = weak.lock();
    if (self && self->generation_ == generation) self->finish(failure, true, false);
  });
}

void KeloManagedIncomingHost::receive(const ManagedRelayUpdate& update, bool otherBusy) {
  if (const auto* ready = std::get_if<ManagedRelayUpdate::Ready>(&update.value)) {
    // A repeated epoch changes nothing. A new one, including the first, drops the stored
    // continuation and any held ticket, without a close message because the ticket belonged to the
    // previous epoch.
    if (epoch_ == ready->epoch) return;
    if (config_.continuation) config_.continuation->clear();
    if (ticket_) finish(std::nullopt, false, false);
    epoch_ = ready->epoch;
  } else if (const auto* prepared = std::get_if<ManagedRelayUpdate::Prepared>(&update.value)) {
    if (prepared->prompt) this->prepared(*prepared->prompt, otherBusy);
  } else if (const auto* grant = std::get_if<ManagedRelayUpdate::Grant>(&update.value)) {
    if (grant->grant) granted(grant->grant);
  } else if (const auto* ended = std::get_if<ManagedRelayUpdate::SessionEnded>(&update.value)) {
    if (!ended->prompt || !ticket_ || *ended->prompt != *ticket_) return;
    if (!ended->reason) return finish(std::nullopt, false, false);
    // Only a reconnecting relay whose loss the continuation accepts keeps the approval for a later
    // resume. Other reasons fall through to an ordinary failure that revokes it.
    if (*ended->reason == ManagedRelayControlError::reconnecting && config_.continuation &&
        config_.continuation->lost(ticketPrompt()))
      return finish(std::nullopt, false, true);
    finish(*ended->reason == ManagedRelayControlError::expired ? Failure::approvalTimeout : Failure::transportFailed,
           false, false);
  }
}

void KeloManagedIncomingHost::prepared(const ManagedRelayPrompt& prompt, bool otherBusy) {
  // A repeat of the prompt already held is ignored. A different prompt arriving meanwhile is
  // closed as busy below and leaves the current session untouched.
  if (prompt.role != ManagedRelayRole::host || (ticket_ && ticket_->id == prompt.id)) return;
  if (ticket_ || otherBusy) return config_.closeControl(prompt.id, Failure::busy);
  if (!config_.prepare) return config_.closeControl(prompt.id, Failure::unsupportedTransport);
  ++generation_;
  ticket_ = prompt;
  // This deadline covers the continuation lookup as well as the user's decision. Until the lookup
  // answers, phase_ still holds its earlier value, so waitingPrompt() reports nothing and
  // approve() and reject() have no effect.
  deadline(config_.timing.approval, Failure::approvalTimeout);
  // Without a lookup hook the empty request makes lookedUp() end the prompt with authFailed; the
  // user is not asked.
  if (!config_.lookupContinuation) return lookedUp(generation_, prompt, std::nullopt);
  config_.lookupContinuation(prompt.id, hop([generation = generation_, prompt](KeloManagedIncomingHost& self,
                                                                               std::optional<AppleHostResumeRequest> request) {
    self.lookedUp(generation, prompt, std::move(request));
  }));
}

void KeloManagedIncomingHost::lookedUp(std::uint64_t generation, const ManagedRelayPrompt& prompt,
                                       std::optional<AppleHostResumeRequest> request) {
  // The lookup may answer after the ticket ended or was replaced, and then its result must not
  // touch the newer one.
  if (generation != generation_ || !ticket_ || *ticket_ != prompt) return;
  const KeloIncomingPrompt asked = ticketPrompt();
  if (!request || request->prompt != asked) return finish(Failure::authFailed, true, false);
  // An answer without proof is a fresh request: the earlier approval is dropped and the user
  // decides.
  if (!request->proof) {
    if (config_.continuation) config_.continuation->clear();
    return publish(KeloIncomingState::awaitingApproval(asked));
  }
  // A failed proof ends this ticket but leaves the stored continuation alone, so a bad attempt
  // does not by itself cancel the earlier approval.
  if (!config_.continuation || !config_.continuation->consume(*request)) return finish(Failure::rejected, true, true);
  // Set directly instead of through publish(), because approve() demands this phase while
  // observers should not be shown a prompt that needs no answer.
  phase_ = KeloIncomingState::awaitingApproval(request->prompt);
  approve(ticket_->id, config_.continuation->inputRequested(request->prompt), std::nullopt, std::nullopt, true);
}

// Shared by the user's approval and a resume. A selection made for another prompt makes the call a
// no-op, leaving the prompt waiting until it is answered or its deadline passes.
void KeloManagedIncomingHost::approve(const UUID& id, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                                      std::optional<KeloIncomingClipboardSelection> clipboard, bool resuming) {
  if (!owns(id) || phase_.kind != Case::awaitingApproval) return;
  const KeloIncomingPrompt prompt = ticketPrompt();
  if ((files && files->prompt() != prompt) || (clipboard && clipboard->prompt() != prompt)) return;
  // A manual approval starts with clean withdrawal flags. A resume keeps them, so a right
  // withdrawn while the lookup was running stays withdrawn when the grant arrives.
  if (!resuming) {
    if (config_.continuation) config_.continuation->manualApproval(prompt, inputRequested);
    filesWithdrawn_ = clipboardWithdrawn_ = false;
  }
  selectedFiles_ = std::move(files);
  selectedClipboard_ = std::move(clipboard);
  publish(KeloIncomingState::preparing(prompt));
  // Takes over from the approval deadline and runs until granted() accepts a grant. Success of the
  // control call below does not stop it; only its error ends the session early.
  deadline(config_.timing.grant, Failure::transportFailed);
  config_.approveControl(id, inputRequested, hop([generation = generation_, id](KeloManagedIncomingHost& self,
                                                                               std::error_code error) {
    if (error && self.generation_ == generation && self.owns(id)) self.finish(Failure::rejected, true, false);
  }));
}

void KeloManagedIncomingHost::reject(const UUID& id) {
  if (owns(id) && phase_.kind == Case::awaitingApproval) finish(Failure::rejected, true, false);
}

// Accepts a grant that names the held ticket exactly, while preparing and before a session exists,
// so a second grant for the same ticket is ignored instead of consumed.
void KeloManagedIncomingHost::granted(const std::shared_ptr<ManagedRelayGrant>& grant) {
  const ManagedRelayPrompt& named = grant->prompt();
  if (named.role != ManagedRelayRole::host || !ticket_ || named != *ticket_ || phase_.kind != Case::preparing ||
      session_ || !config_.prepare)
    return;
  auto fail = [this] { finish(Failure::transportFailed, true, false); };
  auto consumed = config_.consume(*grant);
  if (!consumed) return fail();
  ManagedRelayHostSession session = std::move(*consumed);
  const auto& authorization = session.authorization;
  // The consumed session is not in session_ yet, so finish() cannot reach it. From here to that
  // assignment, each failing branch has to revoke the authorization itself.
  if (!authorization || !session.admission || authorization->prompt() != ticketPrompt() || !authorization->valid()) {
    if (authorization) authorization->revoke(false);
    if (session.admission) session.admission->revoke();
    return fail();
  }
  if (config_.continuation && !config_.continuation->bind(*authorization)) {
    authorization->revoke(false);
    return fail();
  }
  if ((selectedFiles_ && !authorization->bindFiles(*selectedFiles_)) ||
      (selectedClipboard_ && !authorization->bindClipboard(*selectedClipboard_))) {
    authorization->revoke(false);
    return fail();
  }
  // Applies withdrawals made between approval and grant, when there was no authorization to take
  // the right from.
  if (filesWithdrawn_) authorization->revokeFiles();
  if (clipboardWithdrawn_) authorization->revokeClipboard();
  // Copied before the move below, so the host keeps its own session for later checks and for
  // finish() to revoke. Storing it also makes further grants fail the test above.
  session_ = session;
  // Covers both preparing the resource and sending the acknowledgement; the timer stops only when
  // the acknowledgement succeeds.
  deadline(config_.timing.acknowledgement, Failure::transportFailed);
  std::weak_ptr<KeloManagedIncomingHost> weak = weak_from_this();
  config_.prepare(std::move(session), [weak, queue = config_.queue, generation = generation_, id = ticket_->id,
                                       authorization](std::expected<std::shared_ptr<KeloIncomingResource>, Failure> result) {
    auto self = weak.lock();
    // With the host gone nobody would own the resource, so it is stopped here. The same test is
    // repeated on the queue because the host can disappear between the two.
    if (!self) {
      if (result && *result) (*result)->stop();
      return;
    }
    queue.async([weak, generation, id, authorization, result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) {
        if (result && *result) (*result)->stop();
        return;
      }
      self->resourceReady(generation, id, authorization, std::move(result));
    });
  });
}

void KeloManagedIncomingHost::resourceReady(std::uint64_t generation, const UUID& id,
                                            const std::shared_ptr<KeloIncomingAuthorization>& authorization,
                                            std::expected<std::shared_ptr<KeloIncomingResource>, Failure> result) {
  const bool current = generation == generation_ && owns(id) && session_ && session_->authorization == authorization &&
                       phase_.kind == Case::preparing;
  if (!current) {
    // A stale answer's resource is stopped unless it is the one in use, so a repeated completion
    // with the same resource cannot end the live session.
    if (result && *result && *result != resource_) (*result)->stop();
    return;
  }
  // A failed preparation has usually revoked the authorization already: its reason still counts.
  if (!result) return finish(result.error(), true, false);
  auto resource = *result;
  const auto& admission = session_->admission;
  // Preparation takes time, so the session is checked again: the room must be joined and both
  // admission and authorization still in force before anything is acknowledged.
  if (!resource || !authorization->valid() || !admission->joined() || !admission->active() ||
      !admission->authorized()) {
    if (resource) resource->stop();
    return finish(Failure::transportFailed, true, false);
  }
  // Stored before the handlers and the continuation step, so that a failure from here on lets
  // finish() unhook and stop it.
  resource_ = resource;
  // The resource holds these handlers, so a strong pointer inside them would keep it alive in a
  // cycle. They also hop to the queue, as the resource calls them from its own.
  std::weak_ptr<KeloIncomingResource> weakResource = resource;
  resource->setOnActivity([weak = weak_from_this(), queue = config_.queue, weakResource, generation](
                              const KeloIncomingActivity& activity) {
    queue.async([weak, weakResource, generation, activity] {
      auto self = weak.lock();
      auto held = weakResource.lock();
      if (self && held) self->resourceActivity(generation, held, activity);
    });
  });
  resource->setOnEnd([weak = weak_from_this(), queue = config_.queue, weakResource, generation](Failure failure) {
    queue.async([weak, weakResource, generation, failure] {
      auto self = weak.lock();
      auto held = weakResource.lock();
      if (self && held) self->resourceEnded(generation, held, failure);
    });
  });
  // With a withdrawn right no continuation acknowledgement is attached, so the approval is not
  // offered for resuming. Otherwise a missing or refused one ends the session.
  if (!filesWithdrawn_ && !clipboardWithdrawn_ && config_.continuation) {
    auto ack = config_.continuation->acknowledgement(authorization->prompt());
    if (!ack || !authorization->setContinuationACK(std::move(*ack))) return finish(Failure::authFailed, true, false);
  }
  // From this phase on finish() treats the session as established, so even a failed
  // acknowledgement closes the control without a reason.
  publish(KeloIncomingState::listening(authorization->prompt()));
  config_.acknowledge(*session_, hop([generation, id](KeloManagedIncomingHost& self, std::error_code error) {
    if (self.generation_ != generation || !self.owns(id)) return;
    if (error) return self.finish(Failure::transportFailed, true, false);
    self.cancelTimer();
  }));
}

void KeloManagedIncomingHost::resourceActivity(std::uint64_t generation,
                                               const std::shared_ptr<KeloIncomingResource>& resource,
                                               const KeloIncomingActivity& activity) {
  // Activity queued before finish() or from a replaced resource is dropped here, so it cannot turn
  // an ended state back into active.
  if (resource != resource_ || generation != generation_ || !session_ || !session_->authorization->valid() ||
      !activity.valid())
    return;
  const KeloIncomingPrompt prompt = session_->authorization->prompt();
  if (config_.continuation) config_.continuation->activity(activity, prompt);
  publish(KeloIncomingState::active(prompt, activity));
}

void KeloManagedIncomingHost::resourceEnded(std::uint64_t generation, const std::shared_ptr<KeloIncomingResource>& resource,
                                            Failure failure) {
  if (resource != resource_ || generation != generation_ || !session_) return;
  // lost() is asked only for a dropped connection. If it agrees, the approval is kept and the peer
  // gets no close message; any other ending does the opposite on both counts.
  const bool resumable = failure == Failure::connectionLost && config_.continuation &&
                         config_.continuation->lost(session_->authorization->prompt());
  finish(failure, !resumable, resumable);
}

// The flag outlives the selection: during preparing it is the sole record of the withdrawal, and
// granted() acts on it.
void KeloManagedIncomingHost::revokeFiles() {
  filesWithdrawn_ = true;
  selectedFiles_.reset();
  withdrawn(&KeloIncomingAuthorization::revokeFiles);
}

void KeloManagedIncomingHost::revokeClipboard() {
  clipboardWithdrawn_ = true;
  selectedClipboard_.reset();
  withdrawn(&KeloIncomingAuthorization::revokeClipboard);
}

// A withdrawn right ends the approval's continuation; a granted session loses the right itself.
void KeloManagedIncomingHost::withdrawn(void (KeloIncomingAuthorization::*revoke)()) {
  if (session_) {
    if (ticket_ && config_.continuation) config_.continuation->revoke(ticketPrompt());
    ((*session_->authorization).*revoke)();
  } else if (phase_.kind != Case::preparing && config_.continuation) {
    config_.continuation->clear();
  }
}

// Safe to call without a ticket: it still publishes ended, but revokes no continuation and closes
// nothing. The ticket is copied and the phase read first, because the reset and publish() below
// overwrite both.
void KeloManagedIncomingHost::finish(std::optional<Failure> failure, bool notifyPeer, bool preserveContinuation) {
  const auto ticket = ticket_;
  if (!preserveContinuation && ticket && config_.continuation) config_.continuation->revoke(ticketPrompt());
  const bool established = phase_.kind == Case::listening || phase_.kind == Case::active;
  // Comes before the teardown so that timers, completions and handlers already queued find a
  // different generation.
  ++generation_;
  ticket_.reset();
  selectedFiles_.reset();
  selectedClipboard_.reset();
  filesWithdrawn_ = clipboardWithdrawn_ = false;
  cancelTimer();
  // Emptying the members before calling out means a nested finish() finds nothing left to revoke
  // or stop.
  if (auto session = std::exchange(session_, std::nullopt); session && session->authorization)
    session->authorization->revoke(preserveContinuation);
  if (auto resource = std::exchange(resource_, nullptr)) {
    resource->setOnActivity(nullptr);
    resource->setOnEnd(nullptr);
    resource->stop();
  }
  publish(KeloIncomingState::ended(failure));
  // An established session closes without a reason; an earlier one sends the failure, or rejected
  // when there is none. For example, finish(std::nullopt, true, false) while preparing sends
  // rejected, but while active sends no reason.
  if (notifyPeer && ticket)
    config_.closeControl(ticket->id, established ? std::nullopt : std::optional(failure.value_or(Failure::rejected)));
}

}  // namespace velmora
