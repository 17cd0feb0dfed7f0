/*
 * Keeps what the local user approved for one session: the proof, the input right, file and
 * clipboard grants, and the lease for continuing without a prompt. The state that changes is
 * guarded by lock_, and it counts as valid while active_ is set and the optional scope agrees.
 * Revoking ends it for good, since nothing here sets active_ again. Leases, grants and the revoke
 * callback are called after lock_ is released. Hosts and transports work through permits that
 * refer back weakly, so a permit left over does not keep the authorization alive.
 */
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"

#include "KeloMacCore/Admission/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/HostTransportPermit.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/MacHostPermit.hpp"

namespace velmora {

KeloIncomingAuthorization::KeloIncomingAuthorization(const KeloIncomingPrompt& prompt, bool inputRequested,
                                                     std::optional<std::string> proof, Scope scope,
                                                     OnRevoke onRevoke)
    : prompt_(prompt),
      inputRequested_(inputRequested),
      scope_(std::move(scope)),
      onRevoke_(std::move(onRevoke)),
      route_(prompt.route) {
  // The proof is copied into its own byte buffer and the string it came in is then wiped, so the
  // plain copy does not linger. Without a proof, mediaPSK gives none.
  if (proof) {
    const ByteView bytes = asBytes(*proof);
    proof_.emplace(bytes.begin(), bytes.end());
    secureZero(proof->data(), proof->size());
  }
}

KeloIncomingAuthorization::~KeloIncomingAuthorization() = default;

// No scope and no callback: such an authorization is valid until it is revoked. The factories
// return a shared pointer because the grants and permits rely on weak_from_this, which needs one.
std::shared_ptr<KeloIncomingAuthorization> KeloIncomingAuthorization::approved(const KeloIncomingPrompt& prompt,
                                                                               bool inputRequested,
                                                                               std::string proof) {
  return std::shared_ptr<KeloIncomingAuthorization>(
      new KeloIncomingAuthorization(prompt, inputRequested, std::move(proof), {}, {}));
}

// Input is fixed to false, so whileInputGranted in its host permit refuses every call.
std::shared_ptr<KeloIncomingAuthorization> KeloIncomingAuthorization::webCapture(const KeloIncomingPrompt& prompt) {
  return std::shared_ptr<KeloIncomingAuthorization>(
      new KeloIncomingAuthorization(prompt, false, std::string(), {}, {}));
}

std::shared_ptr<KeloIncomingAuthorization> KeloIncomingAuthorization::scoped(const KeloIncomingPrompt& prompt,
                                                                             bool inputRequested,
                                                                             std::optional<std::string> proof,
                                                                             Scope scope, OnRevoke onRevoke) {
  return std::shared_ptr<KeloIncomingAuthorization>(new KeloIncomingAuthorization(
      prompt, inputRequested, std::move(proof), std::move(scope), std::move(onRevoke)));
}

SessionRouteMode KeloIncomingAuthorization::route() const {
  std::lock_guard guard(lock_);
  return route_;
}

// The caller must hold lock_. scope_ also runs under it, so it must not wait for a thread that
// needs this object; once active_ is false it is not called at all.
bool KeloIncomingAuthorization::validLocked() const { return active_ && (!scope_ || scope_()); }

bool KeloIncomingAuthorization::valid() const {
  std::lock_guard guard(lock_);
  return validLocked();
}

// Hands out a copy, which a later revoke does not reach. Callers should ask again instead of
// holding on to it.
std::optional<SecretBytes> KeloIncomingAuthorization::mediaPSK() const {
  std::lock_guard guard(lock_);
  if (!validLocked() || !proof_) return std::nullopt;
  return proof_;
}

bool KeloIncomingAuthorization::bindFiles(const KeloIncomingFileSelection& selection) {
  // A selection made for another prompt is turned away before anything is marked, so it does not
  // use up the single approval.
  if (selection.prompt() != prompt_) return false;
  std::lock_guard guard(lock_);
  if (!validLocked() || fileApprovalUsed_) return false;
  // Files can be bound once per authorization. The mark is never cleared, so neither a second
  // selection nor one after revokeFiles is accepted.
  fileApprovalUsed_ = true;
  // The grant is held by this object and therefore gets only a weak reference back; a strong one
  // would keep both alive forever.
  files_ = std::make_shared<KeloIncomingFileGrant>(weak_from_this(), selection.folder(), selection.writable());
  return true;
}

bool KeloIncomingAuthorization::bindClipboard(const KeloIncomingClipboardSelection& selection) {
  if (selection.prompt() != prompt_) return false;
  std::lock_guard guard(lock_);
  if (!validLocked() || clipboardApprovalUsed_) return false;
  clipboardApprovalUsed_ = true;
  clipboard_ = std::make_shared<KeloIncomingClipboardGrant>(weak_from_this(), selection.update());
  return true;
}

// Takes back one right while the session goes on, as active_ is not touched. The continuation
// lease goes first, so the viewer cannot resume without a prompt on an approval that has just been
// narrowed.
template <class Grant>
void KeloIncomingAuthorization::withdraw(bool& approvalUsed, bool& userRevoked, const std::shared_ptr<Grant>& held) {
  std::shared_ptr<AppleIncomingApprovalLease> lease;
  {
    std::lock_guard guard(lock_);
    lease = continuationConsent_;
  }
  if (lease) lease->deactivate();
  std::shared_ptr<Grant> grant;
  {
    std::lock_guard guard(lock_);
    // Set even when nothing was bound yet: a later bind is then refused, and promote will not
    // renew the grant.
    approvalUsed = true;
    userRevoked = true;
    // held refers to the member itself and is read only here, under the lock, so a grant that
    // promote swapped in meanwhile is the one revoked.
    grant = held;
  }
  if (grant) grant->revoke();
}

void KeloIncomingAuthorization::revokeFiles() { withdraw(fileApprovalUsed_, filesUserRevoked_, files_); }

void KeloIncomingAuthorization::revokeClipboard() {
  withdraw(clipboardApprovalUsed_, clipboardUserRevoked_, clipboard_);
}

std::shared_ptr<KeloIncomingFileGrant> KeloIncomingAuthorization::fileGrant() const {
  std::lock_guard guard(lock_);
  return files_;
}

std::shared_ptr<KeloIncomingClipboardGrant> KeloIncomingAuthorization::clipboardGrant() const {
  std::lock_guard guard(lock_);
  return clipboard_;
}

// Moves the session to another route and replaces each live grant with a fresh one for the same
// folder or update, so claims made on the old route cannot carry over. Rights the user withdrew
// are not renewed.
void KeloIncomingAuthorization::promote(SessionRouteMode route) {
  std::shared_ptr<KeloIncomingFileGrant> oldFiles;
  std::shared_ptr<KeloIncomingClipboardGrant> oldClipboard;
  {
    std::lock_guard guard(lock_);
    // The route is recorded even for a revoked authorization; only the grants need an active one.
    route_ = route;
    if (!active_) return;
    if (files_ && !filesUserRevoked_) {
      oldFiles = files_;
      files_ = std::make_shared<KeloIncomingFileGrant>(weak_from_this(), oldFiles->folder(), oldFiles->writable());
    }
    if (clipboard_ && !clipboardUserRevoked_) {
      oldClipboard = clipboard_;
      clipboard_ = std::make_shared<KeloIncomingClipboardGrant>(weak_from_this(), oldClipboard->update());
    }
  }
  // The old route's claims end with their grants; its transport has been stopped already.
  if (oldFiles) oldFiles->revoke();
  if (oldClipboard) oldClipboard->revoke();
}

std::expected<void, AppleApprovalResumeError> KeloIncomingAuthorization::bindContinuation(
    std::shared_ptr<AppleIncomingApprovalLease> lease) {
  std::lock_guard guard(lock_);
  // One lease per authorization: a second is refused while the first is held, even if that one has
  // been deactivated.
  if (!lease || !validLocked() || !lease->active() || continuationConsent_)
    return std::unexpected(AppleApprovalResumeError::wrongScope);
  continuationConsent_ = std::move(lease);
  return {};
}

std::expected<void, AppleApprovalResumeError> KeloIncomingAuthorization::setContinuationACK(JSONValue ack) {
  // Needs no lock, as it looks only at the argument and the prompt's session ID.
  if (!AppleIncomingContinuation::validACK(ack, prompt_.sessionID))
    return std::unexpected(AppleApprovalResumeError::invalid);
  std::lock_guard guard(lock_);
  // bindContinuation must have succeeded before, and a lease switched off since then, for instance
  // by revokeFiles, blocks the acknowledgement.
  if (!validLocked() || !continuationConsent_ || !continuationConsent_->active())
    return std::unexpected(AppleApprovalResumeError::wrongScope);
  continuationACK_ = std::move(ack);
  return {};
}

std::optional<JSONValue> KeloIncomingAuthorization::continuationACK() const {
  std::lock_guard guard(lock_);
  if (!validLocked()) return std::nullopt;
  return continuationACK_;
}

bool KeloIncomingAuthorization::holdsContinuation() const {
  std::lock_guard guard(lock_);
  // Tells whether a lease is held, not whether it is active; a deactivated one still counts until
  // revoke lets go of it.
  return continuationConsent_ != nullptr;
}

// All state is changed in one step under the lock, so other threads see either a whole
// authorization or a revoked one. The calls to other objects follow outside it.
void KeloIncomingAuthorization::revoke(bool preservingContinuation) {
  std::shared_ptr<AppleIncomingApprovalLease> lease;
  std::shared_ptr<KeloIncomingFileGrant> files;
  std::shared_ptr<KeloIncomingClipboardGrant> clipboard;
  {
    std::lock_guard guard(lock_);
    active_ = false;
    proof_.reset();
    continuationACK_.reset();
    // The lease is released here even when it is to be preserved; whoever else shares it then
    // decides over it.
    lease = std::move(continuationConsent_);
    continuationConsent_.reset();
    // Copied, not moved: fileGrant and clipboardGrant go on returning the revoked grants.
    files = files_;
    clipboard = clipboard_;
  }
  if (lease && !preservingContinuation) lease->deactivate();
  if (files) files->revoke();
  if (clipboard) clipboard->revoke();
  // Runs on every call of revoke, so the callback must bear being called more than once.
  if (onRevoke_) onRevoke_();
}

MacHostPermit KeloIncomingAuthorization::hostPermit() const {
  std::weak_ptr<const KeloIncomingAuthorization> weak = weak_from_this();
  MacHostPermit permit;
  permit.valid = [weak] {
    const auto self = weak.lock();
    return self && self->valid();
  };
  // The body runs with lock_ held, so a revoke on another thread waits until it is done and no
  // input step starts after the revoke has taken effect. The body must therefore be short and must
  // not wait for a thread that needs this object.
  permit.whileInputGranted = [weak](const std::function<bool()>& body) {
    const auto self = weak.lock();
    if (!self || !self->inputRequested_) return false;
    std::lock_guard guard(self->lock_);
    return self->validLocked() && body();
  };
  permit.inputRequested = inputRequested_;
  permit.sessionID = prompt_.sessionID;
  return permit;
}

HostTransportPermit KeloIncomingAuthorization::transportPermit() const {
  std::weak_ptr<const KeloIncomingAuthorization> weak = weak_from_this();
  // The permit's revoke needs a mutable object while this method is const, hence the cast; the
  // result is stored weakly like the other reference.
  std::weak_ptr<KeloIncomingAuthorization> weakMutable =
      std::const_pointer_cast<KeloIncomingAuthorization>(weak_from_this().lock());
  HostTransportPermit permit;
  permit.sessionID = prompt_.sessionID;
  permit.viewerCode = prompt_.viewerCode;
  permit.hostCode = prompt_.hostCode;
  // Read once, when the permit is built: a permit made before promote keeps naming the old route.
  permit.route = route();  // a promoted session is served on its new route
  permit.inputRequested = inputRequested_;
  permit.hasManagedAdmission = false;
  permit.state = [weak] {
    const auto self = weak.lock();
    if (!self) return HostTransportPermit::State::inactive;
    std::lock_guard guard(self->lock_);
    if (!self->active_) return HostTransportPermit::State::inactive;
    // The condition of the choice is the whole "no scope, or scope agrees", so an authorization
    // without a scope is valid while active. Both tests share one lock, which keeps a revoke from
    // falling between them.
    return !self->scope_ || self->scope_() ? HostTransportPermit::State::valid : HostTransportPermit::State::outOfScope;
  };
  permit.endContinuation = [weak] {
    const auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<AppleIncomingApprovalLease> lease;
    {
      std::lock_guard guard(self->lock_);
      lease = self->continuationConsent_;
    }
    // The lease is switched off but stays held, so holdsContinuation remains true while
    // setContinuationACK is refused from now on.
    if (lease) lease->deactivate();
  };
  permit.revoke = [weakMutable](bool preservingContinuation) {
    if (const auto self = weakMutable.lock()) self->revoke(preservingContinuation);
  };
  return permit;
}

// Leaves out the proof, so that printing an authorization does not spread the secret.
std::string KeloIncomingAuthorization::description() const {
  return "KeloIncomingAuthorization(prompt: " + prompt_.id.string() + " sid " + std::to_string(prompt_.sessionID) +
         ", inputRequested: " + (inputRequested_ ? "true" : "false") + ", proof: <redacted>)";
}

}  // namespace velmora
