#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloAliasLookup.hpp"
#include "KeloMacCore/Engine/Facade/KeloClipboard.hpp"
#include "KeloMacCore/Engine/Facade/KeloDiagnostics.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineState.hpp"
#include "KeloMacCore/Engine/Facade/KeloFileBrowsing.hpp"
#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"
#include "KeloMacCore/Engine/Facade/KeloGatewayConnection.hpp"
#include "KeloMacCore/Engine/Facade/KeloHostFileActivity.hpp"
#include "KeloMacCore/Engine/Facade/KeloIncoming.hpp"
#include "KeloMacCore/Engine/Facade/KeloOwnAlias.hpp"
#include "KeloMacCore/Engine/Facade/KeloRegistrationRules.hpp"
#include "KeloMacCore/Engine/Facade/KeloRoutes.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerInput.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerOptions.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerReports.hpp"
#include "KeloMacCore/Engine/Facade/KeloWake.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

struct AppleDecodedVideoFrame;

// The session engine as the application sees it: commands, and snapshots of value types through
// callbacks. One engine serves one registration; commands may come from any thread, and every
// callback runs on the engine's queue.
class KeloEngineFacade {
 public:
  struct Events {
    std::function<void(const KeloEngineState&)> onState;
    std::function<void(const KeloInputGrant&)> onInputGrant;
    std::function<void(const KeloIncomingSnapshot&)> onIncoming;
    // Each control record, once it is in the control log.
    std::function<void(const KeloControlDiagnostic&)> onDiagnostic;
    // An automatic reconnection of the viewer session; the answer says whether it goes on.
    std::function<void(const KeloRecovery&, std::function<void(bool)>)> onRecovery;
    std::function<void(std::uint32_t sessionID, const KeloStreamInfo&)> onStreamInfo;
    // Every decoded frame of a session, as it comes out of the decoder.
    std::function<void(std::uint32_t sessionID, const AppleDecodedVideoFrame&)> onFrame;
    std::function<void(const KeloInputBackendAnswer&)> onInputBackend;
    // The host's clipboard, checked, while the session's permissions grant the clipboard; a
    // message replaced by a newer one while it was being checked is never reported.
    std::function<void(std::uint32_t sessionID, const PSCClipboardContent&)> onClipboard;
    // A clipboard message of the session that did not pass the checks.
    std::function<void(std::uint32_t sessionID)> onClipboardError;
    // The file clipboard's snapshots, from whichever thread changed it; `sequence` orders them.
    std::function<void(const KeloFileClipboardState&)> onFileClipboardState;
    // The file client's transfers, on the file client's queue.
    std::function<void(const KeloFileTransferState&)> onFileState;
    // Each new gateway connection, as soon as it is up (before the registration is ready).
    std::function<void(std::shared_ptr<const KeloGatewayConnection>)> onGatewayConnection;
  };

  // What one registration needs to build its engine.
  struct Setup {
    std::string deviceID;
    std::string deviceSeed;  // secret: never logged
    bool enableManagedRelay = false;
    std::optional<KeloObservationEndpoint> punchObservation;
    Events events;
  };

  // What the application decides for every engine it makes.
  struct Environment {
    // This computer as a host. A viewer admitted by one of the passwords needs no approval.
    struct Hosting {
      std::function<std::vector<std::string>()> passwordKeys;   // read at every admission
      std::function<bool()> passwordInput;                        // input for such a viewer
      std::function<std::optional<std::string>()> passwordFolder;  // its folder, as a file URL
      // Each file a viewer moves, on the file service's queue; the name is never logged.
      std::function<void(const PSCHostFileActivity&)> fileActivity;
      // The line relay's port; none: the standard one. Tests move it, since that port is fixed.
      std::optional<std::uint16_t> lineRelayPort;
    };

    std::optional<InstallationSettings> installation;  // none: the engine's compiled-in defaults
    std::optional<Hosting> hosting;  // none: requests are answered as not hosting
  };

  using Quiesced = std::function<void(KeloQuiescence)>;
  using Completion = std::function<void(KeloCommandResult)>;

  // The engine of this device; starts nothing.
  static std::shared_ptr<KeloEngineFacade> make(Setup setup, const Environment& environment);

  virtual ~KeloEngineFacade() = default;

  // Connects and registers; with an expected code, asks the gateway for exactly that code. False
  // when the registration could not start.
  virtual bool startGateway(const std::string& host, std::uint16_t port,
                            const std::optional<std::string>& expectedAccessCode) = 0;
  // Stops the engine and waits for its gateway connections to go quiet.
  virtual void stopGatewayAndQuiesce(double timeoutSeconds, Quiesced completion) = 0;
  // Stops everything for good and reports when it all went quiet.
  virtual void shutdown(double timeoutSeconds, Quiesced completion) = 0;

  // Starts an outgoing session; the completion says whether it began.
  virtual void connect(std::string hostCode, std::string password, std::uint32_t sessionID,
                       std::optional<KeloViewerOptions> options, SessionRouteMode mode, bool automatic,
                       UUID logicalOwner, std::optional<UUID> clipboardContext, Completion completion) = 0;
  virtual void stopViewer() = 0;
  // Looks an alias up at the gateway.
  virtual void resolveAlias(std::string alias, UUID requestID,
                            std::function<void(std::expected<std::string, KeloAliasError>)> completion) = 0;
  virtual void cancelAliasLookup(UUID requestID) = 0;
  // Registers (set) or releases this device's alias with its management password, only over a
  // certificate-verified gateway connection; the completion has the alias as confirmed (set) or ""
  // (release). The password is hashed at once and its buffer wiped; it is never logged or kept.
  virtual void changeAlias(std::string alias, std::string password, KeloAliasOperation operation, UUID requestID,
                           std::function<void(std::expected<std::string, KeloAliasError>)> completion) = 0;
  // Stops waiting for the change; what was sent is not recalled.
  virtual void cancelAliasChange(UUID requestID) = 0;
  // Asks the gateway to have devices on the target's network wake it.
  virtual void requestWake(std::string target, UUID requestID, std::function<void(GatewayWakeResult)> completion) = 0;
  virtual void cancelWake(UUID requestID) = 0;

  // The user's audio switch; false when switching on is not possible now (no session, or the
  // host does not allow audio).
  virtual bool setAudioEnabled(bool enabled) = 0;
  virtual KeloAudioSnapshot audioSnapshot() const = 0;
  // One input event of the streaming session, encoded by the engine.
  virtual void sendInput(ViewerInputEvent event, Completion completion) = 0;
  // Asks the host for hardware (HID) or software input; the answer comes through onInputBackend.
  virtual void requestInputBackend(bool hardware) = 0;
  virtual void selectDisplay(int index, Completion completion) = 0;

  // The streaming session's clipboard and file clipboard. Completions run on the engine's queue.
  // Sends this computer's clipboard to the host.
  virtual void sendClipboard(PSCClipboardContent content, Completion completion) = 0;
  // Asks the host where to paste files; the answer is the query's id, the target itself comes as
  // file-clipboard state.
  virtual void requestFileClipboardTarget(std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion) = 0;
  virtual void cancelFileClipboardTarget(std::uint64_t id) = 0;
  // Uploads local files into a target the host named; false when the upload was not taken. The
  // target is authorized once, when the upload starts: a used or expired one sends nothing.
  virtual void pasteClipboardFiles(std::vector<std::filesystem::path> files, KeloFileClipboardTarget target,
                                   std::function<void(bool)> completion) = 0;
  // Downloads what the host offered into a local folder; false when the download was not taken.
  virtual void downloadClipboardFiles(KeloFileClipboardOffer offer, std::filesystem::path folder,
                                      std::function<void(bool)> completion) = 0;
  // Cancels the file client's running transfer.
  virtual void cancelFileTransfer() = 0;
  // The file browser's requests to the file client, from the main thread; false when the client
  // refused (no file right, no session, other file work running). `folder` is the remote folder.
  // Lists `path`; none: the shared folder's home.
  virtual bool listFiles(std::optional<std::string> path) = 0;
  virtual bool uploadFile(std::filesystem::path source, std::string folder) = 0;
  virtual bool uploadFiles(std::vector<std::filesystem::path> sources, std::string folder) = 0;
  // Files and folders as one tree.
  virtual bool uploadFolders(std::vector<std::filesystem::path> sources, std::string folder) = 0;
  virtual bool downloadFile(KeloFileEntry entry, std::string folder, std::filesystem::path destination) = 0;
  // Files and folders of one listing into a local folder, as one tree.
  virtual bool downloadSelection(std::vector<KeloFileEntry> entries, std::string folder,
                                 std::filesystem::path destinationFolder) = 0;

  // The local user's decisions on an incoming request, and ending what was granted.
  virtual void approveIncoming(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                               std::optional<KeloIncomingClipboardSelection> clipboard) = 0;
  virtual void rejectIncoming(UUID promptID) = 0;
  virtual void stopIncoming() = 0;
  virtual void stopIncomingFiles() = 0;
  virtual void stopIncomingClipboard() = 0;
};

// Makes the engine of each registration.
using KeloEngineFacadeFactory = std::function<std::shared_ptr<KeloEngineFacade>(KeloEngineFacade::Setup)>;

}  // namespace velmora
