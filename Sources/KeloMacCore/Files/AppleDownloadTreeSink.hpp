#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Files/AppleDownloadTreePlan.hpp"
#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Platform/PosixIO.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// Who a folder is.
struct AppleDownloadNodeIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const AppleDownloadNodeIdentity&) const = default;
};

// The local folder a download lands in, held open so that every later step can prove it is still
// the folder the user chose. Immutable after opening; the descriptor is only read.
class AppleDownloadDestination {
 public:
  // `invalidPath` for a relative path; `io` when the folder cannot be opened as a folder.
  static std::expected<std::shared_ptr<const AppleDownloadDestination>, PSCDataError> open(
      const std::filesystem::path& folder);
  ~AppleDownloadDestination();
  AppleDownloadDestination(const AppleDownloadDestination&) = delete;
  AppleDownloadDestination& operator=(const AppleDownloadDestination&) = delete;

  int descriptor() const { return descriptor_; }
  // The folder with symbolic links resolved.
  const std::filesystem::path& path() const { return path_; }
  // `stale` when the path no longer names the folder that was opened.
  std::expected<void, PSCDataError> validate() const;
  // `exists` unless every name is free (a dangling link is not free).
  std::expected<void, PSCDataError> preflight(const std::vector<std::string>& names) const;
  // A descriptor of the folder for a new owner (`io` when none can be made).
  std::expected<FileDescriptor, PSCDataError> duplicate() const;

 private:
  AppleDownloadDestination(int descriptor, std::filesystem::path path, AppleDownloadNodeIdentity identity)
      : descriptor_(descriptor), path_(std::move(path)), identity_(identity) {}
  int descriptor_;
  std::filesystem::path path_;
  AppleDownloadNodeIdentity identity_;
};

// One downloaded folder root built inside a hidden staging folder of the destination: sub-folders
// made and files staged only relative to the staging descriptor, the identity of everything made
// recorded, the whole staged tree re-read against the plan, then one exclusive rename. Nothing is
// ever removed: a failure leaves the staging folder where it is. One owner queue.
class AppleDownloadTreeSink {
 public:
  using Components = std::vector<std::string>;

  // `exists` when `name` is taken in the destination; `io` when the staging folder cannot be made.
  static std::expected<std::unique_ptr<AppleDownloadTreeSink>, PSCDataError> make(
      std::shared_ptr<const AppleDownloadDestination> destination, std::string name, const UUID& attemptID);
  ~AppleDownloadTreeSink();
  AppleDownloadTreeSink(const AppleDownloadTreeSink&) = delete;
  AppleDownloadTreeSink& operator=(const AppleDownloadTreeSink&) = delete;

  const std::string& finalName() const { return finalName_; }
  const std::string& stageName() const { return stageName_; }
  std::filesystem::path stagePath() const { return destination_->path() / stageName_; }
  const UUID& id() const { return id_; }
  bool committed() const { return committed_; }

  // The destination and the staging folder are still the ones made; `stale` after the commit.
  std::expected<void, PSCDataError> validateRoot() const;
  // The staged folder of `components` (NFC), reached one recorded folder at a time.
  std::expected<FileDescriptor, PSCDataError> directory(const Components& components) const;
  std::expected<void, PSCDataError> makeDirectory(const Components& components);
  // A staged writer for the file of `components`, staging inside its staged folder.
  std::expected<std::unique_ptr<AppleTransferSink>, PSCDataError> file(const Components& components) const;
  // After the writer's commit: the file must be one regular file of `size` bytes; its identity is
  // what the manifest check expects.
  std::expected<void, PSCDataError> recordFile(const Components& components, std::uint64_t size);
  // Every planned folder holds exactly the planned children, each the item this sink made.
  std::expected<void, PSCDataError> validateManifest(const std::vector<AppleDownloadTreePlan::Entry>& entries) const;
  std::expected<void, PSCDataError> commit(const std::vector<AppleDownloadTreePlan::Entry>& entries,
                                           const std::function<bool()>& permit);

 private:
  AppleDownloadTreeSink(std::shared_ptr<const AppleDownloadDestination> destination, std::string finalName,
                        std::string stageName, UUID id, FileDescriptor descriptor);
  std::expected<void, PSCDataError> validateFolder(const AppleDownloadTreePlan::Entry& folder,
                                                   const std::vector<AppleDownloadTreePlan::Entry>& entries) const;

  std::shared_ptr<const AppleDownloadDestination> destination_;
  std::string finalName_;
  std::string stageName_;
  UUID id_;
  FileDescriptor descriptor_;
  std::map<std::string, AppleDownloadNodeIdentity> directories_;
  std::map<std::string, AppleTransferIdentity> files_;
  bool committed_ = false;
};

}  // namespace velmora
