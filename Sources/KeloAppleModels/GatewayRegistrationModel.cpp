/*
 * Keeps this device registered with a gateway: it loads the device identity, starts an engine,
 * follows the engine's reports and registers again after a failure or an interruption. Requests
 * pass through queueRegistration, which waits until the previous engine has been retired, and end
 * in startGateway. Each disconnect raises gatewayGeneration_, and work begun under an older number
 * is dropped when it reports back. Callbacks from other threads return through postToMain, so the
 * state is changed on the main thread. Changing state or calling the context may re-enter the
 * model, which is why the generation is compared again after such steps.
 */
#include "KeloAppleModels/GatewayRegistrationModel.hpp"

#include <QPointer>

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "KeloAppleModels/DisplayedPeerText.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloAppleModels/ViewerFailureMessages.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/PeerText.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

namespace {

constexpr const char* kUnsupportedEndpoint =
    "공식 Kelo 서버 또는 명시한 LAN 게이트웨이만 지원합니다. 보호 연결 후보는 공식 호스트의 17985 포트만 허용합니다.";

// The shown access code as a number, when it is one that fits 32 bits.
std::optional<std::uint32_t> codeNumber(const QString& text) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and can't overflow the 64-bit
  // sum below. A text such as "9999999999" passes here and is turned down by the range check after
  // the loop.
  if (text.isEmpty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Larger uptimes would overflow when turned into nanoseconds.
constexpr std::uint64_t largestResponseMillis = std::numeric_limits<std::uint64_t>::max() / 1'000'000;

}  // namespace

// A keychain worker is created only when the dependencies bring none. keychain_ refers to
// whichever is in use, so ownKeychain_ has to be initialized before it.
GatewayRegistrationModel::GatewayRegistrationModel(Dependencies dependencies, Context context, QObject* parent)
    : QObject(parent),
      identities_(std::move(dependencies.identities)),
      engines_(std::move(dependencies.engines)),
      timers_(*dependencies.timers),
      identityQueue_(std::make_unique<DispatchQueue>("velmora.apple.identity.load")),
      ownKeychain_(dependencies.keychain ? nullptr : std::make_unique<KeychainWorker>()),
      keychain_(dependencies.keychain ? *dependencies.keychain : *ownKeychain_),
      explicitPunchObservation_(std::move(dependencies.punchObservation)),
      launch_(std::move(dependencies.launch)),
      context_(std::move(context)) {}

// Both timers belong to timers_, which is held by reference and may outlive the model, so they are
// cancelled here. A handle of 0 means that no timer is set.
GatewayRegistrationModel::~GatewayRegistrationModel() {
  if (gatewayReconnectWork_) timers_.cancel(gatewayReconnectWork_);
  if (retiringGateway_ && retiringGateway_->timer) timers_.cancel(retiringGateway_->timer);
}

// True while an old engine is still being stopped, while a reconnect waits for its timer, or while
// the current engine is registering with reconnecting enabled. Once reconnecting has been given
// up, an engine that isn't ready no longer counts as busy.
bool GatewayRegistrationModel::gatewayConnectionBusy() const {
  return state_.quiescencePending || state_.reconnectPending ||
         (engine_ && !state_.gatewayReady && gatewayReconnectEnabled_);
}

bool GatewayRegistrationModel::isDevelopmentLANHost(const std::string& host) {
  return KeloRegistrationRules::isDevelopmentLANHost(host);
}

// ---- registration

void GatewayRegistrationModel::registerDefaultGatewayIfNeeded() {
  if (state_.registrationPaused || state_.lifecycleSuspended || lifecycleTransitioning_ ||
      automaticRegistrationStarted_ || engine_ || state_.gatewayReady || state_.identityLoading || shutDown_ ||
      !launch_.autoRegister) {
    return;
  }
  // Makes the automatic attempt a single one, even if registerGateway turns the endpoint down.
  // Ending a registration pause clears the flag again.
  automaticRegistrationStarted_ = true;
  registerGateway(
      launch_.defaultGatewayHost.empty() ? KeloRegistrationRules::defaultGatewayHost() : launch_.defaultGatewayHost,
      launch_.defaultGatewayPort);
}

bool GatewayRegistrationModel::allowedEndpoint(const std::string& host, std::uint16_t port) const {
  // A LAN host may use any port except 0; other hosts must match one of the official host and port
  // rules.
  if (KeloRegistrationRules::isDevelopmentLANHost(host) && port != 0) return true;
  return KeloRegistrationRules::isOfficial(host, port) || KeloRegistrationRules::isProtectedOfficial(host, port);
}

// Refusals come before the disconnect, so a request that is turned down leaves the current
// registration as it was. An accepted one ends that registration first, even when host and port
// are the same.
void GatewayRegistrationModel::registerGateway(const std::string& host, std::uint16_t port) {
  if (shutDown_) return;
  if (state_.lifecycleSuspended || lifecycleTransitioning_) {
    setError("앱 또는 사용자 세션이 복귀한 뒤 서버 등록을 다시 시도하세요.");
    return;
  }
  if (!allowedEndpoint(host, port)) {
    setError(kUnsupportedEndpoint);
    return;
  }
  if (state_.identityLoading) {
    setError("키링 확인이 이미 진행 중입니다. 끝날 때까지 기다려 주세요. 중복 요청은 시작하지 않았습니다.");
    return;
  }
  automaticRegistrationStarted_ = true;
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  // Must follow the disconnect, which turns reconnecting off through cancelGatewayReconnect(true).
  // The fresh policy keeps earlier failures from counting against a request the user made.
  gatewayReconnectEnabled_ = true;
  gatewayReconnectPolicy_ = GatewayReconnectPolicy{};
  queueRegistration(ManualAction{host, port}, gatewayGeneration_, true);
}

// Registers again with the cached identity, without going to the keychain, and asks the gateway
// for the access code it confirmed before. Returns false with nothing changed when there is no
// confirmed, valid code or the endpoint isn't a managed official one.
bool GatewayRegistrationModel::restartProtectedRegistrationWithKnownCode() {
  if (shutDown_ || state_.lifecycleSuspended || lifecycleTransitioning_ || state_.identityLoading ||
      !cachedRegistration_) {
    return false;
  }
  const auto cached = *cachedRegistration_;
  if (!KeloRegistrationRules::isManagedOfficial(cached.host, cached.port) || !cached.confirmedAccessCode ||
      !KeloRegistrationRules::isValidExpectedAccessCode(*cached.confirmedAccessCode)) {
    return false;
  }
  automaticRegistrationStarted_ = true;
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  gatewayReconnectEnabled_ = true;
  gatewayReconnectPolicy_ = GatewayReconnectPolicy{};
  auto record = cached;
  // Pinning makes beginPendingRegistration pass the confirmed code on as the expected one.
  record.pinned = true;
  return queueRegistration(CachedAction{record, false}, gatewayGeneration_, true);
}

void GatewayRegistrationModel::setRegistrationPaused(bool paused) {
  if (paused == state_.registrationPaused) return;
  set(&State::registrationPaused, paused);
  if (!paused) {
    // Without this, registerDefaultGatewayIfNeeded would return at its first check, because the
    // attempt made before the pause still counts.
    automaticRegistrationStarted_ = false;
    registerDefaultGatewayIfNeeded();
    return;
  }
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  setStatus("화면 공유 중");
}

void GatewayRegistrationModel::disconnect() {
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
}

void GatewayRegistrationModel::endAllRemoteConnectionsFromUser() {
  if (lifecycleTransitioning_) return;
  // While this is set, lifecycle events and new registrations are refused, so nothing called
  // during the teardown can start a connection again.
  lifecycleTransitioning_ = true;
  // Keeps the automatic registration from undoing the user's choice.
  automaticRegistrationStarted_ = true;
  set(&State::explicitStopRevision, state_.explicitStopRevision + 1);
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  setText(&State::lifecycleMessage,
          "모든 원격 연결과 서버 등록을 종료했습니다. 설정에서 서버 등록을 직접 다시 시작하세요.");
  lifecycleTransitioning_ = false;
}

// Holds at most one action, a newer one replacing the older. It starts at once when no engine is
// being retired; otherwise finishGatewayRetirement starts it later. True means started or waiting,
// not registered.
bool GatewayRegistrationModel::queueRegistration(std::variant<ManualAction, CachedAction> action, std::uint64_t attempt,
                                                 bool explicitRequest) {
  if (attempt != gatewayGeneration_ || state_.lifecycleSuspended || lifecycleTransitioning_ || state_.identityLoading ||
      shutDown_) {
    return false;
  }
  pendingRegistration_ = PendingRegistration{attempt, std::move(action)};
  if (!retiringGateway_) return beginPendingRegistration();
  // A retirement that still has a result ended without confirmation, since a confirmed one is
  // removed. An explicit request makes the old engine stop again and waits for that; an automatic
  // one is dropped instead of repeating the wait.
  if (retiringGateway_->result) {
    if (!explicitRequest) {
      pendingRegistration_.reset();
      return false;
    }
    observeRetiringGateway();
  }
  // Observing changes state, and a listener may have disconnected meanwhile; the queued action is
  // then gone.
  return attempt == gatewayGeneration_;
}

bool GatewayRegistrationModel::beginPendingRegistration() {
  if (retiringGateway_ || !pendingRegistration_) return false;
  // Taken out before anything runs, so a nested call can't start the same action twice.
  auto pending = std::move(*pendingRegistration_);
  pendingRegistration_.reset();
  if (pending.attempt != gatewayGeneration_ || state_.lifecycleSuspended || lifecycleTransitioning_ ||
      state_.identityLoading) {
    return false;
  }
  if (auto* manual = std::get_if<ManualAction>(&pending.action)) {
    beginManualRegistration(manual->host, manual->port, pending.attempt);
    if (pending.attempt != gatewayGeneration_) return false;
    // A manual registration has only begun its keychain read at this point, so a read in progress
    // is what counts as started.
    return state_.identityLoading;
  }
  auto& cached = std::get<CachedAction>(pending.action);
  // Set before the engine starts, so that applyReady and applyFailed can tell a restored
  // registration from another and choose their message.
  if (cached.lifecycle) lifecycleRegistrationAttempt_ = pending.attempt;
  const auto& record = cached.registration;
  // A pinned record exists to get one particular code back; with no code to ask for, it isn't
  // started at all.
  if (record.pinned && !record.confirmedAccessCode) {
    lifecycleRegistrationAttempt_.reset();
    return false;
  }
  // An unpinned record is started without an expected code, even if the gateway confirmed one
  // earlier, so the gateway may assign a different code.
  const auto expected = record.pinned ? record.confirmedAccessCode : std::nullopt;
  if (!startGateway(record.identity, record.host, record.port, pending.attempt, expected)) {
    lifecycleRegistrationAttempt_.reset();
    return false;
  }
  return true;
}

void GatewayRegistrationModel::beginManualRegistration(const std::string& host, std::uint16_t port,
                                                       std::uint64_t attempt) {
  if (attempt != gatewayGeneration_ || state_.lifecycleSuspended || state_.identityLoading || retiringGateway_) return;
  if (context_.registrationStarting) context_.registrationStarting(host, port);
  // What it told may have ended this attempt.
  if (attempt != gatewayGeneration_ || state_.lifecycleSuspended) return;
  // Identifies this keychain read. It is separate from the attempt because a read can outlast its
  // attempt and must still clear the loading state when it ends.
  const auto request = ++nextKey_;
  identityRequestID_ = request;
  set(&State::identityRequestCancelled, false);
  set(&State::identityLoading, true);
  setStatus("기존 장치 식별자 확인 중 · 키링 응답 대기");
  setError("");
  // The state changes above may have led to a disconnect or a suspension. The request is then
  // withdrawn before the keychain is asked, and the loading flags are cleared only if no newer
  // request owns them.
  if (attempt != gatewayGeneration_ || identityRequestID_ != request || state_.identityRequestCancelled ||
      state_.lifecycleSuspended) {
    if (identityRequestID_ == request) {
      identityRequestID_ = 0;
      set(&State::identityLoading, false);
      set(&State::identityRequestCancelled, false);
    }
    return;
  }
  // The keychain may wait on another process: the read runs on the keychain's own thread and comes
  // back here through the identity queue.
  QPointer<GatewayRegistrationModel> weak(this);
  using Result = std::expected<AppleDeviceIdentity, AppleIdentityError>;
  keychain_.run<Result>(
      *identityQueue_, [store = identities_]() -> Result { return store->loadOrCreate(); },
      Result(std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed))),
      [weak, request, attempt, host, port](Result result) {
        postToMain([weak, request, attempt, result = std::move(result), host, port]() mutable {
          if (auto* model = weak.data()) model->identityLoaded(request, attempt, std::move(result), host, port);
        });
      });
}

// Receives the keychain result on the main thread. The loading flags are cleared whatever the
// attempt, because new registrations are refused while identityLoading is set; the identity itself
// is used only if no disconnect came in between.
void GatewayRegistrationModel::identityLoaded(std::uint64_t request, std::uint64_t attempt,
                                              std::expected<AppleDeviceIdentity, AppleIdentityError> result,
                                              std::string host, std::uint16_t port) {
  if (identityRequestID_ != request) return;
  identityRequestID_ = 0;
  set(&State::identityLoading, false);
  // Read before the flag is reset, since it decides whether the waiting status below has to be
  // replaced.
  const bool cancelled = state_.identityRequestCancelled;
  set(&State::identityRequestCancelled, false);
  if (attempt == gatewayGeneration_) {
    if (!result) {
      identityFailed(result.error());
      return;
    }
    setError("");
    startGateway(*result, host, port, attempt, std::nullopt);
  } else if (cancelled) {
    // Ends the "waiting for the cancelled keychain request" status that disconnectForLifecycle
    // left.
    setStatus("서버 미연결");
  }
}

// Also serves engine failures, which pass no error and get the general message. Reconnecting is
// switched off first, so none of these failures is retried by timer.
void GatewayRegistrationModel::identityFailed(const std::optional<AppleIdentityError>& failure) {
  cancelGatewayReconnect(true);
  if (failure && failure->kind == AppleIdentityError::Kind::keychain) {
    setError(identityFailureMessage(failure->status));
    char line[64];
    std::snprintf(line, sizeof line, "Velmora device identity keychain status=%d", static_cast<int>(failure->status));
    KeloControlLog::logger().error(line);
  } else if (failure && failure->kind == AppleIdentityError::Kind::decodeFailed) {
    setError("저장된 장치 식별자를 읽지 못했습니다. 기존 식별자는 변경하지 않았습니다.");
  } else {
    setError("장치 식별자 또는 게이트웨이 초기화에 실패했습니다.");
  }
  setStatus("연결 실패");
}

// Creates the engine for one attempt and starts its gateway connection. Callers must have retired
// the old engine first; an attempt from an earlier generation, a pause or a suspension makes it
// return false without touching the error text.
bool GatewayRegistrationModel::startGateway(const AppleDeviceIdentity& identity, const std::string& host,
                                            std::uint16_t port, std::uint64_t attempt,
                                            const std::optional<std::string>& expectedAccessCode) {
  if (attempt != gatewayGeneration_ || retiringGateway_ || state_.lifecycleSuspended || state_.registrationPaused ||
      shutDown_) {
    return false;
  }
  // An expected code is accepted only if it is well formed and the endpoint is a managed official
  // one.
  if (expectedAccessCode && (!KeloRegistrationRules::isValidExpectedAccessCode(*expectedAccessCode) ||
                             !KeloRegistrationRules::isManagedOfficial(host, port))) {
    lifecycleRegistrationAttempt_.reset();
    identityFailed(std::nullopt);
    return false;
  }
  KeloEngineFacade::Setup setup;
  setup.deviceID = identity.deviceID;
  setup.deviceSeed = identity.deviceSeed;
  setup.enableManagedRelay =
      KeloRegistrationRules::isManagedOfficial(host, port) || KeloRegistrationRules::isOfficial(host, port);
  // An observation given with the dependencies takes precedence over the one derived from host and
  // port.
  setup.punchObservation =
      explicitPunchObservation_ ? explicitPunchObservation_ : KeloRegistrationRules::officialObservation(host, port);
  // The events are made for this attempt number, which ties the engine's reports to the generation
  // that started it.
  setup.events = context_.events(attempt);
  auto observation = setup.punchObservation;
  auto engine = engines_(std::move(setup));
  if (!engine) {
    lifecycleRegistrationAttempt_.reset();
    identityFailed(std::nullopt);
    return false;
  }
  engine_ = engine;
  activePunchObservation_ = observation;
  if (!engine->startGateway(host, port, expectedAccessCode)) {
    lifecycleRegistrationAttempt_.reset();
    identityFailed(std::nullopt);
    return false;
  }
  // Stored only after a successful start, for later reconnects and resumes. After a manual
  // registration it holds no confirmed code until applyReady adds one.
  cachedRegistration_ = LifecycleRegistration{identity, host, port, expectedAccessCode.has_value(), expectedAccessCode};
  return true;
}

// ---- the engine's reports

void GatewayRegistrationModel::apply(const KeloEngineState& state) {
  using Case = KeloEngineState::Case;
  // States not handled here fall to the default and leave the registration as it is.
  switch (state.kind) {
    case Case::ready:
      applyReady(state.text);
      break;
    case Case::failed:
      applyFailed(state.text);
      break;
    case Case::stopped:
      set(&State::gatewayReady, false);
      setStatus("서버 미연결");
      // A code that no longer reaches this device is not shown.
      setText(&State::accessCode, "");
      break;
    case Case::registering:
      set(&State::gatewayReady, false);
      setStatus("서버 연결 · 접속번호 발급 중");
      break;
    default:  // the outgoing session's
      break;
  }
}

void GatewayRegistrationModel::applyReady(const std::string& code) {
  // The code is remembered for managed official endpoints alone, the ones
  // restartProtectedRegistrationWithKnownCode accepts.
  if (cachedRegistration_ &&
      KeloRegistrationRules::isManagedOfficial(cachedRegistration_->host, cachedRegistration_->port)) {
    cachedRegistration_->confirmedAccessCode = code;
  }
  // Passing false drops a waiting reconnect but leaves reconnecting enabled for the next failure.
  cancelGatewayReconnect(false);
  gatewayReconnectPolicy_.registered(timers_.uptimeNanos());
  // The gateway chose it: shown only as displayable text.
  set(&State::accessCode, displayedPeerText(code, 16));
  set(&State::gatewayReady, true);
  setStatus("연결 준비됨");
  // Ready comes again after every session of a registration; only its first says it came back.
  const bool registeredNow = readyGeneration_ != gatewayGeneration_;
  // In generation 3, the first ready sets this to 3; a second ready in generation 3 finds it equal
  // and leaves the lifecycle message alone.
  readyGeneration_ = gatewayGeneration_;
  if (lifecycleRegistrationAttempt_ == gatewayGeneration_) {
    lifecycleRegistrationAttempt_.reset();
    setText(&State::lifecycleMessage, "기존 장치로 서버 등록을 복구했습니다. 상대 장치 연결은 직접 시작하세요.");
  } else if (registeredNow) {
    // Registered again by the user or a reconnect: a notice of how the last registration ended,
    // or asking for a new one, no longer holds.
    setText(&State::lifecycleMessage, "");
  }
}

// Shows the failure, ends the viewer and, if the gateway itself was lost, schedules a reconnect. A
// failure of another kind leaves gatewayReady and the access code unchanged, since the
// registration may still hold.
void GatewayRegistrationModel::applyFailed(const std::string& reason) {
  const auto entryGeneration = gatewayGeneration_;
  KeloControlLog::logger().notice("session failed: " + PeerText::escaped(reason));
  if (lifecycleRegistrationAttempt_ == entryGeneration) {
    lifecycleRegistrationAttempt_.reset();
    setText(&State::lifecycleMessage, "서버 등록을 복구하지 못했습니다. 설정에서 직접 다시 시도하세요.");
  }
  const bool gatewayClass = reason.starts_with("gateway") || reason.find("reconnect") != std::string::npos;
  if (gatewayClass) {
    set(&State::gatewayReady, false);
    setText(&State::accessCode, "");
  }
  if (cachedRegistration_) {
    setError(registrationFailureMessage(reason, lastDial_, cachedRegistration_->host, cachedRegistration_->port));
  } else {
    setError(connectionFailureMessage(reason));
  }
  setStatus("연결 실패");
  context_.endViewer();
  // Ending the viewer may have caused a disconnect or a new registration, and this failure must
  // not schedule a reconnect for that one.
  if (gatewayGeneration_ != entryGeneration) return;
  if (auto kind = gatewayFailureFromSessionReason(reason)) {
    scheduleGatewayReconnect(*kind, entryGeneration);
  } else if (gatewayClass) {
    // The engine lost its managed registration and asks for a new one; without a scheduled
    // reconnect the status would wait for it forever.
    scheduleGatewayReconnect(GatewayConnectionFailure::gateway_closed, entryGeneration);
  }
}

void GatewayRegistrationModel::observe(const KeloControlDiagnostic& record) {
  using Phase = KeloControlDiagnostic::Phase;
  using Reason = KeloControlDiagnostic::Reason;
  // lastDial_ keeps how the latest dial went, so that applyFailed can word its error accordingly;
  // a new dial clears the earlier outcome.
  if (record.phase == Phase::gatewayConnecting) {
    lastDial_ = GatewayDialOutcome::unknown;
  } else if (record.phase == Phase::gatewayReady) {
    lastDial_ = GatewayDialOutcome::connected;
  } else if (record.phase == Phase::gatewayFailed) {
    // Without a code the connect timer ended the dial.
    lastDial_ = record.reason == Reason::connection_refused  ? GatewayDialOutcome::refused
                : record.reason == Reason::name_not_resolved ? GatewayDialOutcome::unresolved
                : !record.errorCode                          ? GatewayDialOutcome::timedOut
                                                             : GatewayDialOutcome::unknown;
  }
  if (record.phase == Phase::gatewayHeartbeatAccepted && state_.gatewayReady && !state_.lifecycleSuspended) {
    const auto code = codeNumber(state_.accessCode);
    const auto received = record.heartbeatResponseUptimeMillis;
    // A heartbeat counts only if it names the code now shown, so one for an earlier code can't
    // make the present registration look healthy. The policy takes nanoseconds: 1500 ms becomes
    // 1,500,000,000.
    if (code && record.localCode == code && received && *received <= largestResponseMillis) {
      gatewayReconnectPolicy_.healthyResponse(*received * 1'000'000, timers_.uptimeNanos());
    }
  }
}

// ---- retirement and reconnect

void GatewayRegistrationModel::observeRetiringGateway() {
  // Asks the retiring engine to stop and waits for its answer or the timer, whichever comes first.
  // It can run again on the same retirement after an unconfirmed result.
  if (!retiringGateway_) return;
  auto& retirement = *retiringGateway_;
  if (retirement.timer) timers_.cancel(retirement.timer);
  constexpr auto timeout = std::chrono::duration<double>(retirementTimeoutSeconds);
  const auto observation = ++nextKey_;
  const auto id = retirement.id;
  // The new key makes answers from an earlier observation of the same engine fail the check in
  // finishGatewayRetirement.
  retirement.observation = observation;
  retirement.deadline =
      timers_.uptimeNanos() +
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  // Clears an earlier unconfirmed result; with one still set, the new answer would be ignored.
  retirement.result.reset();
  QPointer<GatewayRegistrationModel> weak(this);
  // Guards against an engine that doesn't answer. Without it, a queued registration could wait
  // without end.
  retirement.timer =
      timers_.schedule(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), [weak, id, observation] {
        if (auto* model = weak.data()) model->finishGatewayRetirement(id, observation, KeloQuiescence::timedOut);
      });
  lastGatewayQuiescence_.reset();
  set(&State::quiescencePending, true);
  retirement.engine->stopGatewayAndQuiesce(retirementTimeoutSeconds, [weak, id, observation](KeloQuiescence result) {
    postToMain([weak, id, observation, result] {
      if (auto* model = weak.data()) model->finishGatewayRetirement(id, observation, result);
    });
  });
}

// Accepts the first answer for the current retirement and observation. Confirmation lets the
// queued registration begin; anything else cancels it, so that a new engine isn't started while
// the old one may still be running.
void GatewayRegistrationModel::finishGatewayRetirement(std::uint64_t id, std::uint64_t observation,
                                                       KeloQuiescence result) {
  if (!retiringGateway_ || retiringGateway_->id != id || retiringGateway_->observation != observation ||
      retiringGateway_->result) {
    return;
  }
  auto& retirement = *retiringGateway_;
  // An answer handled at or after the deadline counts as a timeout, even if the engine reported
  // success and the timer hasn't fired yet.
  const auto effective = timers_.uptimeNanos() < retirement.deadline ? result : KeloQuiescence::timedOut;
  if (retirement.timer) timers_.cancel(std::exchange(retirement.timer, 0));
  retirement.result = effective;
  const bool quiesced = effective == KeloQuiescence::quiesced;
  // An unconfirmed engine stays here with its result, which keeps beginPendingRegistration from
  // starting another until an explicit request observes it again.
  if (quiesced) retiringGateway_.reset();
  lastGatewayQuiescence_ = effective;
  const auto generation = gatewayGeneration_;
  if (!quiesced) {
    pendingRegistration_.reset();
    lifecycleRegistrationAttempt_.reset();
    lifecycleRegistration_.reset();
    cancelGatewayReconnect(true);
    if (gatewayGeneration_ != generation) return;
  }
  set(&State::quiescencePending, retiringGateway_ && !retiringGateway_->result);
  if (gatewayGeneration_ != generation) return;
  if (!quiesced) {
    setStatus("서버 미연결");
    // Setting the status may have started something newer, whose error text must not be
    // overwritten.
    if (gatewayGeneration_ == generation) setError(connectionFailureMessage("gateway_quiescence_unconfirmed"));
    return;
  }
  beginPendingRegistration();
}

void GatewayRegistrationModel::scheduleGatewayReconnect(GatewayConnectionFailure failure,
                                                        std::uint64_t failedGeneration) {
  // A token other than 0 means that a reconnect is already waiting, so repeated failures of one
  // generation don't use up several attempts.
  if (!gatewayReconnectEnabled_ || failedGeneration != gatewayGeneration_ || !cachedRegistration_ ||
      state_.lifecycleSuspended || lifecycleTransitioning_ || state_.identityLoading || gatewayReconnectToken_ != 0 ||
      shutDown_) {
    return;
  }
  const auto delay = gatewayReconnectPolicy_.nextDelay(failure, timers_.uptimeNanos());
  // No delay means the policy has given up. Reconnecting stays off until a new registration or a
  // lifecycle resume turns it on.
  if (!delay) {
    gatewayReconnectEnabled_ = false;
    setText(&State::reconnectMessage,
            isTransient(failure) ? "서버 재접속 6회를 마쳤습니다. 설정에서 직접 다시 시도하세요."
                                 : "서버가 등록을 거절했거나 설정을 확인해야 합니다. 자동 재접속하지 않았습니다.");
    return;
  }
  // Identifies this reconnect. Cancelling sets the token to 0, so a timer callback that still
  // arrives is recognized as outdated.
  const auto token = ++nextKey_;
  gatewayReconnectToken_ = token;
  set(&State::reconnectPending, true);
  // Asked again after each state change below, because a listener may cancel or replace the
  // reconnect before its timer is set.
  auto stillScheduled = [&] {
    return gatewayReconnectToken_ == token && failedGeneration == gatewayGeneration_ && gatewayReconnectEnabled_;
  };
  if (stillScheduled()) {
    setText(&State::reconnectMessage, "서버 재접속 " + std::to_string(gatewayReconnectPolicy_.attempts()) + "/6 · " +
                                          std::to_string(delay->count()) + "초 뒤 서버 등록만 복구합니다.");
    if (stillScheduled()) {
      QPointer<GatewayRegistrationModel> weak(this);
      gatewayReconnectWork_ = timers_.schedule(*delay, [weak, token, failedGeneration] {
        if (auto* model = weak.data()) model->performGatewayReconnect(token, failedGeneration);
      });
      return;
    }
  }
  // Token 0 means the reconnect was cancelled and not replaced, so what it showed is cleared. With
  // another token, the pending flag and message belong to a newer reconnect.
  if (gatewayReconnectToken_ == 0) {
    set(&State::reconnectPending, false);
    setText(&State::reconnectMessage, "");
  }
}

void GatewayRegistrationModel::performGatewayReconnect(std::uint64_t token, std::uint64_t failedGeneration) {
  if (gatewayReconnectToken_ != token) return;
  // The timer has fired, so its handle is forgotten and isn't cancelled later.
  gatewayReconnectWork_ = 0;
  // Conditions are checked again because they may have changed during the delay. A session in
  // progress also stops the reconnect, since the disconnect below would end it.
  const bool proceed = failedGeneration == gatewayGeneration_ && gatewayReconnectEnabled_ && cachedRegistration_ &&
                       !state_.lifecycleSuspended && !lifecycleTransitioning_ && !state_.identityLoading &&
                       !state_.gatewayReady && !context_.sessionsBusy() && !shutDown_;
  if (!proceed) {
    cancelGatewayReconnect(true);
    return;
  }
  gatewayReconnectToken_ = 0;
  set(&State::reconnectPending, false);
  auto usable = [&] { return gatewayReconnectEnabled_ && !state_.lifecycleSuspended && !state_.identityLoading; };
  if (failedGeneration != gatewayGeneration_ || !usable()) return;
  // Copied, as the record must outlast the disconnect and whatever that calls.
  const auto cached = *cachedRegistration_;
  // Passing true keeps gatewayReconnectEnabled_ set; the policy isn't replaced either, so attempts
  // keep counting across reconnects.
  disconnectForLifecycle(true);
  // The disconnect raises the generation by exactly one: after a failure in generation 4, 5 is
  // expected. A 6 means that something else disconnected too, and its decision stands.
  if (gatewayGeneration_ != failedGeneration + 1 || !usable()) return;
  const auto generation = gatewayGeneration_;
  setText(&State::reconnectMessage,
          "기존 장치로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
  if (gatewayGeneration_ != generation || !usable()) {
    if (gatewayReconnectToken_ == 0) setText(&State::reconnectMessage, "");
    return;
  }
  // Queued as not explicit: if the old engine's stop was left unconfirmed, the attempt is dropped.
  queueRegistration(CachedAction{cached, false}, generation, false);
}

// With disable set, later failures don't schedule reconnects either; without it, only the one now
// waiting is dropped.
void GatewayRegistrationModel::cancelGatewayReconnect(bool disable) {
  if (disable) gatewayReconnectEnabled_ = false;
  gatewayReconnectToken_ = 0;
  if (gatewayReconnectWork_) timers_.cancel(std::exchange(gatewayReconnectWork_, 0));
  set(&State::reconnectPending, false);
  setText(&State::reconnectMessage, "");
}

// ---- lifecycle

void GatewayRegistrationModel::handleLifecycle(AppleSessionLifecycleEvent event) {
  // An event that arrives during a transition is ignored, not queued.
  if (lifecycleTransitioning_) return;
  using Event = AppleSessionLifecycleEvent;
  using Interruption = AppleSessionInterruption;
  switch (event) {
    case Event::inputInactive:
      if (!state_.localInputActive) return;
      // Held input is released while the input still counts as active, and once only: a repeated
      // inputInactive returns above.
      context_.releaseHeldInput();
      set(&State::localInputActive, false);
      return;
    case Event::inputActive:
      set(&State::localInputActive, true);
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

void GatewayRegistrationModel::suspendLifecycle(AppleSessionInterruption interruption, const std::string& message) {
  // Each kind of interruption is recorded once, so a repeated event has no effect and one matching
  // resume is enough to end it.
  if (lifecycleInterruptions_.contains(interruption)) return;
  lifecycleTransitioning_ = true;
  const bool first = lifecycleInterruptions_.empty();
  if (first) {
    context_.releaseHeldInput();
    // Must run before the disconnect, which clears the pending registration and the reconnect
    // token that this decides by.
    prepareRegistrationForLifecycle(interruption == AppleSessionInterruption::termination);
  } else if (interruption == AppleSessionInterruption::termination) {
    // A termination during another interruption drops the remembered registration, so nothing is
    // restored afterwards.
    lifecycleRegistration_.reset();
  }
  lifecycleInterruptions_.insert(interruption);
  set(&State::lifecycleSuspended, true);
  automaticRegistrationStarted_ = true;
  // Later interruptions only add to the set, since the connection was already ended by the first.
  if (first) disconnectForLifecycle(false);
  setText(&State::lifecycleMessage, message + " 복귀 시 기존 등록이 확인된 장치의 서버 연결만 복구합니다.");
  lifecycleTransitioning_ = false;
}

// Chooses what a later resume may restore. A queued cached action comes first, then the cached
// registration if it was ready or waiting to reconnect. A manual registration still in progress is
// not remembered.
void GatewayRegistrationModel::prepareRegistrationForLifecycle(bool terminating) {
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
  if (state_.gatewayReady || (gatewayReconnectEnabled_ && gatewayReconnectToken_ != 0)) {
    lifecycleRegistration_ = cachedRegistration_;
    return;
  }
  lifecycleRegistration_.reset();
}

void GatewayRegistrationModel::disconnectForLifecycle(bool preservingReconnect) {
  // Callers may already be in a transition. Restoring the earlier value instead of false keeps
  // their protection in place until they finish.
  const bool wasTransitioning = lifecycleTransitioning_;
  lifecycleTransitioning_ = true;
  pendingRegistration_.reset();
  if (!preservingReconnect) cancelGatewayReconnect(true);
  lifecycleRegistrationAttempt_.reset();
  // Raised before the viewer and engine are stopped, so whatever they report during the teardown
  // already belongs to an old generation.
  ++gatewayGeneration_;
  context_.endViewer();
  if (engine_) {
    auto engine = std::exchange(engine_, nullptr);
    engine->stopViewer();
    if (retiringGateway_ && retiringGateway_->timer) timers_.cancel(retiringGateway_->timer);
    // Replaces a retirement still in progress. Its callbacks carry the old id and are ignored when
    // they arrive.
    retiringGateway_ = GatewayRetirement{++nextKey_, std::move(engine), ++nextKey_, 0, 0, std::nullopt};
    observeRetiringGateway();
  }
  activePunchObservation_.reset();
  setText(&State::accessCode, "");
  set(&State::gatewayReady, false);
  setStatus("서버 미연결");
  setError("");
  context_.endIncoming();
  // The keychain read isn't stopped here, only marked as cancelled. identityLoading stays set
  // until identityLoaded runs, so no second read starts beside it.
  if (state_.identityLoading) {
    set(&State::identityRequestCancelled, true);
    setStatus("서버 미연결 · 취소한 키링 요청 종료 대기");
  }
  lifecycleTransitioning_ = wasTransitioning;
}

// Interruptions may overlap: after sleep and then a session switch, waking removes only the sleep,
// and registration resumes once the session is available too. A resume without a matching
// suspension is ignored.
void GatewayRegistrationModel::resumeLifecycle(AppleSessionInterruption interruption) {
  if (lifecycleInterruptions_.erase(interruption) == 0) return;
  set(&State::lifecycleSuspended, !lifecycleInterruptions_.empty());
  if (state_.lifecycleSuspended) return;
  const bool queued = resumeRegistrationForLifecycle();
  if (state_.lifecycleSuspended) return;
  if (queued) {
    setText(&State::lifecycleMessage,
            "기존 식별자로 서버 등록을 복구 중입니다. 이전 원격 세션은 자동 재접속하지 않습니다.");
    return;
  }
  // Reached when nothing could be queued; the record is dropped so that a later resume doesn't use
  // it.
  lifecycleRegistration_.reset();
  setText(&State::lifecycleMessage,
          state_.identityLoading ? "키링 확인이 끝나면 서버 등록을 직접 다시 시도하세요."
                                 : "복귀했습니다. 서버 등록을 직접 다시 시도하세요. 자동으로 원격 접속하지 않습니다.");
}

bool GatewayRegistrationModel::resumeRegistrationForLifecycle() {
  if (!lifecycleRegistration_) return false;
  if (state_.identityLoading || state_.lifecycleSuspended || state_.gatewayReady || engine_ || shutDown_) return false;
  const auto generation = gatewayGeneration_;
  // Moved out before any state changes, so one suspension leads to at most one restore.
  auto record = std::move(*lifecycleRegistration_);
  lifecycleRegistration_.reset();
  gatewayReconnectEnabled_ = true;
  setError("");
  if (gatewayGeneration_ != generation) return false;
  // Marked as a lifecycle action, which makes applyReady and applyFailed report how the restore
  // went.
  return queueRegistration(CachedAction{std::move(record), true}, gatewayGeneration_, false);
}

// Ends the registration for good and reports through completion whether all engines stopped.
// shutDown_ is not cleared again in this code, so later registrations are refused.
void GatewayRegistrationModel::shutdown(double timeoutSeconds, std::function<void(bool)> completion) {
  if (!shutDown_) handleLifecycle(AppleSessionLifecycleEvent::terminate);
  shutDown_ = true;
  cancelGatewayReconnect(true);
  pendingRegistration_.reset();
  std::vector<std::shared_ptr<KeloEngineFacade>> engines;
  // The terminate event usually moved the engine into retiringGateway_ already; both places are
  // emptied so that each engine gets its own shutdown.
  if (engine_) engines.push_back(std::exchange(engine_, nullptr));
  if (retiringGateway_) {
    if (retiringGateway_->timer) timers_.cancel(retiringGateway_->timer);
    engines.push_back(std::move(retiringGateway_->engine));
    retiringGateway_.reset();
  }
  // The engines stay alive until each reported: one dropped earlier would never answer.
  struct Join {
    std::vector<std::shared_ptr<KeloEngineFacade>> engines;
    std::size_t remaining = 0;
    bool quiesced = true;
    std::function<void(bool)> completion;
  };
  auto join = std::make_shared<Join>();
  join->remaining = engines.size();
  join->completion = std::move(completion);
  if (engines.empty()) {
    // Posted even when there is nothing to stop, so completion runs after shutdown has returned in
    // this case too.
    postToMain([join] { join->completion(true); });
    return;
  }
  join->engines = engines;
  for (auto& engine : engines) {
    engine->shutdown(timeoutSeconds, [join](KeloQuiescence result) {
      postToMain([join, result] {
        // One engine that didn't quiesce makes the overall result false, whatever the others
        // report.
        if (result != KeloQuiescence::quiesced) join->quiesced = false;
        if (--join->remaining > 0) return;
        // Releases the joined engines on the main thread before the caller is told.
        join->engines.clear();
        join->completion(join->quiesced);
      });
    });
  }
}

}  // namespace velmora
