/*
 * Condenses the model's state into one labelled status and carries out the window and menu
 * actions. Facts are copied from the model into a plain struct, and the static rules that pick the
 * status and judge whether stopping makes sense read that struct alone. Connections are changed
 * through the model's registration, windows through closures the caller passes in. quitting_ and
 * stopping_ gate the rest: while either is set, page selection, window reveals and actions are
 * refused.
 */
#include "KeloAppleModels/MacDesktopActions.hpp"

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {

namespace {

// Read in both directions, so each text has to stay unique: with two equal labels the reverse
// lookup would return the earlier row. A status without a row gets an empty label.
constexpr std::array<std::pair<MacDesktopActions::Status, const char*>, 11> kLabels{{
    {MacDesktopActions::Status::offline, "서버 미연결"},
    {MacDesktopActions::Status::registered, "연결 준비됨"},
    {MacDesktopActions::Status::checkingIdentity, "키링 확인 대기"},
    {MacDesktopActions::Status::cancellingIdentity, "취소한 키링 응답 대기"},
    {MacDesktopActions::Status::suspended, "사용자 세션 복귀 대기"},
    {MacDesktopActions::Status::incomingApproval, "원격 접속 승인 대기"},
    {MacDesktopActions::Status::incomingSession, "이 컴퓨터의 수신 연결 진행 중"},
    {MacDesktopActions::Status::viewer, "다른 장치에 원격 접속 중"},
    {MacDesktopActions::Status::resolvingAlias, "별칭 확인 중"},
    {MacDesktopActions::Status::quitting, "연결 정리 후 종료 중"},
    {MacDesktopActions::Status::reconnecting, "서버 연결 또는 재접속 대기"},
}};

}  // namespace

MacDesktopActions::MacDesktopActions(ViewerSessionModel* model, Page initialPage, QObject* parent)
    : QObject(parent), page_(initialPage), model_(model) {}

std::optional<MacDesktopActions::Page> MacDesktopActions::page(int rawValue) {
  // The cast relies on the enumerators running from 0 without gaps, as allPages lists them: with
  // five pages, 4 is the settings page while 5 and -1 give none.
  if (rawValue < 0 || rawValue >= static_cast<int>(allPages.size())) return std::nullopt;
  return static_cast<Page>(rawValue);
}

QString MacDesktopActions::label(Status status) {
  for (const auto& [candidate, text] : kLabels)
    if (candidate == status) return QString::fromUtf8(text);
  return {};
}

std::optional<MacDesktopActions::Status> MacDesktopActions::status(const QString& label) {
  for (const auto& [candidate, text] : kLabels)
    if (label == QString::fromUtf8(text)) return candidate;
  return std::nullopt;
}

MacDesktopActions::ModelFacts MacDesktopActions::facts(const ViewerSessionModel& model) {
  ModelFacts facts;
  facts.identityLoading = model.registration().state().identityLoading;
  facts.identityRequestCancelled = model.registration().state().identityRequestCancelled;
  facts.lifecycleSuspended = model.registration().state().lifecycleSuspended;
  facts.incomingAwaitingApproval = model.incoming().state().request.kind == KeloIncomingState::Case::awaitingApproval;
  facts.incomingBusy = model.incoming().busy();
  facts.viewerVisible = model.viewer().state().visible;
  facts.aliasLoading = model.viewer().state().aliasLoading;
  facts.gatewayConnectionBusy = model.registration().gatewayConnectionBusy();
  facts.gatewayReady = model.registration().state().gatewayReady;
  return facts;
}

// The order decides when several facts hold. An incoming session with the viewer also open reads
// incomingSession, and a ready gateway reads registered only once nothing above it applies.
MacDesktopActions::Status MacDesktopActions::statusFor(bool quitting, const std::optional<ModelFacts>& model) {
  if (quitting) return Status::quitting;
  if (!model) return Status::offline;
  if (model->identityLoading)
    return model->identityRequestCancelled ? Status::cancellingIdentity : Status::checkingIdentity;
  if (model->lifecycleSuspended) return Status::suspended;
  if (model->incomingAwaitingApproval) return Status::incomingApproval;
  if (model->incomingBusy) return Status::incomingSession;
  if (model->viewerVisible) return Status::viewer;
  if (model->aliasLoading) return Status::resolvingAlias;
  if (model->gatewayConnectionBusy) return Status::reconnecting;
  if (model->gatewayReady) return Status::registered;
  return Status::offline;
}

bool MacDesktopActions::stopAllPossible(const ModelFacts& model) {
  // A waiting approval does not count by itself; it enables stopping only when incomingBusy is
  // reported along with it.
  return model.gatewayReady || model.gatewayConnectionBusy || model.identityLoading || model.viewerVisible ||
         model.incomingBusy || model.aliasLoading;
}

MacDesktopActions::Status MacDesktopActions::status() const {
  std::optional<ModelFacts> current;
  // A destroyed model clears the weak pointer, so the facts stay empty and the status falls to
  // offline, unless quitting.
  if (const auto* model = model_.data()) current = facts(*model);
  return statusFor(quitting_, current);
}

bool MacDesktopActions::canStopAll() const {
  const auto* model = model_.data();
  if (quitting_ || stopping_ || !model) return false;
  return stopAllPossible(facts(*model));
}

bool MacDesktopActions::canShowViewer() const {
  return !quitting_ && !stopping_ && model_ && model_->viewer().state().visible;
}

void MacDesktopActions::select(Page page) {
  if (quitting_ || stopping_) return;
  assign(page_, page, &MacDesktopActions::pageChanged);
  // An ordinary choice of page withdraws an earlier diagnostics request, even when the page itself
  // stays the same.
  assign(diagnosticsRequested_, false, &MacDesktopActions::diagnosticsRequestedChanged);
}

bool MacDesktopActions::revealWindow(const QString& identifier, const OpenWindow& openWindow, const Activate& activate) {
  if (quitting_ || stopping_) return false;
  openWindow(identifier);
  // Opening the window runs the caller's code, which may come back here with a quit or a stop; the
  // application is then not activated.
  if (quitting_ || stopping_) return false;
  activate();
  return true;
}

bool MacDesktopActions::perform(Action action, const OpenWindow& openWindow, const Activate& activate,
                                const Terminate& terminate) {
  auto* model = model_.data();
  if (quitting_ || stopping_ || !model) return false;
  const QString mainWindow = QString::fromLatin1(mainWindowID);
  switch (action) {
    case Action::showConnection:
      select(Page::connection);
      return revealWindow(mainWindow, openWindow, activate);
    case Action::showSettings:
      select(Page::settings);
      return revealWindow(mainWindow, openWindow, activate);
    case Action::showDiagnostics:
      // Not through select(), which would first lower diagnosticsRequested_ and show observers a
      // false between two true values on a repeated request.
      assign(page_, Page::settings, &MacDesktopActions::pageChanged);
      assign(diagnosticsRequested_, true, &MacDesktopActions::diagnosticsRequestedChanged);
      // Always announced, so a second request scrolls again.
      emit willChange();
      ++diagnosticsRevision_;
      emit diagnosticsRevisionChanged();
      return revealWindow(mainWindow, openWindow, activate);
    case Action::showViewer:
      if (!model->viewer().state().visible) return false;
      return revealWindow(QString::fromLatin1(viewerWindowID), openWindow, activate);
    case Action::stopAll:
      if (!canStopAll()) return false;
      // Raised around the call, so that code the model runs meanwhile finds actions disabled and
      // cannot start a second stop. It is lowered again because the application goes on.
      stopping_ = true;
      model->registration().endAllRemoteConnectionsFromUser();
      stopping_ = false;
      return true;
    case Action::quit:
      // Stays raised, unlike for stopAll: it covers the time until quitting_ is set, so nothing
      // can slip in while the model handles the termination. Connections are told before
      // terminate() runs, and a second quit returns false at the top.
      stopping_ = true;
      model->registration().handleLifecycle(AppleSessionLifecycleEvent::terminate);
      assign(quitting_, true, &MacDesktopActions::quittingChanged);
      terminate();
      return true;
  }
  return false;
}

}  // namespace velmora
