// Retiring an engine (its gateway must confirm quiet before a new one starts) and the
// registration-only reconnect after a gateway failure.
#include <QPointer>

#include <chrono>

#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/OutgoingViewerModel.hpp"
#include "KeloAppleUI/ViewerFailureMessages.hpp"
#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"

namespace velmora {

// Asks the retiring engine to confirm quiet and starts a timer beside the request. Both end in
// finishGatewayRetirement, and the first to arrive decides. queueRegistration calls this again for
// an engine whose earlier wait failed.
void ViewerSessionModel::observeRetiringGateway() {
  if (!retiringGateway_) return;
  auto& retirement = *retiringGateway_;
  if (retirement.timer) timers_->cancel(retirement.timer);
  constexpr auto timeout = std::chrono::duration<double>(retirementTimeoutSeconds);
  // A fresh number per request: an answer to an earlier request on the same engine has the right
  // id but the wrong observation and is ignored.
  const auto observation = ++nextKey_;
  const auto id = retirement.id;
  retirement.observation = observation;
  retirement.deadline =
      timers_->uptimeNanos() + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  retirement.result.reset();
  QPointer<ViewerSessionModel> weak(this);
  retirement.timer = timers_->schedule(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), [weak, id, observation] {
    if (auto* model = weak.data()) model->finishGatewayRetirement(id, observation, KeloQuiescence::timedOut);
  });
  lastGatewayQuiescence_.reset();
  setQuiescencePending(true);
  // The answer is handed to the main thread before it touches the model, and the weak pointer
  // covers a model destroyed in the meantime.
  retirement.engine->stopGatewayAndQuiesce(retirementTimeoutSeconds, [weak, id, observation](KeloQuiescence result) {
    postToMain([weak, id, observation, result] {
      if (auto* model = weak.data()) model->finishGatewayRetirement(id, observation, result);
    });
  });
}

void ViewerSessionModel::finishGatewayRetirement(std::uint64_t id, std::uint64_t observation,
                                                 KeloQuiescence result) {
  if (!retiringGateway_ || retiringGateway_->id != id || retiringGateway_->observation != observation ||
      retiringGateway_->result) {
    return;
  }
  auto& retirement = *retiringGateway_;
  // The deadline counts even when the timer has not fired yet: an answer of quiesced that is
  // handled at or after the deadline is recorded as timedOut.
  const auto effective = timers_->uptimeNanos() < retirement.deadline ? result : KeloQuiescence::timedOut;
  if (retirement.timer) timers_->cancel(std::exchange(retirement.timer, 0));
  retirement.result = effective;
  const bool quiesced = effective == KeloQuiescence::quiesced;
  // Only a confirmed engine is let go. After any other result the retirement stays, with its
  // result set, and keeps beginPendingRegistration and startGateway from starting a new engine.
  if (quiesced) retiringGateway_.reset();
  lastGatewayQuiescence_ = effective;
  // The generation is compared after the setters below, so that a disconnect or new registration
  // made during one of them is not overwritten by this older outcome.
  const auto generation = gatewayGeneration_;
  if (!quiesced) {
    pendingRegistration_.reset();
    lifecycleRegistrationAttempt_.reset();
    lifecycleRegistration_.reset();
    cancelGatewayReconnect(true);
    if (gatewayGeneration_ != generation) return;
  }
  setQuiescencePending(retiringGateway_ && !retiringGateway_->result);
  if (gatewayGeneration_ != generation) return;
  if (!quiesced) {
    setStatus("서버 미연결");
    if (gatewayGeneration_ == generation) setError(connectionFailureMessage("gateway_quiescence_unconfirmed"));
    return;
  }
  beginPendingRegistration();
}

// Plans one registration attempt after a failure. It needs a cached registration and a failure
// from the current generation, and a nonzero token means that one is already planned.
void ViewerSessionModel::scheduleGatewayReconnect(GatewayConnectionFailure failure, std::uint64_t failedGeneration) {
  if (!gatewayReconnectEnabled_ || failedGeneration != gatewayGeneration_ || !cachedRegistration_ ||
      lifecycleSuspended_ || lifecycleTransitioning_ || identityLoading_ || gatewayReconnectToken_ != 0 || shutDown_) {
    return;
  }
  // No delay means that the policy gives up, for this kind of failure or because its attempts are
  // used up, and reconnecting is then switched off.
  const auto delay = gatewayReconnectPolicy_.nextDelay(failure, timers_->uptimeNanos());
  if (!delay) {
    gatewayReconnectEnabled_ = false;
    setReconnectMessage(isTransient(failure) ? "서버 재접속 6회를 마쳤습니다. 설정에서 직접 다시 시도하세요."
                                             : "서버가 등록을 거절했거나 설정을 확인해야 합니다. 자동 재접속하지 않았습니다.");
    return;
  }
  const auto token = ++nextKey_;
  gatewayReconnectToken_ = token;
  setReconnectPending(true);
  // Checked around the message update, since a cancellation or a newer generation there must
  // prevent the timer from being set.
  auto stillScheduled = [&] {
    return gatewayReconnectToken_ == token && failedGeneration == gatewayGeneration_ && gatewayReconnectEnabled_;
  };
  if (stillScheduled()) {
    setReconnectMessage("서버 재접속 " + std::to_string(gatewayReconnectPolicy_.attempts()) + "/6 · " +
                        std::to_string(delay->count()) + "초 뒤 서버 등록만 복구합니다.");
    if (stillScheduled()) {
      QPointer<ViewerSessionModel> weak(this);
      gatewayReconnectWork_ = timers_->schedule(*delay, [weak, token, failedGeneration] {
        if (auto* model = weak.data()) model->performGatewayReconnect(token, failedGeneration);
      });
      return;
    }
  }
  // Zero means that the plan was cancelled, so its traces are cleared. A different nonzero token
  // belongs to a newer plan, whose message must stay.
  if (gatewayReconnectToken_ == 0) {
    setReconnectPending(false);
    setReconnectMessage("");
  }
}

void ViewerSessionModel::performGatewayReconnect(std::uint64_t token, std::uint64_t failedGeneration) {
  if (gatewayReconnectToken_ != token) return;
  // The timer has fired, so its handle is dropped before cancelGatewayReconnect could try to
  // cancel it.
  gatewayReconnectWork_ = 0;
  // A visible viewer, a busy incoming request or a loading alias also stops the reconnect, because
  // disconnecting below would clear them.
  const bool proceed = failedGeneration == gatewayGeneration_ && gatewayReconnectEnabled_ && cachedRegistration_ &&
                       !lifecycleSuspended_ && !lifecycleTransitioning_ && !identityLoading_ && !gatewayReady_ &&
                       !viewer_->state().visible && !incoming_->busy() && !viewer_->state().aliasLoading && !shutDown_;
  if (!proceed) {
    cancelGatewayReconnect(true);
    return;
  }
  gatewayReconnectToken_ = 0;
  setReconnectPending(false);
  auto usable = [&] { return gatewayReconnectEnabled_ && !lifecycleSuspended_ && !identityLoading_; };
  if (failedGeneration != gatewayGeneration_ || !usable()) return;
  const auto cached = *cachedRegistration_;
  disconnectForLifecycle(true);
  // The disconnect raises the generation by exactly one. If 7 failed, 8 is expected here; 9 means
  // that something else disconnected or registered meanwhile, and this attempt yields to it.
  if (gatewayGeneration_ != failedGeneration + 1 || !usable()) return;
  const auto generation = gatewayGeneration_;
  setReconnectMessage("기존 장치로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
  if (gatewayGeneration_ != generation || !usable()) {
    if (gatewayReconnectToken_ == 0) setReconnectMessage("");
    return;
  }
  // Not an explicit request, so it is dropped if the old engine has already failed to confirm
  // quiet.
  queueRegistration(CachedAction{cached, false}, generation, false);
}

void ViewerSessionModel::cancelGatewayReconnect(bool disable) {
  if (disable) gatewayReconnectEnabled_ = false;
  // Clearing the token also defeats a timer callback that is already on its way, since
  // performGatewayReconnect compares it first.
  gatewayReconnectToken_ = 0;
  if (gatewayReconnectWork_) timers_->cancel(std::exchange(gatewayReconnectWork_, 0));
  setReconnectPending(false);
  setReconnectMessage("");
}

}  // namespace velmora
