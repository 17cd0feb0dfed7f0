#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloFileBrowsing.hpp"
#include "KeloMacCore/Engine/Facade/KeloFileRecords.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// Something the engine keeps behind a file-clipboard value: an offer, a paste target or the
// exchange itself. The application may only ask whether it still holds (any thread).
class KeloFileClipboardHandle {
 public:
  virtual ~KeloFileClipboardHandle() = default;
  // An offer or target: not used yet, not expired and of the current permission scope; the
  // exchange: not stopped.
  virtual bool available() const = 0;
  // The engine's object: two handles of one object are the same.
  virtual const void* identity() const = 0;
};

// One file or folder the peer copied; the name is the peer's text.
struct KeloFileClipboardItem {
  std::string name;
  bool folder = false;

  bool operator==(const KeloFileClipboardItem&) const = default;
};

// What the peer copied: it authorizes one download.
struct KeloFileClipboardOffer {
  UUID id;
  std::vector<KeloFileClipboardItem> items;
  std::shared_ptr<const KeloFileClipboardHandle> handle;

  bool available() const { return handle && handle->available(); }
};

// A folder the peer named for a paste: it authorizes one upload within 10 s of the answer.
struct KeloFileClipboardTarget {
  std::uint64_t id = 0;
  std::string path;  // the peer's folder, as it was sent
  std::shared_ptr<const KeloFileClipboardHandle> handle;

  bool available() const { return handle && handle->available(); }
};

// One snapshot of the viewer's file-clipboard exchange with the host of a session. Snapshots come
// from several threads; `sequence` orders those of one exchange.
struct KeloFileClipboardState {
  enum class Phase : std::uint8_t {
    unavailable,
    ready,
    offered,
    cleared,
    querying,
    targetReady,
    targetUnavailable,
    failed,
    stopped,
  };

  std::uint32_t sessionID = 0;
  std::uint64_t sequence = 0;
  std::shared_ptr<const KeloFileClipboardHandle> owner;  // the exchange
  std::optional<UUID> context;                           // the one given with the connection
  Phase phase = Phase::unavailable;
  std::optional<KeloFileClipboardOffer> offer;
  std::optional<KeloFileClipboardTarget> target;
  std::optional<PSCDataError> error;
  std::optional<std::uint64_t> queryID;  // the query in flight, else the current target's

  bool ownerValid() const { return owner && owner->available(); }
  bool allowed() const { return ownerValid() && phase != Phase::unavailable && phase != Phase::stopped; }
  // The same snapshot: the same exchange's same sequence number.
  bool operator==(const KeloFileClipboardState& other) const;
};

// The files a file-clipboard download left in its folder, as they were right after it.
class KeloDownloadedFiles {
 public:
  virtual ~KeloDownloadedFiles() = default;
  virtual UUID id() const = 0;
  // The download's exchange and permission still hold.
  virtual bool available() const = 0;
  // Each item checked again against what was downloaded, in order; reads the file system, so not
  // on the main thread. `denied` once the exchange is gone, `stale` when an item changed.
  virtual std::expected<std::vector<std::filesystem::path>, PSCDataError> verifiedFiles() const = 0;
};

// The file client's state as the file browser and the file clipboard show it.
struct KeloFileTransferState {
  std::uint32_t sessionID = 0;
  std::string path;  // the remote folder shown; empty: none, or the drive list
  std::vector<KeloFileEntry> entries;
  std::vector<KeloFileShortcut> shortcuts;  // the host's places, in its order
  bool busy = false;
  bool committing = false;  // saving and verifying: no longer cancellable
  std::uint64_t progress = 0;  // bytes of the current item
  std::uint64_t total = 0;
  std::string message;
  std::string requestMessage;  // about the last request
  std::string uncertainRemotePath;  // the peer did not confirm saving it
  bool reconnectRequired = false;
  bool cancelled = false;                // the last work ended by the user's cancel
  std::optional<PSCDataError> failure;  // the last work failed
  bool batchActive = false;
  int batchCount = 0;
  int batchCompleted = 0;
  std::uint64_t batchBytes = 0;
  std::uint64_t batchCompletedBytes = 0;
  bool clipboardTransfer = false;  // the transfer is a file-clipboard paste or download
  std::optional<PSCFileTreeFinalization> treeFinalization;  // the current tree commit's record
  std::shared_ptr<const KeloDownloadedFiles> downloadedSelection;

  // The same selection is the one with the same id, whichever value carries it.
  bool operator==(const KeloFileTransferState& other) const;
};

}  // namespace velmora
