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
#include "KeloAppleUI/ViewerInputReleases.hpp"
#include "KeloAppleUI/ViewerModelTimers.hpp"
#include "KeloAppleUI/ViewerFrameRate.hpp"
#include "KeloAppleUI/ViewerVideoFeed.hpp"
#include "KeloMacCore/Engine/Facade/KeloDeviceIdentity.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Engine/Facade/KeloGatewayReconnect.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class ControlDiagnosticsModel;
class DispatchQueue;
class IncomingRequestModel;
class KeychainWorker;
class UserDefaults;
class LatestUIVideoFrame;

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
  Q_PROPERTY(bool aliasLoading READ aliasLoading NOTIFY aliasLoadingChanged)
  Q_PROPERTY(bool viewerVisible READ viewerVisible NOTIFY viewerVisibleChanged)
  Q_PROPERTY(ViewerPhase viewerPhase READ viewerPhase NOTIFY viewerPhaseChanged)
  Q_PROPERTY(QString viewerTarget READ viewerTarget NOTIFY viewerTargetChanged)
  Q_PROPERTY(QString viewerSecurityCode READ viewerSecurityCode NOTIFY viewerSecurityCodeChanged)
  Q_PROPERTY(QString streamDescription READ streamDescription NOTIFY streamDescriptionChanged)
  Q_PROPERTY(quint64 generation READ generation NOTIFY generationChanged)
  Q_PROPERTY(quint64 viewerAttempt READ viewerAttempt NOTIFY viewerAttemptChanged)
  Q_PROPERTY(bool viewerUsesPassword READ viewerUsesPassword NOTIFY viewerUsesPasswordChanged)
  Q_PROPERTY(double viewerFPS READ viewerFPS NOTIFY viewerFPSChanged)
  Q_PROPERTY(int remoteDisplayIndex READ remoteDisplayIndex NOTIFY remoteDisplayIndexChanged)
  Q_PROPERTY(int remoteDisplayCount READ remoteDisplayCount NOTIFY remoteDisplayCountChanged)
  Q_PROPERTY(QString displayMessage READ displayMessage NOTIFY displayMessageChanged)
  Q_PROPERTY(QString inputError READ inputError NOTIFY inputErrorChanged)
  Q_PROPERTY(bool inputHWPending READ inputHWPending NOTIFY inputHWPendingChanged)
  Q_PROPERTY(QString inputBackendNotice READ inputBackendNotice NOTIFY inputBackendNoticeChanged)
  Q_PROPERTY(bool audioEnabled READ audioEnabled NOTIFY audioEnabledChanged)
  Q_PROPERTY(bool inputAllowed READ inputAllowed NOTIFY inputAllowedChanged)
  Q_PROPERTY(bool textCommitSupported READ textCommitSupported NOTIFY textCommitSupportedChanged)
  Q_PROPERTY(QSize captureSize READ captureSize NOTIFY captureSizeChanged)
  Q_PROPERTY(bool inputHW READ inputHW NOTIFY inputHWChanged)
  Q_PROPERTY(bool fileAllowed READ fileAllowed NOTIFY fileAllowedChanged)
  Q_PROPERTY(bool clipboardAllowed READ clipboardAllowed NOTIFY clipboardAllowedChanged)
  Q_PROPERTY(QString clipboardMessage READ clipboardMessage NOTIFY clipboardMessageChanged)
  Q_PROPERTY(QString requestedRoute READ requestedRoute NOTIFY requestedRouteChanged)
  Q_PROPERTY(quint64 explicitStopRevision READ explicitStopRevision NOTIFY explicitStopRevisionChanged)
  Q_PROPERTY(bool registrationPaused READ registrationPaused NOTIFY registrationPausedChanged)
  // Computed; re-read on changed().
  Q_PROPERTY(bool gatewayConnectionBusy READ gatewayConnectionBusy NOTIFY changed)
  Q_PROPERTY(bool inputLocallyAvailable READ inputLocallyAvailable NOTIFY changed)
  Q_PROPERTY(bool tcpPunchAvailable READ tcpPunchAvailable NOTIFY changed)

 public:
  enum class ViewerPhase { idle, negotiating, connecting, streaming };
  Q_ENUM(ViewerPhase)

  // Where the default registration goes and whether it runs by itself in this process.
  struct Launch {
    std::string defaultGatewayHost;  // empty: the installation's default gateway
    std::uint16_t defaultGatewayPort = 17984;
    bool autoRegister = false;  // the process's arguments and environment allow it
  };

  // Timing the model keeps; tests may shorten them.
  static constexpr double retirementTimeoutSeconds = 2.0;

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
  bool aliasLoading() const { return aliasLoading_; }
  bool viewerVisible() const { return viewerVisible_; }
  ViewerPhase viewerPhase() const { return viewerPhase_; }
  QString viewerTarget() const { return viewerTarget_; }
  QString viewerSecurityCode() const { return viewerSecurityCode_; }
  QString streamDescription() const { return streamDescription_; }
  quint64 generation() const { return generation_; }
  quint64 viewerAttempt() const { return viewerAttempt_; }
  bool viewerUsesPassword() const { return viewerUsesPassword_; }
  double viewerFPS() const { return viewerFPS_; }
  int remoteDisplayIndex() const { return remoteDisplayIndex_; }
  int remoteDisplayCount() const { return remoteDisplayCount_; }
  QString displayMessage() const { return displayMessage_; }
  QString inputError() const { return inputError_; }
  bool inputHWPending() const { return inputHWPending_; }
  QString inputBackendNotice() const { return inputBackendNotice_; }
  bool audioEnabled() const { return audioEnabled_; }
  bool inputAllowed() const { return inputAllowed_; }
  bool textCommitSupported() const { return textCommitSupported_; }
  QSize captureSize() const { return captureSize_; }
  bool inputHW() const { return inputHW_; }
  bool fileAllowed() const { return fileAllowed_; }
  bool clipboardAllowed() const { return clipboardAllowed_; }
  QString clipboardMessage() const { return clipboardMessage_; }
  QString requestedRoute() const;
  quint64 explicitStopRevision() const { return explicitStopRevision_; }
  bool registrationPaused() const { return registrationPaused_; }

  // ---- computed
  bool gatewayConnectionBusy() const;
  bool inputLocallyAvailable() const { return localInputActive_ && !lifecycleSuspended_; }
  bool tcpPunchAvailable() const { return gatewayReady_ && activePunchObservation_.has_value(); }
  std::optional<KeloQuiescence> lastGatewayQuiescence() const { return lastGatewayQuiescence_; }
  bool lifecycleTransitioning() const { return lifecycleTransitioning_; }
  const std::set<AppleSessionInterruption>& lifecycleInterruptions() const { return lifecycleInterruptions_; }
  ViewerInputReleases& inputReleases() { return inputReleases_; }
  bool engineHeld() const { return engine_ != nullptr; }

  // ---- registration
  void registerDefaultGatewayIfNeeded();
  void registerGateway(const std::string& host, std::uint16_t port);
  bool restartProtectedRegistrationWithKnownCode();
  void setRegistrationPaused(bool paused);
  void disconnect();
  void endAllRemoteConnectionsFromUser();
  static bool isDevelopmentLANHost(const std::string& host);

  // ---- outgoing viewer
  // A 9-digit code or an alias (asAlias none: decided from the text); an empty password is none.
  void connectTarget(const std::string& target, std::optional<bool> asAlias, const std::string& password,
                     std::optional<KeloViewerOptions> options, SessionRouteMode mode, bool automatic);
  void cancelAliasLookup();
  void stopViewer();
  // The video view presented a picture of this viewer generation.
  void didPresent(quint64 generation);
  void didCompleteGPU(quint64 generation);
  void rendererFailed(const QString& message, quint64 generation);
  ViewerVideoFeed& videoFeed() { return videoFeed_; }
  bool hasFrame() const { return frame_.has_value(); }
  std::uint64_t deliveredFrames() const { return deliveredFrames_; }
  std::uint64_t gpuCompleted() const { return gpuCompleted_; }
  std::uint64_t drawablePresented() const { return drawablePresented_; }

  // ---- remote input, input method, displays, audio
  void sendInput(ViewerInputEvents events, quint64 generation);
  void setInputBackend(bool hw);
  void requestInputBackend(bool hw);
  bool inputHWPreferred() const;
  void selectDisplay(int index);
  bool setAudioEnabled(bool enabled);
  void refreshAudio();
  static constexpr std::chrono::milliseconds inputBackendAnswerLimit{4000};

  // ---- lifecycle
  void handleLifecycle(AppleSessionLifecycleEvent event);

  // Quitting: ends every session, stops the running and the retiring engines and reports once all
  // of them went quiet or `timeoutSeconds` passed (true: everything quiesced). Nothing starts
  // afterwards.
  void shutdown(double timeoutSeconds, std::function<void(bool quiesced)> completion);

  // ---- the small models
  IncomingRequestModel& incoming() { return *incoming_; }
  const IncomingRequestModel& incoming() const { return *incoming_; }
  ControlDiagnosticsModel& diagnostics() { return *diagnostics_; }
  const ControlDiagnosticsModel& diagnostics() const { return *diagnostics_; }

  // One control record the engine reported (already logged on its queue): may restore the
  // reconnect backoff or correct the requested route, and joins the recent records.
  void recordDiagnostic(const KeloControlDiagnostic& record);

  // A session id for a new outgoing session: uniform in 1...4294967295 from the secure source.
  static std::optional<std::uint32_t> drawSessionID();

 signals:
  // Before any published value is stored.
  void willChange();
  // After a published value was stored.
  void changed();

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
  void aliasLoadingChanged();
  void viewerVisibleChanged();
  void viewerPhaseChanged();
  void viewerTargetChanged();
  void viewerSecurityCodeChanged();
  void streamDescriptionChanged();
  void generationChanged();
  void inputAllowedChanged();
  void textCommitSupportedChanged();
  void captureSizeChanged();
  void inputHWChanged();
  void fileAllowedChanged();
  void clipboardAllowedChanged();
  void clipboardMessageChanged();
  void requestedRouteChanged();
  void explicitStopRevisionChanged();
  void registrationPausedChanged();
  void viewerAttemptChanged();
  void viewerUsesPasswordChanged();
  void viewerFPSChanged();
  void remoteDisplayIndexChanged();
  void remoteDisplayCountChanged();
  void displayMessageChanged();
  void inputErrorChanged();
  void inputHWPendingChanged();
  void inputBackendNoticeChanged();
  void audioEnabledChanged();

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

  // Stores a published value, announcing it first.
  template <class T>
  void assign(T& field, T value, void (ViewerSessionModel::*signal)());
  void setText(QString& field, const std::string& text, void (ViewerSessionModel::*signal)());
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
  void applyRecovering(const KeloRecovery& recovery);
  void applyFailed(const std::string& reason, std::uint64_t entryGeneration);
  void applyInputGrant(const KeloInputGrant& grant);
  void applyInputBackend(const KeloInputBackendAnswer& answer);
  void inputSendFailed(KeloCommandResult result, quint64 generation);
  bool answerRecovery(const KeloRecovery& recovery) const;
  void applyStreamInfo(const KeloStreamInfo& info);

  // ---- outgoing viewer
  void resolveTarget(const std::string& target, std::optional<bool> asAlias, std::optional<SessionRouteMode> mode,
                     std::function<void(std::string code)> completion);
  void connect(std::string code, const std::string& password, std::optional<KeloViewerOptions> options,
               SessionRouteMode mode, bool automatic);
  void setAliasLoading(bool value) { assign(aliasLoading_, value, &ViewerSessionModel::aliasLoadingChanged); }
  void clearViewer();
  void setFrame(std::optional<AppleDecodedVideoFrame> frame);
  void receiveFrame(std::uint64_t generation, AppleDecodedVideoFrame frame);
  void sampleFPS();
  void bindFrames(std::optional<std::uint32_t> sessionID);
  void advanceGeneration();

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

  KeloDiagnosticSnapshot::Input diagnosticFacts() const;

  // ---- collaborators
  std::shared_ptr<AppleDeviceIdentityStore> identities_;
  KeloEngineFacadeFactory engines_;
  std::unique_ptr<ViewerModelTimers> timers_;
  KeychainWorker* keychain_;
  UserDefaults* defaults_;
  std::unique_ptr<DispatchQueue> identityQueue_;
  const std::optional<KeloObservationEndpoint> explicitPunchObservation_;
  const Launch launch_;
  ViewerInputReleases inputReleases_;
  std::unique_ptr<IncomingRequestModel> incoming_;
  std::unique_ptr<ControlDiagnosticsModel> diagnostics_;

  // ---- published
  bool lifecycleSuspended_ = false;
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
  bool aliasLoading_ = false;
  bool viewerVisible_ = false;
  ViewerPhase viewerPhase_ = ViewerPhase::idle;
  QString viewerTarget_;
  QString viewerSecurityCode_;
  QString streamDescription_;
  quint64 generation_ = 0;
  bool inputAllowed_ = false;
  bool textCommitSupported_ = false;
  QSize captureSize_{0, 0};
  bool inputHW_ = false;
  bool fileAllowed_ = false;
  bool clipboardAllowed_ = false;
  QString clipboardMessage_;
  SessionRouteMode requestedRoute_ = SessionRouteMode::direct;
  quint64 explicitStopRevision_ = 0;
  bool registrationPaused_ = false;

  // ---- private state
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
  std::optional<LifecycleRegistration> lifecycleRegistration_;
  std::optional<std::uint64_t> lifecycleRegistrationAttempt_;
  std::optional<std::uint32_t> activeSessionID_;
  std::optional<std::uint32_t> inputBackendSession_;
  UUID viewerOwner_;
  quint64 viewerAttempt_ = 0;
  bool viewerUsesPassword_ = false;
  double viewerFPS_ = 0;
  int remoteDisplayIndex_ = 0;
  int remoteDisplayCount_ = 0;
  QString displayMessage_;
  QString inputError_;
  bool inputHWPending_ = false;
  QString inputBackendNotice_;
  std::uint64_t inputBackendToken_ = 0;
  bool audioEnabled_ = false;
  std::optional<UUID> aliasRequestID_;
  bool startingViewer_ = false;
  std::optional<UUID> fileClipboardContext_;
  std::shared_ptr<LatestUIVideoFrame> frames_;
  std::optional<AppleDecodedVideoFrame> frame_;
  ViewerVideoFeed videoFeed_;
  std::uint64_t deliveredFrames_ = 0;
  std::uint64_t gpuCompleted_ = 0;
  std::uint64_t drawablePresented_ = 0;
  ViewerFrameRate frameRate_;
  ViewerModelTimers::Token fpsDecay_ = 0;
  std::uint64_t nextKey_ = 0;  // identity requests, retirements, observations, reconnect tokens
  bool shutDown_ = false;
};

template <class T>
void ViewerSessionModel::assign(T& field, T value, void (ViewerSessionModel::*signal)()) {
  if (field == value) return;
  emit willChange();
  field = std::move(value);
  emit(this->*signal)();
  emit changed();
}

}  // namespace velmora
