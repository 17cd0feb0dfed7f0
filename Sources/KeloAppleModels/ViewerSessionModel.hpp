#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloAppleModels/ClipboardAccess.hpp"
#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Engine/Facade/KeloSavedDevices.hpp"

namespace velmora {

class AliasManagementModel;
class AliasWakeBinding;
class ControlDiagnosticsModel;
class FileClipboardModel;
class GatewayWakeModel;
class IncomingClipboardModel;
class IncomingRequestModel;
class KeychainWorker;
class MainQueue;
class OutgoingViewerModel;
class PeerPasswordActions;
class PeerPasswordCoordinator;
class RecentDeviceRecorder;
class RemoteFilesModel;
class SavedDevicesModel;
class UserDefaults;
class ViewerClipboardModel;

// The application's model, which the windows bind to: the registration with the gateway, the
// outgoing viewer session with its remote files, clipboard and file clipboard, the host side's requests with
// their clipboard, the saved devices, this device's alias, wake requests and the control records, each a
// small model of its own, and the engine's
// reports routed to them. Reports of a replaced registration are dropped on their way to the main
// thread. Main thread only.
class ViewerSessionModel final : public QObject {
  Q_OBJECT

 public:
  using Launch = GatewayRegistrationModel::Launch;

  struct Dependencies {
    std::shared_ptr<AppleDeviceIdentityStore> identities;
    KeloEngineFacadeFactory engines;
    std::unique_ptr<ViewerModelTimers> timers;  // none: Qt timers
    KeychainWorker* keychain = nullptr;         // none: a worker of the model's own
    UserDefaults* defaults = nullptr;           // none: the standard defaults
    std::optional<KeloObservationEndpoint> punchObservation;
    Launch launch;
    // This computer's clipboard; missing operations fail as a clipboard that refuses.
    ClipboardAccess clipboard;
    // The device book's stored document; none: in `defaults`.
    std::unique_ptr<SavedDevicesPersistence> devicePersistence;
    // The own alias history's stored document; none: in `defaults`.
    std::unique_ptr<SavedDevicesPersistence> ownAliasPersistence;
    // Milliseconds since 1970 UTC for the recent-device and own alias records; none: the system clock.
    std::function<std::int64_t()> wallClock;
    // The process's saved peer passwords, which must outlive the model; none: the model's own,
    // kept in memory only.
    PeerPasswordCoordinator* peerPasswords = nullptr;
  };

  explicit ViewerSessionModel(Dependencies dependencies, QObject* parent = nullptr);
  ~ViewerSessionModel() override;

  GatewayRegistrationModel& registration() { return *registration_; }
  const GatewayRegistrationModel& registration() const { return *registration_; }
  OutgoingViewerModel& viewer() { return *viewer_; }
  const OutgoingViewerModel& viewer() const { return *viewer_; }
  RemoteFilesModel& files() { return *files_; }
  const RemoteFilesModel& files() const { return *files_; }
  ViewerClipboardModel& clipboard() { return *clipboard_; }
  const ViewerClipboardModel& clipboard() const { return *clipboard_; }
  FileClipboardModel& fileClipboard() { return *fileClipboard_; }
  const FileClipboardModel& fileClipboard() const { return *fileClipboard_; }
  IncomingRequestModel& incoming() { return *incoming_; }
  const IncomingRequestModel& incoming() const { return *incoming_; }
  IncomingClipboardModel& incomingClipboard() { return *incomingClipboard_; }
  const IncomingClipboardModel& incomingClipboard() const { return *incomingClipboard_; }
  SavedDevicesModel& savedDevices() { return *savedDevices_; }
  const SavedDevicesModel& savedDevices() const { return *savedDevices_; }
  AliasManagementModel& aliasManagement() { return *aliasManagement_; }
  const AliasManagementModel& aliasManagement() const { return *aliasManagement_; }
  GatewayWakeModel& wake() { return *wake_; }
  const GatewayWakeModel& wake() const { return *wake_; }
  PeerPasswordActions& peerPasswords() { return *peerPasswords_; }
  const PeerPasswordActions& peerPasswords() const { return *peerPasswords_; }
  ControlDiagnosticsModel& diagnostics() { return *diagnostics_; }
  const ControlDiagnosticsModel& diagnostics() const { return *diagnostics_; }

  // One control record the engine reported (already logged on its queue): the registration and the
  // viewer learn from it, and it joins the recent records.
  void recordDiagnostic(const KeloControlDiagnostic& record);

 signals:
  // One of the small models changed.
  void changed();

 private:
  // Runs `work` on the main thread while the model exists and `generation` is still the
  // registration's; from any thread.
  static void hop(const QPointer<ViewerSessionModel>& model, std::uint64_t generation,
                  std::function<void(ViewerSessionModel&)> work);
  KeloEngineFacade::Events engineEvents(std::uint64_t generation);
  KeloDiagnosticSnapshot::Input diagnosticFacts() const;
  // The remote files and the clipboards follow the viewer's session and grants and this user's presence.
  void refreshViewerParts();
  // The device book's own code is the registration's while it is ready.
  void followOwnCode();

  std::unique_ptr<ViewerModelTimers> timers_;
  // The model's own saved passwords when none was given: the queue outlives the worker, the worker
  // the coordinator.
  std::unique_ptr<MainQueue> ownMainQueue_;
  std::unique_ptr<KeychainWorker> ownKeychain_;
  std::unique_ptr<PeerPasswordCoordinator> ownPeerPasswords_;
  // Before the models that tell them of registrations and sessions, so that they outlive them.
  std::unique_ptr<SavedDevicesModel> savedDevices_;
  std::unique_ptr<RecentDeviceRecorder> recentDevices_;
  std::unique_ptr<GatewayRegistrationModel> registration_;
  std::unique_ptr<OutgoingViewerModel> viewer_;
  std::unique_ptr<PeerPasswordActions> peerPasswords_;
  std::unique_ptr<RemoteFilesModel> files_;
  std::unique_ptr<ViewerClipboardModel> clipboard_;
  std::unique_ptr<FileClipboardModel> fileClipboard_;
  std::unique_ptr<IncomingClipboardModel> incomingClipboard_;
  std::unique_ptr<IncomingRequestModel> incoming_;
  std::unique_ptr<ControlDiagnosticsModel> diagnostics_;
  std::unique_ptr<AliasManagementModel> aliasManagement_;
  std::unique_ptr<GatewayWakeModel> wake_;
  // After the models it binds, so that it goes first.
  std::unique_ptr<AliasWakeBinding> aliasWake_;
};

}  // namespace velmora
