#pragma once

// Private to the file client's sources: the state its feature files share.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Files/AppleTransferStream.hpp"
#include "KeloMacCore/Files/PSCFileAdmission.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

class AppleUploadTreePlan;

using FileStep = std::expected<void, PSCDataError>;

struct PSCFileClient::Impl : std::enable_shared_from_this<PSCFileClient::Impl> {
  // One file transfer in flight.
  struct Job {
    std::string name;
    std::string folder;
    std::uint64_t size = 0;
    std::string stage;
    std::string phase;  // preflight, start, accept, send, receive, stage, rename
    std::string mode;   // upload, download; an upload becomes verify once renamed
    std::uint16_t id = 0;
    std::unique_ptr<AppleTransferStream> source;
    std::string sourceSHA;
    std::uint32_t sourceCRC = 0;
    std::uint64_t sent = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t received = 0;
    std::uint32_t expectedCRC = 0;
    PSCCRC32 crc;
    Sha256 hash;
    std::unique_ptr<AppleTransferSink> sink;
    UUID finalizationID;
  };

  struct UploadBatch {
    struct Source {
      std::filesystem::path url;
      std::string name;
      AppleTransferIdentity identity;
    };
    std::vector<Source> sources;
    std::string folder;
    std::size_t index = 0;
    bool stopRequested = false;
  };

  // Where an upload's file comes from when it belongs to a tree.
  struct Anchor {
    std::size_t root = 0;
    std::size_t entry = 0;
  };

  struct TreeUpload {
    std::shared_ptr<AppleUploadTreePlan> plan;
    std::string base;
    std::vector<std::string> stages;
    std::vector<UUID> attemptIDs;
    std::size_t root = 0;
    std::size_t entry = 0;
    std::size_t verifyPosition = 0;
    std::vector<std::size_t> verifyDirectories;
    std::optional<std::string> awaiting;  // "mkdir" or "root-rename"
    bool stopRequested = false;
    std::vector<PSCFileBatchReceipt> pendingReceipts;
  };

  // Filled by the download half.
  struct TreeDownload;

  Impl(Send sender, Publish publish, Timing timing);
  ~Impl();

  // ---- core (PSCFileClient.cpp)
  std::uint64_t uptime() const;
  void publishState();
  bool perform(std::vector<std::string> metadata, std::move_only_function<FileStep()> body);
  void schedulePermission();
  void applyPermission();
  void receive(ByteView body, std::uint32_t sessionID);
  FileStep requireIdle() const;
  bool workAllowed() const;
  FileStep transmit(Bytes message);
  FileStep transmit(std::expected<Bytes, PSCDataError> message);
  void sendCounted(Bytes message);  // hands over without the checks of transmit
  FileStep listRequest(const std::string& folder, std::string purpose);
  FileStep handle(const PSCFileWire::Message& message);
  FileStep handleListing(const PSCFileWire::Message& message, const std::string& purpose);
  FileStep handlePlaces(const PSCFileWire::Message& message);
  FileStep handleFolderResult(const PSCFileWire::Message& message);
  void startTimer();
  void tick();
  void reset();
  void clearBatchSummary();
  // A batch or tree ended: nothing runs any more, its counts stay for the summary.
  void endRun(bool cancelled);
  // "파일 a/b개·폴더 c/d개 " of a tree run, for its closing message.
  std::string treeTally() const;

  // ---- cancellation, failures and notices (PSCFileClientFailure.cpp)
  void abortJob(bool sendCancel);
  // A staged download the abort removed is nothing the user has to check: no note names it.
  void forgetRemovedStaging();
  void cancelTreeDownload();
  void cancelBlock();
  void fail(PSCDataError error);
  // `exists` for a write that would have replaced `name`, kept for the failure's message.
  std::unexpected<PSCDataError> conflictWith(std::string name, bool remote);
  void scheduleNotice();
  void applyNotice(const PSCFileAdmission::Notice& notice);

  // ---- uploads (PSCFileClientUpload.cpp)
  FileStep uploadMany(std::vector<std::filesystem::path> sources, std::string folder);
  FileStep beginUpload(const std::optional<std::filesystem::path>& source, const std::string& folder,
                       const std::optional<AppleTransferIdentity>& expected, std::optional<Anchor> anchor,
                       bool preflight);
  FileStep startPreparedUpload(Job& job);
  FileStep registerUploadFile(const Job& job, PSCFileTreeFinalization::Status status);
  FileStep sendNext(Job& job);
  FileStep finishUploadedFile(Job& job, const std::string& digest);
  FileStep beginNextBatchFile();
  void finishBatch(bool cancelled);
  FileStep handleAck(Job& job, const PSCFileWire::Message& message);
  FileStep handleStageListing(const std::vector<PSCFileWire::Entry>& entries);
  FileStep handleRenameResult(const PSCFileWire::Message& message);
  FileStep renameStaged(Job& upload);  // the committed stage to its final name
  void resetFileState();
  bool treeRootIsFolder() const;

  // ---- tree upload (PSCFileClientTree.cpp)
  FileStep beginTree(std::vector<std::filesystem::path> sources, std::string folder, Authorize authorize);
  FileStep advanceTree();
  FileStep registerUploadDirectory(const std::vector<PSCFileBatchReceipt>& receipts,
                                   PSCFileTreeFinalization::Status status);
  FileStep treeFileVerified(Job& job, const std::string& digest);
  FileStep verifyNextTreeDirectory();
  void finishTree(bool cancelled);
  FileStep handleTreeListing(const std::vector<PSCFileWire::Entry>& entries, const std::string& purpose);
  FileStep treeFolderDone();
  std::expected<std::string, PSCDataError> treePath(std::size_t root, std::size_t entry, bool final) const;
  std::expected<std::string, PSCDataError> treeParentPath(std::size_t root, std::size_t entry) const;

  // ---- downloads (PSCFileClientDownload.cpp)
  FileStep handleDownloadStart(Job& job, const PSCFileWire::Message& message);
  FileStep handleDownloadChunk(Job& job, const PSCFileWire::Message& message);
  FileStep handleDownloadComplete(Job& job, const PSCFileWire::Message& message);
  FileStep handleDownloadListing(const PSCFileWire::Message& message, const std::string& purpose);
  void finishDownloadTree(bool cancelled);
  // Extra quiet time a pull may take before its start: the host hashes the whole file first.
  std::uint64_t startGraceNanos() const;

  DispatchQueue queue{std::string(queueLabel)};
  Send sender;
  Publish publish;
  Timing timing;
  PSCFileClientState state;
  std::uint32_t epoch = 0;
  std::uint64_t generation = 0;
  bool allowed = false;
  std::uint16_t nextJob = firstUploadJob;
  std::optional<std::string> listPurpose;
  struct Conflict {
    std::string name;
    bool remote = false;
  };
  std::optional<Conflict> conflict;  // of the `exists` failure being reported
  std::unique_ptr<Job> job;
  std::unique_ptr<UploadBatch> batch;
  std::unique_ptr<TreeUpload> tree;
  std::shared_ptr<TreeDownload> treeDownload;
  std::optional<std::uint32_t> interruptedBatchEpoch;
  std::unique_ptr<DispatchTimer> timer;
  std::uint64_t touched = 0;
  PSCFileAdmission admission;
  std::optional<UUID> permissionScope;
  std::optional<PSCFileAdmission::Notice> deferredNotice;
  PSCFileTreeFinalizationStore finalizations;
  std::shared_ptr<PSCFileClipboardLease> clipboardLease;
};

}  // namespace velmora
