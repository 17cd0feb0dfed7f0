// Registration with a gateway: the default one once per launch, a chosen one from the settings, the
// protected restart, the wait for a retiring engine, the identity read and the engine's start.
#include <QPointer>

#include <cstdio>

#include "KeloAppleUI/OutgoingViewerModel.hpp"
#include "KeloAppleUI/ViewerFailureMessages.hpp"
#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

namespace {

constexpr const char* kUnsupportedEndpoint =
    "공식 Kelo 서버 또는 명시한 LAN 게이트웨이만 지원합니다. 보호 연결 후보는 공식 호스트의 17985 포트만 허용합니다.";

}  // namespace

// The flag is set before registering, so a failed attempt is not repeated by the next call. Only
// lifting the registration pause clears it again.
void ViewerSessionModel::registerDefaultGatewayIfNeeded() {
  if (registrationPaused_ || lifecycleSuspended_ || lifecycleTransitioning_ || automaticRegistrationStarted_ ||
      engine_ || gatewayReady_ || identityLoading_ || shutDown_ || !launch_.autoRegister) {
    return;
  }
  automaticRegistrationStarted_ = true;
  registerGateway(launch_.defaultGatewayHost.empty() ? KeloRegistrationRules::defaultGatewayHost()
                                                     : launch_.defaultGatewayHost,
                  launch_.defaultGatewayPort);
}

bool ViewerSessionModel::allowedEndpoint(const std::string& host, std::uint16_t port) const {
  // A development LAN host may use any port but 0; other hosts must match one of the official
  // rules on host and port together.
  if (KeloRegistrationRules::isDevelopmentLANHost(host) && port != 0) return true;
  return KeloRegistrationRules::isOfficial(host, port) || KeloRegistrationRules::isProtectedOfficial(host, port);
}

// The checks all come before the disconnect, so a refused endpoint or a keychain read in progress
// leaves the current connection as it was. Past them, the old engine is retired and the new
// registration queued.
void ViewerSessionModel::registerGateway(const std::string& host, std::uint16_t port) {
  if (shutDown_) return;
  if (lifecycleSuspended_ || lifecycleTransitioning_) {
    setError("앱 또는 사용자 세션이 복귀한 뒤 서버 등록을 다시 시도하세요.");
    return;
  }
  if (!allowedEndpoint(host, port)) {
    setError(kUnsupportedEndpoint);
    return;
  }
  if (identityLoading_) {
    setError("키체인 확인이 이미 진행 중입니다. 시스템 안내를 직접 확인하세요. 중복 요청은 시작하지 않았습니다.");
    return;
  }
  automaticRegistrationStarted_ = true;
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  // Set after the disconnect, which switches reconnecting off. The new policy object also starts
  // the attempt count afresh.
  gatewayReconnectEnabled_ = true;
  gatewayReconnectPolicy_ = GatewayReconnectPolicy{};
  queueRegistration(ManualAction{host, port}, gatewayGeneration_, true);
}

// Registers again from the cached record, without a keychain read. Returns false, with the
// connection untouched, unless the endpoint is a managed official one and a valid confirmed access
// code is known.
bool ViewerSessionModel::restartProtectedRegistrationWithKnownCode() {
  if (shutDown_ || lifecycleSuspended_ || lifecycleTransitioning_ || identityLoading_ || !cachedRegistration_) {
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
  // Pinning makes beginPendingRegistration pass the confirmed code to the engine as the expected
  // one.
  record.pinned = true;
  return queueRegistration(CachedAction{record, false}, gatewayGeneration_, true);
}

void ViewerSessionModel::setRegistrationPaused(bool paused) {
  if (paused == registrationPaused_) return;
  assign(registrationPaused_, paused, &ViewerSessionModel::registrationPausedChanged);
  if (!paused) {
    // Reopens the once-only default registration, which the first registration had closed.
    automaticRegistrationStarted_ = false;
    registerDefaultGatewayIfNeeded();
    return;
  }
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  // Must follow the disconnect, which writes its own status.
  setStatus("화면 공유 중");
}

void ViewerSessionModel::disconnect() {
  // Without this, a disconnect during a suspension would be undone by the next resume.
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
}

void ViewerSessionModel::endAllRemoteConnectionsFromUser() {
  if (lifecycleTransitioning_) return;
  // Held across the whole stop, so that lifecycle events and new registrations are refused until
  // the message is set.
  lifecycleTransitioning_ = true;
  automaticRegistrationStarted_ = true;
  // A growing number instead of a flag, so two stops in a row are still seen as two changes.
  assign(explicitStopRevision_, explicitStopRevision_ + 1, &ViewerSessionModel::explicitStopRevisionChanged);
  lifecycleRegistration_.reset();
  disconnectForLifecycle(false);
  setLifecycleMessage("모든 원격 연결과 서버 등록을 종료했습니다. 설정에서 서버 등록을 직접 다시 시작하세요.");
  lifecycleTransitioning_ = false;
}

// Starts the action at once if no engine is retiring. While one is still being waited for, the
// action stays pending and finishGatewayRetirement starts it. A true result can therefore mean
// queued, not started.
bool ViewerSessionModel::queueRegistration(std::variant<ManualAction, CachedAction> action, std::uint64_t attempt,
                                           bool explicitRequest) {
  if (attempt != gatewayGeneration_ || lifecycleSuspended_ || lifecycleTransitioning_ || identityLoading_ ||
      shutDown_) {
    return false;
  }
  pendingRegistration_ = PendingRegistration{attempt, std::move(action)};
  if (!retiringGateway_) return beginPendingRegistration();
  // The earlier wait ended without confirmation. An automatic request gives up here, while one
  // made explicitly asks the same engine again.
  if (retiringGateway_->result) {
    if (!explicitRequest) {
      pendingRegistration_.reset();
      return false;
    }
    observeRetiringGateway();
  }
  return attempt == gatewayGeneration_;
}

bool ViewerSessionModel::beginPendingRegistration() {
  if (retiringGateway_ || !pendingRegistration_) return false;
  // Taken out before the checks, so an action is tried at most once even when they refuse it.
  auto pending = std::move(*pendingRegistration_);
  pendingRegistration_.reset();
  if (pending.attempt != gatewayGeneration_ || lifecycleSuspended_ || lifecycleTransitioning_ || identityLoading_) {
    return false;
  }
  if (auto* manual = std::get_if<ManualAction>(&pending.action)) {
    beginManualRegistration(manual->host, manual->port, pending.attempt);
    if (pending.attempt != gatewayGeneration_) return false;
    // A manual registration goes on after the keychain read, so success here only means that the
    // read is running.
    return identityLoading_;
  }
  auto& cached = std::get<CachedAction>(pending.action);
  if (cached.lifecycle) lifecycleRegistrationAttempt_ = pending.attempt;
  const auto& record = cached.registration;
  // A pinned record without its code is refused, since going on would register without the check
  // that pinning asks for.
  if (record.pinned && !record.confirmedAccessCode) {
    lifecycleRegistrationAttempt_.reset();
    return false;
  }
  const auto expected = record.pinned ? record.confirmedAccessCode : std::nullopt;
  if (!startGateway(record.identity, record.host, record.port, pending.attempt, expected)) {
    lifecycleRegistrationAttempt_.reset();
    return false;
  }
  return true;
}

// Reads the device identity before the engine can start. The request number ties the answer to
// this read, and the attempt ties it to the current generation.
void ViewerSessionModel::beginManualRegistration(const std::string& host, std::uint16_t port, std::uint64_t attempt) {
  if (attempt != gatewayGeneration_ || lifecycleSuspended_ || identityLoading_ || retiringGateway_) return;
  const auto request = ++nextKey_;
  identityRequestID_ = request;
  setIdentityRequestCancelled(false);
  setIdentityLoading(true);
  setStatus("기존 장치 식별자 확인 중 · 키체인 응답 대기");
  setError("");
  // The setters above may have led to a disconnect or a suspension, so the state is checked again
  // before the keychain is asked. The loading flags are undone only if this request still owns
  // them.
  if (attempt != gatewayGeneration_ || identityRequestID_ != request || identityRequestCancelled_ ||
      lifecycleSuspended_) {
    if (identityRequestID_ == request) {
      identityRequestID_ = 0;
      setIdentityLoading(false);
      setIdentityRequestCancelled(false);
    }
    return;
  }
  // The keychain may wait on another process: the read runs on the keychain's own thread and comes
  // back here through the identity queue.
  QPointer<ViewerSessionModel> weak(this);
  auto& worker = keychain_ ? *keychain_ : KeychainWorker::shared();
  using Result = std::expected<AppleDeviceIdentity, AppleIdentityError>;
  // The job captures the identity store and not the model, so nothing of the model is used on the
  // keychain's thread.
  worker.run<Result>(
      *identityQueue_, [store = identities_]() -> Result { return store->loadOrCreate(); },
      Result(std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed))),
      [weak, request, attempt, host, port](Result result) {
        postToMain([weak, request, attempt, result = std::move(result), host, port]() mutable {
          if (auto* model = weak.data()) model->identityLoaded(request, attempt, std::move(result), host, port);
        });
      });
}

void ViewerSessionModel::identityLoaded(std::uint64_t request, std::uint64_t attempt,
                                        std::expected<AppleDeviceIdentity, AppleIdentityError> result,
                                        std::string host, std::uint16_t port) {
  // Only the latest request may clear the loading flags; an older answer would end the wait of a
  // newer one.
  if (identityRequestID_ != request) return;
  identityRequestID_ = 0;
  setIdentityLoading(false);
  const bool cancelled = identityRequestCancelled_;
  setIdentityRequestCancelled(false);
  // A disconnect during the read raises the generation. With attempt 4 and generation 5 the
  // identity is discarded, and a cancelled request only replaces the waiting status.
  if (attempt == gatewayGeneration_) {
    if (!result) {
      identityFailed(result.error());
      return;
    }
    setError("");
    startGateway(*result, host, port, attempt, std::nullopt);
  } else if (cancelled) {
    setStatus("서버 미연결");
  }
}

// An empty failure stands for problems outside the identity store, such as an engine that could
// not be created or started. Reconnecting is switched off in each case.
void ViewerSessionModel::identityFailed(const std::optional<AppleIdentityError>& failure) {
  cancelGatewayReconnect(true);
  if (failure && failure->kind == AppleIdentityError::Kind::keychain) {
    setError(identityFailureMessage(failure->status));
    // The fixed text takes 40 characters and a 32-bit number at most 11, so with the terminator 52
    // of the 64 bytes are used.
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

// The last step of both manual and cached registration. It repeats the generation and suspension
// checks because time may have passed since the request, and it is also where a registration pause
// takes effect.
bool ViewerSessionModel::startGateway(const AppleDeviceIdentity& identity, const std::string& host, std::uint16_t port,
                                      std::uint64_t attempt, const std::optional<std::string>& expectedAccessCode) {
  if (attempt != gatewayGeneration_ || retiringGateway_ || lifecycleSuspended_ || registrationPaused_ || shutDown_) {
    return false;
  }
  // An expected code is accepted only in valid form and for a managed official endpoint; otherwise
  // no engine is created.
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
  setup.punchObservation = explicitPunchObservation_ ? explicitPunchObservation_
                                                     : KeloRegistrationRules::officialObservation(host, port);
  // The events carry this attempt's generation, so they can be told apart from those of an earlier
  // engine.
  setup.events = engineEvents(attempt);
  // Copied before the setup is moved into the factory, because it is stored once the engine
  // exists.
  auto observation = setup.punchObservation;
  auto engine = engines_(std::move(setup));
  if (!engine) {
    lifecycleRegistrationAttempt_.reset();
    identityFailed(std::nullopt);
    return false;
  }
  // Stored before the start, so that even an engine that fails to start is retired by the next
  // disconnectForLifecycle.
  engine_ = engine;
  activePunchObservation_ = observation;
  if (!engine->startGateway(host, port, expectedAccessCode)) {
    lifecycleRegistrationAttempt_.reset();
    identityFailed(std::nullopt);
    return false;
  }
  // Cached only after the start call succeeded, so reconnects and resumes reuse an endpoint that
  // the engine accepted. A manual start passes no code and is stored unpinned.
  cachedRegistration_ = LifecycleRegistration{identity, host, port, expectedAccessCode.has_value(), expectedAccessCode};
  return true;
}

}  // namespace velmora
