// The engine's reports on the main thread: registration state, the outgoing viewer's progress and
// recovery, permissions and the host side's state.
#include <QPointer>

#include "KeloAppleUI/DisplayedPeerText.hpp"
#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/OutgoingViewerModel.hpp"
#include "KeloAppleUI/ViewerFailureMessages.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloMacCore/Platform/PeerText.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

void ViewerSessionModel::hop(const QPointer<ViewerSessionModel>& model, std::uint64_t attempt,
                             std::function<void(ViewerSessionModel&)> work) {
  postToMain([model, attempt, work = std::move(work)] {
    auto* self = model.data();
    if (!self || self->gatewayGeneration_ != attempt) return;
    work(*self);
  });
}

KeloEngineFacade::Events ViewerSessionModel::engineEvents(std::uint64_t attempt) {
  QPointer<ViewerSessionModel> weak(this);
  KeloEngineFacade::Events events;
  events.onState = [weak, attempt](const KeloEngineState& state) {
    hop(weak, attempt, [state](ViewerSessionModel& model) { model.apply(state); });
  };
  events.onInputGrant = [weak, attempt](const KeloInputGrant& grant) {
    hop(weak, attempt, [grant](ViewerSessionModel& model) { model.viewer_->applyInputGrant(grant); });
  };
  events.onIncoming = [weak, attempt](const KeloIncomingSnapshot& snapshot) {
    hop(weak, attempt, [snapshot](ViewerSessionModel& model) { model.incoming_->apply(snapshot); });
  };
  events.onStreamInfo = [weak, attempt](std::uint32_t session, const KeloStreamInfo& info) {
    hop(weak, attempt, [session, info](ViewerSessionModel& model) { model.viewer_->applyStreamInfo(session, info); });
  };
  // A mailbox per engine: frames of a retired one never reach the new one's viewer.
  events.onFrame = viewer_->frameSink();
  events.onDiagnostic = [weak, attempt](const KeloControlDiagnostic& record) {
    hop(weak, attempt, [record](ViewerSessionModel& model) { model.recordDiagnostic(record); });
  };
  // The answer comes from the visible viewer's owner and session, not the registration.
  events.onRecovery = [weak](const KeloRecovery& recovery, std::function<void(bool)> answer) {
    postToMain([weak, recovery, answer = std::move(answer)] {
      auto* model = weak.data();
      answer(model && model->viewer_->answerRecovery(recovery));
    });
  };
  events.onInputBackend = [weak, attempt](const KeloInputBackendAnswer& answer) {
    hop(weak, attempt, [answer](ViewerSessionModel& model) { model.viewer_->applyInputBackend(answer); });
  };
  return events;
}

void ViewerSessionModel::apply(const KeloEngineState& state) {
  using Case = KeloEngineState::Case;
  const auto entryGeneration = gatewayGeneration_;
  switch (state.kind) {
    case Case::ready:
      applyReady(state.text);
      break;
    case Case::negotiating:
    case Case::connecting:
    case Case::recovering:
    case Case::streaming:
    case Case::ended:
      viewer_->apply(state);
      break;
    case Case::failed:
      applyFailed(state.text, entryGeneration);
      break;
    case Case::stopped:
      setGatewayReady(false);
      setStatus("서버 미연결");
      // A code that no longer reaches this device is not shown.
      setAccessCode("");
      break;
    case Case::registering:
      setGatewayReady(false);
      setStatus("서버 연결 · 접속번호 발급 중");
      break;
  }
}

void ViewerSessionModel::applyReady(const std::string& code) {
  if (cachedRegistration_ &&
      KeloRegistrationRules::isManagedOfficial(cachedRegistration_->host, cachedRegistration_->port)) {
    cachedRegistration_->confirmedAccessCode = code;
  }
  cancelGatewayReconnect(false);
  gatewayReconnectPolicy_.registered(timers_->uptimeNanos());
  // The gateway chose it: shown only as displayable text.
  assign(accessCode_, displayedPeerText(code, 16), &ViewerSessionModel::accessCodeChanged);
  setGatewayReady(true);
  setStatus("연결 준비됨");
  if (lifecycleRegistrationAttempt_ == gatewayGeneration_) {
    lifecycleRegistrationAttempt_.reset();
    setLifecycleMessage("기존 장치로 서버 등록을 복구했습니다. 상대 장치 연결은 직접 시작하세요.");
  }
}

void ViewerSessionModel::applyFailed(const std::string& reason, std::uint64_t entryGeneration) {
  KeloControlLog::logger().notice("session failed: " + PeerText::escaped(reason));
  if (lifecycleRegistrationAttempt_ == entryGeneration) {
    lifecycleRegistrationAttempt_.reset();
    setLifecycleMessage("서버 등록을 복구하지 못했습니다. 설정에서 직접 다시 시도하세요.");
  }
  const bool gatewayClass = reason.starts_with("gateway") || reason.find("reconnect") != std::string::npos;
  if (gatewayClass) {
    setGatewayReady(false);
    setAccessCode("");
  }
  setError(connectionFailureMessage(reason));
  setStatus("연결 실패");
  viewer_->clear();
  if (gatewayGeneration_ != entryGeneration) return;
  if (auto kind = gatewayFailureFromSessionReason(reason)) {
    scheduleGatewayReconnect(*kind, entryGeneration);
  } else if (gatewayClass) {
    // The engine lost its managed registration and asks for a new one; without a scheduled
    // reconnect the status would wait for it forever.
    scheduleGatewayReconnect(GatewayConnectionFailure::gateway_closed, entryGeneration);
  }
}

}  // namespace velmora
