/*
 * Builds and re-checks the list of remote files and folders that a tree download covers. The
 * public make overloads reduce their input to entries and paths, and the last one validates them
 * and creates the roots. Each folder counted joins directories_, which serves as the work queue:
 * accept takes the listing of the next folder in it, appends the children and so may lengthen the
 * queue, until plannedDirectories_ reaches its end. Later, validate compares a fresh listing with
 * the recorded children without changing the plan. Both pass listings through children, so they
 * apply the same name rules.
 */
#include "KeloMacCore/Files/AppleDownloadTreePlan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {

namespace {

using Error = PSCDataError;
std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// The raw name is what the peer is asked for, its NFC form what this machine creates: both must
// be names either side accepts.
std::expected<void, Error> checkName(std::string_view name) {
  if (auto raw = PSCFileWire::filename(name); !raw) return raw;
  return PSCFileWire::filename(PSCUnicode::nfc(name));
}

}  // namespace

std::vector<std::string> AppleDownloadTreePlan::Entry::names() const {
  std::vector<std::string> out;
  out.reserve(sourceNames.size());
  for (const auto& name : sourceNames) out.push_back(PSCUnicode::nfc(name));
  return out;
}

std::expected<AppleDownloadTreePlan, PSCDataError> AppleDownloadTreePlan::make(
    const std::vector<PSCFileWire::Entry>& entries, std::string_view folder) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& entry : entries) {
    auto path = PSCFileWire::join(folder, entry.name);
    if (!path) return fail(path.error());
    paths.push_back(std::move(*path));
  }
  return make(entries, paths, std::string(folder));
}

std::expected<AppleDownloadTreePlan, PSCDataError> AppleDownloadTreePlan::make(
    const PSCClipboardFileWire::Intent& intent) {
  std::vector<PSCFileWire::Entry> entries;
  std::vector<std::string> paths;
  for (const auto& item : intent.items()) {
    entries.push_back(PSCFileWire::Entry{item.name(), item.totalBytes(), item.directory()});
    paths.push_back(item.sourcePath());
  }
  // Each offered item brings its own source path, so there is no common folder and the base stays
  // empty.
  return make(entries, paths, std::string());
}

std::expected<AppleDownloadTreePlan, PSCDataError> AppleDownloadTreePlan::make(
    const std::vector<PSCFileWire::Entry>& entries, const std::vector<std::string>& paths, std::string base) {
  if (entries.empty() || entries.size() > maxRoots) return fail(Error::limit);
  if (paths.size() != entries.size()) return fail(Error::malformed);
  AppleDownloadTreePlan plan;
  plan.base_ = std::move(base);
  std::set<std::string> folded;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (auto valid = checkName(entry.name); !valid) return fail(valid.error());
    if (auto valid = PSCClipboardFileWire::validateSource(paths[i]); !valid) return fail(valid.error());
    // Two roots whose names fold to the same key are refused, even when their raw names differ.
    if (!folded.insert(PSCUnicode::folded(entry.name)).second) return fail(Error::exists);
    if (!entry.directory && entry.size > PSCFileWire::maxFile) return fail(Error::limit);
    // Entry 0 stands for the root itself with no names below it, so remotePath returns sourcePath
    // unchanged for it.
    plan.roots_.push_back(Root{entry.name, paths[i], entry.directory,
                               {Entry{{}, entry.directory, entry.directory ? 0 : entry.size}}});
  }
  // All root folders enter the queue before any child can, which makes the later walk
  // breadth-first.
  for (std::size_t i = 0; i < plan.roots_.size(); ++i) plan.count(i, 0);
  return plan;
}

// Must run once for each appended entry: it keeps the totals in step and queues a folder for
// accept by index, which stays valid when the vectors grow.
void AppleDownloadTreePlan::count(std::size_t root, std::size_t entry) {
  const Entry& node = roots_[root].entries[entry];
  ++nodeCount_;
  if (node.directory) {
    ++directoryCount_;
    directories_.push_back(Directory{root, entry});
  } else {
    ++fileCount_;
    totalBytes_ += node.size;
  }
}

std::expected<std::vector<PSCFileWire::Entry>, PSCDataError> AppleDownloadTreePlan::children(
    const std::vector<PSCFileWire::Entry>& listing) {
  std::vector<std::pair<std::string, PSCFileWire::Entry>> kept;
  std::set<std::string> folded;
  bool parentSeen = false;
  for (const auto& entry : listing) {
    // Only a folder named ".." is taken as the parent marker and dropped; a second one makes the
    // listing malformed.
    if (entry.name == ".." && entry.directory) {
      if (parentSeen) return fail(Error::malformed);
      parentSeen = true;
      continue;
    }
    if (auto valid = checkName(entry.name); !valid) return fail(valid.error());
    // The key is kept beside the entry so that the sort need not fold names again.
    std::string key = PSCUnicode::folded(entry.name);
    if (!folded.insert(key).second) return fail(Error::exists);
    kept.emplace_back(std::move(key), entry);
  }
  // Folded names are unique here, so the order is total.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PSCFileWire::Entry> out;
  out.reserve(kept.size());
  for (auto& [key, entry] : kept) out.push_back(std::move(entry));
  return out;
}

std::expected<std::string, PSCDataError> AppleDownloadTreePlan::remotePath(std::size_t root,
                                                                           std::size_t entry) const {
  if (root >= roots_.size() || entry >= roots_[root].entries.size()) return fail(Error::stale);
  std::string path = roots_[root].sourcePath;
  for (const auto& name : roots_[root].entries[entry].sourceNames) {
    auto joined = PSCFileWire::join(path, name);
    if (!joined) return fail(joined.error());
    path = std::move(*joined);
  }
  return path;
}

std::string AppleDownloadTreePlan::rootName(std::size_t root) const { return PSCUnicode::nfc(roots_[root].sourceName); }

std::expected<void, PSCDataError> AppleDownloadTreePlan::accept(const std::vector<PSCFileWire::Entry>& listing,
                                                                Directory directory) {
  // Listings are taken strictly in queue order. A folder that is already planned, or whose turn
  // has not come, is refused.
  if (plannedDirectories_ >= directories_.size() || directories_[plannedDirectories_] != directory)
    return fail(Error::stale);
  auto sorted = children(listing);
  if (!sorted) return fail(sorted.error());
  Root& root = roots_[directory.root];
  // A copy, since appending children below may move the storage of root.entries.
  const Entry folder = root.entries[directory.entry];
  if (!folder.directory) return fail(Error::invalidPath);
  // nodeCount_ includes the roots: with 1000 nodes planned, a listing of 24 children fits the
  // limit of 1024 and one of 25 is refused whole.
  if (nodeCount_ + sorted->size() > maxNodes) return fail(Error::limit);
  auto folderPath = remotePath(directory.root, directory.entry);
  if (!folderPath) return fail(folderPath.error());
  // Children are collected here first, and the plan changes only after all of them pass, so a
  // refused listing leaves no half-added folder behind.
  std::vector<Entry> added;
  added.reserve(sorted->size());
  for (const auto& child : *sorted) {
    Entry entry{folder.sourceNames, child.directory, child.directory ? 0 : child.size};
    entry.sourceNames.push_back(child.name);
    // The root's own name is not among these components, so an entry may lie up to 32 levels below
    // its root.
    if (entry.sourceNames.size() > maxComponents) return fail(Error::limit);
    if (!child.directory && child.size > PSCFileWire::maxFile) return fail(Error::limit);
    // The joined path is dropped; the join only proves that this child can be requested from the
    // peer later.
    if (auto path = PSCFileWire::join(*folderPath, child.name); !path) return fail(path.error());
    added.push_back(std::move(entry));
  }
  for (auto& entry : added) {
    root.entries.push_back(std::move(entry));
    count(directory.root, root.entries.size() - 1);
  }
  ++plannedDirectories_;
  return {};
}

std::expected<void, PSCDataError> AppleDownloadTreePlan::validate(const std::vector<PSCFileWire::Entry>& listing,
                                                                  Directory directory) const {
  if (directory.root >= roots_.size() || directory.entry >= roots_[directory.root].entries.size())
    return fail(Error::stale);
  auto sorted = children(listing);
  if (!sorted) return fail(sorted.error());
  const Root& root = roots_[directory.root];
  const auto& prefix = root.entries[directory.entry].sourceNames;
  std::map<std::string, const PSCFileWire::Entry*> listed;
  // children() has already refused names that fold alike, so no entry is lost to a duplicate key.
  for (const auto& entry : *sorted) listed.emplace(PSCUnicode::folded(entry.name), &entry);
  std::size_t planned = 0;
  for (const auto& entry : root.entries) {
    // Selects direct children only: for the prefix {a}, {a, b} passes while {a, b, c} and {c, b}
    // do not. The length test comes first and also keeps std::equal within the entry's names.
    if (entry.sourceNames.size() != prefix.size() + 1 ||
        !std::equal(prefix.begin(), prefix.end(), entry.sourceNames.begin()))
      continue;
    ++planned;
    auto found = listed.find(PSCUnicode::folded(entry.sourceNames.back()));
    if (found == listed.end()) return fail(Error::integrity);
    const PSCFileWire::Entry& now = *found->second;
    // The folded key only finds the candidate. The exact raw name must match too, so a rename that
    // folds alike still fails. Folder sizes are not compared because the plan stores them as 0.
    if (now.name != entry.sourceNames.back() || now.directory != entry.directory ||
        (!entry.directory && now.size != entry.size))
      return fail(Error::integrity);
  }
  // The loop proves that each planned child is still listed; the count catches additions. With 3
  // children planned and 4 listed, the loop passes and this test fails.
  if (planned != sorted->size()) return fail(Error::integrity);
  return {};
}

}  // namespace velmora
