/*
 * Declares the hub object whose published fields the windows read through getters and properties.
 * A write goes through assign(), which announces, stores and then signals, so observers run in the
 * middle of the model's own methods. Work that finishes later carries a number, such as the
 * gateway generation, a retirement id or a reconnect token, which is compared with the current one
 * to recognise a late answer. A registration request can wait in a single slot beside the engine
 * being retired. Three owned helper models cover the outgoing viewer, incoming requests and
 * diagnostics.
 */
#pragma once

#include <QDateTime>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "KeloAppleUI/AppleSessionLifecycle.hpp"
#include "KeloAppleUI/ViewerModelTimers.hpp"
#include "KeloMacCore/Engine/Facade/KeloDeviceIdentity.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Engine/Facade/KeloGatewayReconnect.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The helper models and the queue are held by unique_ptr to types that are incomplete here, so the
// destructor has to be defined in a source file that includes their headers.
class ControlDiagnosticsModel;
class DispatchQueue;
class IncomingRequestModel;
class KeychainWorker;
class OutgoingViewerModel;
class UserDefaults;

// The application's hub: registration with the gateway, the engine while registered, automatic
// reconnect, lifecycle suspension, and every piece of state the windows show. Main thread only;
// the engine's reports hop here and are dropped when their generation is stale.
class ViewerSessionModel final : public QObject {
  Q_OBJECT

  Q_PROPERTY(bool lifecycleSuspended READ lifecycleSuspended NOTIFY lifecycleSuspendedChanged)
  Q_PROPERTY(bool localInputActive READ localInputActive NOTIFY localInputActiveChanged)
  Q_PROPERTY(QString lifecycleMessage READ lifecycleMessage NOTIFY lifecycleMessageChanged)
  Q_PROPERTY(QString accessCode READ accessCode NOTIFY accessCodeChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(bool gatewayReady READ gatewayReady NOTIFY gatewayReadyChanged)
  Q_PROPERTY(bool gatewayReconnectPending READ gatewayReconnectPending NOTIFY gatewayReconnectPendingChanged)
  Q_PROPERTY(QString gatewayReconnectMessage READ gatewayReconnectMessage NOTIFY gatewayReconnectMessageChanged)
  Q_PROPERTY(bool gatewayQuiescencePending READ gatewayQuiescencePending NOTIFY gatewayQuiescencePendingChanged)
  Q_PROPERTY(bool identityLoading READ identityLoading NOTIFY identityLoadingChanged)
  Q_PROPERTY(bool identityRequestCancelled READ identityRequestCancelled NOTIFY identityRequestCancelledChanged)
  Q_PROPERTY(quint64 explicitStopRevision READ explicitStopRevision NOTIFY explicitStopRevisionChanged)
  Q_PROPERTY(bool registrationPaused READ registrationPaused NOTIFY registrationPausedChanged)
  // Computed; re-read on changed().
  Q_PROPERTY(bool gatewayConnectionBusy READ gatewayConnectionBusy NOTIFY changed)
  Q_PROPERTY(bool inputLocallyAvailable READ inputLocallyAvailable NOTIFY changed)
  Q_PROPERTY(bool tcpPunchAvailable READ tcpPunchAvailable NOTIFY changed)

 public:
  // Where the default registration goes and whether it runs by itself in this process.
  struct Launch {
    std::string defaultGatewayHost;  // empty: the installation's default gateway
    std::uint16_t defaultGatewayPort = 17984;
    bool autoRegister = false;  // the process's arguments and environment allow it
  };

  // Timing the model keeps; tests may shorten them.
  static constexpr double retirementTimeoutSeconds = 2.0;

  // Passed by value because the timers are moved into the model. The two raw pointers are borrowed
  // and must outlive it, while the identity store is shared.
  struct Dependencies {
    std::shared_ptr<AppleDeviceIdentityStore> identities;
    KeloEngineFacadeFactory engines;
    std::unique_ptr<ViewerModelTimers> timers;  // none: Qt timers
    KeychainWorker* keychain = nullptr;         // none: the shared worker
    UserDefaults* defaults = nullptr;           // none: the standard defaults
    std::optional<KeloObservationEndpoint> punchObservation;
    Launch launch;
  };

  explicit ViewerSessionModel(Dependencies dependencies, QObject* parent = nullptr);
  ~ViewerSessionModel() override;

  // ---- published state
  bool lifecycleSuspended() const { return lifecycleSuspended_; }
  bool localInputActive() const { return localInputActive_; }
  QString lifecycleMessage() const { return lifecycleMessage_; }
  QString accessCode() const { return accessCode_; }
  QString status() const { return status_; }
  QString error() const { return error_; }
  bool gatewayReady() const { return gatewayReady_; }
  bool gatewayReconnectPending() const { return gatewayReconnectPending_; }
  QString gatewayReconnectMessage() const { return gatewayReconnectMessage_; }
  bool gatewayQuiescencePending() const { return gatewayQuiescencePending_; }
  bool identityLoading() const { return identityLoading_; }
  bool identityRequestCancelled() const { return identityRequestCancelled_; }
  quint64 explicitStopRevision() const { return explicitStopRevision_; }
  bool registrationPaused() const { return registrationPaused_; }

  // ---- computed
  bool gatewayConnectionBusy() const;
  // Both conditions matter: a suspended session has no local input even if the input flag is still
  // true. It has no stored field, so its property notifies through changed().
  bool inputLocallyAvailable() const { return localInputActive_ && !lifecycleSuspended_; }
  // Depends on the active observation point, not on the explicit one from the dependencies: with
  // an explicit point set but none active, this is false.
  bool tcpPunchAvailable() const { return gatewayReady_ && activePunchObservation_.has_value(); }
  // Empty until a first result has been stored, which differs from a result that says the gateway
  // did not quiesce.
  std::optional<KeloQuiescence> lastGatewayQuiescence() const { return lastGatewayQuiescence_; }
  bool lifecycleTransitioning() const { return lifecycleTransitioning_; }
  const std::set<AppleSessionInterruption>& lifecycleInterruptions() const { return lifecycleInterruptions_; }
  // True as soon as an engine exists, even before the gateway is ready; use gatewayReady() to know
  // whether sessions can start.
  bool engineHeld() const { return engine_ != nullptr; }

  // ---- registration
  void registerDefaultGatewayIfNeeded();
  void registerGateway(const std::string& host, std::uint16_t port);
  bool restartProtectedRegistrationWithKnownCode();
  void setRegistrationPaused(bool paused);
  void disconnect();
  void endAllRemoteConnectionsFromUser();
  static bool isDevelopmentLANHost(const std::string& host);

  // ---- lifecycle
  void handleLifecycle(AppleSessionLifecycleEvent event);

  // Quitting: ends every session, stops the running and the retiring engines and reports once all
  // of them went quiet or `timeoutSeconds` passed (true: everything quiesced). Nothing starts
  // afterwards.
  void shutdown(double timeoutSeconds, std::function<void(bool quiesced)> completion);

  // ---- the small models
  OutgoingViewerModel& viewer() { return *viewer_; }
  // The references point to helpers the model owns, so a caller must not keep one beyond the
  // model's life.
  const OutgoingViewerModel& viewer() const { return *viewer_; }
  IncomingRequestModel& incoming() { return *incoming_; }
  const IncomingRequestModel& incoming() const { return *incoming_; }
  ControlDiagnosticsModel& diagnostics() { return *diagnostics_; }
  const ControlDiagnosticsModel& diagnostics() const { return *diagnostics_; }

  // One control record the engine reported (already logged on its queue): may restore the
  // reconnect backoff or correct the requested route, and joins the recent records.
  void recordDiagnostic(const KeloControlDiagnostic& record);


 signals:
  // Before any published value is stored.
  void willChange();
  // After a published value was stored.
  void changed();

  // Each property signal comes after its field was stored and before the general changed(), so a
  // slot that calls the getter reads the new value.
  void lifecycleSuspendedChanged();
  void localInputActiveChanged();
  void lifecycleMessageChanged();
  void accessCodeChanged();
  void statusChanged();
  void errorChanged();
  void gatewayReadyChanged();
  void gatewayReconnectPendingChanged();
  void gatewayReconnectMessageChanged();
  void gatewayQuiescencePendingChanged();
  void identityLoadingChanged();
  void identityRequestCancelledChanged();
  void explicitStopRevisionChanged();
  void registrationPausedChanged();

 private:
  // Enough to register again without loading the identity: the identity itself, the endpoint and,
  // when known, the access code to ask for again.
  struct LifecycleRegistration {
    AppleDeviceIdentity identity;
    std::string host;
    std::uint16_t port = 0;
    bool pinned = false;
    std::optional<std::string> confirmedAccessCode;
  };
  // Holds no identity, unlike a cached action; for a manual request the identity is loaded first
  // and arrives through identityLoaded().
  struct ManualAction {
    std::string host;
    std::uint16_t port = 0;
  };
  struct CachedAction {
    LifecycleRegistration registration;
    bool lifecycle = false;
  };
  // Only one request can wait, since the model keeps a single optional of this type; storing
  // another replaces the first.
  struct PendingRegistration {
    std::uint64_t attempt = 0;
    std::variant<ManualAction, CachedAction> action;
  };
  // Keeps a stopped engine alive until it has answered. The id and the observation number go back
  // to finishGatewayRetirement() with the result, so an answer to an earlier question can be told
  // from the current one.
  struct GatewayRetirement {
    std::uint64_t id = 0;
    std::shared_ptr<KeloEngineFacade> engine;
    std::uint64_t observation = 0;
    // Uptime rather than wall-clock time, so changing the system clock does not move the deadline.
    std::uint64_t deadline = 0;  // uptime nanoseconds
    // 0 means none; shutdown() and the destructor test it before cancelling.
    ViewerModelTimers::Token timer = 0;
    std::optional<KeloQuiescence> result;
  };

  // Stores a published value, announcing it first.
  template <class T>
  void assign(T& field, T value, void (ViewerSessionModel::*signal)());
  void setText(QString& field, const std::string& text, void (ViewerSessionModel::*signal)());
  // Write published fields through these setters: a direct store would emit no signal and leave
  // the windows showing the old value. Equal text emits nothing.
  void setStatus(const std::string& text) { setText(status_, text, &ViewerSessionModel::statusChanged); }
  void setError(const std::string& text) { setText(error_, text, &ViewerSessionModel::errorChanged); }
  void setLifecycleMessage(const std::string& text);
  void setReconnectMessage(const std::string& text);
  void setLifecycleSuspended(bool value) {
    assign(lifecycleSuspended_, value, &ViewerSessionModel::lifecycleSuspendedChanged);
  }
  void setLocalInputActive(bool value) {
    assign(localInputActive_, value, &ViewerSessionModel::localInputActiveChanged);
  }
  void setGatewayReady(bool value) { assign(gatewayReady_, value, &ViewerSessionModel::gatewayReadyChanged); }
  void setAccessCode(const std::string& code) { setText(accessCode_, code, &ViewerSessionModel::accessCodeChanged); }
  void setIdentityLoading(bool value) { assign(identityLoading_, value, &ViewerSessionModel::identityLoadingChanged); }
  void setIdentityRequestCancelled(bool value);
  void setReconnectPending(bool value);
  void setQuiescencePending(bool value);

  // Runs `work` on the main thread while the model exists and `attempt` is still the gateway
  // generation; from any thread.
  static void hop(const QPointer<ViewerSessionModel>& model, std::uint64_t attempt,
                  std::function<void(ViewerSessionModel&)> work);
  KeloEngineFacade::Events engineEvents(std::uint64_t attempt);

  // ---- registration
  bool queueRegistration(std::variant<ManualAction, CachedAction> action, std::uint64_t attempt, bool explicitRequest);
  bool beginPendingRegistration();
  void beginManualRegistration(const std::string& host, std::uint16_t port, std::uint64_t attempt);
  // Host and port are taken by value because the load finishes later, when the caller's strings
  // may be gone.
  void identityLoaded(std::uint64_t request, std::uint64_t attempt,
                      std::expected<AppleDeviceIdentity, AppleIdentityError> result, std::string host,
                      std::uint16_t port);
  bool startGateway(const AppleDeviceIdentity& identity, const std::string& host, std::uint16_t port,
                    std::uint64_t attempt, const std::optional<std::string>& expectedAccessCode);
  void identityFailed(const std::optional<AppleIdentityError>& error);
  void registrationStartFailed();
  bool allowedEndpoint(const std::string& host, std::uint16_t port) const;

  // ---- engine state
  void apply(const KeloEngineState& state);
  void applyReady(const std::string& code);
  void applyFailed(const std::string& reason, std::uint64_t entryGeneration);

  // ---- retirement and reconnect
  void observeRetiringGateway();
  void finishGatewayRetirement(std::uint64_t id, std::uint64_t observation, KeloQuiescence result);
  void scheduleGatewayReconnect(GatewayConnectionFailure failure, std::uint64_t failedGeneration);
  // The token identifies the scheduled reconnect and the generation the registration that failed,
  // so a run that was replaced or overtaken can be recognised.
  void performGatewayReconnect(std::uint64_t token, std::uint64_t failedGeneration);
  void cancelGatewayReconnect(bool disable);

  // ---- lifecycle
  void suspendLifecycle(AppleSessionInterruption interruption, const std::string& message);
  void resumeLifecycle(AppleSessionInterruption interruption);
  void prepareRegistrationForLifecycle(bool terminating);
  void disconnectForLifecycle(bool preservingReconnect);
  bool resumeRegistrationForLifecycle();

  KeloDiagnosticSnapshot::Input diagnosticFacts() const;

  // ---- collaborators
  std::shared_ptr<AppleDeviceIdentityStore> identities_;
  KeloEngineFacadeFactory engines_;
  // Must stay declared before viewer_: members are destroyed in reverse order, and the viewer
  // model holds a raw pointer to these timers.
  std::unique_ptr<ViewerModelTimers> timers_;
  KeychainWorker* keychain_;
  UserDefaults* defaults_;
  std::unique_ptr<DispatchQueue> identityQueue_;
  const std::optional<KeloObservationEndpoint> explicitPunchObservation_;
  const Launch launch_;
  // Destroyed after incoming_, whose callback reaches into this object. In turn the viewer model's
  // destructor must not ask whether an incoming request is busy.
  std::unique_ptr<OutgoingViewerModel> viewer_;
  std::unique_ptr<IncomingRequestModel> incoming_;
  std::unique_ptr<ControlDiagnosticsModel> diagnostics_;

  // ---- published
  bool lifecycleSuspended_ = false;
  // Starts true, so a new model reports local input as available until it is told otherwise.
  bool localInputActive_ = true;
  QString lifecycleMessage_;
  QString accessCode_;
  QString status_;
  QString error_;
  bool gatewayReady_ = false;
  bool gatewayReconnectPending_ = false;
  QString gatewayReconnectMessage_;
  bool gatewayQuiescencePending_ = false;
  bool identityLoading_ = false;
  bool identityRequestCancelled_ = false;
  quint64 explicitStopRevision_ = 0;
  bool registrationPaused_ = false;

  // ---- private state
  std::set<AppleSessionInterruption> lifecycleInterruptions_;
  // Has no signal of its own. The viewer refuses to resolve or connect while it is set, just as it
  // does during a suspension.
  bool lifecycleTransitioning_ = false;
  std::optional<KeloQuiescence> lastGatewayQuiescence_;
  bool gatewayReconnectEnabled_ = false;
  GatewayReconnectPolicy gatewayReconnectPolicy_;
  // This is the timer's handle, needed to cancel it; the token below is the model's own number for
  // the same reconnect.
  ViewerModelTimers::Token gatewayReconnectWork_ = 0;
  std::uint64_t gatewayReconnectToken_ = 0;  // 0: none scheduled
  // Identifies the current registration. Asynchronous work captures it and gives up when it
  // differs: an alias lookup begun at 4 is dropped if the generation is 5 when the answer comes.
  std::uint64_t gatewayGeneration_ = 0;
  // Null while no engine runs. Signals can lead observers to replace it, so a method that emits
  // and then uses the engine should hold its own copy, as connect() does.
  std::shared_ptr<KeloEngineFacade> engine_;
  std::optional<KeloObservationEndpoint> activePunchObservation_;
  std::uint64_t identityRequestID_ = 0;  // 0: none running
  bool automaticRegistrationStarted_ = false;
  std::optional<GatewayRetirement> retiringGateway_;
  std::optional<PendingRegistration> pendingRegistration_;
  std::optional<LifecycleRegistration> cachedRegistration_;
  std::optional<LifecycleRegistration> lifecycleRegistration_;
  std::optional<std::uint64_t> lifecycleRegistrationAttempt_;
  // One counter for every kind of key, so two kinds do not share a number. 0 stands for none in
  // the fields above, so it has to be raised before a key is handed out.
  std::uint64_t nextKey_ = 0;  // identity requests, retirements, observations, reconnect tokens
  bool shutDown_ = false;
};

// Both parameters deduce T, so the value must have exactly the field's type: a double field needs
// 0.0, not 0. The value is taken by copy, which allows an argument computed from the field itself.
template <class T>
void ViewerSessionModel::assign(T& field, T value, void (ViewerSessionModel::*signal)()) {
  // Callers may set a value without comparing first; an unchanged one emits none of the three
  // signals.
  if (field == value) return;
  emit willChange();
  field = std::move(value);
  // Directly connected slots run inside this call and may change the model again, so a caller must
  // recheck what it relies on afterwards.
  emit(this->*signal)();
  emit changed();
}

}  // namespace velmora
