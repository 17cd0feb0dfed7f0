#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/FileFinalizationHistory.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"

namespace velmora {

// The viewer's remote file browser as the application sees it: the file client's last state for
// the session the viewer shows, the unconfirmed commits of tree transfers, and the guarded front
// of the client's commands. Each command checks that the request still belongs to the session and
// to the remote folder the user was looking at, so a stale drop or selection never reaches the
// host. Main thread only.
class RemoteFilesModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool visible = false;
    bool fileAllowed = false;   // the host granted file access
    std::uint64_t generation = 0;  // of what the viewer shows
    KeloFileTransferState files;   // the file client's last state for the viewer's session

    bool operator==(const State&) const = default;
  };

  struct Context {
    std::function<std::shared_ptr<KeloEngineFacade>()> engine;  // none while not registered
    std::function<bool()> visible;
    std::function<std::uint64_t()> generation;
    std::function<std::optional<std::uint32_t>()> sessionID;
    std::function<bool()> fileAllowed;
    // The device files are exchanged with; none: unconfirmed commits are not listed.
    std::function<std::optional<SavedDeviceAddress>()> peer;
  };

  explicit RemoteFilesModel(Context context, QObject* parent = nullptr);
  ~RemoteFilesModel() override;

  const State& state() const { return state_; }
  FileFinalizationHistory& finalizations() { return finalizations_; }
  const FileFinalizationHistory& finalizations() const { return finalizations_; }

  // ---- the browser's commands; true when the file client took the request
  // None: the shared folder's home.
  bool listFiles(std::optional<std::string> path);
  bool uploadFile(const std::filesystem::path& source, std::uint64_t generation,
                  const std::optional<std::string>& expectedFolder);
  bool uploadFiles(const std::vector<std::filesystem::path>& sources, std::uint64_t generation,
                   const std::optional<std::string>& expectedFolder);
  bool uploadFolders(const std::vector<std::filesystem::path>& sources, std::uint64_t generation,
                     const std::optional<std::string>& expectedFolder);
  bool downloadFile(const KeloFileEntry& entry, const std::filesystem::path& destination, std::uint64_t generation,
                    const std::optional<std::string>& expectedFolder);
  bool downloadSelection(const std::vector<KeloFileEntry>& entries, const std::filesystem::path& destinationFolder,
                         std::uint64_t generation, const std::string& expectedFolder);
  void cancelFileTransfer();

  // ---- the engine's reports and the rest of the application
  void applyFileState(const KeloFileTransferState& files);
  // A recovered session's earlier commit that was never confirmed, with that session's id.
  void observeFinalization(const PSCFileTreeFinalization& record, std::uint32_t sessionID);
  // The unconfirmed commit of a session that ended without recovering: the engine reports it after
  // the viewer may already have let the session go.
  void observeEndedSession(const PSCFileTreeFinalization& record);
  // The viewer, its session or its grants may have changed: another session's state goes.
  void refresh();

 signals:
  void changed();

 private:
  bool sessionAllows(std::uint64_t generation) const;
  bool folderIsShown(const std::optional<std::string>& expectedFolder) const;
  bool upload(std::uint64_t generation, const std::optional<std::string>& expectedFolder,
              const std::function<bool(KeloEngineFacade&, std::string folder)>& start);
  void publish();

  const Context context_;
  State state_;
  FileFinalizationHistory finalizations_;
  std::optional<std::uint32_t> session_;
  std::optional<std::uint32_t> lastSession_;  // the last one shown, kept after it ends
};

}  // namespace velmora
