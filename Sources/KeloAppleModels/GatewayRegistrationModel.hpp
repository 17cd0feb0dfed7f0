#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <variant>

#include "KeloAppleModels/AppleSessionLifecycle.hpp"
#include "KeloAppleModels/ViewerFailureMessages.hpp"
#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloMacCore/Engine/Facade/KeloDeviceIdentity.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Engine/Facade/KeloGatewayReconnect.hpp"

namespace velmora {

class DispatchQueue;
class KeychainWorker;

// This device's registration with a gateway: the default one once per launch, a chosen one from
// the settings, the protected restart, the identity read, the engine while registered, the wait
// for a replaced engine to go quiet, the reconnect after a gateway failure, and the suspensions
// (sleep, a switch of user, quitting) that end the sessions and bring back only the registration.
// It also keeps the connection line the main window shows. Main thread only.
class GatewayRegistrationModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    QString status = QStringLiteral("서버 미연결");
    QString error;
    QString accessCode;  // as shown; empty while no gateway confirmed one
    bool gatewayReady = false;
    bool reconnectPending = false;
    QString reconnectMessage;
    bool quiescencePending = false;
    bool identityLoading = false;
    bool identityRequestCancelled = false;
    bool registrationPaused = false;
    quint64 explicitStopRevision = 0;
    bool lifecycleSuspended = false;
    bool localInputActive = true;
    QString lifecycleMessage;

    bool operator==(const State&) const = default;
  };

  // Where the default registration goes and whether it runs by itself in this process.
  struct Launch {
    std::string defaultGatewayHost;  // empty: the installation's default gateway
    std::uint16_t defaultGatewayPort = 17984;
    bool autoRegister = false;  // the process's arguments and environment allow it
  };

  struct Dependencies {
    std::shared_ptr<AppleDeviceIdentityStore> identities;
    KeloEngineFacadeFactory engines;
    ViewerModelTimers* timers = nullptr;
    KeychainWorker* keychain = nullptr;  // none: a worker of the model's own
    std::optional<KeloObservationEndpoint> punchObservation;
    Launch launch;
  };

  // What the registration asks of the sessions it carries.
  struct Context {
    // The reports of the engine of registration `generation`.
    std::function<KeloEngineFacade::Events(std::uint64_t generation)> events;
    // An outgoing viewer, an alias look-up or an incoming request is under way: no reconnect now.
    std::function<bool()> sessionsBusy;
    std::function<void()> endViewer;
    std::function<void()> endIncoming;
    // Held remote input goes before the user leaves.
    std::function<void()> releaseHeldInput;
    // A registration with this gateway starts (before the identity is read); may be missing.
    std::function<void(const std::string& host, std::uint16_t port)> registrationStarting;
  };

  // How long a replaced engine's gateway has to go quiet.
  static constexpr double retirementTimeoutSeconds = 2.0;

  GatewayRegistrationModel(Dependencies dependencies, Context context, QObject* parent = nullptr);
  ~GatewayRegistrationModel() override;

  const State& state() const { return state_; }

  // ---- computed
  bool gatewayConnectionBusy() const;
  bool inputLocallyAvailable() const { return state_.localInputActive && !state_.lifecycleSuspended; }
  bool tcpPunchAvailable() const { return state_.gatewayReady && activePunchObservation_.has_value(); }
  // Suspended, or between suspension and resumption.
  bool lifecycleHeld() const { return state_.lifecycleSuspended || lifecycleTransitioning_; }
  bool lifecycleTransitioning() const { return lifecycleTransitioning_; }
  const std::set<AppleSessionInterruption>& lifecycleInterruptions() const { return lifecycleInterruptions_; }
  std::optional<KeloQuiescence> lastGatewayQuiescence() const { return lastGatewayQuiescence_; }
  // The engine of the current registration, and the registration's generation: reports of an
  // older one are stale.
  const std::shared_ptr<KeloEngineFacade>& engine() const { return engine_; }
  bool engineHeld() const { return engine_ != nullptr; }
  // A registration is on its way without the user: the identity is being read, one waits for the
  // last gateway to retire or for the system to come back, an engine registers or a reconnect is
  // scheduled. False once the user ended the registration.
  bool registrationUnderway() const {
    return state_.identityLoading || pendingRegistration_.has_value() || lifecycleRegistration_.has_value() ||
           engine_ != nullptr || state_.reconnectPending;
  }
  std::uint64_t generation() const { return gatewayGeneration_; }
  // The gateway of the last registration started; none before the first.
  std::optional<SavedGatewayScope> gatewayScope() const {
    if (!cachedRegistration_) return std::nullopt;
    return SavedGatewayScope{cachedRegistration_->host, cachedRegistration_->port};
  }
  // The install id of the identity the last registration started with; none before the first.
  std::optional<std::string> installID() const {
    if (!cachedRegistration_) return std::nullopt;
    return cachedRegistration_->identity.installID;
  }

  // ---- commands
  void registerDefaultGatewayIfNeeded();
  void registerGateway(const std::string& host, std::uint16_t port);
  bool restartProtectedRegistrationWithKnownCode();
  void setRegistrationPaused(bool paused);
  void disconnect();
  void endAllRemoteConnectionsFromUser();
  void handleLifecycle(AppleSessionLifecycleEvent event);
  // Quitting: ends every session, stops the running and the retiring engines and reports once all
  // of them went quiet or `timeoutSeconds` passed (true: everything quiesced). Nothing starts
  // afterwards.
  void shutdown(double timeoutSeconds, std::function<void(bool quiesced)> completion);

  // ---- the connection line, which the sessions write too
  void setStatus(const std::string& text) { setText(&State::status, text); }
  void setError(const std::string& text) { setText(&State::error, text); }

  // ---- the engine's reports
  // The registration's states (ready, registering, stopped) and a failed session.
  void apply(const KeloEngineState& state);
  // A healthy heartbeat answer restores the reconnect backoff; the gateway connection's records
  // tell how its last dial went, which a registration failure's text says.
  void observe(const KeloControlDiagnostic& record);

  static bool isDevelopmentLANHost(const std::string& host);

 signals:
  void changed();

 private:
  struct LifecycleRegistration {
    AppleDeviceIdentity identity;
    std::string host;
    std::uint16_t port = 0;
    bool pinned = false;
    std::optional<std::string> confirmedAccessCode;
  };
  struct ManualAction {
    std::string host;
    std::uint16_t port = 0;
  };
  struct CachedAction {
    LifecycleRegistration registration;
    bool lifecycle = false;
  };
  struct PendingRegistration {
    std::uint64_t attempt = 0;
    std::variant<ManualAction, CachedAction> action;
  };
  struct GatewayRetirement {
    std::uint64_t id = 0;
    std::shared_ptr<KeloEngineFacade> engine;
    std::uint64_t observation = 0;
    std::uint64_t deadline = 0;  // uptime nanoseconds
    ViewerModelTimers::Token timer = 0;
    std::optional<KeloQuiescence> result;
  };

  // Stores a published value; observers run at once, as the checks after each store expect.
  template <class T>
  void set(T State::*field, std::type_identity_t<T> value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    emit changed();
  }
  void setText(QString State::*field, const std::string& text) { set(field, QString::fromStdString(text)); }

  // ---- registration
  bool queueRegistration(std::variant<ManualAction, CachedAction> action, std::uint64_t attempt, bool explicitRequest);
  bool beginPendingRegistration();
  void beginManualRegistration(const std::string& host, std::uint16_t port, std::uint64_t attempt);
  void identityLoaded(std::uint64_t request, std::uint64_t attempt,
                      std::expected<AppleDeviceIdentity, AppleIdentityError> result, std::string host,
                      std::uint16_t port);
  bool startGateway(const AppleDeviceIdentity& identity, const std::string& host, std::uint16_t port,
                    std::uint64_t attempt, const std::optional<std::string>& expectedAccessCode);
  void identityFailed(const std::optional<AppleIdentityError>& error);
  bool allowedEndpoint(const std::string& host, std::uint16_t port) const;

  // ---- the engine's reports
  void applyReady(const std::string& code);
  void applyFailed(const std::string& reason);

  // ---- retirement and reconnect
  void observeRetiringGateway();
  void finishGatewayRetirement(std::uint64_t id, std::uint64_t observation, KeloQuiescence result);
  void scheduleGatewayReconnect(GatewayConnectionFailure failure, std::uint64_t failedGeneration);
  void performGatewayReconnect(std::uint64_t token, std::uint64_t failedGeneration);
  void cancelGatewayReconnect(bool disable);

  // ---- lifecycle
  void suspendLifecycle(AppleSessionInterruption interruption, const std::string& message);
  void resumeLifecycle(AppleSessionInterruption interruption);
  void prepareRegistrationForLifecycle(bool terminating);
  void disconnectForLifecycle(bool preservingReconnect);
  bool resumeRegistrationForLifecycle();

  // ---- collaborators
  const std::shared_ptr<AppleDeviceIdentityStore> identities_;
  const KeloEngineFacadeFactory engines_;
  ViewerModelTimers& timers_;
  const std::unique_ptr<DispatchQueue> identityQueue_;
  // After the queue it answers on, so that it stops first.
  const std::unique_ptr<KeychainWorker> ownKeychain_;
  KeychainWorker& keychain_;
  const std::optional<KeloObservationEndpoint> explicitPunchObservation_;
  const Launch launch_;
  const Context context_;

  State state_;
  std::set<AppleSessionInterruption> lifecycleInterruptions_;
  bool lifecycleTransitioning_ = false;
  std::optional<KeloQuiescence> lastGatewayQuiescence_;
  bool gatewayReconnectEnabled_ = false;
  GatewayReconnectPolicy gatewayReconnectPolicy_;
  ViewerModelTimers::Token gatewayReconnectWork_ = 0;
  std::uint64_t gatewayReconnectToken_ = 0;  // 0: none scheduled
  std::uint64_t gatewayGeneration_ = 0;
  std::shared_ptr<KeloEngineFacade> engine_;
  std::optional<KeloObservationEndpoint> activePunchObservation_;
  std::uint64_t identityRequestID_ = 0;  // 0: none running
  bool automaticRegistrationStarted_ = false;
  std::optional<GatewayRetirement> retiringGateway_;
  std::optional<PendingRegistration> pendingRegistration_;
  std::optional<LifecycleRegistration> cachedRegistration_;
  GatewayDialOutcome lastDial_ = GatewayDialOutcome::unknown;
  std::optional<LifecycleRegistration> lifecycleRegistration_;
  std::optional<std::uint64_t> lifecycleRegistrationAttempt_;
  std::optional<std::uint64_t> readyGeneration_;  // the registration whose ready was last applied
  std::uint64_t nextKey_ = 0;  // identity requests, retirements, observations, reconnect tokens
  bool shutDown_ = false;
};

}  // namespace velmora
