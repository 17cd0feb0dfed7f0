#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KeloAppleModels/ViewerFrameRate.hpp"
#include "KeloAppleModels/ViewerInputReleases.hpp"
#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloAppleModels/ViewerVideoFeed.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class LatestUIVideoFrame;
class UserDefaults;

// The outgoing viewer session: the target resolved (an alias through the gateway), the engine's
// progress and recovery, the pictures and their rate, the input, the host's input method, the
// displays and the audio. Main thread only; the engine's reports reach it through the application
// model, which drops those of a replaced registration.
class OutgoingViewerModel final : public QObject {
  Q_OBJECT

 public:
  enum class Phase { idle, negotiating, connecting, streaming };
  Q_ENUM(Phase)

  struct State {
    bool visible = false;
    Phase phase = Phase::idle;
    QString target;
    QString securityCode;
    QString streamDescription = QStringLiteral("영상 대기");
    quint64 generation = 0;  // of what the viewer shows; input and pictures carry it
    quint64 attempt = 0;
    bool usesPassword = false;
    bool aliasLoading = false;
    bool hasFrame = false;  // a picture is shown; the picture itself comes through the video feed
    double fps = 0;
    QSize captureSize{0, 0};
    int remoteDisplayIndex = 0;  // the host display streamed, from 0
    int remoteDisplayCount = 0;
    QString displayMessage;
    bool inputAllowed = false;
    bool textCommitSupported = false;
    QString inputError;
    bool inputHW = false;
    bool inputHWPending = false;
    QString inputBackendNotice;
    KeloAudioSnapshot audio;  // as last refreshed from the engine
    bool fileAllowed = false;
    bool clipboardAllowed = false;
    SessionRouteMode requestedRoute = SessionRouteMode::direct;

    bool operator==(const State&) const = default;
  };

  // What the viewer reads from, and tells, the rest of the application.
  struct Context {
    std::function<std::shared_ptr<KeloEngineFacade>()> engine;  // none while not registered
    std::function<std::uint64_t()> registration;                // the registration's generation
    std::function<bool()> gatewayReady;
    std::function<bool()> punchAvailable;  // an observation service for DP and AUTO
    std::function<QString()> ownAccessCode;
    std::function<bool()> lifecycleHeld;        // suspended, or between suspension and resumption
    std::function<bool()> localInputAvailable;  // this user holds keyboard and mouse, not suspended
    std::function<bool()> incomingBusy;
    // A change of this device's alias awaits its answer; may be missing.
    std::function<bool()> aliasChangeBusy;
    // The connection line the main window shows.
    std::function<QString()> status;
    std::function<void(const std::string&)> setStatus;
    std::function<void(const std::string&)> setError;
    ViewerModelTimers* timers = nullptr;
    UserDefaults* defaults = nullptr;  // none: the standard defaults
    // What is kept of a session once it shows its first picture: asked for (code, viewer
    // generation, session id, requested route, codec), a picture of that generation and session
    // presented, the viewer reset. Each may be missing.
    std::function<void(const std::string&, quint64, std::uint32_t, std::string_view, std::string_view)>
        sessionRequested;
    std::function<void(quint64, std::uint32_t)> presented;
    std::function<void()> cleared;
    // A typed password to be remembered: whether it may be (before the target is resolved: the
    // store is idle and the password 1 to 1,024 bytes; then also an address for the code), the
    // earlier saved-password action dropped as an attempt starts or fails, the password armed for
    // this generation and session (false: the attempt is abandoned), and the first picture of a
    // session presented. Each may be missing, which remembers nothing.
    std::function<bool(const std::string& password)> mayRemember;
    std::function<bool(const std::string& code, const std::string& password)> canRemember;
    std::function<void()> cancelStoredPasswordAction;
    std::function<bool(const std::string& code, const std::string& password, quint64, std::uint32_t)> armPassword;
    std::function<void(quint64, std::uint32_t)> passwordPresented;
  };

  static constexpr std::chrono::milliseconds inputBackendAnswerLimit{4000};

  explicit OutgoingViewerModel(Context context, QObject* parent = nullptr);
  ~OutgoingViewerModel() override;

  const State& state() const { return state_; }
  QString requestedRoute() const;

  // ---- starting and stopping
  // A 9-digit code or an alias (asAlias none: decided from the text); an empty password is none.
  // `rememberPassword` saves the password for this peer once the session shows its first picture.
  void connectTarget(const std::string& target, std::optional<bool> asAlias, const std::string& password,
                     std::optional<KeloViewerOptions> options, SessionRouteMode mode, bool automatic,
                     bool rememberPassword = false);
  // The target as a 9-digit code, at once or after an alias lookup; refusals set the error and
  // never call `completion`. A mode of DP needs an observation service; none checks no route.
  void resolveTarget(const std::string& target, std::optional<bool> asAlias, std::optional<SessionRouteMode> mode,
                     std::function<void(std::string code)> completion);
  // Starts the session to a resolved code.
  void connect(std::string code, const std::string& password, std::optional<KeloViewerOptions> options,
               SessionRouteMode mode, bool automatic, bool rememberPassword = false);
  // A connection is being set up right now.
  bool starting() const { return starting_; }
  void cancelAliasLookup();
  void stop();
  // Everything of the session goes, without telling the engine (whose session went or is going).
  void clear();

  // ---- the engine's reports
  // The engine's session states (negotiating, connecting, recovering, streaming, ended).
  void apply(const KeloEngineState& state);
  void applyInputGrant(const KeloInputGrant& grant);
  void applyStreamInfo(std::uint32_t sessionID, const KeloStreamInfo& info);
  void applyInputBackend(const KeloInputBackendAnswer& answer);
  // The route the engine actually asked for, from its control record.
  void observe(const KeloControlDiagnostic& record);
  // Whether an automatic reconnection belongs to the visible viewer.
  bool answerRecovery(const KeloRecovery& recovery) const;
  // The frame mailbox of a new engine: frames of a replaced engine never reach this viewer.
  std::function<void(std::uint32_t sessionID, const AppleDecodedVideoFrame&)> frameSink();

  // ---- pictures
  // The video view presented a picture of this viewer generation.
  void didPresent(quint64 generation);
  void didCompleteGPU(quint64 generation);
  void rendererFailed(const QString& message, quint64 generation);
  ViewerVideoFeed& videoFeed() { return videoFeed_; }
  std::uint64_t deliveredFrames() const { return deliveredFrames_; }
  std::uint64_t gpuCompleted() const { return gpuCompleted_; }
  std::uint64_t drawablePresented() const { return drawablePresented_; }
  // The session the viewer shows, while it shows one.
  std::optional<std::uint32_t> sessionID() const { return sessionID_; }
  // The file-clipboard context given to the engine with the shown session's connection.
  std::optional<UUID> fileClipboardContext() const { return fileClipboardContext_; }

  // ---- input, input method, displays, audio
  void sendInput(ViewerInputEvents events, quint64 generation);
  // Held input goes before it could become meaningless (input inactive, suspension).
  void releaseHeldInput();
  ViewerInputReleases& inputReleases() { return inputReleases_; }
  void setInputBackend(bool hw);
  void requestInputBackend(bool hw);
  bool inputHWPreferred() const;
  // The user's choice of how touches steer the pointer, for touch-style surfaces; nothing in this
  // application writes it. Direct when none or an unknown one is kept.
  MobilePointerMode mobilePointerMode() const;
  // Asks the host to stream another of its displays (from 0); the host's next stream information
  // says which it streams.
  void selectDisplay(int index);
  // Switching on needs a shown picture and this user's input; false when it was not switched.
  bool setAudioEnabled(bool enabled);
  void refreshAudio();

  // A session id for a new outgoing session: uniform in 1...4294967295 from the secure source.
  static std::optional<std::uint32_t> drawSessionID();

 signals:
  void changed();

 private:
  void publish();
  void setStatus(const std::string& text) {
    sessionStatus_ = QString::fromStdString(text);
    context_.setStatus(text);
  }
  void setError(const std::string& text) { context_.setError(text); }
  std::shared_ptr<KeloEngineFacade> engine() const { return context_.engine(); }
  UserDefaults& defaults() const;

  void withdrawAliasLookup();
  void applyRecovering(const KeloRecovery& recovery);
  void inputSendFailed(KeloCommandResult result, quint64 generation);
  void setFrame(std::optional<AppleDecodedVideoFrame> frame);
  void receiveFrame(std::uint64_t generation, AppleDecodedVideoFrame frame);
  void sampleFPS();
  void bindFrames(std::optional<std::uint32_t> sessionID);
  void resetDisplays();
  void advanceGeneration();

  const Context context_;
  State state_;
  State published_;
  std::optional<std::uint32_t> sessionID_;
  std::optional<std::uint32_t> inputBackendSession_;
  UUID owner_;
  std::uint64_t inputBackendToken_ = 0;
  std::optional<UUID> aliasRequestID_;
  bool starting_ = false;
  std::optional<UUID> fileClipboardContext_;
  std::shared_ptr<LatestUIVideoFrame> frames_;
  std::optional<AppleDecodedVideoFrame> frame_;
  ViewerVideoFeed videoFeed_;
  ViewerInputReleases inputReleases_;
  std::uint64_t deliveredFrames_ = 0;
  std::uint64_t gpuCompleted_ = 0;
  std::uint64_t drawablePresented_ = 0;
  ViewerFrameRate frameRate_;
  ViewerModelTimers::Token fpsDecay_ = 0;
  // The status line a session last wrote; it stops being true when the session ends.
  QString sessionStatus_;
};

}  // namespace velmora
