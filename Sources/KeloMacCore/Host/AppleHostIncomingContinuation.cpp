/*
 * Follows one manually approved incoming session on the host and decides whether a later request
 * continues it. manualApproval() starts it with a fresh lease, acknowledgement() obtains the token
 * object, activity() notes the first frame, and lost(), directly or through peerEnd(), opens the
 * way for consume(), which moves the approval to the next session. prompt_ names the current
 * session, and calls about another one are refused or ignored.
 */
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"

namespace velmora {

namespace {

// Session ids one approval may serve: the approved one and two resumes.
constexpr std::size_t kSessionsPerApproval = 1 + AppleApprovalResume::resumeLimit;

}  // namespace

AppleHostIncomingContinuation::AppleHostIncomingContinuation(std::unique_ptr<AppleHostApprovalResume> resume)
    : resume_(std::move(resume)) {}

void AppleHostIncomingContinuation::setScope(std::optional<std::uint32_t> local, std::uint64_t epoch) {
  // Repeating the current scope must not end the approval, so only a real change reaches clear().
  if (local == local_ && epoch == epoch_) return;
  clear();
  local_ = local;
  epoch_ = epoch;
}

void AppleHostIncomingContinuation::clear() {
  // bind() may have shared this lease with an authorization, which would still see it active if
  // the pointer were merely dropped.
  if (consent_) consent_->deactivate();
  consent_.reset();
  resume_->clear();
  prompt_.reset();
  input_ = false;
  acknowledged_ = false;
  disconnected_ = false;
  frameSent_ = false;
  seen_.clear();
}

bool AppleHostIncomingContinuation::holds(const KeloIncomingPrompt& prompt) const {
  return consent_ && consent_->active() && prompt_ == prompt;
}

void AppleHostIncomingContinuation::manualApproval(const KeloIncomingPrompt& prompt, bool inputRequested) {
  // The earlier approval ends even when the new prompt is then turned down for its host code or a
  // zero epoch.
  clear();
  if (local_ != prompt.hostCode || epoch_ == 0) return;
  prompt_ = prompt;
  input_ = inputRequested;
  seen_ = {prompt.sessionID};
  consent_ = std::make_shared<AppleIncomingApprovalLease>();
}

bool AppleHostIncomingContinuation::consume(const AppleHostResumeRequest& request) {
  const KeloIncomingPrompt& next = request.prompt;
  if (!consent_ || !consent_->active() || !prompt_) return false;
  if (!disconnected_ || !acknowledged_) return false;
  if (local_ != next.hostCode || prompt_->viewerCode != next.viewerCode) return false;
  // Approved id 10 and resumes 11 and 12 fill the set to three, so a fourth id is refused, as is
  // any repeated one.
  if (seen_.contains(next.sessionID) || seen_.size() >= kSessionsPerApproval) return false;
  if (!request.proof) return false;
  // A failed replacement clears the token; the request is refused either way.
  auto consumed = resume_->consume(next.viewerCode, prompt_->sessionID, next.sessionID, epoch_, next.route,
                                   *request.proof);
  if (!consumed || !*consumed) return false;
  // The call above needed the old prompt's session id. The flags restart so the resumed session
  // needs its own acknowledgement, frame and loss, while consent_ and input_ carry over.
  prompt_ = next;
  seen_.insert(next.sessionID);
  acknowledged_ = false;
  disconnected_ = false;
  frameSent_ = false;
  return true;
}

bool AppleHostIncomingContinuation::inputRequested(const KeloIncomingPrompt& prompt) const {
  return prompt_ == prompt && input_;
}

std::expected<void, AppleApprovalResumeError> AppleHostIncomingContinuation::bind(
    KeloIncomingAuthorization& authorization) {
  if (!holds(authorization.prompt())) return std::unexpected(AppleApprovalResumeError::wrongScope);
  return authorization.bindContinuation(consent_);
}

std::expected<JSONValue, AppleApprovalResumeError> AppleHostIncomingContinuation::acknowledgement(
    const KeloIncomingPrompt& prompt) {
  if (!holds(prompt) || local_ != prompt.hostCode || epoch_ == 0) {
    return std::unexpected(AppleApprovalResumeError::wrongScope);
  }
  auto object = resume_->approved(prompt.viewerCode, prompt.sessionID, epoch_, prompt.route);
  if (!object) return object;
  acknowledged_ = true;
  // The first frame and the acknowledgement may come in either order; whichever is second calls
  // presented(), which has no effect before a token exists.
  if (frameSent_) resume_->presented();
  return object;
}

void AppleHostIncomingContinuation::activity(const KeloIncomingActivity& activity, const KeloIncomingPrompt& prompt) {
  if (!holds(prompt) || !activity.valid()) return;
  const auto* sending = std::get_if<KeloIncomingActivity::Sending>(&activity.value);
  if (!sending) return;
  // A session that no longer honours the approval's input choice cannot be continued.
  if (sending->cleanupIncomplete || (input_ && !sending->inputEnabled)) return clear();
  frameSent_ = true;
  if (acknowledged_) resume_->presented();
}

bool AppleHostIncomingContinuation::lost(const KeloIncomingPrompt& prompt) {
  if (!holds(prompt) || !acknowledged_) return false;
  resume_->disconnected();
  disconnected_ = true;
  return true;
}

bool AppleHostIncomingContinuation::peerEnd(std::uint32_t viewer, std::uint32_t sessionID, bool reconnecting) {
  if (!prompt_ || prompt_->viewerCode != viewer || prompt_->sessionID != sessionID) return false;
  // lost() runs only for a reconnecting peer. A plain end, or a loss before the acknowledgement,
  // drops the approval.
  if (!reconnecting || !lost(*prompt_)) clear();
  return true;
}

void AppleHostIncomingContinuation::revoke(const KeloIncomingPrompt& prompt) {
  // A late call for an earlier session no longer matches and leaves the current approval alone.
  if (prompt_ == prompt) clear();
}

}  // namespace velmora
