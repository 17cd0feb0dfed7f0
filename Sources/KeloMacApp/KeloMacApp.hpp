#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>

#include "KeloAppleModels/MacDesktopActions.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacApp/MacIncomingWindows.hpp"

namespace velmora {

class AppleSessionLifecycleBridge;
class HostTransferHUD;
class ApplicationStateSource;
class KeloDesktopTray;
class KeloHostPasswords;
class KeloWindowCoordinator;
class KeychainWorker;
class PeerPasswordCoordinator;
class PeerPasswordStore;
class QtMainQueue;

// The application: the object graph built once at launch, the four single-instance windows, the
// tray menu and the quit path. It owns the process-wide collaborators (the main queue, the one
// keychain worker, the saved peer passwords, this computer's host passwords) and hands them to
// what it builds. Nothing
// connects until the main window first comes on screen.
class KeloMacApp final : public QObject {
  Q_OBJECT
 public:
  struct Options {
    ViewerSessionModel::Launch launch;
    std::shared_ptr<AppleDeviceIdentityStore> identities;  // none: the user's keychain item
    KeloEngineFacadeFactory engines;                        // none: the real engine over `environment`
    // The real engine's settings. When it hosts, the password keys it admits by are this
    // application's host passwords.
    KeloEngineFacade::Environment environment;
    std::unique_ptr<ViewerModelTimers> timers;              // none: Qt timers
    QDBusConnection systemBus = QDBusConnection(QString());
    ApplicationStateSource* applicationState = nullptr;  // none: the QGuiApplication's
    KeloHostPasswords* hostPasswords = nullptr;          // none: the application's own
    std::shared_ptr<PeerPasswordStore> peerPasswordStore;  // none: the user's keychain
    bool tray = true;
    // The user closing the main window without a tray host quits (or, while a connection runs,
    // keeps the window and says how to end it); off, closing only hides it.
    bool quitOnCloseWithoutTray = true;
    IncomingWindowClock incomingClock;  // the approval window's and session box's; empty: the system's
  };

  explicit KeloMacApp(Options options, QObject* parent = nullptr);
  ~KeloMacApp() override;

  // Opens the main window, as the launch does.
  void showMainWindow();
  // Quits as the quit command does; once a quit is under way, a repeated request changes nothing.
  void quit();
  // Carries out an application action with this application's windows and quit.
  bool perform(MacDesktopActions::Action action);

  ViewerSessionModel& model() { return *model_; }
  MacDesktopActions& actions() { return *actions_; }
  KeloWindowCoordinator& windows() { return *windows_; }
  AppleSessionLifecycleBridge& lifecycle() { return *lifecycle_; }
  // Null when there is no tray host (under Xvfb, for one).
  KeloDesktopTray* tray() { return tray_.get(); }
  HostTransferHUD& hostTransfers() { return *hostTransfers_; }

 private:
  KeloEngineFacade::Environment engineEnvironment(KeloEngineFacade::Environment environment) const;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mainWindowAppeared();
  // The main window is asked to close: true when it may.
  bool mainWindowClosing();
  void registerWindows();

  // Declared first: everything below may use them until it is gone.
  std::unique_ptr<QtMainQueue> mainQueue_;
  std::unique_ptr<KeychainWorker> keychain_;
  std::unique_ptr<PeerPasswordCoordinator> peerPasswords_;  // saved peer passwords, on the keychain worker
  std::shared_ptr<KeloHostPasswords> hostPasswords_;  // a test's own is borrowed, not owned
  std::unique_ptr<ViewerSessionModel> model_;
  std::unique_ptr<MacDesktopActions> actions_;
  std::unique_ptr<AppleSessionLifecycleBridge> lifecycle_;
  std::unique_ptr<KeloWindowCoordinator> windows_;
  std::unique_ptr<KeloDesktopTray> tray_;
  std::unique_ptr<HostTransferHUD> hostTransfers_;  // the host's file activity, as it happens
  IncomingWindowClock incomingClock_;
  bool quitOnCloseWithoutTray_ = true;
};

}  // namespace velmora
