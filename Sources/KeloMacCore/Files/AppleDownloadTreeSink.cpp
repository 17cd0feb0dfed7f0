/*
 * Builds a downloaded folder tree inside a staging folder and publishes it with one rename. Making
 * the sink records the staging folder's device and inode, and each sub-folder or file added later
 * gets its own record. Every lookup below the staging folder walks down from its open descriptor
 * and compares each folder with its record, so parents must be made before children and a file's
 * writer must commit before the file is recorded. The commit re-reads the planned folders against
 * those records, syncs, asks for permission, and only then renames.
 */
#include "KeloMacCore/Files/AppleDownloadTreeSink.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Files/AppleDirectorySync.hpp"
#include "KeloMacCore/Files/AppleReceivedModes.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

namespace {

using Error = PSCDataError;
using Entry = AppleDownloadTreePlan::Entry;
std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// A link or a non-folder makes the open itself fail, which leaves no gap between checking what a
// name is and using it.
constexpr int folderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

AppleDownloadNodeIdentity nodeOf(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// NUL never occurs in a name, so joined components cannot collide.
std::string pathKey(const std::vector<std::string>& components, std::size_t count) {
  // {"a", "bc"} and {"ab", "c"} give different keys because the NUL falls in a different place. A
  // count of 0 gives "", the key the staging folder itself is recorded under.
  std::string key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) key += '\0';
    key += components[i];
  }
  return key;
}

std::string pathKey(const std::vector<std::string>& components) { return pathKey(components, components.size()); }

std::expected<FileDescriptor, Error> duplicateOf(int descriptor) {
  // The copy is closed on its own but shares its read offset with the original, which matters when
  // a folder is listed. Plain dup would also lose the close-on-exec flag.
  FileDescriptor copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return fail(Error::io);
  return copy;
}

bool isChildOf(const std::vector<std::string>& child, const std::vector<std::string>& folder) {
  // The size test comes first so that std::equal never reads past the end of child. With folder
  // {a}, {a, b} is a child but {a, b, c} is not.
  return child.size() == folder.size() + 1 && std::equal(folder.begin(), folder.end(), child.begin());
}

}  // namespace

std::expected<std::shared_ptr<const AppleDownloadDestination>, PSCDataError> AppleDownloadDestination::open(
    const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return fail(Error::invalidPath);
  char resolved[PATH_MAX];
  // Links in the chosen path are resolved here, once. The open that follows refuses a link, so one
  // swapped in as the last component after this call is an error.
  if (!::realpath(folder.c_str(), resolved)) return fail(Error::io);
  FileDescriptor descriptor(::open(resolved, folderFlags));
  if (descriptor.get() < 0) return fail(Error::io);
  struct stat status {};
  // The identity comes from the descriptor rather than the path, so it describes the very folder
  // being held.
  if (::fstat(descriptor.get(), &status) != 0) return fail(Error::io);
  return std::shared_ptr<const AppleDownloadDestination>(
      new AppleDownloadDestination(descriptor.release(), resolved, nodeOf(status)));
}

AppleDownloadDestination::~AppleDownloadDestination() { ::close(descriptor_); }

std::expected<void, PSCDataError> AppleDownloadDestination::validate() const {
  // A folder moved away and replaced under the same path is no longer the one chosen.
  FileDescriptor again(::open(path_.c_str(), folderFlags));
  struct stat status {};
  if (again.get() < 0 || ::fstat(again.get(), &status) != 0 || nodeOf(status) != identity_)
    return fail(Error::stale);
  return {};
}

std::expected<void, PSCDataError> AppleDownloadDestination::preflight(const std::vector<std::string>& names) const {
  if (auto valid = validate(); !valid) return valid;
  for (const auto& name : names) {
    if (auto valid = PSCFileWire::filename(name); !valid) return valid;
    struct stat status {};
    // Any error but ENOENT counts as taken, since it does not prove the name free. A free result
    // holds only for this moment; the exclusive rename in commit settles it.
    if (::fstatat(descriptor_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
      return fail(Error::exists);
  }
  return {};
}

std::expected<FileDescriptor, PSCDataError> AppleDownloadDestination::duplicate() const {
  return duplicateOf(descriptor_);
}

AppleDownloadTreeSink::AppleDownloadTreeSink(std::shared_ptr<const AppleDownloadDestination> destination,
                                             std::string finalName, std::string stageName, UUID id,
                                             FileDescriptor descriptor)
    : destination_(std::move(destination)),
      finalName_(std::move(finalName)),
      stageName_(std::move(stageName)),
      id_(id),
      descriptor_(std::move(descriptor)) {}

AppleDownloadTreeSink::~AppleDownloadTreeSink() = default;

std::expected<std::unique_ptr<AppleDownloadTreeSink>, PSCDataError> AppleDownloadTreeSink::make(
    std::shared_ptr<const AppleDownloadDestination> destination, std::string name, const UUID& attemptID) {
  if (auto valid = PSCFileWire::filename(name); !valid) return fail(valid.error());
  if (auto valid = destination->validate(); !valid) return fail(valid.error());
  const int folder = destination->descriptor();
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return fail(Error::exists);
  std::string stage = PSCFileStagingName::tree(attemptID);
  // Mode 0700 keeps other users out of the unfinished tree. mkdirat fails on an existing name, so
  // a folder left by an earlier try with the same attempt ID is not adopted.
  if (::mkdirat(folder, stage.c_str(), 0700) != 0) return fail(Error::io);
  FileDescriptor descriptor(::openat(folder, stage.c_str(), folderFlags));
  if (descriptor.get() < 0 || ::fstat(descriptor.get(), &status) != 0) return fail(Error::io);
  std::unique_ptr<AppleDownloadTreeSink> sink(new AppleDownloadTreeSink(
      std::move(destination), std::move(name), std::move(stage), attemptID, std::move(descriptor)));
  // status was refilled by the fstat above and now describes the staging folder. validateRoot
  // reads this entry with at(""), which relies on it being present from the start.
  sink->directories_.emplace("", nodeOf(status));
  return sink;
}

std::expected<void, PSCDataError> AppleDownloadTreeSink::validateRoot() const {
  if (committed_) return fail(Error::stale);
  if (auto valid = destination_->validate(); !valid) return valid;
  struct stat status {};
  // Looks the stage up by name, because the open descriptor would go on working after the folder
  // was moved away or replaced.
  if (::fstatat(destination_->descriptor(), stageName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode) || nodeOf(status) != directories_.at(""))
    return fail(Error::stale);
  return {};
}

// Opens one component at a time relative to the folder before it. For {a, b} it checks "a" against
// its record, then b inside that descriptor against the record for both. No components gives the
// staging folder itself. The caller owns the returned descriptor.
std::expected<FileDescriptor, PSCDataError> AppleDownloadTreeSink::directory(const Components& components) const {
  if (auto valid = validateRoot(); !valid) return fail(valid.error());
  auto current = duplicateOf(descriptor_.get());
  if (!current) return fail(current.error());
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (auto valid = PSCFileWire::filename(components[i]); !valid) return fail(valid.error());
    // A folder this sink never recorded is a caller error and gives invalidPath; a recorded one
    // that is now a different node gives stale.
    auto recorded = directories_.find(pathKey(components, i + 1));
    if (recorded == directories_.end()) return fail(Error::invalidPath);
    FileDescriptor next(::openat(current->get(), components[i].c_str(), folderFlags));
    struct stat status {};
    if (next.get() < 0 || ::fstat(next.get(), &status) != 0 || nodeOf(status) != recorded->second)
      return fail(Error::stale);
    *current = std::move(next);
  }
  return current;
}

std::expected<void, PSCDataError> AppleDownloadTreeSink::makeDirectory(const Components& components) {
  // The empty path is the staging folder, which already exists. A repeated path is refused from
  // the records before the disk is touched.
  if (components.empty() || directories_.contains(pathKey(components))) return fail(Error::invalidPath);
  if (auto valid = PSCFileWire::filename(components.back()); !valid) return valid;
  // This lookup fails unless the parent is already recorded, so {a} has to be made before {a, b}.
  auto parent = directory(Components(components.begin(), components.end() - 1));
  if (!parent) return fail(parent.error());
  const char* name = components.back().c_str();
  // Reachable only through the private staging folder: its final mode from the start.
  if (::mkdirat(parent->get(), name, 0777) != 0) return fail(Error::exists);
  // mkdirat returns no descriptor, so the new folder is opened to learn the identity that later
  // lookups must match.
  FileDescriptor made(::openat(parent->get(), name, folderFlags));
  if (made.get() < 0) return fail(Error::stale);
  struct stat status {};
  if (::fstat(made.get(), &status) != 0) return fail(Error::io);
  directories_.emplace(pathKey(components), nodeOf(status));
  return {};
}

std::expected<std::unique_ptr<AppleTransferSink>, PSCDataError> AppleDownloadTreeSink::file(
    const Components& components) const {
  if (components.empty()) return fail(Error::invalidPath);
  auto parent = directory(Components(components.begin(), components.end() - 1));
  if (!parent) return fail(parent.error());
  // Ownership of the parent descriptor passes to the file sink, which closes it even when it
  // refuses the name.
  return AppleTransferSink::make(parent->release(), components.back());
}

std::expected<void, PSCDataError> AppleDownloadTreeSink::recordFile(const Components& components,
                                                                    std::uint64_t size) {
  if (components.empty()) return fail(Error::invalidPath);
  auto parent = directory(Components(components.begin(), components.end() - 1));
  if (!parent) return fail(parent.error());
  struct stat status {};
  // A link count of 1 means no second name exists through which the contents could be changed. The
  // final name appears only with the writer's commit, so recording earlier fails here.
  if (::fstatat(parent->get(), components.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_nlink != 1 || static_cast<std::uint64_t>(status.st_size) != size)
    return fail(Error::integrity);
  // The identity holds size and modification time as well as the node, so a later write to the
  // file shows up in validateFolder. Recording a path again replaces its entry.
  files_[pathKey(components)] = AppleTransferIdentity::of(status);
  return {};
}

std::expected<void, PSCDataError> AppleDownloadTreeSink::validateFolder(const Entry& folder,
                                                                        const std::vector<Entry>& entries) const {
  const auto folderNames = folder.names();
  auto opened = directory(folderNames);
  if (!opened) return fail(opened.error());
  // The stream takes over this copy while opened stays usable for fstatat. Duplicates share one
  // read offset, so the stream is rewound below; otherwise an earlier listing of the staging
  // folder could leave this one starting at its end.
  auto listing = duplicateOf(opened->get());
  if (!listing) return fail(listing.error());
  DIR* stream = ::fdopendir(listing->get());
  if (!stream) return fail(Error::io);
  // Released only once fdopendir has succeeded; on failure the descriptor is still ours to close.
  listing->release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  ::rewinddir(stream);

  // Direct children only, by last component. Deeper entries are checked when their own folder has
  // its turn. The pointers stay valid because entries outlives the map.
  std::map<std::string, const Entry*> expected;
  for (const auto& entry : entries) {
    auto names = entry.names();
    if (isChildOf(names, folderNames)) expected.emplace(names.back(), &entry);
  }
  std::set<std::string> seen;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the calls in the loop body may set it.
    errno = 0;
    const dirent* item = ::readdir(stream);
    if (!item) break;
    const std::string raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    if (!PSCUnicode::isValidUTF8(raw)) return fail(Error::invalidUTF8);
    // Names are compared in composed form, but the lookup below uses raw, the spelling that is on
    // disk.
    std::string name = PSCUnicode::nfc(raw);
    // Two raw names that compose to the same text are refused. The size test ends an overfull
    // folder early: with 2 planned children, the third name stops the loop.
    if (!seen.insert(name).second || seen.size() > expected.size()) return fail(Error::integrity);
    auto child = expected.find(name);
    if (child == expected.end()) return fail(Error::integrity);
    struct stat status {};
    if (::fstatat(opened->get(), raw.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::stale);
    const std::string key = pathKey(child->second->names());
    if (child->second->directory) {
      // Folders are compared by node alone, since their modification time changes whenever a child
      // is added.
      auto recorded = directories_.find(key);
      if (!S_ISDIR(status.st_mode) || recorded == directories_.end() || recorded->second != nodeOf(status))
        return fail(Error::integrity);
    } else {
      auto recorded = files_.find(key);
      if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || recorded == files_.end() ||
          recorded->second != AppleTransferIdentity::of(status))
        return fail(Error::integrity);
    }
  }
  if (errno != 0) return fail(Error::io);
  // Each name seen was also expected, so equal counts mean that no planned child is missing.
  if (seen.size() != expected.size()) return fail(Error::integrity);
  return {};
}

std::expected<void, PSCDataError> AppleDownloadTreeSink::validateManifest(const std::vector<Entry>& entries) const {
  for (const auto& entry : entries) {
    // Files need no pass of their own; they are checked as children of their folder.
    if (!entry.directory) continue;
    if (auto valid = validateFolder(entry, entries); !valid) return valid;
  }
  return {};
}

std::expected<void, PSCDataError> AppleDownloadTreeSink::commit(const std::vector<Entry>& entries,
                                                                const std::function<bool()>& permit) {
  if (auto valid = validateManifest(entries); !valid) return valid;
  // The names of the files below, synced in batches as they were committed, are durable before
  // the tree takes its final name.
  AppleDirectorySync::shared().flush();
  if (::fsync(descriptor_.get()) != 0) return fail(Error::io);
  // Checks again after the flush and sync, close to the rename. This also makes a second commit
  // fail as stale.
  if (auto valid = validateRoot(); !valid) return valid;
  // Asked after the checks and syncs, so the answer is recent when the tree is renamed. An empty
  // function counts as a refusal.
  if (!permit || !permit()) return fail(Error::denied);
  // Verified whole: the staging folder opens up as it takes its final name.
  if (::fchmod(descriptor_.get(), AppleReceivedModes::folder()) != 0) return fail(Error::io);
  const int folder = destination_->descriptor();
  // The kernel tests the name and renames in one step, so the whole tree appears under the final
  // name or nothing does. A file system without this flag gives io.
  if (::renameat2(folder, stageName_.c_str(), folder, finalName_.c_str(), RENAME_NOREPLACE) != 0)
    return fail(errno == EEXIST ? Error::exists : Error::io);
  // Set as soon as the rename succeeds. The folder sync after it has its result discarded, because
  // the tree already carries its final name.
  committed_ = true;
  (void)::fsync(folder);
  return {};
}

}  // namespace velmora
