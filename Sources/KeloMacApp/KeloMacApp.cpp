/*
 * Builds the application's object graph and joins its parts. Tray rows, the main window's menus,
 * the settings shortcut and quit() lead to perform, which gives the actions the means to open a
 * window, activate the current one or quit. Windows are registered as factories and later opened
 * by identifier through the coordinator. An event filter on the main window starts the lifecycle
 * bridge and the default gateway registration when the window shows, and decides whether a close
 * that came from the window system may go ahead.
 */
#include "KeloMacApp/KeloMacApp.hpp"

#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include "KeloAppleModels/AppleSessionLifecycleBridge.hpp"
#include "KeloAppleModels/ApplicationQuit.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/QtMainQueue.hpp"
#include "KeloAppleModels/SystemClipboardAccess.hpp"
#include "KeloAppleUI/HostTransferHUD.hpp"
#include "KeloMacApp/DesktopConnectionView.hpp"
#include "KeloMacApp/KeloDesktopTray.hpp"
#include "KeloMacApp/MainWindowMenus.hpp"
#include "KeloMacApp/KeloEngineFactory.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MainWindowClosing.hpp"
#include "KeloMacApp/MacIncomingConsentSheet.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacApp/WinIncomingApprovalView.hpp"
#include "KeloMacApp/WinIncomingSessionBox.hpp"
#include "KeloMacCore/Engine/Facade/KeloHostPasswordStore.hpp"
#include "KeloMacCore/Engine/Facade/KeloPeerPasswords.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

namespace {

// This computer's host passwords over the standard defaults and the user's Secret Service.
std::shared_ptr<KeloHostPasswords> makeHostPasswords(MainQueue& main, KeychainWorker& worker) {
  return std::make_shared<KeloHostPasswords>(KeloHostPasswords::Dependencies{
      .defaults = UserDefaults::standard(),
      .keychain = std::make_shared<SecretServiceKeychain>(),
      .main = main,
      .execution = nullptr,
      .random = {},
      .worker = worker,
  });
}

}  // namespace

// Adds the host's callbacks to an environment that hosts; one without hosting comes back as it
// was. The password source is replaced even if the caller set one, whereas the caller's own
// fileActivity is kept. The keys are fetched at each call, not captured once, so this copy of the
// environment holds no password keys.
KeloEngineFacade::Environment KeloMacApp::engineEnvironment(KeloEngineFacade::Environment environment) const {
  if (environment.hosting) {
    // Weak: an engine may still hold this after the application is gone, and then admits nobody
    // by password.
    environment.hosting->passwordKeys = [passwords = std::weak_ptr<KeloHostPasswords>(hostPasswords_)] {
      if (auto held = passwords.lock()) return held->pskList();
      return std::vector<std::string>();
    };
    // The transfer panel observes the notification on the main thread; nothing of it is logged.
    if (!environment.hosting->fileActivity) environment.hosting->fileActivity = hostFileActivityNotifier();
  }
  return environment;
}

// The initializers run in the header's order, so the queue and the keychain worker exist before
// the peer and host passwords are built on them. Host passwords given by the caller are wrapped
// with an empty deleter: they are never deleted here and must outlive this object.
KeloMacApp::KeloMacApp(Options options, QObject* parent)
    : QObject(parent),
      mainQueue_(std::make_unique<QtMainQueue>()),
      keychain_(std::make_unique<KeychainWorker>()),
      peerPasswords_(makePeerPasswordCoordinator(
          options.peerPasswordStore ? std::move(options.peerPasswordStore) : makeUserPeerPasswordStore(), *keychain_,
          *mainQueue_)),
      hostPasswords_(options.hostPasswords
                         ? std::shared_ptr<KeloHostPasswords>(options.hostPasswords, [](KeloHostPasswords*) {})
                         : makeHostPasswords(*mainQueue_, *keychain_)),
      incomingClock_(std::move(options.incomingClock)),
      quitOnCloseWithoutTray_(options.quitOnCloseWithoutTray) {
  // Built once, in this order; nothing here connects or observes anything. Only the host
  // passwords start reading their fixed password, on the keychain's thread.
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = options.identities ? options.identities : makeUserKeychainIdentityStore();
  // The environment counts only when the caller gives no engine factory. engineEnvironment takes a
  // weak pointer to hostPasswords_, which the initializers have set by now; taken earlier, it
  // would be empty and yield no keys.
  dependencies.engines = options.engines ? options.engines : makeKeloEngineFactory(engineEnvironment(options.environment));
  // The model borrows the worker and the peer passwords as raw pointers. It is declared after
  // them, so it is destroyed before they are.
  dependencies.keychain = keychain_.get();
  dependencies.peerPasswords = peerPasswords_.get();
  dependencies.timers = std::move(options.timers);
  dependencies.launch = options.launch;
  dependencies.clipboard = systemClipboardAccess();
  model_ = std::make_unique<ViewerSessionModel>(std::move(dependencies));
  actions_ = std::make_unique<MacDesktopActions>(model_.get(), MacDesktopActions::Page::connection);
  lifecycle_ = std::make_unique<AppleSessionLifecycleBridge>(options.systemBus, options.applicationState);
  // Direct: the sleep event must be handled before the bridge lets the system sleep.
  connect(lifecycle_.get(), &AppleSessionLifecycleBridge::lifecycleEvent, &model_->registration(),
          &GatewayRegistrationModel::handleLifecycle, Qt::DirectConnection);
  windows_ = std::make_unique<KeloWindowCoordinator>();
  // The factories are in place before the coordinator follows the model, so a window wanted from
  // then on already has one.
  registerWindows();
  windows_->follow(*model_);
  hostTransfers_ = std::make_unique<HostTransferHUD>();
  hostTransfers_->start();
  // With the option on, the tray object exists even when no tray host runs. That is why
  // mainWindowClosing asks hosted() besides testing the pointer.
  if (options.tray) {
    tray_ = std::make_unique<KeloDesktopTray>(*model_, *actions_, [this](MacDesktopActions::Action action) {
      perform(action);
    });
  }
}

// Defaulted here because the header only forward-declares several owned types, and their
// unique_ptr members need the complete types to delete them.
KeloMacApp::~KeloMacApp() = default;

void KeloMacApp::registerWindows() {
  windows_->registerWindow(QString::fromLatin1(KeloWindowCoordinator::mainWindowID), [this] {
    auto* window = new DesktopConnectionView(*model_, *actions_, *hostPasswords_);
    // The viewer window's record takes the request and connects; the main window carries no password.
    window->setConnectHandler([this](const DesktopConnectRequest& request) {
      const MacConnectLaunch::Request launch{request.target.toStdString(), request.asAlias, request.options,
                                             request.policy};
      if (request.savedPassword) MacConnectLaunch::shared().startWithSavedPassword(launch, *model_);
      else MacConnectLaunch::shared().start(launch, *model_);
    });
    // The filter has to be installed before the window is first shown, since that Show event
    // starts the lifecycle bridge and the gateway registration.
    window->installEventFilter(this);
    new MainWindowMenus(*window, *model_, *actions_, [this](MacDesktopActions::Action action) { perform(action); });
    auto* settings = new QShortcut(QKeySequence(QStringLiteral("Ctrl+,")), window);
    // Lets the shortcut work while another window of the application is active, not just the main
    // one.
    settings->setContext(Qt::ApplicationShortcut);
    connect(settings, &QShortcut::activated, this, [this] { perform(MacDesktopActions::Action::showSettings); });
    return window;
  });
  windows_->registerWindow(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID), [this] {
    return new MacViewerWindow(*model_, MacConnectLaunch::shared());
  });
  windows_->registerWindow(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID), [this] {
    return new WinIncomingApprovalView(*model_, {.clock = incomingClock_, .inputProbe = {}, .openDetails = [this] {
                                                   windows_->open(QString::fromLatin1(MacIncomingApprovalView::kWindowID));
                                                 }});
  });
  windows_->registerWindow(QString::fromLatin1(MacIncomingApprovalView::kWindowID), [this] {
    // A window of the approval window's, so the desktop keeps it above its parent.
    return new MacIncomingApprovalView(*model_, {.inputProbe = {}, .chooseFolder = {}, .clock = incomingClock_},
                                       windows_->existing(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID)));
  });
  windows_->registerWindow(QString::fromLatin1(KeloWindowCoordinator::sessionWindowID), [this] {
    return new WinIncomingSessionBox(*model_, {.clock = incomingClock_, .showSettings = [this] {
                                                 perform(MacDesktopActions::Action::showSettings);
                                               }});
  });
}

void KeloMacApp::showMainWindow() { windows_->open(QString::fromLatin1(KeloWindowCoordinator::mainWindowID)); }

// Only a spontaneous close, one from the window system, is questioned; a close() called by the
// program passes through. Refusing takes both steps: ignore() tells Qt to leave the window open,
// and returning true keeps the event from the window's own handler, which could accept it again.
bool KeloMacApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windows_->existing(QString::fromLatin1(KeloWindowCoordinator::mainWindowID))) {
    if (event->type() == QEvent::Show) mainWindowAppeared();
    if (event->type() == QEvent::Close && event->spontaneous() && !mainWindowClosing()) {
      event->ignore();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// Works out the answer from two facts: whether the tray icon is hosted and whether a connection is
// running. Both hide and quit let the close go on; keepOpen is the one outcome that refuses it.
// With the quit option off, closing is allowed without asking.
bool KeloMacApp::mainWindowClosing() {
  if (!quitOnCloseWithoutTray_) return true;
  switch (MainWindowClosing::decide(tray_ && tray_->hosted(), MainWindowClosing::connectionRunning(*model_))) {
    case MainWindowClosing::Outcome::hide:
      return true;
    case MainWindowClosing::Outcome::quit:
      // After the close: the window hides first, then the quit path runs from the event loop.
      QMetaObject::invokeMethod(this, [this] { quit(); }, Qt::QueuedConnection);
      return true;
    case MainWindowClosing::Outcome::keepOpen:
      // The window is sure to exist here: eventFilter, the one caller, has just matched the
      // event's target against it.
      MainWindowClosing::showHowToEnd(*windows_->existing(QString::fromLatin1(KeloWindowCoordinator::mainWindowID)));
      return false;
  }
  // Reached only if the outcome is none of the listed values; the close is then allowed.
  return true;
}

// Runs at each Show event of the main window, so also when it comes back after being hidden.
void KeloMacApp::mainWindowAppeared() {
  // Both do nothing after the first time.
  lifecycle_->start();
  model_->registration().registerDefaultGatewayIfNeeded();
}

void KeloMacApp::quit() { perform(MacDesktopActions::Action::quit); }

// Hands the actions three callbacks and returns their answer: open a window by identifier,
// activate the current window, and quit after the model has shut down. Commands from the tray,
// menus and shortcut share this path, so a change here affects them all.
bool KeloMacApp::perform(MacDesktopActions::Action action) {
  return actions_->perform(
      action, [this](const QString& identifier) { windows_->open(identifier); },
      [] {
        // Does nothing while none of the application's windows is active.
        if (auto* window = QApplication::activeWindow()) window->activateWindow();
      },
      [this] { quitAfterShutdown(*model_); });
}

}  // namespace velmora
