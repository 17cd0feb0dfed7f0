// The engine's reports on the main thread: registration state, the outgoing viewer's progress and
// recovery, permissions and the host side's state.
#include <QPointer>

#include "KeloAppleUI/DisplayedPeerText.hpp"
#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/ViewerFailureMessages.hpp"
#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloAppleUI/LatestUIVideoFrame.hpp"
#include "KeloMacCore/Platform/PeerText.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

namespace {

std::string routeText(SessionRouteMode mode) { return std::string(rawValue(mode)); }

}  // namespace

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
    hop(weak, attempt, [grant](ViewerSessionModel& model) { model.applyInputGrant(grant); });
  };
  events.onIncoming = [weak, attempt](const KeloIncomingSnapshot& snapshot) {
    hop(weak, attempt, [snapshot](ViewerSessionModel& model) { model.incoming_->apply(snapshot); });
  };
  events.onStreamInfo = [weak, attempt](std::uint32_t session, const KeloStreamInfo& info) {
    hop(weak, attempt, [session, info](ViewerSessionModel& model) {
      if (model.viewerVisible_ && model.activeSessionID_ == session) model.applyStreamInfo(info);
    });
  };
  // Frames go to the mailbox of this engine without a hop each; it delivers the newest one.
  events.onFrame = [frames = frames_](std::uint32_t session, const AppleDecodedVideoFrame& frame) {
    if (frames) frames->submit(frame, session);
  };
  events.onDiagnostic = [weak, attempt](const KeloControlDiagnostic& record) {
    hop(weak, attempt, [record](ViewerSessionModel& model) { model.recordDiagnostic(record); });
  };
  // The answer comes from the visible viewer's owner and session, not the registration.
  events.onRecovery = [weak](const KeloRecovery& recovery, std::function<void(bool)> answer) {
    postToMain([weak, recovery, answer = std::move(answer)] {
      auto* model = weak.data();
      answer(model && model->answerRecovery(recovery));
    });
  };
  events.onInputBackend = [weak, attempt](const KeloInputBackendAnswer& answer) {
    hop(weak, attempt, [answer](ViewerSessionModel& model) { model.applyInputBackend(answer); });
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
      setStatus("상대 장치 인증 중");
      if (viewerVisible_) assign(viewerPhase_, ViewerPhase::negotiating, &ViewerSessionModel::viewerPhaseChanged);
      break;
    case Case::connecting:
      setStatus(routeText(requestedRoute_) + " · 영상 연결 중");
      if (!viewerVisible_) break;
      assign(viewerPhase_, ViewerPhase::connecting, &ViewerSessionModel::viewerPhaseChanged);
      if (activeSessionID_) {
        setText(viewerSecurityCode_, state.verificationCode, &ViewerSessionModel::viewerSecurityCodeChanged);
      }
      break;
    case Case::recovering:
      if (state.recovery) applyRecovering(*state.recovery);
      break;
    case Case::streaming: {
      if (!viewerVisible_ || !activeSessionID_ || !state.stream) break;
      const auto& welcome = *state.stream;
      assign(viewerPhase_, ViewerPhase::streaming, &ViewerSessionModel::viewerPhaseChanged);
      setStatus(routeText(requestedRoute_) + (drawablePresented_ > 0 ? " · 연결됨" : " · 첫 화면 표시 대기"));
      setText(streamDescription_, std::to_string(welcome.width) + " × " + std::to_string(welcome.height),
              &ViewerSessionModel::streamDescriptionChanged);
      assign(captureSize_, QSize(welcome.captureWidth, welcome.captureHeight),
             &ViewerSessionModel::captureSizeChanged);
      break;
    }
    case Case::ended:
      setError("상대 장치가 연결을 종료했습니다.");
      clearViewer();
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
  clearViewer();
  if (gatewayGeneration_ != entryGeneration) return;
  if (auto kind = gatewayFailureFromSessionReason(reason)) {
    scheduleGatewayReconnect(*kind, entryGeneration);
  } else if (gatewayClass) {
    // The engine lost its managed registration and asks for a new one; without a scheduled
    // reconnect the status would wait for it forever.
    scheduleGatewayReconnect(GatewayConnectionFailure::gateway_closed, entryGeneration);
  }
}

void ViewerSessionModel::applyRecovering(const KeloRecovery& recovery) {
  auto belongs = [&] {
    return viewerVisible_ && viewerOwner_ == recovery.owner && activeSessionID_ == recovery.previousSessionID;
  };
  if (!belongs()) return;
  advanceGeneration();
  if (frames_) frames_->bind(generation_, recovery.sessionID);
  if (!belongs()) return;
  fileClipboardContext_ = recovery.clipboardContext;
  activeSessionID_ = recovery.sessionID;
  if (!viewerVisible_ || viewerOwner_ != recovery.owner) {
    if (!viewerVisible_) activeSessionID_.reset();
    return;
  }
  assign(requestedRoute_, recovery.mode, &ViewerSessionModel::requestedRouteChanged);
  assign(inputAllowed_, false, &ViewerSessionModel::inputAllowedChanged);
  assign(fileAllowed_, false, &ViewerSessionModel::fileAllowedChanged);
  assign(clipboardAllowed_, false, &ViewerSessionModel::clipboardAllowedChanged);
  assign(textCommitSupported_, false, &ViewerSessionModel::textCommitSupportedChanged);
  setFrame(std::nullopt);
  assign(captureSize_, QSize(0, 0), &ViewerSessionModel::captureSizeChanged);
  deliveredFrames_ = gpuCompleted_ = drawablePresented_ = 0;
  assign(remoteDisplayIndex_, 0, &ViewerSessionModel::remoteDisplayIndexChanged);
  assign(remoteDisplayCount_, 0, &ViewerSessionModel::remoteDisplayCountChanged);
  setText(displayMessage_, "", &ViewerSessionModel::displayMessageChanged);
  setStatus(routeText(recovery.mode) + " · 같은 창에서 연결 복구 중");
  setText(streamDescription_, "새 화면 대기", &ViewerSessionModel::streamDescriptionChanged);
}

bool ViewerSessionModel::answerRecovery(const KeloRecovery& recovery) const {
  return viewerVisible_ && viewerOwner_ == recovery.owner && activeSessionID_ == recovery.sessionID;
}

void ViewerSessionModel::applyInputGrant(const KeloInputGrant& grant) {
  if (!activeSessionID_ || *activeSessionID_ != grant.sessionID) return;
  const bool input = grant.input;
  assign(inputAllowed_, input, &ViewerSessionModel::inputAllowedChanged);
  assign(textCommitSupported_, grant.textCommit, &ViewerSessionModel::textCommitSupportedChanged);
  if (input && inputBackendSession_ != grant.sessionID) {
    inputBackendSession_ = grant.sessionID;
    assign(inputHW_, false, &ViewerSessionModel::inputHWChanged);
    if (inputHWPreferred()) requestInputBackend(true);
  } else if (!input) {
    assign(inputHW_, false, &ViewerSessionModel::inputHWChanged);
  }
  assign(fileAllowed_, grant.files, &ViewerSessionModel::fileAllowedChanged);
  assign(clipboardAllowed_, grant.clipboard, &ViewerSessionModel::clipboardAllowedChanged);
}


void ViewerSessionModel::advanceGeneration() {
  inputReleases_.releaseAll(generation_);
  assign(generation_, generation_ + 1, &ViewerSessionModel::generationChanged);
  inputReleases_.rebind(generation_);
}

void ViewerSessionModel::applyStreamInfo(const KeloStreamInfo& info) {
  // The encoder's name comes from the peer; a peer that names none gets no empty " · " part.
  std::string description = std::to_string(info.width) + " × " + std::to_string(info.height);
  if (const auto encoder = displayedPeerText(info.encoder, 32); !encoder.isEmpty()) {
    description += " · " + encoder.toStdString();
  }
  setText(streamDescription_, description, &ViewerSessionModel::streamDescriptionChanged);
  assign(captureSize_, QSize(info.captureWidth, info.captureHeight), &ViewerSessionModel::captureSizeChanged);
  assign(remoteDisplayIndex_, static_cast<int>(info.display), &ViewerSessionModel::remoteDisplayIndexChanged);
  assign(remoteDisplayCount_, static_cast<int>(info.displayCount), &ViewerSessionModel::remoteDisplayCountChanged);
  setText(displayMessage_,
          "모니터 " + std::to_string(info.display + 1) + "/" + std::to_string(info.displayCount),
          &ViewerSessionModel::displayMessageChanged);
}


}  // namespace velmora
