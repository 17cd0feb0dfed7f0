#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Files/PSCFileTreeFinalization.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

class AppleDownloadedSelection;

// One of the host's places: a label and the remote path it opens.
struct PSCFileShortcut {
  std::string label;
  std::string path;
  bool operator==(const PSCFileShortcut&) const = default;
};

// One transferred file as the user can check it.
struct PSCFileBatchReceipt {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const PSCFileBatchReceipt&) const = default;
};

// Everything the viewer's file panel shows; the client publishes a complete copy after every change.
struct PSCFileClientState {
  std::uint32_t sessionID = 0;
  std::string path;
  std::vector<PSCFileWire::Entry> entries;
  bool busy = false;
  bool committing = false;  // saving and verifying: no longer cancellable
  std::uint64_t progress = 0;
  std::uint64_t total = 0;
  std::string sha256;
  std::string message;
  bool reconnectRequired = false;
  std::string uncertainRemotePath;
  bool localCleanupSucceeded = true;
  std::optional<PSCDataError> failure;
  bool cancelled = false;
  std::string requestMessage;
  bool batchActive = false;
  int batchCount = 0;
  int batchCompleted = 0;
  std::uint64_t batchBytes = 0;
  std::uint64_t batchCompletedBytes = 0;
  std::vector<PSCFileBatchReceipt> batchReceipts;
  int treeDirectoryCount = 0;
  int treeDirectoriesCreated = 0;
  int treeDirectoriesCommitted = 0;
  int treeStagedVerifiedFiles = 0;
  std::vector<std::string> treeCommittedRoots;
  std::string batchStagingRoot;
  std::optional<PSCFileTreeFinalization> treeFinalization;
  std::string localStagingRoot;
  bool isDownloadBatch = false;
  bool clipboardTransfer = false;
  std::shared_ptr<const AppleDownloadedSelection> downloadedSelection;
  std::vector<PSCFileShortcut> shortcuts;
};

}  // namespace velmora
