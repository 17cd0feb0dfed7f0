/*
 * Builds the hub, wires its three helper models to it and takes it down again. The helpers get
 * callbacks instead of copies, so what they ask for is read from the hub at that moment. The
 * setters end in assign(), which stays silent when the value is unchanged. shutdown() handles the
 * terminate event first, then takes the running and the retiring engine out of the model and joins
 * their answers on the main thread.
 */
#include "KeloAppleUI/ViewerSessionModel.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <limits>
#include <utility>

#include "KeloAppleUI/ControlDiagnosticsModel.hpp"
#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/MainThreadPost.hpp"
#include "KeloAppleUI/OutgoingViewerModel.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

ViewerSessionModel::ViewerSessionModel(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      identities_(std::move(dependencies.identities)),
      engines_(std::move(dependencies.engines)),
      timers_(dependencies.timers ? std::move(dependencies.timers) : makeQtModelTimers(this)),
      keychain_(dependencies.keychain),
      defaults_(dependencies.defaults),
      identityQueue_(std::make_unique<DispatchQueue>("velmora.apple.identity.load")),
      explicitPunchObservation_(std::move(dependencies.punchObservation)),
      launch_(std::move(dependencies.launch)),
      status_(QStringLiteral("서버 미연결")) {
  OutgoingViewerModel::Context viewer;
  viewer.engine = [this] { return engine_; };
  viewer.registration = [this] { return gatewayGeneration_; };
  viewer.gatewayReady = [this] { return gatewayReady_; };
  viewer.punchAvailable = [this] { return tcpPunchAvailable(); };
  viewer.ownAccessCode = [this] { return accessCode_; };
  viewer.lifecycleHeld = [this] { return lifecycleSuspended_ || lifecycleTransitioning_; };
  viewer.localInputAvailable = [this] { return inputLocallyAvailable(); };
  // incoming_ is still null while viewer_ is being built below, so the viewer model must not call
  // this from its constructor.
  viewer.incomingBusy = [this] { return incoming_->busy(); };
  viewer.status = [this] { return status_; };
  viewer.setStatus = [this](const std::string& text) { setStatus(text); };
  viewer.setError = [this](const std::string& text) { setError(text); };
  // A borrowed pointer: timers_ is declared before viewer_ in the class and is therefore destroyed
  // after it.
  viewer.timers = timers_.get();
  viewer.defaults = defaults_;
  viewer_ = std::make_unique<OutgoingViewerModel>(std::move(viewer));
  incoming_ = std::make_unique<IncomingRequestModel>(IncomingRequestModel::Context{
      [this] { return engine_; }, [this] { return gatewayGeneration_; },
      [this] { return inputLocallyAvailable(); }, [this] { viewer_->cancelAliasLookup(); }});
  diagnostics_ = std::make_unique<ControlDiagnosticsModel>([this] { return diagnosticFacts(); });
  // Signal-to-signal connections: a change in a helper model reaches the windows as the hub's own
  // changed(), so one subscription covers all four objects.
  QObject::connect(viewer_.get(), &OutgoingViewerModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(incoming_.get(), &IncomingRequestModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(diagnostics_.get(), &ControlDiagnosticsModel::changed, this, &ViewerSessionModel::changed);
}

// Token 0 means no timer. The destructor does not wait for an engine to go quiet; that is what
// shutdown() is for.
ViewerSessionModel::~ViewerSessionModel() {
  if (gatewayReconnectWork_) timers_->cancel(gatewayReconnectWork_);
  if (retiringGateway_ && retiringGateway_->timer) timers_->cancel(retiringGateway_->timer);
}

void ViewerSessionModel::setText(QString& field, const std::string& text, void (ViewerSessionModel::*signal)()) {
  assign(field, QString::fromStdString(text), signal);
}

void ViewerSessionModel::setLifecycleMessage(const std::string& text) {
  setText(lifecycleMessage_, text, &ViewerSessionModel::lifecycleMessageChanged);
}

void ViewerSessionModel::setReconnectMessage(const std::string& text) {
  setText(gatewayReconnectMessage_, text, &ViewerSessionModel::gatewayReconnectMessageChanged);
}

void ViewerSessionModel::setIdentityRequestCancelled(bool value) {
  assign(identityRequestCancelled_, value, &ViewerSessionModel::identityRequestCancelledChanged);
}

void ViewerSessionModel::setReconnectPending(bool value) {
  assign(gatewayReconnectPending_, value, &ViewerSessionModel::gatewayReconnectPendingChanged);
}

void ViewerSessionModel::setQuiescencePending(bool value) {
  assign(gatewayQuiescencePending_, value, &ViewerSessionModel::gatewayQuiescencePendingChanged);
}

// Busy while an old engine is still quieting down, while a reconnect is scheduled, or while a held
// engine is not ready and reconnecting is enabled. With reconnecting off, an engine that is not
// ready does not count by itself.
bool ViewerSessionModel::gatewayConnectionBusy() const {
  return gatewayQuiescencePending_ || gatewayReconnectPending_ ||
         (engine_ && !gatewayReady_ && gatewayReconnectEnabled_);
}



bool ViewerSessionModel::isDevelopmentLANHost(const std::string& host) {
  return KeloRegistrationRules::isDevelopmentLANHost(host);
}

void ViewerSessionModel::shutdown(double timeoutSeconds, std::function<void(bool)> completion) {
  if (!shutDown_) handleLifecycle(AppleSessionLifecycleEvent::terminate);
  shutDown_ = true;
  cancelGatewayReconnect(true);
  pendingRegistration_.reset();
  std::vector<std::shared_ptr<KeloEngineFacade>> engines;
  // The exchange leaves engine_ null at once, so the helper models' engine callback returns null
  // from here on.
  if (engine_) engines.push_back(std::exchange(engine_, nullptr));
  if (retiringGateway_) {
    if (retiringGateway_->timer) timers_->cancel(retiringGateway_->timer);
    engines.push_back(std::move(retiringGateway_->engine));
    retiringGateway_.reset();
  }
  // The engines stay alive until each reported: one dropped earlier would never answer.
  struct Join {
    // Owned here because the completions hold the join; clearing this list after the last answer
    // releases the engines before the caller is told.
    std::vector<std::shared_ptr<KeloEngineFacade>> engines;
    std::size_t remaining = 0;
    bool quiesced = true;
    std::function<void(bool)> completion;
  };
  auto join = std::make_shared<Join>();
  // Set to the full count before the first engine is asked, so an early answer cannot finish the
  // join. With two engines the first answer takes it from 2 to 1 and returns, the second reaches 0
  // and completes.
  join->remaining = engines.size();
  join->completion = std::move(completion);
  if (engines.empty()) {
    postToMain([join] { join->completion(true); });
    return;
  }
  join->engines = engines;
  for (auto& engine : engines) {
    engine->shutdown(timeoutSeconds, [join](KeloQuiescence result) {
      // The count and the flag are touched on the main thread alone and need no lock. One engine
      // that did not quiesce makes the whole result false.
      postToMain([join, result] {
        if (result != KeloQuiescence::quiesced) join->quiesced = false;
        if (--join->remaining > 0) return;
        join->engines.clear();
        join->completion(join->quiesced);
      });
    });
  }
}

}  // namespace velmora
