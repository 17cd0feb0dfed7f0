/*
 * Puts a KeloDirectViewerSession behind the ViewerSessionEngine interface. The returned factory
 * turns the model's setup into a session configuration, lets the caller adjust it, creates the
 * session and wraps it in an adapter. From then on commands go down through the adapter, while
 * events come back through the callbacks placed in the configuration and do not pass through the
 * adapter at all.
 */
#include "KeloAppleUI/KeloEngineFactory.hpp"

#include <utility>

namespace velmora {

namespace {

class KeloEngineAdapter final : public ViewerSessionEngine {
 public:
  // Shares ownership: the session lives at least as long as the adapter, and longer if something
  // else holds a reference. Dropping the adapter calls neither shutdown nor stopViewer.
  explicit KeloEngineAdapter(std::shared_ptr<KeloDirectViewerSession> engine) : engine_(std::move(engine)) {}

  std::expected<void, std::error_code> startGateway(const std::string& host, std::uint16_t port,
                                                    const std::optional<std::string>& expectedAccessCode) override {
    // An absent code selects the overload without one, so the session can tell "none expected"
    // from an empty string, which is still passed on as a code.
    if (expectedAccessCode) return engine_->startGateway(host, port, *expectedAccessCode);
    return engine_->startGateway(host, port);
  }
  void stopGatewayAndQuiesce(double timeoutSeconds, Quiesced completion) override {
    engine_->stopGatewayAndQuiesce(timeoutSeconds, std::move(completion));
  }
  void shutdown(double timeoutSeconds, Quiesced completion) override {
    engine_->shutdown(timeoutSeconds, std::move(completion));
  }
  void stopViewer() override { engine_->stopViewer(); }
  void connect(std::string hostCode, std::string password, std::uint32_t sessionID,
               std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic, UUID logicalOwner,
               std::optional<UUID> clipboardContext, std::function<void(std::error_code)> completion) override {
    engine_->connect(std::move(hostCode), std::move(password), sessionID, options, mode, automatic, logicalOwner,
                     clipboardContext, std::move(completion));
  }
  void resolveAlias(std::string alias, UUID requestID,
                    std::function<void(std::expected<std::string, GatewayAliasError>)> completion) override {
    // The request ID goes through unchanged, since cancelAliasLookup has only that ID to name the
    // lookup.
    engine_->resolveAlias(std::move(alias), requestID, std::move(completion));
  }
  void cancelAliasLookup(UUID requestID) override { engine_->cancelAliasLookup(requestID); }
  bool setAudioEnabled(bool enabled) override { return engine_->setAudioEnabled(enabled); }
  void sendInput(Bytes message, std::function<void(std::error_code)> completion) override {
    engine_->sendInput(std::move(message), std::move(completion));
  }
  void requestInputBackend(bool hardware) override { engine_->requestInputBackend(hardware); }
  void approveIncoming(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                       std::optional<KeloIncomingClipboardSelection> clipboard) override {
    engine_->approveIncoming(promptID, inputRequested, std::move(files), std::move(clipboard));
  }
  void rejectIncoming(UUID promptID) override { engine_->rejectIncoming(promptID); }
  void stopIncoming() override { engine_->stopIncoming(); }
  void stopIncomingFiles() override { engine_->stopIncomingFiles(); }
  void stopIncomingClipboard() override { engine_->stopIncomingClipboard(); }
  void selectDisplay(int index, std::function<void(std::error_code)> completion) override {
    engine_->selectDisplay(index, std::move(completion));
  }

 private:
  std::shared_ptr<KeloDirectViewerSession> engine_;
};

}  // namespace

ViewerSessionEngineFactory makeKeloEngineFactory(std::function<void(KeloDirectViewerSession::Configuration&)> customize) {
  // The setup is taken by value, so its handlers can be moved out. The captured customize stays in
  // the lambda and is applied afresh to each session the factory builds.
  return [customize = std::move(customize)](ViewerSessionEngineSetup setup) -> std::shared_ptr<ViewerSessionEngine> {
    KeloDirectViewerSession::Configuration configuration;
    configuration.registration = std::move(setup.registration);
    configuration.enableManagedRelay = setup.enableManagedRelay;
    configuration.punchObservation = std::move(setup.punchObservation);
    auto& events = setup.events;
    // These handlers travel inside the configuration, so they have to be in place before make()
    // consumes it. The moves leave the setup's own copies unusable.
    auto& callbacks = configuration.callbacks;
    callbacks.onState = std::move(events.onState);
    callbacks.onInputState = std::move(events.onInputState);
    callbacks.onIncomingState = std::move(events.onIncomingState);
    callbacks.onGatewayConnection = std::move(events.onGatewayConnection);
    callbacks.onDiagnostic = std::move(events.onDiagnostic);
    callbacks.onRecovery = std::move(events.onRecovery);
    callbacks.onSessionFrame = std::move(events.onSessionFrame);
    callbacks.onSessionInfo = std::move(events.onSessionInfo);
    // Runs last, so it sees the model's values and may replace them, callbacks included. The test
    // matters because the default argument is an empty function, and calling that would throw.
    if (customize) customize(configuration);
    auto engine = KeloDirectViewerSession::make(std::move(configuration));
    // The host result handler is installed on the finished session rather than through the
    // configuration. The reference into setup is still valid here, as only the configuration was
    // moved into make().
    if (events.onHostResult) engine->setOnHostResult(std::move(events.onHostResult));
    return std::make_shared<KeloEngineAdapter>(std::move(engine));
  };
}

}  // namespace velmora
