// The outgoing viewer: the target resolved (an alias through the gateway), the guards, the reset of
// every piece of viewer state, the engine's start, and what the first presented picture does.
#include <QPointer>

#include <cmath>

#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/LatestUIVideoFrame.hpp"
#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"

namespace velmora {

namespace {

constexpr const char* kResumeFirst = "복귀 후 서버 등록을 다시 시도하세요.";
// Shown when the punch route is asked for without an observation point: the request is refused and
// no other route is tried.
constexpr const char* kNoObservation = "이 서버에는 DP 관측점이 설정되지 않았습니다. 다른 경로로 자동 대체하지 않았습니다.";
constexpr const char* kBadCode = "상대 장치의 올바른 9자리 접속번호를 입력하세요.";

// Nine ASCII digits, the first not 0, once blanks are gone.
std::optional<std::string> plainCode(const std::string& code) {
  // Only the space character is dropped; a tab or a dash stays and fails the digit test. "123 456
  // 789" gives "123456789", while "012345678" is refused for its leading 0.
  std::string digits;
  for (char c : code)
    if (c != ' ') digits.push_back(c);
  // The length is tested first, so digits[0] exists even when the input was empty or all blanks.
  if (digits.size() != 9 || digits[0] < '1' || digits[0] > '9') return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return digits;
}

}  // namespace

// A plain code connects before this call returns, an alias only after the gateway has answered;
// the weak pointer covers a model destroyed in between. `automatic` is not passed to
// resolveTarget(), so connect() checks the observation point for it.
void ViewerSessionModel::connectTarget(const std::string& target, std::optional<bool> asAlias,
                                       const std::string& password, std::optional<KeloViewerOptions> options,
                                       SessionRouteMode mode, bool automatic) {
  if (startingViewer_) return;
  QPointer<ViewerSessionModel> weak(this);
  resolveTarget(target, asAlias, mode, [weak, password, options, mode, automatic](std::string code) {
    if (auto* model = weak.data()) model->connect(std::move(code), password, options, mode, automatic);
  });
}

// asAlias has three meanings: true takes the target as an alias only, false as an access code
// only, and absent tries the code first and then the alias. The completion runs on success alone;
// failures show up as the error text.
void ViewerSessionModel::resolveTarget(const std::string& target, std::optional<bool> asAlias,
                                       std::optional<SessionRouteMode> mode,
                                       std::function<void(std::string)> completion) {
  if (lifecycleSuspended_ || lifecycleTransitioning_) {
    setError(kResumeFirst);
    return;
  }
  if (startingViewer_ || !gatewayReady_ || !engine_ || viewerVisible_ || incoming_->busy() || aliasLoading_) {
    setError(std::string(message(KeloAliasError::busy)));
    return;
  }
  // An absent mode does not equal tcpPunch, so a lookup without a route skips this test.
  if (mode == SessionRouteMode::tcpPunch && !(gatewayReady_ && activePunchObservation_)) {
    setError(kNoObservation);
    return;
  }
  if (!asAlias || !*asAlias) {
    if (auto code = KeloAliasLookup::accessCode(target)) {
      completion(*code);
      return;
    }
    // A value present here can only be false: the caller insisted on a code, so the target is not
    // tried as an alias.
    if (asAlias) {
      setError(kBadCode);
      return;
    }
  }
  auto alias = KeloAliasLookup::alias(target);
  if (!alias) {
    setError(std::string(message(KeloAliasError::invalidAlias)));
    return;
  }
  auto request = UUID::random();
  if (!request) {
    setError(std::string(message(KeloAliasError::unavailable)));
    return;
  }
  const auto requestID = *request;
  const auto generation = gatewayGeneration_;
  // Stored before the loading flag, whose signals may let an observer cancel the lookup;
  // cancelAliasLookup() needs the id to do so.
  aliasRequestID_ = requestID;
  setAliasLoading(true);
  // Evaluated anew at each call, because every setter around it emits signals and an observer may
  // have cancelled or replaced the lookup.
  auto current = [&] { return aliasRequestID_ == requestID && gatewayGeneration_ == generation && aliasLoading_; };
  if (current()) setError("");
  if (!current()) {
    // With another id stored, the loading flag belongs to that newer lookup and must stay on.
    if (!aliasRequestID_) setAliasLoading(false);
    return;
  }
  QPointer<ViewerSessionModel> weak(this);
  engine_->resolveAlias(*alias, requestID, [weak, requestID, generation, completion = std::move(completion)](
                                               std::expected<std::string, KeloAliasError> result) {
    // The engine answers on its own queue, so the model is looked up and touched only after the
    // hop to the main thread.
    postToMain([weak, requestID, generation, completion, result] {
      auto* model = weak.data();
      if (!model || model->aliasRequestID_ != requestID || model->gatewayGeneration_ != generation) return;
      if (!result) {
        model->setError(std::string(message(result.error())));
        // Showing the error ran observers, which may have begun another lookup; only the state of
        // this one is cleared.
        if (model->aliasRequestID_ == requestID && model->gatewayGeneration_ == generation) {
          model->aliasRequestID_.reset();
          model->setAliasLoading(false);
        }
        return;
      }
      model->setError("");
      // Must come before the completion: connect() refuses to start while aliasLoading_ is true.
      model->setAliasLoading(false);
      if (model->aliasRequestID_ == requestID && model->gatewayGeneration_ == generation) {
        model->aliasRequestID_.reset();
        completion(*result);
      }
    });
  });
}

// The id is cleared before the signals and the engine call, so an answer already on its way no
// longer matches. Without a running lookup this does nothing.
void ViewerSessionModel::cancelAliasLookup() {
  if (!aliasRequestID_) return;
  const auto requestID = *aliasRequestID_;
  aliasRequestID_.reset();
  setAliasLoading(false);
  if (engine_) engine_->cancelAliasLookup(requestID);
}

// Repeats the guards of resolveTarget() because an alias answer can arrive after the state has
// changed. Everything that can fail locally is checked before the first field is touched, so a
// refusal changes only the error text.
void ViewerSessionModel::connect(std::string code, const std::string& password, std::optional<KeloViewerOptions> options,
                                 SessionRouteMode mode, bool automatic) {
  if (lifecycleSuspended_ || lifecycleTransitioning_) {
    setError(kResumeFirst);
    return;
  }
  if (startingViewer_ || !gatewayReady_ || !engine_ || viewerVisible_ || incoming_->busy() || aliasLoading_) {
    setError("먼저 게이트웨이에 등록하거나 현재 연결을 종료하세요.");
    return;
  }
  if ((mode == SessionRouteMode::tcpPunch || automatic) && !(gatewayReady_ && activePunchObservation_)) {
    setError(kNoObservation);
    return;
  }
  const auto plain = plainCode(code);
  // The computer's own access code is refused with the same text as a malformed one; the
  // comparison uses the digits with blanks removed.
  if (!plain || QString::fromStdString(*plain) == accessCode_) {
    setError(kBadCode);
    return;
  }
  const auto sessionID = drawSessionID();
  auto owner = UUID::random();
  auto clipboardContext = UUID::random();
  if (!sessionID || !owner || !clipboardContext) {
    setError("연결 요청을 시작하지 못했습니다.");
    return;
  }

  startingViewer_ = true;
  // Clears the flag on every return path. Until then, an observer reacting to the signals below
  // cannot start a second connection.
  struct Finish {
    bool& flag;
    ~Finish() { flag = false; }
  } finish{startingViewer_};
  // The generation and the engine are remembered to detect a reset by observers; the copied
  // pointer also keeps the engine alive through the call.
  const auto generationAtStart = gatewayGeneration_;
  const auto engine = engine_;
  viewerOwner_ = *owner;
  assign(viewerAttempt_, viewerAttempt_ + 1, &ViewerSessionModel::viewerAttemptChanged);
  assign(requestedRoute_, mode, &ViewerSessionModel::requestedRouteChanged);
  activeSessionID_ = *sessionID;
  assign(inputAllowed_, false, &ViewerSessionModel::inputAllowedChanged);
  assign(textCommitSupported_, false, &ViewerSessionModel::textCommitSupportedChanged);
  assign(captureSize_, QSize(0, 0), &ViewerSessionModel::captureSizeChanged);
  setText(inputError_, "", &ViewerSessionModel::inputErrorChanged);
  fileClipboardContext_ = *clipboardContext;
  // Must precede bindFrames(), which passes on generation_. Frames and completions that carry the
  // earlier number are then ignored.
  advanceGeneration();
  const auto generation = generation_;
  bindFrames(*sessionID);
  setFrame(std::nullopt);
  deliveredFrames_ = gpuCompleted_ = drawablePresented_ = 0;
  setError("");
  setText(streamDescription_, "영상 대기", &ViewerSessionModel::streamDescriptionChanged);
  assign(viewerVisible_, true, &ViewerSessionModel::viewerVisibleChanged);
  assign(viewerPhase_, ViewerPhase::negotiating, &ViewerSessionModel::viewerPhaseChanged);
  setText(viewerTarget_, *plain, &ViewerSessionModel::viewerTargetChanged);
  assign(viewerUsesPassword_, !password.empty(), &ViewerSessionModel::viewerUsesPasswordChanged);
  setText(viewerSecurityCode_, "", &ViewerSessionModel::viewerSecurityCodeChanged);
  // Observers ran while all of this was stored; a reset meanwhile wins.
  if (gatewayGeneration_ != generationAtStart || activeSessionID_ != *sessionID || !viewerVisible_ ||
      engine_ != engine || generation_ != generation) {
    return;
  }
  QPointer<ViewerSessionModel> weak(this);
  engine->connect(*plain, password, *sessionID, options, mode, automatic, viewerOwner_, fileClipboardContext_,
                  [weak, generation](KeloCommandResult result) {
                    if (result == KeloCommandResult::done) return;
                    postToMain([weak, generation, result] {
                      auto* model = weak.data();
                      // A failure reported after the viewer was cleared or restarted belongs to an
                      // older generation and must not disturb the present one.
                      if (!model || model->generation_ != generation) return;
                      model->setError(result == KeloCommandResult::relayNotReady
                                          ? "통합 릴레이를 준비할 수 없습니다. 서버 등록을 다시 시도하세요."
                                          : "연결 요청을 시작하지 못했습니다.");
                      model->assign(model->viewerVisible_, false, &ViewerSessionModel::viewerVisibleChanged);
                    });
                  });
}

void ViewerSessionModel::bindFrames(std::optional<std::uint32_t> sessionID) {
  if (frames_) frames_->bind(generation_, sessionID);
}

// Resets the local viewer state and turns audio off, but does not end the session at the engine;
// stopViewer() adds that.
void ViewerSessionModel::clearViewer() {
  if (engine_) engine_->setAudioEnabled(false);
  assign(audioEnabled_, false, &ViewerSessionModel::audioEnabledChanged);
  assign(remoteDisplayIndex_, 0, &ViewerSessionModel::remoteDisplayIndexChanged);
  assign(remoteDisplayCount_, 0, &ViewerSessionModel::remoteDisplayCountChanged);
  setText(displayMessage_, "", &ViewerSessionModel::displayMessageChanged);
  assign(inputHW_, false, &ViewerSessionModel::inputHWChanged);
  assign(inputHWPending_, false, &ViewerSessionModel::inputHWPendingChanged);
  setText(inputBackendNotice_, "", &ViewerSessionModel::inputBackendNoticeChanged);
  inputBackendSession_.reset();
  ++inputBackendToken_;
  if (fpsDecay_) timers_->cancel(std::exchange(fpsDecay_, 0));
  assign(viewerFPS_, 0.0, &ViewerSessionModel::viewerFPSChanged);
  frameRate_.reset();
  if (auto owner = UUID::random()) viewerOwner_ = *owner;
  fileClipboardContext_.reset();
  cancelAliasLookup();
  // Raised before the frames are unbound and the viewer hidden, so a frame already posted for the
  // old session fails the test in receiveFrame().
  advanceGeneration();
  bindFrames(std::nullopt);
  assign(viewerVisible_, false, &ViewerSessionModel::viewerVisibleChanged);
  setFrame(std::nullopt);
  assign(viewerPhase_, ViewerPhase::idle, &ViewerSessionModel::viewerPhaseChanged);
  setText(viewerSecurityCode_, "", &ViewerSessionModel::viewerSecurityCodeChanged);
  activeSessionID_.reset();
  assign(inputAllowed_, false, &ViewerSessionModel::inputAllowedChanged);
  assign(textCommitSupported_, false, &ViewerSessionModel::textCommitSupportedChanged);
  assign(fileAllowed_, false, &ViewerSessionModel::fileAllowedChanged);
  assign(clipboardAllowed_, false, &ViewerSessionModel::clipboardAllowedChanged);
  setText(clipboardMessage_, "", &ViewerSessionModel::clipboardMessageChanged);
}

void ViewerSessionModel::stopViewer() {
  clearViewer();
  // Tested again because the signals of clearViewer() may have led an observer to drop the engine.
  if (engine_) engine_->stopViewer();
}

void ViewerSessionModel::setFrame(std::optional<AppleDecodedVideoFrame> frame) {
  // Only the step between no picture and a picture emits the general signals. Replacing one frame
  // with the next stays silent, which spares the windows a refresh per frame; the feed still gets
  // each one.
  if (frame.has_value() != frame_.has_value()) {
    emit willChange();
    frame_ = frame;
    emit changed();
  } else {
    frame_ = frame;
  }
  videoFeed_.setFrame(std::move(frame));
}

void ViewerSessionModel::receiveFrame(std::uint64_t generation, AppleDecodedVideoFrame frame) {
  if (generation != generation_ || !viewerVisible_) return;
  setFrame(std::move(frame));
  ++deliveredFrames_;
  sampleFPS();
}

void ViewerSessionModel::sampleFPS() {
  if (auto rate = frameRate_.sample(timers_->uptimeNanos())) assign(viewerFPS_, *rate, &ViewerSessionModel::viewerFPSChanged);
  // Each frame restarts the decay timer, so it fires only when no frame has come for the whole
  // decay time, and the shown rate then drops to 0.
  if (fpsDecay_) timers_->cancel(fpsDecay_);
  QPointer<ViewerSessionModel> weak(this);
  fpsDecay_ = timers_->schedule(std::chrono::milliseconds(static_cast<int>(ViewerFrameRate::decaySeconds * 1000)), [weak] {
    auto* model = weak.data();
    if (!model) return;
    // The token is spent once the timer has fired; zeroing it keeps later code from cancelling it.
    model->fpsDecay_ = 0;
    model->frameRate_.reset();
    model->assign(model->viewerFPS_, 0.0, &ViewerSessionModel::viewerFPSChanged);
  });
}

void ViewerSessionModel::didPresent(quint64 generation) {
  auto current = [&] { return generation == generation_ && viewerVisible_ && activeSessionID_ && frame_; };
  if (!current()) return;
  ++drawablePresented_;
  if (!current()) return;
  // The status says connected only once a picture has been presented, not when the engine accepted
  // the request.
  const std::string line = std::string(rawValue(requestedRoute_)) + " · 연결됨";
  if (status_ != QString::fromStdString(line)) setStatus(line);
}

void ViewerSessionModel::didCompleteGPU(quint64 generation) {
  if (generation == generation_ && viewerVisible_ && activeSessionID_ && frame_) ++gpuCompleted_;
}

// The error text survives the stop, since clearViewer() does not touch it. A failure from an
// earlier generation is ignored and cannot end the current session.
void ViewerSessionModel::rendererFailed(const QString& message, quint64 generation) {
  if (generation != generation_ || !viewerVisible_) return;
  setText(error_, "영상 표시 실패: " + message.toStdString(), &ViewerSessionModel::errorChanged);
  stopViewer();
}

}  // namespace velmora
