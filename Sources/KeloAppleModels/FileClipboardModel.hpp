#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "KeloAppleModels/ClipboardAccess.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class LatestFileClipboardState;

// The viewer's file clipboard: files copied here pasted into a folder the host names, files the
// host copied downloaded into a folder chosen here and then put on this computer's clipboard, each
// only when the user asks. Main thread only; the engine's snapshots arrive through a mailbox per
// engine, the file client's transfers through the application model.
class FileClipboardModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool clipboardAllowed = false;     // the host grants the clipboard
    bool fileAllowed = false;          // and its files
    bool localInputAvailable = false;  // this user holds keyboard and mouse, nothing suspended
    std::uint64_t generation = 0;      // of what the viewer shows: stamps a download the panel starts
    std::optional<KeloFileClipboardState> exchange;  // the engine's last snapshot the model took
    KeloFileTransferState files;                     // the file client's transfer
    int localFileCount = 0;  // local files waiting for the host's folder (0: none)
    bool localBusy = false;  // downloaded files are being checked for the clipboard
    QString message;         // the panel's notice line

    // No grant for files or the clipboard, or the file client is busy or must reconnect.
    bool blocked() const;
    // The host's offer while it can still be downloaded.
    std::optional<KeloFileClipboardOffer> availableOffer() const;
    // The host's folder for the waiting local files, while it can still be used.
    std::optional<KeloFileClipboardTarget> availableTarget() const;
    // What the last download left, while it can still go on the clipboard.
    bool downloadedAvailable() const;

    // The panel's buttons: asking for a folder and pasting into it, receiving the offer, copying
    // the downloaded files, stopping the transfer.
    bool canPaste() const { return !blocked() && localInputAvailable; }
    bool canReceive() const { return !blocked(); }
    bool canCopyDownloaded() const { return !blocked() && !localBusy && localInputAvailable; }
    bool canStopTransfer() const { return !files.committing || files.batchActive; }

    bool operator==(const State&) const = default;
  };

  // What the file clipboard reads of the viewer and the rest of the application.
  struct Context {
    std::function<std::shared_ptr<KeloEngineFacade>()> engine;  // none while not registered
    std::function<bool()> visible;
    std::function<std::uint64_t()> generation;
    std::function<std::optional<std::uint32_t>()> sessionID;
    std::function<std::optional<UUID>()> exchangeContext;  // given to the engine with the connection
    std::function<bool()> clipboardAllowed;
    std::function<bool()> fileAllowed;
    std::function<bool()> localInputAvailable;
  };

  FileClipboardModel(Context context, ClipboardAccess access, QObject* parent = nullptr);
  ~FileClipboardModel() override;

  const State& state() const { return state_; }

  // ---- the user's actions
  // Captures the local files copied in a file manager and asks the host where they should go.
  void requestLocalFileClipboard();
  // Pastes the waiting files into the folder the host named.
  void confirmLocalFileClipboard();
  // Drops the waiting files and their question to the host.
  void cancelPendingFileClipboard();
  // Downloads the host's offer into `folder`; `generation` is the one the panel showed.
  void downloadFileClipboard(const KeloFileClipboardOffer& offer, const std::filesystem::path& folder,
                             std::uint64_t generation);
  // Puts the downloaded files, checked again, on this computer's clipboard.
  void copyDownloadedFilesToClipboard();
  void cancelFileTransfer();

  // ---- the engine's reports
  // The mailbox of a new engine; `current` says on the main thread whether that engine's
  // registration is still the application's. A replaced mailbox delivers nothing more.
  std::function<void(const KeloFileClipboardState&)> stateSink(std::function<bool()> current);
  void applyFileClipboard(const KeloFileClipboardState& exchange);
  void applyFileState(const KeloFileTransferState& files);

  // ---- the rest of the application
  // The viewer, its grants or this user's presence may have changed: another connection drops
  // the last one's snapshots and waiting files; a user who left drops the waiting files.
  void refresh();

 signals:
  void changed();

 private:
  bool sessionUsable() const;
  bool filesIdle() const { return !state_.files.busy && !state_.files.reconnectRequired; }
  void dropPending();
  void setMessage(const char* text);
  void setPhaseMessage(const KeloFileClipboardState& exchange);
  void targetAnswered(std::uint64_t generation, std::optional<UUID> context, UUID capture,
                      const std::shared_ptr<KeloEngineFacade>& engine, std::expected<std::uint64_t, PSCDataError> id);
  void prepareDownloadedFiles(std::function<void(std::vector<std::filesystem::path>)> completion);
  void publish();

  const Context context_;
  const ClipboardAccess access_;
  State state_;
  std::shared_ptr<LatestFileClipboardState> mailbox_;
  std::optional<ClipboardFiles> pending_;
  std::optional<std::uint64_t> queryID_;
  std::optional<UUID> copyInFlight_;
  DispatchQueue worker_;
  bool contextSeen_ = false;
  std::optional<UUID> seenContext_;
};

}  // namespace velmora
