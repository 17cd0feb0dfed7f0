#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

// What a tree download will bring: up to 32 remote roots and everything below them as the peer
// listed them, grown one folder listing at a time (breadth-first, children in folded-name order)
// and later used to re-check each folder before its commit. Remote requests use the peer's exact
// names; local names are their NFC forms. Every limit is enforced before anything is appended.
class AppleDownloadTreePlan {
 public:
  static constexpr std::size_t maxRoots = 32;
  static constexpr std::size_t maxNodes = 1024;
  static constexpr std::size_t maxComponents = 32;

  struct Entry {
    std::vector<std::string> sourceNames;  // below the root, as listed; empty for the root itself
    bool directory = false;
    std::uint64_t size = 0;  // 0 for folders

    std::vector<std::string> names() const;  // NFC
    bool operator==(const Entry&) const = default;
  };

  struct Root {
    std::string sourceName;
    std::string sourcePath;
    bool directory = false;
    std::vector<Entry> entries;  // the root itself first, then breadth-first
  };

  struct Directory {
    std::size_t root = 0;
    std::size_t entry = 0;
    bool operator==(const Directory&) const = default;
  };

  // Roots chosen from a listing of `folder`.
  static std::expected<AppleDownloadTreePlan, PSCDataError> make(const std::vector<PSCFileWire::Entry>& entries,
                                                                 std::string_view folder);
  // Roots of a peer's file-clipboard offer.
  static std::expected<AppleDownloadTreePlan, PSCDataError> make(const PSCClipboardFileWire::Intent& intent);
  static std::expected<AppleDownloadTreePlan, PSCDataError> make(const std::vector<PSCFileWire::Entry>& entries,
                                                                 const std::vector<std::string>& paths,
                                                                 std::string base);

  // A listing without its one parent marker, every name valid raw and in NFC, no two names that
  // fold alike, sorted by folded name.
  static std::expected<std::vector<PSCFileWire::Entry>, PSCDataError> children(
      const std::vector<PSCFileWire::Entry>& listing);

  std::expected<std::string, PSCDataError> remotePath(std::size_t root, std::size_t entry) const;
  // Adds the listing of the next folder to plan (`stale` for any other folder).
  std::expected<void, PSCDataError> accept(const std::vector<PSCFileWire::Entry>& listing, Directory directory);
  // A second listing of a planned folder must match the first (`integrity` otherwise).
  std::expected<void, PSCDataError> validate(const std::vector<PSCFileWire::Entry>& listing,
                                             Directory directory) const;

  const std::vector<Root>& roots() const { return roots_; }
  const std::string& base() const { return base_; }
  const std::vector<Directory>& directories() const { return directories_; }
  std::size_t plannedDirectories() const { return plannedDirectories_; }
  bool planned() const { return plannedDirectories_ == directories_.size(); }
  std::size_t fileCount() const { return fileCount_; }
  std::size_t directoryCount() const { return directoryCount_; }
  std::uint64_t totalBytes() const { return totalBytes_; }
  std::size_t nodeCount() const { return nodeCount_; }
  // The NFC name of a root: its local name.
  std::string rootName(std::size_t root) const;

 private:
  AppleDownloadTreePlan() = default;
  void count(std::size_t root, std::size_t entry);

  std::vector<Root> roots_;
  std::string base_;
  std::vector<Directory> directories_;
  std::size_t plannedDirectories_ = 0;
  std::size_t fileCount_ = 0;
  std::size_t directoryCount_ = 0;
  std::uint64_t totalBytes_ = 0;
  std::size_t nodeCount_ = 0;
};

}  // namespace velmora
