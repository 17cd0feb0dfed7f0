/*
 * Remembers the last connection request and starts it with no password, a stored one or a typed
 * one. A typed password goes through submit(), which stops the viewer, waits on one timer before
 * reconnecting, and keeps the reconnecting flag up until a second timer ends. Both timer ids are
 * zero when nothing is pending, and a new request or cancel() clears them.
 */
#include "KeloAppleModels/MacConnectLaunch.hpp"

#include <QPointer>

#include <memory>
#include <string>
#include <utility>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"

namespace velmora {

namespace {

void connectWith(ViewerSessionModel& model, const MacConnectLaunch::Request& request, const std::string& password,
                 bool remember) {
  model.viewer().connectTarget(request.target, request.asAlias, password, request.options, firstMode(request.policy),
                               request.policy == SessionRoutePolicy::automatic, remember);
}

}  // namespace

MacConnectLaunch::MacConnectLaunch(std::unique_ptr<ViewerModelTimers> timers, QObject* parent)
    : QObject(parent), timers_(timers ? std::move(timers) : makeQtModelTimers(this)) {}

MacConnectLaunch::~MacConnectLaunch() { cancelTimers(); }

MacConnectLaunch& MacConnectLaunch::shared() {
  // Allocated once and never deleted, so its destructor does not run at exit.
  static auto* instance = new MacConnectLaunch;
  return *instance;
}

void MacConnectLaunch::remember(const Request& request) {
  // Comes first so that a reconnect still waiting for the previous request cannot fire after the
  // new one is stored.
  cancelTimers();
  const bool changed = request_ != request;
  request_ = request;
  if (changed) emit requestChanged();
  setReconnecting(false);
}

void MacConnectLaunch::start(const Request& request, ViewerSessionModel& model) {
  remember(request);
  connectWith(model, request, {}, false);
}

void MacConnectLaunch::startWithSavedPassword(const Request& request, ViewerSessionModel& model) {
  remember(request);
  model.peerPasswords().connectUsingStoredPassword(request.target, request.asAlias, request.options,
                                                   firstMode(request.policy),
                                                   request.policy == SessionRoutePolicy::automatic, true);
}

void MacConnectLaunch::submit(const std::string& password, bool remember, ViewerSessionModel& model) {
  if (!request_) return;
  // One reconnect at a time: a second submit replaces the first rather than racing it.
  cancelTimers();
  setReconnecting(true);
  model.viewer().stop();
  QPointer<ViewerSessionModel> weakModel(&model);
  QPointer<MacConnectLaunch> self(this);
  // The typed password waits in the timer's capture: wiped when the timer is done or cancelled.
  auto held = std::shared_ptr<std::string>(new std::string(password), [](std::string* text) {
    wipeSecret(*text);
    delete text;
  });
  // The request is copied into the timer, so the reconnect uses what was current at submit. The
  // weak pointers matter because either object may be gone when the delay ends.
  pendingReconnect_ = timers_->schedule(reconnectDelay, [self, weakModel, request = *request_, held, remember] {
    if (!self) return;
    self->pendingReconnect_ = 0;
    // No second timer will follow here, so the flag has to be lowered now.
    if (!weakModel) {
      self->setReconnecting(false);
      return;
    }
    connectWith(*weakModel, request, *held, remember);
    // Connecting only begins above; the flag stays up for this hold rather than dropping at once.
    self->pendingReset_ = self->timers_->schedule(reconnectingHold, [self] {
      if (!self) return;
      self->pendingReset_ = 0;
      self->setReconnecting(false);
    });
  });
}

void MacConnectLaunch::cancel() {
  cancelTimers();
  setReconnecting(false);
}

void MacConnectLaunch::cancelTimers() {
  // The id is zeroed as it is handed over, so a repeated call cancels nothing twice.
  if (pendingReconnect_) timers_->cancel(std::exchange(pendingReconnect_, 0));
  if (pendingReset_) timers_->cancel(std::exchange(pendingReset_, 0));
}

void MacConnectLaunch::setReconnecting(bool value) {
  if (reconnecting_ == value) return;
  reconnecting_ = value;
  emit reconnectingChanged();
}

}  // namespace velmora
