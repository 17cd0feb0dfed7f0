// Sleep, a switch of the logged-in user and quitting: held input is released, sessions end, and
// only the registration comes back afterwards, with the same identity.
#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/OutgoingViewerModel.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"

namespace velmora {

// Events that arrive while a suspension or disconnect is still running are dropped, not queued.
// The three resume events must name the same interruption as the event that suspended, because
// suspensions are tracked per cause.
void ViewerSessionModel::handleLifecycle(AppleSessionLifecycleEvent event) {
  if (lifecycleTransitioning_) return;
  using Event = AppleSessionLifecycleEvent;
  using Interruption = AppleSessionInterruption;
  switch (event) {
    case Event::inputInactive:
      if (!localInputActive_) return;
      viewer_->releaseHeldInput();
      setLocalInputActive(false);
      return;
    case Event::inputActive:
      setLocalInputActive(true);
      return;
    case Event::systemSleep:
      suspendLifecycle(Interruption::sleep, "시스템 절전으로 연결을 종료했습니다.");
      return;
    case Event::sessionUnavailable:
      suspendLifecycle(Interruption::session, "사용자 세션이 전환되어 연결을 종료했습니다.");
      return;
    case Event::background:
      suspendLifecycle(Interruption::background, "앱이 백그라운드로 이동해 연결을 종료했습니다.");
      return;
    case Event::terminate:
      suspendLifecycle(Interruption::termination, "앱 종료를 위해 연결을 정리했습니다.");
      return;
    case Event::systemWake:
      resumeLifecycle(Interruption::sleep);
      return;
    case Event::sessionAvailable:
      resumeLifecycle(Interruption::session);
      return;
    case Event::foreground:
      resumeLifecycle(Interruption::background);
      return;
  }
}

void ViewerSessionModel::suspendLifecycle(AppleSessionInterruption interruption, const std::string& message) {
  // Causes overlap, so they are kept as a set. Sleep followed by a user switch gives {sleep,
  // session}; waking leaves {session} and the model stays suspended until that one ends too.
  if (lifecycleInterruptions_.contains(interruption)) return;
  lifecycleTransitioning_ = true;
  // Only the first cause saves the registration and disconnects. By the second, the gateway is no
  // longer ready and the reconnect is cancelled, so saving again would erase what the first one
  // stored.
  const bool first = lifecycleInterruptions_.empty();
  if (first) {
    viewer_->releaseHeldInput();
    prepareRegistrationForLifecycle(interruption == AppleSessionInterruption::termination);
  } else if (interruption == AppleSessionInterruption::termination) {
    // Quitting during another suspension must leave nothing to restore.
    lifecycleRegistration_.reset();
  }
  lifecycleInterruptions_.insert(interruption);
  setLifecycleSuspended(true);
  // Stops registerDefaultGatewayIfNeeded from starting the default registration after the return.
  automaticRegistrationStarted_ = true;
  if (first) disconnectForLifecycle(false);
  setLifecycleMessage(message + " 복귀 시 기존 등록이 확인된 장치의 서버 연결만 복구합니다.");
  lifecycleTransitioning_ = false;
}

// Picks what may come back: a cached registration still waiting to start, else the cached one if
// the gateway is ready or a reconnect is scheduled, else nothing. This has to run before
// disconnectForLifecycle, which clears all of those signs.
void ViewerSessionModel::prepareRegistrationForLifecycle(bool terminating) {
  if (terminating) {
    lifecycleRegistration_.reset();
    return;
  }
  if (pendingRegistration_) {
    if (auto* cached = std::get_if<CachedAction>(&pendingRegistration_->action)) {
      lifecycleRegistration_ = cached->registration;
      return;
    }
  }
  if (gatewayReady_ || (gatewayReconnectEnabled_ && gatewayReconnectToken_ != 0)) {
    lifecycleRegistration_ = cachedRegistration_;
    return;
  }
  lifecycleRegistration_.reset();
}

void ViewerSessionModel::disconnectForLifecycle(bool preservingReconnect) {
  // Restoring the earlier value lets callers that already hold the flag, such as suspendLifecycle,
  // stay guarded after this returns.
  const bool wasTransitioning = lifecycleTransitioning_;
  lifecycleTransitioning_ = true;
  pendingRegistration_.reset();
  if (!preservingReconnect) cancelGatewayReconnect(true);
  lifecycleRegistrationAttempt_.reset();
  // Outdates the work tagged with the old generation: queued registrations, identity reads and
  // scheduled reconnects compare it and give up.
  ++gatewayGeneration_;
  viewer_->clear();
  if (engine_) {
    auto engine = std::exchange(engine_, nullptr);
    engine->stopViewer();
    // The older retirement is about to be overwritten, so its timer is cancelled first. The new
    // ids make a late answer for it fail the check in finishGatewayRetirement.
    if (retiringGateway_ && retiringGateway_->timer) timers_->cancel(retiringGateway_->timer);
    retiringGateway_ = GatewayRetirement{++nextKey_, std::move(engine), ++nextKey_, 0, 0, std::nullopt};
    observeRetiringGateway();
  }
  activePunchObservation_.reset();
  setAccessCode("");
  setGatewayReady(false);
  setStatus("서버 미연결");
  setError("");
  incoming_->reset();
  // A running keychain read is only marked as cancelled. identityLoading_ stays true until
  // identityLoaded arrives, which blocks a second read meanwhile.
  if (identityLoading_) {
    setIdentityRequestCancelled(true);
    setStatus("서버 미연결 · 취소한 키체인 요청 종료 대기");
  }
  lifecycleTransitioning_ = wasTransitioning;
}

void ViewerSessionModel::resumeLifecycle(AppleSessionInterruption interruption) {
  // An end event without a matching start changes nothing.
  if (lifecycleInterruptions_.erase(interruption) == 0) return;
  setLifecycleSuspended(!lifecycleInterruptions_.empty());
  if (lifecycleSuspended_) return;
  const bool queued = resumeRegistrationForLifecycle();
  // A new suspension during the call above keeps its own message.
  if (lifecycleSuspended_) return;
  if (queued) {
    setLifecycleMessage("기존 식별자로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
    return;
  }
  lifecycleRegistration_.reset();
  setLifecycleMessage(identityLoading_ ? "시스템 확인 요청이 끝나면 서버 등록을 직접 다시 시도하세요."
                                       : "복귀했습니다. 서버 등록을 직접 다시 시도하세요. 자동으로 원격 접속하지 않습니다.");
}

bool ViewerSessionModel::resumeRegistrationForLifecycle() {
  if (!lifecycleRegistration_) return false;
  if (identityLoading_ || lifecycleSuspended_ || gatewayReady_ || engine_ || shutDown_) return false;
  const auto generation = gatewayGeneration_;
  // Taken out before the setters below run, so one suspension restores at most one registration.
  auto record = std::move(*lifecycleRegistration_);
  lifecycleRegistration_.reset();
  gatewayReconnectEnabled_ = true;
  setError("");
  if (gatewayGeneration_ != generation) return false;
  return queueRegistration(CachedAction{std::move(record), true}, gatewayGeneration_, false);
}

}  // namespace velmora
