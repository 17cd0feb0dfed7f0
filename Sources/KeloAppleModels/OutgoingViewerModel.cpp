/*
 * Drives the viewing side of a remote session: a code or alias becomes a connect command, engine
 * reports move the session through its phases, and pictures, input, display and audio choices pass
 * through here. connectTarget() resolves the target and then calls connect(), while clear() and
 * stop() end the session. Methods edit state_ and publish() announces it. Late answers are
 * recognised by generation, session ID, owner, look-up ID or token and dropped. Observers may call
 * back in while they are notified, so conditions are tested again afterwards.
 */
#include "KeloAppleModels/OutgoingViewerModel.hpp"

#include <QPointer>

#include <utility>

#include "KeloAppleModels/DisplayedPeerText.hpp"
#include "KeloAppleModels/LatestUIVideoFrame.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

namespace {

constexpr const char* kResumeFirst = "복귀 후 서버 등록을 다시 시도하세요.";
constexpr const char* kNoObservation = "이 서버에는 DP 관측점이 설정되지 않았습니다. 다른 경로로 자동 대체하지 않았습니다.";
constexpr const char* kBadCode = "상대 장치의 올바른 9자리 접속번호를 입력하세요.";
constexpr std::string_view kInputHWKey = "viewerInputHW";
constexpr std::string_view kPointerModeKey = "viewer.mobilePointerMode";

std::string routeText(SessionRouteMode mode) { return std::string(rawValue(mode)); }

// Nine ASCII digits, the first not 0, once blanks are gone.
std::optional<std::string> plainCode(const std::string& code) {
  // Only the plain blank is removed: "123 456 789" becomes "123456789", while "012 345 678" or a
  // code written with hyphens gives none.
  std::string digits;
  for (char c : code)
    if (c != ' ') digits.push_back(c);
  if (digits.size() != 9 || digits[0] < '1' || digits[0] > '9') return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return digits;
}

}  // namespace

OutgoingViewerModel::OutgoingViewerModel(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)) {
  // A random owner only tells attempts apart; a failing source leaves the nil one, which no
  // engine recovery can carry.
  if (auto owner = UUID::random()) owner_ = *owner;
}

OutgoingViewerModel::~OutgoingViewerModel() {
  // Only the decay timer's token is kept for cancelling; the timer of an input backend request
  // finds its weak pointer empty instead.
  if (fpsDecay_) context_.timers->cancel(fpsDecay_);
}

void OutgoingViewerModel::publish() {
  if (state_ == published_) return;
  // Stored before the signal, so an observer that publishes again without a further change ends
  // the recursion at the comparison.
  published_ = state_;
  emit changed();
}

QString OutgoingViewerModel::requestedRoute() const {
  const auto raw = rawValue(state_.requestedRoute);
  // Built with an explicit length, because a string view promises no terminating null.
  return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

UserDefaults& OutgoingViewerModel::defaults() const {
  return context_.defaults ? *context_.defaults : UserDefaults::standard();
}

std::optional<std::uint32_t> OutgoingViewerModel::drawSessionID() {
  // Rejection sampling keeps 1...0xFFFFFFFF uniform: only the one value 0 is redrawn.
  for (int tries = 0; tries < 64; ++tries) {
    // A failing source ends the draw at once; the limit of tries only guards against one that
    // keeps returning 0.
    auto value = SecureRandom::uint32();
    if (!value) return std::nullopt;
    if (*value != 0) return *value;
  }
  return std::nullopt;
}

// ---- starting and stopping

void OutgoingViewerModel::connectTarget(const std::string& target, std::optional<bool> asAlias,
                                        const std::string& password, std::optional<KeloViewerOptions> options,
                                        SessionRouteMode mode, bool automatic, bool rememberPassword) {
  // True while connect() is on the stack: a start requested by an observer it notifies is dropped
  // without an error.
  if (starting_) return;
  // Asked before the look-up, so an unusable password does not cost a round trip. The peer is not
  // known yet; connect() asks again with its code. A context without the callback refuses as well.
  if (rememberPassword && !(context_.mayRemember && context_.mayRemember(password))) {
    setError("비밀번호 저장을 선택했다면 1~1024바이트 비밀번호를 입력하고 이전 저장소 작업이 끝난 뒤 시도하세요.");
    return;
  }
  QPointer<OutgoingViewerModel> weak(this);
  resolveTarget(target, asAlias, mode, [weak, password, options, mode, automatic, rememberPassword](std::string code) {
    // Runs at once for a code, or later when an alias has been answered. The state may have moved
    // on by then, so connect() repeats the preconditions.
    if (auto* model = weak.data()) model->connect(std::move(code), password, options, mode, automatic, rememberPassword);
  });
  publish();
}

void OutgoingViewerModel::resolveTarget(const std::string& target, std::optional<bool> asAlias,
                                        std::optional<SessionRouteMode> mode,
                                        std::function<void(std::string)> completion) {
  if (context_.lifecycleHeld()) {
    setError(kResumeFirst);
    return;
  }
  const auto engine = this->engine();
  if (starting_ || !context_.gatewayReady() || !engine || state_.visible || context_.incomingBusy() ||
      state_.aliasLoading || (context_.aliasChangeBusy && context_.aliasChangeBusy())) {
    setError(std::string(message(KeloAliasError::busy)));
    return;
  }
  // An explicit tcpPunch is refused before any look-up; connect() repeats the test and extends it
  // to automatic attempts.
  if (mode == SessionRouteMode::tcpPunch && !context_.punchAvailable()) {
    setError(kNoObservation);
    return;
  }
  // asAlias has three cases: none tries the text as a code and falls back to an alias, false stops
  // with an error when it is no code, true goes straight to the alias.
  if (!asAlias || !*asAlias) {
    if (auto code = KeloAliasLookup::accessCode(target)) {
      completion(*code);
      return;
    }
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
  // Kept for comparison with the answer: one that arrives after the registration has changed
  // belongs to the old one and is dropped.
  const auto registration = context_.registration();
  aliasRequestID_ = requestID;
  state_.aliasLoading = true;
  setError("");
  // Observers run now; one that withdrew the look-up meanwhile wins.
  publish();
  auto current = [&] {
    return aliasRequestID_ == requestID && context_.registration() == registration && state_.aliasLoading;
  };
  if (!current()) {
    // The flag falls only when no look-up is left. If an observer has started a newer one, the
    // flag belongs to that one.
    if (!aliasRequestID_) state_.aliasLoading = false;
    return;
  }
  QPointer<OutgoingViewerModel> weak(this);
  engine->resolveAlias(*alias, requestID, [weak, requestID, registration, completion = std::move(completion)](
                                              std::expected<std::string, KeloAliasError> result) {
    postToMain([weak, requestID, registration, completion, result] {
      auto* model = weak.data();
      if (!model || model->aliasRequestID_ != requestID || model->context_.registration() != registration) return;
      if (!result) {
        model->setError(std::string(message(result.error())));
        // Tested again after the error was set, so a look-up begun meanwhile keeps its own ID and
        // loading flag.
        if (model->aliasRequestID_ == requestID && model->context_.registration() == registration) {
          model->aliasRequestID_.reset();
          model->state_.aliasLoading = false;
        }
        model->publish();
        return;
      }
      model->setError("");
      // Lowered before the completion runs, because connect() refuses while an alias is loading.
      // The ID stays until after publish(), so that an observer cancelling at this point is
      // noticed below and the completion is skipped.
      model->state_.aliasLoading = false;
      model->publish();
      if (model->aliasRequestID_ == requestID && model->context_.registration() == registration) {
        model->aliasRequestID_.reset();
        completion(*result);
      }
    });
  });
}

void OutgoingViewerModel::cancelAliasLookup() {
  withdrawAliasLookup();
  publish();
}

// Leaves publishing to the caller, because clear() withdraws a look-up in the middle of its reset
// and announces the whole change once.
void OutgoingViewerModel::withdrawAliasLookup() {
  if (!aliasRequestID_) return;
  const auto requestID = *aliasRequestID_;
  // Forgotten before the engine is told, so an answer already posted to the main thread no longer
  // matches.
  aliasRequestID_.reset();
  state_.aliasLoading = false;
  if (auto engine = this->engine()) engine->cancelAliasLookup(requestID);
}

// Works in a fixed order: preconditions, identifiers, reset of the session's state, notification,
// arming the password, sending. A refusal before the reset reports its error and leaves the fields
// of the previous session alone.
void OutgoingViewerModel::connect(std::string code, const std::string& password,
                                  std::optional<KeloViewerOptions> options, SessionRouteMode mode, bool automatic,
                                  bool rememberPassword) {
  if (context_.lifecycleHeld()) {
    setError(kResumeFirst);
    return;
  }
  const auto engine = this->engine();
  if (starting_ || !context_.gatewayReady() || !engine || state_.visible || context_.incomingBusy() ||
      state_.aliasLoading) {
    setError("먼저 게이트웨이에 등록하거나 현재 연결을 종료하세요.");
    return;
  }
  if ((mode == SessionRouteMode::tcpPunch || automatic) && !context_.punchAvailable()) {
    setError(kNoObservation);
    return;
  }
  const auto plain = plainCode(code);
  // The computer's own code is refused like a malformed one, so a session to itself cannot begin.
  if (!plain || QString::fromStdString(*plain) == context_.ownAccessCode()) {
    setError(kBadCode);
    return;
  }
  if (rememberPassword && !(context_.canRemember && context_.canRemember(*plain, password))) {
    setError("현재 장치 범위를 확인하거나 비밀번호 저장소 작업 종료 후 다시 시도하세요.");
    return;
  }
  // Drawn together before any field changes, so a failing random source cannot leave a half-reset
  // session behind.
  const auto sessionID = drawSessionID();
  auto owner = UUID::random();
  auto clipboardContext = UUID::random();
  if (!sessionID || !owner || !clipboardContext) {
    setError("연결 요청을 시작하지 못했습니다.");
    return;
  }

  // Blocks nested starts from the callbacks and observers below; Finish lowers it on each return
  // path.
  starting_ = true;
  struct Finish {
    bool& flag;
    ~Finish() { flag = false; }
  } finish{starting_};
  // An earlier saved-password request, removal ticket or armed password has no place in this attempt.
  if (context_.cancelStoredPasswordAction) context_.cancelStoredPasswordAction();
  const auto registration = context_.registration();
  owner_ = *owner;
  ++state_.attempt;
  state_.requestedRoute = mode;
  sessionID_ = *sessionID;
  state_.inputAllowed = false;
  state_.textCommitSupported = false;
  state_.captureSize = QSize(0, 0);
  resetDisplays();
  state_.inputError.clear();
  fileClipboardContext_ = *clipboardContext;
  // From here on callbacks and frames of the previous attempt are stale. This must come before
  // bindFrames(), which binds the mailbox to the current generation.
  advanceGeneration();
  const auto generation = state_.generation;
  bindFrames(*sessionID);
  setFrame(std::nullopt);
  deliveredFrames_ = gpuCompleted_ = drawablePresented_ = 0;
  setError("");
  state_.streamDescription = QStringLiteral("영상 대기");
  state_.visible = true;
  state_.phase = Phase::negotiating;
  state_.target = QString::fromStdString(*plain);
  state_.usesPassword = !password.empty();
  state_.securityCode.clear();
  // Prepared before observers run, so that a reset they make drops it.
  if (context_.sessionRequested) {
    // The codec is given as a name: options with a non-zero codec read "HEVC", a zero codec or no
    // options at all "H.264".
    context_.sessionRequested(*plain, generation, *sessionID, rawValue(mode),
                              options && options->codec() != 0 ? "HEVC" : "H.264");
  }
  // Observers run now (the viewer window opens); a reset meanwhile wins.
  publish();
  // Nothing has been sent to the engine yet, so leaving here needs no stop command.
  if (context_.registration() != registration || sessionID_ != *sessionID || !state_.visible ||
      this->engine() != engine || state_.generation != generation) {
    return;
  }
  if (rememberPassword) {
    // Armed before anything is sent: a password that cannot wait for the first picture abandons
    // the attempt, and the store's own message says why.
    if (!(context_.armPassword && context_.armPassword(*plain, password, generation, *sessionID))) {
      clear();
      return;
    }
    // Arming ran code outside this model, so the attempt has to prove itself current once more
    // before the password is sent.
    if (sessionID_ != *sessionID || !state_.visible || state_.generation != generation) return;
  }
  QPointer<OutgoingViewerModel> weak(this);
  engine->connect(*plain, password, *sessionID, options, mode, automatic, owner_, fileClipboardContext_,
                  [weak, generation](KeloCommandResult result) {
                    // Success needs no action here: the phases advance through the reports handled
                    // in apply().
                    if (result == KeloCommandResult::done) return;
                    postToMain([weak, generation, result] {
                      auto* model = weak.data();
                      // A failure of generation 5 that arrives once generation 6 has begun must
                      // not hide the newer session.
                      if (!model || model->state_.generation != generation) return;
                      model->setError(result == KeloCommandResult::relayNotReady
                                          ? "통합 릴레이를 준비할 수 없습니다. 서버 등록을 다시 시도하세요."
                                          : "연결 요청을 시작하지 못했습니다.");
                      model->state_.visible = false;
                      // Nothing of a session that never started is saved.
                      if (model->context_.cancelStoredPasswordAction) model->context_.cancelStoredPasswordAction();
                      model->publish();
                    });
                  });
}

void OutgoingViewerModel::bindFrames(std::optional<std::uint32_t> sessionID) {
  // There is no mailbox before frameSink() has been called; that method binds the current session
  // itself when it makes one.
  if (frames_) frames_->bind(state_.generation, sessionID);
}

void OutgoingViewerModel::advanceGeneration() {
  // Held input of the old generation goes out before its generation does.
  inputReleases_.releaseAll(state_.generation);
  ++state_.generation;
  inputReleases_.rebind(state_.generation);
}

// Resets the session on this side without stopping the engine's viewer, which stop() adds. apply()
// uses it alone when the peer has already ended the session.
void OutgoingViewerModel::clear() {
  if (auto engine = this->engine()) engine->setAudioEnabled(false);
  // A line such as "D · 연결됨" describes the session: once it ends the line tells the
  // registration's state again. A line someone else wrote since (a failure) stays.
  if (!sessionStatus_.isEmpty() && context_.status && context_.status() == sessionStatus_) {
    context_.setStatus(context_.gatewayReady && context_.gatewayReady() ? "연결 준비됨" : "서버 미연결");
  }
  sessionStatus_.clear();
  state_.audio = {};
  resetDisplays();
  state_.inputHW = false;
  state_.inputHWPending = false;
  state_.inputBackendNotice.clear();
  inputBackendSession_.reset();
  // Makes the timer of an unanswered input backend request stale, so it cannot write its notice
  // into a later session.
  ++inputBackendToken_;
  // The token is zeroed together with the cancel, so neither the destructor nor the next frame
  // cancels it a second time.
  if (fpsDecay_) context_.timers->cancel(std::exchange(fpsDecay_, 0));
  state_.fps = 0;
  frameRate_.reset();
  // With a fresh owner, a recovery reported for the ended attempt fails the ownership test in
  // applyRecovering().
  if (auto owner = UUID::random()) owner_ = *owner;
  fileClipboardContext_.reset();
  withdrawAliasLookup();
  advanceGeneration();
  bindFrames(std::nullopt);
  state_.visible = false;
  setFrame(std::nullopt);
  state_.phase = Phase::idle;
  state_.securityCode.clear();
  sessionID_.reset();
  state_.inputAllowed = false;
  state_.textCommitSupported = false;
  state_.fileAllowed = false;
  state_.clipboardAllowed = false;
  if (context_.cleared) context_.cleared();
  publish();
}

void OutgoingViewerModel::stop() {
  // The local state goes first: a streaming report that arrives while the engine stops finds
  // nothing visible and leaves the phase idle.
  clear();
  if (auto engine = this->engine()) engine->stopViewer();
}

// ---- the engine's reports

void OutgoingViewerModel::apply(const KeloEngineState& state) {
  using Case = KeloEngineState::Case;
  switch (state.kind) {
    case Case::negotiating:
      setStatus("상대 장치 인증 중");
      // Without a visible session the report changes the status line only.
      if (state_.visible) state_.phase = Phase::negotiating;
      break;
    case Case::connecting:
      setStatus(routeText(state_.requestedRoute) + " · 영상 연결 중");
      if (!state_.visible) break;
      state_.phase = Phase::connecting;
      if (sessionID_) state_.securityCode = QString::fromStdString(state.verificationCode);
      break;
    case Case::recovering:
      if (state.recovery) applyRecovering(*state.recovery);
      break;
    case Case::streaming: {
      if (!state_.visible || !sessionID_ || !state.stream) break;
      const auto& welcome = *state.stream;
      state_.phase = Phase::streaming;
      // The wording depends on presented pictures, not on the report: with a count of 0 it
      // announces the wait for the first one, and didPresent() switches it to connected.
      setStatus(routeText(state_.requestedRoute) + (drawablePresented_ > 0 ? " · 연결됨" : " · 첫 화면 표시 대기"));
      state_.streamDescription = QString::fromStdString(std::to_string(welcome.width) + " × " +
                                                        std::to_string(welcome.height));
      state_.captureSize = QSize(welcome.captureWidth, welcome.captureHeight);
      break;
    }
    case Case::ended:
      // Set ahead of clear(), which does not reset the error itself, so the reason remains after
      // the session is gone.
      setError("상대 장치가 연결을 종료했습니다.");
      clear();
      break;
    default:
      break;
  }
  publish();
}

void OutgoingViewerModel::applyRecovering(const KeloRecovery& recovery) {
  // The report must name this attempt's owner and the session it replaces. If session 7 gives way
  // to 9, previousSessionID has to be 7 while sessionID_ still holds 7. It is tested again after
  // the held input and the mailbox were handled.
  auto belongs = [&] { return state_.visible && owner_ == recovery.owner && sessionID_ == recovery.previousSessionID; };
  if (!belongs()) return;
  advanceGeneration();
  // Bound to the new session directly, because sessionID_ keeps the old value until the second
  // ownership test has passed.
  if (frames_) frames_->bind(state_.generation, recovery.sessionID);
  if (!belongs()) return;
  fileClipboardContext_ = recovery.clipboardContext;
  sessionID_ = recovery.sessionID;
  state_.requestedRoute = recovery.mode;
  // Rights do not carry over: they stay withdrawn until applyInputGrant() receives a grant for the
  // new session. visible is left alone, so the window stays open meanwhile.
  state_.inputAllowed = false;
  state_.fileAllowed = false;
  state_.clipboardAllowed = false;
  state_.textCommitSupported = false;
  setFrame(std::nullopt);
  state_.captureSize = QSize(0, 0);
  resetDisplays();
  // Back to zero, so the status line waits for a first picture again when the new session reports
  // streaming.
  deliveredFrames_ = gpuCompleted_ = drawablePresented_ = 0;
  setStatus(routeText(recovery.mode) + " · 같은 창에서 연결 복구 중");
  state_.streamDescription = QStringLiteral("새 화면 대기");
}

bool OutgoingViewerModel::answerRecovery(const KeloRecovery& recovery) const {
  // Compares with the new session ID, so it holds only once applyRecovering() has adopted the
  // recovery; before that the old ID is still stored.
  return state_.visible && owner_ == recovery.owner && sessionID_ == recovery.sessionID;
}

void OutgoingViewerModel::applyInputGrant(const KeloInputGrant& grant) {
  if (!sessionID_ || *sessionID_ != grant.sessionID) return;
  state_.inputAllowed = grant.input;
  state_.textCommitSupported = grant.textCommit;
  // The stored preference is applied on a session's first input grant; a repeated grant for the
  // same session does not ask the peer again.
  if (grant.input && inputBackendSession_ != grant.sessionID) {
    inputBackendSession_ = grant.sessionID;
    state_.inputHW = false;
    // Has to follow the assignment of inputAllowed above, since requestInputBackend() refuses
    // without it.
    if (inputHWPreferred()) requestInputBackend(true);
  } else if (!grant.input) {
    state_.inputHW = false;
  }
  state_.fileAllowed = grant.files;
  state_.clipboardAllowed = grant.clipboard;
  publish();
}

void OutgoingViewerModel::applyStreamInfo(std::uint32_t sessionID, const KeloStreamInfo& info) {
  if (!state_.visible || sessionID_ != sessionID) return;
  // The encoder's name comes from the peer; a peer that names none gets no empty " · " part.
  std::string description = std::to_string(info.width) + " × " + std::to_string(info.height);
  if (const auto encoder = displayedPeerText(info.encoder, 32); !encoder.isEmpty()) {
    description += " · " + encoder.toStdString();
  }
  state_.streamDescription = QString::fromStdString(description);
  state_.captureSize = QSize(info.captureWidth, info.captureHeight);
  state_.remoteDisplayIndex = info.display;
  state_.remoteDisplayCount = info.displayCount;
  // The index counts from 0 and the text from 1: display 0 of 2 reads "모니터 1/2".
  state_.displayMessage = QString::fromStdString("모니터 " + std::to_string(info.display + 1) + "/" +
                                                 std::to_string(info.displayCount));
  publish();
}

void OutgoingViewerModel::resetDisplays() {
  state_.remoteDisplayIndex = 0;
  state_.remoteDisplayCount = 0;
  state_.displayMessage.clear();
}

void OutgoingViewerModel::observe(const KeloControlDiagnostic& record) {
  // The engine's record can name another route than the one connect() stored; the line shown
  // follows it, but only for the current session and only when the route differs.
  if (record.phase == KeloControlDiagnostic::Phase::viewerRequested && record.route && state_.visible &&
      record.sessionID && sessionID_ == record.sessionID && *record.route != state_.requestedRoute) {
    state_.requestedRoute = *record.route;
    publish();
  }
}

std::function<void(std::uint32_t, const AppleDecodedVideoFrame&)> OutgoingViewerModel::frameSink() {
  QPointer<OutgoingViewerModel> weak(this);
  frames_ = LatestUIVideoFrame::make([](LatestUIVideoFrame::Work work) { postToMain(std::move(work)); },
                                     [weak](std::uint64_t generation, AppleDecodedVideoFrame frame) {
                                       if (auto* model = weak.data()) model->receiveFrame(generation, std::move(frame));
                                     });
  // Binds at once, so a sink requested in the middle of a session receives that session's
  // pictures.
  frames_->bind(state_.generation, sessionID_);
  // Frames go to the mailbox without a hop each; it delivers the newest one.
  return [frames = frames_](std::uint32_t session, const AppleDecodedVideoFrame& frame) {
    frames->submit(frame, session);
  };
}

// ---- pictures

void OutgoingViewerModel::setFrame(std::optional<AppleDecodedVideoFrame> frame) {
  // Pictures change only through here, which keeps the flag, the stored frame and the renderer's
  // feed in step. The feed takes the argument last because it is moved away.
  state_.hasFrame = frame.has_value();
  frame_ = frame;
  videoFeed_.setFrame(std::move(frame));
}

void OutgoingViewerModel::receiveFrame(std::uint64_t generation, AppleDecodedVideoFrame frame) {
  // Drops a frame that was already on its way to the main thread when the session ended or
  // recovered.
  if (generation != state_.generation || !state_.visible) return;
  setFrame(std::move(frame));
  ++deliveredFrames_;
  sampleFPS();
  publish();
}

void OutgoingViewerModel::sampleFPS() {
  auto& timers = *context_.timers;
  // Not each frame yields a rate; until one does, the previous value stays.
  if (auto rate = frameRate_.sample(timers.uptimeNanos())) state_.fps = *rate;
  if (fpsDecay_) timers.cancel(fpsDecay_);
  QPointer<OutgoingViewerModel> weak(this);
  // Each frame replaces the timer, so it fires only after decaySeconds without a picture and then
  // shows 0 instead of a frozen rate.
  fpsDecay_ =
      timers.schedule(std::chrono::milliseconds(static_cast<int>(ViewerFrameRate::decaySeconds * 1000)), [weak] {
        auto* model = weak.data();
        if (!model) return;
        // The timer has fired, so its token is spent and must not be cancelled later.
        model->fpsDecay_ = 0;
        model->frameRate_.reset();
        model->state_.fps = 0;
        model->publish();
      });
}

void OutgoingViewerModel::didPresent(quint64 generation) {
  auto current = [&] { return generation == state_.generation && state_.visible && sessionID_ && frame_; };
  if (!current()) return;
  ++drawablePresented_;
  if (!current()) return;
  const std::string line = routeText(state_.requestedRoute) + " · 연결됨";
  // Runs for each presented picture, so the line is set only when it differs; otherwise its
  // observers would be woken at the frame rate.
  if (context_.status() != QString::fromStdString(line)) setStatus(line);
  // The status line's observers may have ended the session.
  if (current() && context_.passwordPresented) context_.passwordPresented(generation, *sessionID_);
  if (current() && context_.presented) context_.presented(generation, *sessionID_);
}

void OutgoingViewerModel::didCompleteGPU(quint64 generation) {
  if (generation == state_.generation && state_.visible && sessionID_ && frame_) ++gpuCompleted_;
}

void OutgoingViewerModel::rendererFailed(const QString& message, quint64 generation) {
  if (generation != state_.generation || !state_.visible) return;
  setError("영상 표시 실패: " + message.toStdString());
  stop();
}

// ---- input and input method

bool OutgoingViewerModel::inputHWPreferred() const { return defaults().boolValue(kInputHWKey).value_or(false); }

MobilePointerMode OutgoingViewerModel::mobilePointerMode() const {
  const auto raw = defaults().string(kPointerModeKey);
  // An unset or unrecognised value means direct. The namespace is spelled out because the member
  // of the same name hides the free function.
  return raw ? velmora::mobilePointerMode(*raw).value_or(MobilePointerMode::direct) : MobilePointerMode::direct;
}

void OutgoingViewerModel::sendInput(ViewerInputEvents events, quint64 generation) {
  const auto engine = this->engine();
  // Input made for an earlier generation is dropped here, so a click meant for one session cannot
  // reach the next.
  if (generation != state_.generation || !state_.visible || !state_.inputAllowed || !context_.localInputAvailable() ||
      !engine || events.empty()) {
    return;
  }
  QPointer<OutgoingViewerModel> weak(this);
  // Events go out one by one in their given order, each with its own failure report.
  for (auto& event : events) {
    engine->sendInput(std::move(event), [weak, generation](KeloCommandResult result) {
      if (result == KeloCommandResult::done) return;
      postToMain([weak, generation, result] {
        if (auto* model = weak.data()) model->inputSendFailed(result, generation);
      });
    });
  }
}

void OutgoingViewerModel::inputSendFailed(KeloCommandResult result, quint64 generation) {
  if (generation != state_.generation) return;
  state_.inputError = QStringLiteral("입력을 전송하지 못했습니다. 상대 권한과 연결 상태를 확인하세요.");
  // A full queue ends the session, while other failures only leave a message. Both texts are set
  // before stop(), whose reset clears neither.
  if (result == KeloCommandResult::inputQueueFull) {
    setError("입력 대기열 한도를 초과해 원격 연결을 종료했습니다. 다시 연결하세요.");
    stop();
  }
  publish();
}

void OutgoingViewerModel::releaseHeldInput() { inputReleases_.releaseAll(state_.generation); }

void OutgoingViewerModel::setInputBackend(bool hw) {
  // A preference that cannot be stored still applies to this session.
  (void)defaults().setBool(kInputHWKey, hw);
  // Stored first: if no session can be asked now, the choice still takes effect with the next
  // session's first input grant.
  requestInputBackend(hw);
}

void OutgoingViewerModel::requestInputBackend(bool hw) {
  const auto engine = this->engine();
  if (!engine || !state_.inputAllowed) {
    state_.inputBackendNotice = QStringLiteral("원격 제어 권한이 있을 때 입력방식을 바꿀 수 있습니다");
    publish();
    return;
  }
  // The latest request owns the answer limit. If hardware takes token 1 and software then takes 2,
  // the first timer sees 2 and does nothing.
  const auto token = ++inputBackendToken_;
  // Only a switch to hardware is shown as pending, so the limit below has no effect on a request
  // for software.
  state_.inputHWPending = hw;
  publish();
  engine->requestInputBackend(hw);
  QPointer<OutgoingViewerModel> weak(this);
  context_.timers->schedule(inputBackendAnswerLimit, [weak, token] {
    auto* model = weak.data();
    if (!model || token != model->inputBackendToken_ || !model->state_.inputHWPending) return;
    model->state_.inputHWPending = false;
    model->state_.inputHW = false;
    model->state_.inputBackendNotice = QStringLiteral("원격 PC가 입력방식 변경에 응답하지 않아 SW 로 유지합니다");
    model->publish();
  });
}

void OutgoingViewerModel::applyInputBackend(const KeloInputBackendAnswer& answer) {
  using Outcome = KeloInputBackendAnswer::Outcome;
  // Outdates the timer of the request just answered.
  ++inputBackendToken_;
  state_.inputHWPending = false;
  const char* notice = nullptr;
  if (answer.outcome == Outcome::switched) {
    // Follows what the peer reports, not what was asked; outcomes other than switched fall back to
    // software.
    state_.inputHW = answer.hardware;
    notice = answer.hardware ? "HW — 하드웨어(HID) 입력으로 원격 PC를 제어합니다"
                             : "SW — 소프트웨어 입력으로 원격 PC를 제어합니다";
  } else {
    state_.inputHW = false;
    notice = answer.outcome == Outcome::noDevice      ? "원격 PC에 HW 입력 장치가 없어 SW 로 유지합니다"
             : answer.outcome == Outcome::unsupported ? "원격 PC가 입력방식 변경을 지원하지 않거나 제어 권한이 없습니다 (SW 유지)"
                                                      : "입력방식을 바꾸지 못했습니다 (SW 유지)";
  }
  state_.inputBackendNotice = QString::fromUtf8(notice);
  publish();
}

// ---- displays and audio

void OutgoingViewerModel::selectDisplay(int index) {
  // With a count of 0, before any stream information, no index passes. With two displays 0 and 1
  // pass, while -1 turns into 4294967295 and is refused.
  const auto engine = this->engine();
  // Unsigned, so that a negative index is out of range too.
  if (!state_.visible || !frame_ || !context_.localInputAvailable() ||
      static_cast<unsigned>(index) >= static_cast<unsigned>(state_.remoteDisplayCount) || !engine) {
    state_.displayMessage = QStringLiteral("화면 연결과 모니터 정보를 확인한 뒤 다시 선택하세요.");
    publish();
    return;
  }
  // Nothing stays pressed on a display the pointer is leaving.
  inputReleases_.releaseAll(state_.generation);
  const auto generation = state_.generation;
  // Only the message changes here; remoteDisplayIndex follows in applyStreamInfo() when the peer
  // reports the new display.
  state_.displayMessage = QString::fromStdString("모니터 " + std::to_string(index + 1) + " 전환 요청 중…");
  publish();
  QPointer<OutgoingViewerModel> weak(this);
  engine->selectDisplay(index, [weak, generation](KeloCommandResult result) {
    if (result == KeloCommandResult::done) return;
    postToMain([weak, generation] {
      auto* model = weak.data();
      // A late failure must not overwrite the display message of a newer session.
      if (!model || model->state_.generation != generation || !model->state_.visible) return;
      model->state_.displayMessage = QStringLiteral("모니터 전환 요청을 보내지 못했습니다. 다시 선택하세요.");
      model->publish();
    });
  });
}

bool OutgoingViewerModel::setAudioEnabled(bool enabled) {
  // Switching on needs a picture on screen and local input; switching off is allowed in any state.
  if (enabled && (!state_.visible || !frame_ || !context_.localInputAvailable())) return false;
  const auto engine = this->engine();
  // Without an engine nothing can be playing, so off counts as accepted and on as refused.
  const bool accepted = engine ? engine->setAudioEnabled(enabled) : !enabled;
  // Read back whatever the outcome, so the audio state shown is the engine's own and not the wish.
  refreshAudio();
  return accepted;
}

void OutgoingViewerModel::refreshAudio() {
  const auto engine = this->engine();
  state_.audio = engine ? engine->audioSnapshot() : KeloAudioSnapshot{};
  publish();
}

}  // namespace velmora
