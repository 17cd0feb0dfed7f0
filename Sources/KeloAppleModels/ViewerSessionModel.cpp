/*
 * Builds the parts of a viewer session and wires them to each other and to the engine, leaving the
 * behaviour to the parts. Their contexts are callbacks that look up sibling members when called,
 * so a part may refer to one built later as long as the callback does not run before that one
 * exists. Reports passed through hop() reach the main thread and are dropped once their
 * registration generation is no longer current; a recovery is judged by the viewer instead.
 * Changes in the parts come out as one changed() signal, and those of the registration or viewer
 * also refresh the files and clipboards.
 */
#include "KeloAppleModels/ViewerSessionModel.hpp"

#include <QPointer>

#include <chrono>
#include <utility>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/AliasWakeBinding.hpp"
#include "KeloAppleModels/ControlDiagnosticsModel.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/GatewayWakeModel.hpp"
#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/LatestFileTransferState.hpp"
#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleModels/QtMainQueue.hpp"
#include "KeloAppleModels/RecentDeviceRecorder.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

// Missing timers, persistence, wall clock or password coordinator are replaced by defaults. The
// signals are connected after all parts exist, so a change reported while a part is being built is
// not forwarded and cannot start a refresh of parts not yet made.
ViewerSessionModel::ViewerSessionModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), timers_(dependencies.timers ? std::move(dependencies.timers) : makeQtModelTimers(this)) {
  auto devicePersistence = dependencies.devicePersistence
                               ? std::move(dependencies.devicePersistence)
                               : std::make_unique<DefaultsSavedDevicesPersistence>(
                                     dependencies.defaults ? *dependencies.defaults : UserDefaults::standard());
  savedDevices_ = std::make_unique<SavedDevicesModel>(std::move(devicePersistence));
  RecentDeviceRecorder::Clock wallClock = std::move(dependencies.wallClock);
  if (!wallClock) {
    // Milliseconds of the system clock, which can jump when the computer's time is set. Deadlines
    // are measured with the steady clock behind timers_ instead.
    wallClock = [] {
      return std::int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()};
    };
  }
  auto ownAliasPersistence = dependencies.ownAliasPersistence
                                 ? std::move(dependencies.ownAliasPersistence)
                                 : std::make_unique<DefaultsOwnAliasPersistence>(
                                       dependencies.defaults ? *dependencies.defaults : UserDefaults::standard());
  // Takes a copy of the clock. The recorder below takes it by move, so this line has to stay ahead
  // of that one.
  aliasManagement_ = std::make_unique<AliasManagementModel>(std::move(ownAliasPersistence), wallClock);
  wake_ = std::make_unique<GatewayWakeModel>();
  recentDevices_ = std::make_unique<RecentDeviceRecorder>(*savedDevices_, std::move(wallClock));
  // Points either to the caller's coordinator, which is not owned here, or to a private one over a
  // MemoryPeerPasswordStore. The private one is built on its own queue and keychain worker, which
  // are kept as members along with it.
  PeerPasswordCoordinator* peerPasswords = dependencies.peerPasswords;
  if (!peerPasswords) {
    ownMainQueue_ = std::make_unique<QtMainQueue>();
    ownKeychain_ = std::make_unique<KeychainWorker>();
    ownPeerPasswords_ = makePeerPasswordCoordinator(std::make_shared<MemoryPeerPasswordStore>(), *ownKeychain_,
                                                    *ownMainQueue_);
    peerPasswords = ownPeerPasswords_.get();
  }

  GatewayRegistrationModel::Context registration;
  registration.events = [this](std::uint64_t generation) { return engineEvents(generation); };
  // Three things count as busy: a shown viewer, an alias look-up that has not yet shown one, and a
  // busy host side.
  registration.sessionsBusy = [this] {
    return viewer_->state().visible || viewer_->state().aliasLoading || incoming_->busy();
  };
  registration.endViewer = [this] { viewer_->clear(); };
  registration.endIncoming = [this] { incoming_->reset(); };
  // Lets go of held input and ends pending clipboard work, but leaves the viewer session itself in
  // place, unlike endViewer above.
  registration.releaseHeldInput = [this] {
    viewer_->releaseHeldInput();
    // Nothing of this computer's clipboard is read for a user who left.
    clipboard_->pause();
    fileClipboard_->cancelPendingFileClipboard();
    incomingClipboard_->pause();
  };
  // The book is scoped to the gateway a registration starts with; the legacy port is the main one's.
  registration.registrationStarting = [this](const std::string& host, std::uint16_t port) {
    // When make() accepts no scope for this host and port, the book stays on the gateway it had.
    if (auto scope = SavedGatewayScope::make(host, port)) savedDevices_->setGateway(*scope);
  };
  // The timers are lent as a plain pointer here and to the viewer below, so timers_ has to outlive
  // both models. The dependencies moved here must not be read again further down; the clipboard
  // access and the defaults are still needed there.
  registration_ = std::make_unique<GatewayRegistrationModel>(
      GatewayRegistrationModel::Dependencies{std::move(dependencies.identities), std::move(dependencies.engines),
                                             timers_.get(), dependencies.keychain,
                                             std::move(dependencies.punchObservation), std::move(dependencies.launch)},
      std::move(registration));

  OutgoingViewerModel::Context viewer;
  viewer.engine = [this] { return registration_->engine(); };
  // This is the registration's generation. The viewer counts a generation of its own, which
  // viewerGeneration below hands to the files and clipboards; the two numbers must not be compared
  // with each other.
  viewer.registration = [this] { return registration_->generation(); };
  viewer.gatewayReady = [this] { return registration_->state().gatewayReady; };
  viewer.punchAvailable = [this] { return registration_->tcpPunchAvailable(); };
  viewer.ownAccessCode = [this] { return registration_->state().accessCode; };
  viewer.lifecycleHeld = [this] { return registration_->lifecycleHeld(); };
  viewer.localInputAvailable = [this] { return registration_->inputLocallyAvailable(); };
  viewer.incomingBusy = [this] { return incoming_->busy(); };
  viewer.aliasChangeBusy = [this] { return aliasManagement_->state().busy; };
  viewer.status = [this] { return registration_->state().status; };
  // Status and error text live in the registration's state, so the viewer writes them there and
  // the two models share one text of each kind.
  viewer.setStatus = [this](const std::string& text) { registration_->setStatus(text); };
  viewer.setError = [this](const std::string& text) { registration_->setError(text); };
  viewer.timers = timers_.get();
  // Passed on as given, possibly null; the standard defaults are substituted only for the
  // persistence objects above.
  viewer.defaults = dependencies.defaults;
  // The generation and session number go along with both the request and the presentation, so that
  // a presentation can be matched to the request it belongs to.
  viewer.sessionRequested = [this](const std::string& code, quint64 generation, std::uint32_t session,
                                   std::string_view route, std::string_view codec) {
    recentDevices_->requested(code, generation, session, route, codec);
  };
  viewer.presented = [this](quint64 generation, std::uint32_t session) {
    recentDevices_->presented(generation, session);
  };
  // Clearing the viewer ends both records of the attempt, the recorder's and the password's, so
  // neither is carried over to the next session.
  viewer.cleared = [this] {
    recentDevices_->clear();
    peerPasswords_->dropAttempt();
  };
  viewer.mayRemember = [this](const std::string& password) { return peerPasswords_->mayRemember(password); };
  viewer.canRemember = [this](const std::string& code, const std::string& password) {
    return peerPasswords_->canRemember(code, password);
  };
  // The viewer only drops the attempt. The incoming side further down calls
  // cancelStoredPasswordAction() instead, so the two callbacks are not interchangeable despite the
  // shared name.
  viewer.cancelStoredPasswordAction = [this] { peerPasswords_->dropAttempt(); };
  viewer.armPassword = [this](const std::string& code, const std::string& password, quint64 generation,
                              std::uint32_t session) { return peerPasswords_->arm(code, password, generation, session); };
  viewer.passwordPresented = [this](quint64 generation, std::uint32_t session) {
    peerPasswords_->presented(generation, session);
  };
  viewer_ = std::make_unique<OutgoingViewerModel>(std::move(viewer));

  // These callbacks are copied into several contexts below. Each captures only this object and
  // reads the state when called, so a model built once keeps getting current answers after the
  // engine or session has been replaced.
  auto engine = [this] { return registration_->engine(); };
  auto visible = [this] { return viewer_->state().visible; };
  auto viewerGeneration = [this] { return std::uint64_t{viewer_->state().generation}; };
  auto session = [this] { return viewer_->sessionID(); };
  auto clipboardAllowed = [this] { return viewer_->state().clipboardAllowed; };
  files_ = std::make_unique<RemoteFilesModel>(RemoteFilesModel::Context{
      engine, visible, viewerGeneration, session, [this] { return viewer_->state().fileAllowed; },
      [this]() -> std::optional<SavedDeviceAddress> {
        // A device is named by gateway and target together. Without a gateway scope, or with an
        // empty target, the files model is told there is no address.
        auto gateway = registration_->gatewayScope();
        if (!gateway || viewer_->state().target.isEmpty()) return std::nullopt;
        return SavedDeviceAddress{std::move(*gateway), viewer_->state().target.toStdString()};
      }});
  auto localInput = [this] { return registration_->inputLocallyAvailable(); };
  // The last callback reaches fileClipboard_, which is built just below. ViewerClipboardModel
  // calls it only from send(), so it is not needed during construction.
  clipboard_ = std::make_unique<ViewerClipboardModel>(
      ViewerClipboardModel::Context{engine, visible, viewerGeneration, session, clipboardAllowed, localInput,
                                    [this] { fileClipboard_->cancelPendingFileClipboard(); }},
      dependencies.clipboard);
  fileClipboard_ = std::make_unique<FileClipboardModel>(
      FileClipboardModel::Context{engine, visible, viewerGeneration, session,
                                  [this] { return viewer_->fileClipboardContext(); }, clipboardAllowed,
                                  [this] { return viewer_->state().fileAllowed; }, localInput},
      dependencies.clipboard);
  // All three clipboard models get the access object by copy; moving it into an earlier one would
  // leave this one without it.
  incomingClipboard_ = std::make_unique<IncomingClipboardModel>(localInput, dependencies.clipboard);

  // Borrows incomingClipboard_ as a plain pointer, taken at this moment, so unlike the parts
  // reached through callbacks it must already exist here and must outlive this model.
  incoming_ = std::make_unique<IncomingRequestModel>(IncomingRequestModel::Context{
      engine, [this] { return registration_->generation(); }, localInput,
      [this] {
        // A busy host side ends the viewer's look-up and any saved-password work.
        viewer_->cancelAliasLookup();
        peerPasswords_->cancelStoredPasswordAction();
      },
      incomingClipboard_.get()});
  diagnostics_ = std::make_unique<ControlDiagnosticsModel>([this] { return diagnosticFacts(); });
  // Takes direct references to the registration, alias and wake models, so it can only be built
  // after them.
  aliasWake_ = std::make_unique<AliasWakeBinding>(
      *registration_, *aliasManagement_, *wake_,
      AliasWakeBinding::Context{[this] { return viewer_->state().visible; },
                                [this] { return viewer_->state().aliasLoading; },
                                [this] { return incoming_->busy(); }});
  // Built last because it takes references to the registration, viewer and saved devices, while
  // callbacks given to the viewer and incoming models lead back to it. Those callbacks must
  // therefore not run before this line.
  peerPasswords_ = std::make_unique<PeerPasswordActions>(*peerPasswords, *registration_, *viewer_, *savedDevices_,
                                                         [this] { return incoming_->busy(); });

  // Slots of one signal run in the order they were connected. Listeners of this model therefore
  // hear of a registration change before aliasWake_, followOwnCode() and refreshViewerParts() have
  // reacted to it; if these change a part in turn, that part's own signal brings another
  // changed().
  QObject::connect(registration_.get(), &GatewayRegistrationModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(viewer_.get(), &OutgoingViewerModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(files_.get(), &RemoteFilesModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(clipboard_.get(), &ViewerClipboardModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(fileClipboard_.get(), &FileClipboardModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(incomingClipboard_.get(), &IncomingClipboardModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(incoming_.get(), &IncomingRequestModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(diagnostics_.get(), &ControlDiagnosticsModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(savedDevices_.get(), &SavedDevicesModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(aliasManagement_.get(), &AliasManagementModel::changed, this, &ViewerSessionModel::changed);
  QObject::connect(wake_.get(), &GatewayWakeModel::changed, this, &ViewerSessionModel::changed);
  // The alias and wake models follow the registration; an incoming request ends an alias change's wait.
  QObject::connect(registration_.get(), &GatewayRegistrationModel::changed, this, [this] { aliasWake_->refresh(); });
  QObject::connect(incoming_.get(), &IncomingRequestModel::changed, this, [this] { aliasWake_->refresh(); });
  QObject::connect(peerPasswords_.get(), &PeerPasswordActions::changed, this, &ViewerSessionModel::changed);
  QObject::connect(registration_.get(), &GatewayRegistrationModel::changed, this, &ViewerSessionModel::followOwnCode);
  // The remote files and the clipboards follow the viewer's session and grants and this user's presence.
  QObject::connect(registration_.get(), &GatewayRegistrationModel::changed, this,
                   &ViewerSessionModel::refreshViewerParts);
  QObject::connect(viewer_.get(), &OutgoingViewerModel::changed, this, &ViewerSessionModel::refreshViewerParts);
  // One pass by hand, so that the parts take up the current grants, generation and local input
  // without waiting for a first signal.
  refreshViewerParts();
}

// Runs on each registration or viewer change, whatever the change was. The four parts' own signals
// are connected only to changed() and not back to this method, so a refresh that alters a part
// does not start another one. ViewerClipboardModel, for one, emits nothing when its state comes
// out equal.
void ViewerSessionModel::refreshViewerParts() {
  files_->refresh();
  clipboard_->refresh();
  fileClipboard_->refresh();
  incomingClipboard_->refresh();
}

void ViewerSessionModel::followOwnCode() {
  const auto& state = registration_->state();
  // The code is passed on only while the gateway is ready and the application is not suspended. In
  // any other case an empty string replaces the earlier code, so the book does not keep one that
  // is out of use.
  const bool ready = state.gatewayReady && !state.lifecycleSuspended;
  savedDevices_->setOwnCode(ready ? state.accessCode.toStdString() : std::string());
}

// The small models go one by one: none of them hears of another's last change.
ViewerSessionModel::~ViewerSessionModel() {
  // Members are destroyed before the QObject base would cut the connections. Without these calls a
  // last changed() from registration_, viewer_ or incoming_ could run a slot that uses a part
  // already gone.
  QObject::disconnect(registration_.get(), nullptr, this, nullptr);
  QObject::disconnect(viewer_.get(), nullptr, this, nullptr);
  QObject::disconnect(savedDevices_.get(), nullptr, this, nullptr);
  QObject::disconnect(incoming_.get(), nullptr, this, nullptr);
  QObject::disconnect(aliasManagement_.get(), nullptr, this, nullptr);
  QObject::disconnect(wake_.get(), nullptr, this, nullptr);
  QObject::disconnect(peerPasswords_.get(), nullptr, this, nullptr);
}

// Carries one engine report to the main thread. The generation is fixed when the events are made
// and compared only when the work runs, so a report of generation 4 that was still queued when the
// registration moved to 5 is dropped.
void ViewerSessionModel::hop(const QPointer<ViewerSessionModel>& model, std::uint64_t generation,
                             std::function<void(ViewerSessionModel&)> work) {
  postToMain([model, generation, work = std::move(work)] {
    // The QPointer is merely copied on the way here and first read on the main thread, where the
    // model lives and is destroyed; testing it any earlier would prove nothing about the moment
    // the work runs.
    auto* self = model.data();
    if (!self || self->registration_->generation() != generation) return;
    work(*self);
  });
}

// Makes the callbacks for one registration. They hold the model weakly, since an engine may still
// report after the model has gone, and capture the reported values by copy, because the references
// they receive need not last until the posted work runs.
KeloEngineFacade::Events ViewerSessionModel::engineEvents(std::uint64_t generation) {
  QPointer<ViewerSessionModel> weak(this);
  KeloEngineFacade::Events events;
  events.onState = [weak, generation](const KeloEngineState& state) {
    hop(weak, generation, [state](ViewerSessionModel& model) {
      // The ended session's file result is handed over first: a changed() from either apply()
      // below would refresh files_ against the new state. The registration comes before the
      // viewer, whose context reads the gateway's readiness and status from it.
      if (state.fileFinalization) model.files_->observeEndedSession(*state.fileFinalization);
      model.registration_->apply(state);
      model.viewer_->apply(state);
    });
  };
  events.onInputGrant = [weak, generation](const KeloInputGrant& grant) {
    hop(weak, generation, [grant](ViewerSessionModel& model) { model.viewer_->applyInputGrant(grant); });
  };
  events.onIncoming = [weak, generation](const KeloIncomingSnapshot& snapshot) {
    hop(weak, generation, [snapshot](ViewerSessionModel& model) { model.incoming_->apply(snapshot); });
  };
  events.onStreamInfo = [weak, generation](std::uint32_t session, const KeloStreamInfo& info) {
    hop(weak, generation,
        [session, info](ViewerSessionModel& model) { model.viewer_->applyStreamInfo(session, info); });
  };
  // A mailbox per engine: frames of a retired one never reach the new one's viewer.
  events.onFrame = viewer_->frameSink();
  events.onDiagnostic = [weak, generation](const KeloControlDiagnostic& record) {
    hop(weak, generation, [record](ViewerSessionModel& model) { model.recordDiagnostic(record); });
  };
  // The answer comes from the visible viewer's owner and session, not the registration.
  events.onRecovery = [weak](const KeloRecovery& recovery, std::function<void(bool)> answer) {
    postToMain([weak, recovery, answer = std::move(answer)] {
      auto* model = weak.data();
      const bool ours = model && model->viewer_->answerRecovery(recovery);
      // The previous session's unconfirmed commit is listed before its session goes.
      if (ours && recovery.fileFinalization) {
        model->files_->observeFinalization(*recovery.fileFinalization, recovery.previousSessionID);
      }
      // Called on both outcomes, with false when the model is gone or the viewer does not take the
      // recovery, so the engine gets an answer either way.
      answer(ours);
    });
  };
  events.onInputBackend = [weak, generation](const KeloInputBackendAnswer& answer) {
    hop(weak, generation, [answer](ViewerSessionModel& model) { model.viewer_->applyInputBackend(answer); });
  };
  // A received clipboard passes two checks: hop() compares the registration, then receive()
  // compares the session number and the grant.
  events.onClipboard = [weak, generation](std::uint32_t session, const PSCClipboardContent& content) {
    hop(weak, generation,
        [session, content](ViewerSessionModel& model) { model.clipboard_->receive(session, content); });
  };
  events.onClipboardError = [weak, generation](std::uint32_t session) {
    hop(weak, generation, [session](ViewerSessionModel& model) { model.clipboard_->receiveFailed(session); });
  };
  // A mailbox per engine, delivering only while that engine's registration is the model's.
  events.onFileClipboardState = fileClipboard_->stateSink([weak, generation] {
    auto* model = weak.data();
    return model && model->registration_->generation() == generation;
  });
  // Newest wins on the way to the main thread, so a fast transfer never queues states there.
  auto fileStates = LatestFileTransferState::make(postToMain, [weak, generation](const KeloFileTransferState& files) {
    // hop() is not used here because LatestFileTransferState is given postToMain and does the
    // posting itself, so the same checks for a gone model and a replaced registration are repeated
    // by hand.
    auto* model = weak.data();
    if (!model || model->registration_->generation() != generation) return;
    model->files_->applyFileState(files);
    model->fileClipboard_->applyFileState(files);
  });
  events.onFileState = [fileStates](const KeloFileTransferState& files) { fileStates->submit(files); };
  events.onGatewayConnection = [weak, generation](std::shared_ptr<const KeloGatewayConnection> connection) {
    hop(weak, generation, [generation, connection = std::move(connection)](ViewerSessionModel& model) {
      model.aliasWake_->connectionUp(generation, connection);
    });
  };
  return events;
}

// Diagnostics come last, so that any facts they collect through diagnosticFacts() while recording
// already include what the registration and viewer took from this record.
void ViewerSessionModel::recordDiagnostic(const KeloControlDiagnostic& record) {
  registration_->observe(record);
  viewer_->observe(record);
  diagnostics_->record(record);
}

// Collected anew on each call from the current states of the registration, viewer and incoming
// models. Nothing is cached, so two calls around a change can differ.
KeloDiagnosticSnapshot::Input ViewerSessionModel::diagnosticFacts() const {
  const auto& registration = registration_->state();
  const auto& viewer = viewer_->state();
  KeloDiagnosticSnapshot::Input input;
  input.gatewayReady = registration.gatewayReady;
  input.localCode = registration.accessCode.toStdString();
  input.identityLoading = registration.identityLoading;
  input.identityRequestCancelled = registration.identityRequestCancelled;
  input.lifecycleSuspended = registration.lifecycleSuspended;
  // Only the presence of an error goes in, not its text.
  input.hasLocalError = !registration.error.isEmpty();
  input.viewerVisible = viewer.visible;
  input.viewerSessionID = viewer_->sessionID();
  input.requestedRoute = viewer.requestedRoute;
  input.outgoingVideo = KeloDiagnosticSnapshot::VideoCounters::make(
      viewer_->deliveredFrames(), viewer_->gpuCompleted(), viewer_->drawablePresented(), viewer.captureSize.width(),
      viewer.captureSize.height());
  input.incoming = KeloDiagnosticSnapshot::Incoming::from(incoming_->state().request);
  return input;
}

}  // namespace velmora
