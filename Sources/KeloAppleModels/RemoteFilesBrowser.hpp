#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KeloAppleModels/FileTransferOutcome.hpp"
#include "KeloMacCore/Engine/Facade/KeloFileBrowsing.hpp"
#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"

namespace velmora {

class RemoteFilesModel;

// One row of the local listing; its identity is its path.
struct LocalFileEntry {
  QString path;
  QString name;
  bool directory = false;
  std::uint64_t size = 0;
  std::optional<QDateTime> modified;

  const QString& id() const { return path; }
  bool operator==(const LocalFileEntry&) const = default;
};

// This computer's usual folders, as the user's desktop names them (XDG user folders); each is
// the home folder when the one named does not exist.
struct LocalFolders {
  static QString desktop();
  static QString documents();
  static QString downloads();
  static QString home();
};

// The two-pane file browser's state and actions, without its widgets: the local folder listed on
// this computer, the selections, the browser's own notice and the transfer it started, over the
// remote files model, whose state is the remote pane. Main thread only.
class RemoteFilesBrowser final : public QObject {
  Q_OBJECT

 public:
  // The drag payload of remote rows: their ids joined by line feeds, for this process only.
  static constexpr const char* remoteEntryType = "ai.zentiq.velmora.remote-entry";

  struct State {
    QString localFolder;
    std::vector<LocalFileEntry> localEntries;  // folders first, then names in natural order
    std::set<QString> localSelection;
    QString localPathText;
    std::set<std::string> remoteSelection;  // entry ids
    QString remotePathText;
    QString notice;  // the last failure of this browser
    bool transferRunning = false;
    QString activeDirection;  // "send" or "receive", kept after the transfer
    FileTransferOutcome outcome;  // of the last transfer started here
    bool localDropTarget = false;
    bool remoteDropTarget = false;

    bool operator==(const State&) const = default;
  };

  // `localFolder` empty: the desktop folder.
  explicit RemoteFilesBrowser(RemoteFilesModel& files, QString localFolder = {}, QObject* parent = nullptr);
  ~RemoteFilesBrowser() override;

  const State& state() const { return state_; }
  const KeloFileTransferState& remote() const;
  bool fileAllowed() const;

  // ---- rules
  bool blocked() const;
  bool canSendBase() const;
  bool canSend() const;
  bool canReceive() const;
  // The remote rows selected, ".." left out.
  int remoteSelectionCount() const;

  // ---- the local pane
  void appeared();
  void loadLocal(const QString& folder);
  // The path field's text, a leading tilde standing for the home folder.
  void submitLocalPath(const QString& text);
  void localUp();
  void newLocalFolder();
  void setLocalSelection(std::set<QString> selection);
  void send();
  void sendURLs(const QStringList& paths);
  // The ids a drop of remote rows carried; false when it carried none of ours.
  bool dropRemoteEntries(const QByteArray& payload);
  void setLocalPathText(const QString& text);
  void setDropTarget(bool local, bool on);

  // ---- the remote pane
  void listRemote(std::optional<std::string> path);
  void remoteUp();
  void openRemote(const KeloFileEntry& entry);
  void receive();
  void setRemoteSelection(std::set<std::string> selection);
  void setRemotePathText(const QString& text);
  // What dragging `entry` carries: every selected row when it is one of them; nothing for "..".
  std::optional<QByteArray> remoteDragPayload(const KeloFileEntry& entry) const;
  // Local files dropped on the remote pane, in the order they came.
  void dropLocalFiles(const QStringList& paths);
  void cancelTransfer();

  // ---- the footer
  QString statusText() const;
  QString selectionText() const;
  double progressValue() const;
  QString progressText() const;
  QString resultText() const;
  // Why no more file work is taken in this session and what to do; empty while it is.
  QString reconnectText() const;
  QString stopTitle() const;
  bool canStop() const;

  // ---- rules without state
  // The folder above a remote folder; "" is the drive list; none: the path is empty.
  static std::optional<std::string> remoteParent(const std::string& path);
  // "새 폴더", else "새 폴더 2", "새 폴더 3"… the first name `exists` says is free.
  static QString newFolderName(const std::function<bool(const QString&)>& exists);
  // Folders first, then the names as a file manager orders them (digit runs by value).
  static void sortEntries(std::vector<LocalFileEntry>& entries);
  static QString byteCount(std::uint64_t bytes);

 signals:
  void changed();

 private:
  void modelChanged();
  void publish();
  void setNotice(const QString& text);
  void began(const QStringList& names);
  bool stoppedShort() const;
  double movedFraction() const;  // of the running or last transfer, however it ended

  RemoteFilesModel& files_;
  State state_;
  State published_;
  // What the model showed last, for the reactions to its changes.
  std::string seenPath_;
  bool seenAllowed_ = false;
  std::uint64_t seenGeneration_ = 0;
  bool seenBusy_ = false;
  std::string startMessage_;  // the client's message when the running transfer was asked for
};

}  // namespace velmora
