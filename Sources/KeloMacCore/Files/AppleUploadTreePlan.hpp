#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Files/AppleTransferStream.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The local side of a tree upload, walked once: every chosen item, every folder and file below it
// with the identity it had, and descriptors that pin each chosen folder (or a file's parent).
// Later steps reach an entry only through its recorded, identity-checked parent chain, relative to
// those descriptors and never following links, so anything changed on disk since the walk is
// `stale`. Used on the file client's queue only.
class AppleUploadTreePlan {
 public:
  using Permit = std::function<bool()>;

  static constexpr std::size_t maxRoots = 32;
  static constexpr std::size_t maxEntries = 1024;
  static constexpr std::size_t maxDepth = 32;
  static constexpr std::size_t maxNamesPerFolder = 1024;

  struct Entry {
    std::vector<std::string> components;  // as the file system gave them; empty for a root folder
    bool directory = false;
    AppleTransferIdentity identity;
    // The components in canonical composition: what the peer sees.
    std::vector<std::string> names() const;
  };

  class Root {
   public:
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    int descriptor = -1;  // the folder itself, or a duplicate of a file's parent folder
    std::string name;     // canonical composition
    bool directory = false;
    AppleTransferIdentity identity;
    std::vector<Entry> entries;
    std::map<std::string, AppleTransferIdentity> directories;  // by path key

    Root() = default;
  };

  static std::expected<std::unique_ptr<AppleUploadTreePlan>, PSCDataError> make(
      const std::vector<std::filesystem::path>& urls, const Permit& permit);

  const std::vector<std::unique_ptr<Root>>& roots() const { return roots_; }
  std::size_t fileCount() const { return fileCount_; }
  std::size_t directoryCount() const { return directoryCount_; }
  std::uint64_t totalBytes() const { return totalBytes_; }

  // `stale` unless the entry is still the item that was walked.
  std::expected<void, PSCDataError> validate(std::size_t root, std::size_t entry) const;
  std::vector<Entry> children(std::size_t root, std::size_t entry) const;
  std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> stream(
      std::size_t root, std::size_t entry, AppleTransferStream::Check permit,
      AppleTransferStream::Check preparationCancelled) const;
  // `stale` unless the descriptor is a folder with exactly this identity.
  static std::expected<void, PSCDataError> checkDirectory(int descriptor, const AppleTransferIdentity& expected);

  // Components joined with NUL, which no name holds.
  static std::string pathKey(const std::vector<std::string>& components);

 private:
  struct Tally;
  AppleUploadTreePlan() = default;
  // The entry's parent folder, reached through the recorded folder chain; the caller closes it.
  std::expected<int, PSCDataError> openParent(const Root& root, const Entry& entry) const;

  std::vector<std::unique_ptr<Root>> roots_;
  std::size_t fileCount_ = 0;
  std::size_t directoryCount_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace velmora
