/*
 * Walks the chosen files and folders once, recording each entry's raw path components and
 * identity, and later reopens or rechecks entries against that record. make resolves each item's
 * parent folder, pins a descriptor and, for a folder, lets Walker descend depth first; a single
 * file becomes a root with one entry. validate and stream both go through openParent, which
 * repeats the descent one component at a time and compares every folder with its recorded
 * identity. Raw names are used for opening and canonical ones for sorting, checking and sending.
 * Any failure during make discards the whole plan.
 */
#include "KeloMacCore/Files/AppleUploadTreePlan.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

namespace {

// O_NOFOLLOW makes the open fail when the last component is a link, and O_DIRECTORY when it is
// anything but a folder.
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr std::int64_t kMaxFile = 4294967296;

std::unexpected<PSCDataError> failed(PSCDataError error) { return std::unexpected(error); }

// Closes on every way out unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  // Closes the old descriptor before taking the new one. openParent relies on this to step down a
  // path while holding only the deepest folder.
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// closedir also closes the descriptor that was given to fdopendir, so the copy made in walk needs
// no close of its own once the listing exists.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool sameFolder(const struct stat& status, const AppleTransferIdentity& identity) {
  return S_ISDIR(status.st_mode) && AppleTransferIdentity::of(status) == identity;
}

}  // namespace

// Shared by all roots of one make call, so maxEntries bounds the whole plan and not each chosen
// item.
struct AppleUploadTreePlan::Tally {
  std::size_t entries = 0;
  std::size_t files = 0;
  std::size_t folders = 0;
  std::uint64_t bytes = 0;
};

std::vector<std::string> AppleUploadTreePlan::Entry::names() const {
  std::vector<std::string> out;
  out.reserve(components.size());
  for (const auto& component : components) out.push_back(PSCUnicode::nfc(component));
  return out;
}

// A root owns its descriptor from the moment make stores it there, so a walk that fails halfway
// still closes it.
AppleUploadTreePlan::Root::~Root() {
  if (descriptor >= 0) ::close(descriptor);
}

// An empty list gives the empty key, which stands for the root folder itself. The separator keeps
// {"a", "bc"} and {"ab", "c"} apart.
std::string AppleUploadTreePlan::pathKey(const std::vector<std::string>& components) {
  std::string key;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) key.push_back('\0');
    key += components[i];
  }
  return key;
}

// ---------------------------------------------------------------- walk

namespace {

// Holds references to the root being filled and to the shared counters, so the recursive calls add
// to one result.
struct Walker {
  const AppleUploadTreePlan::Permit& permit;
  AppleUploadTreePlan::Root& root;
  std::size_t& entries;
  std::size_t& files;
  std::size_t& folders;
  std::uint64_t& bytes;

  // Records the folder first and its contents after, so a parent stands before its children in
  // entries and a root folder is entry 0. Each level keeps its folder and its listing open while
  // it descends, so maxDepth also bounds the open descriptors.
  std::expected<void, PSCDataError> walk(int folder, const std::vector<std::string>& components) {
    using Plan = AppleUploadTreePlan;
    if (!permit()) return failed(PSCDataError::stale);
    struct stat before {};
    // The device must match the root's, so a folder where another file system is mounted is
    // refused instead of entered.
    if (::fstat(folder, &before) != 0 || !S_ISDIR(before.st_mode) ||
        static_cast<std::uint64_t>(before.st_dev) != root.identity.device)
      return failed(PSCDataError::invalidPath);
    const auto identity = AppleTransferIdentity::of(before);
    // The root was examined by name before it was opened; this catches a different folder having
    // taken the name in between.
    if (components.empty() && identity != root.identity) return failed(PSCDataError::stale);
    if (entries >= Plan::maxEntries || components.size() > Plan::maxDepth || before.st_size < 0)
      return failed(PSCDataError::limit);
    ++folders;
    root.directories[Plan::pathKey(components)] = identity;
    ++entries;
    root.entries.push_back({components, true, identity});

    // The listing takes over the descriptor it is given, while `folder` is still needed for
    // fstatat, openat and the final check, so it gets a duplicate.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return failed(PSCDataError::io);
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy));
    if (!listing) {
      ::close(copy);
      return failed(PSCDataError::io);
    }
    if (!permit()) return failed(PSCDataError::stale);
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (;;) {
      // readdir returns null both at the end and on an error. Only errno tells them apart, so it
      // must be cleared before each call.
      errno = 0;
      const dirent* item = ::readdir(listing.get());
      if (!item) {
        if (errno != 0) return failed(PSCDataError::io);
        break;
      }
      const std::string raw = item->d_name;
      if (raw == "." || raw == "..") {
        if (!permit()) return failed(PSCDataError::stale);
        continue;
      }
      if (!PSCUnicode::isValidUTF8(raw)) return failed(PSCDataError::invalidUTF8);
      // The canonical form is checked because that is what gets sent; the raw name is kept because
      // the file must be opened by it.
      if (auto checked = PSCFileWire::filename(PSCUnicode::nfc(raw)); !checked) return failed(checked.error());
      // Two names in one folder that fold to the same string refuse the whole upload.
      if (!seen.insert(PSCUnicode::folded(raw)).second) return failed(PSCDataError::exists);
      if (names.size() >= Plan::maxNamesPerFolder) return failed(PSCDataError::limit);
      names.push_back(raw);
      if (!permit()) return failed(PSCDataError::stale);
    }
    // readdir promises no order, so sorting makes the order of entries depend on the names alone.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return PSCUnicode::nfc(a) < PSCUnicode::nfc(b); });
    for (const auto& name : names) {
      if (!permit()) return failed(PSCDataError::stale);
      struct stat status {};
      // Links are not followed, so a link is neither a regular file nor a folder here and ends the
      // walk with `invalidPath` below.
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failed(PSCDataError::stale);
      auto child = components;
      child.push_back(name);
      if (S_ISREG(status.st_mode)) {
        if (entries >= Plan::maxEntries || child.size() > Plan::maxDepth || status.st_size < 0 ||
            status.st_size > kMaxFile)
          return failed(PSCDataError::limit);
        ++files;
        bytes += static_cast<std::uint64_t>(status.st_size);
        ++entries;
        root.entries.push_back({std::move(child), false, AppleTransferIdentity::of(status)});
      } else if (S_ISDIR(status.st_mode)) {
        Descriptor sub(::openat(folder, name.c_str(), kFolderFlags));
        if (sub.get() < 0) return failed(PSCDataError::io);
        struct stat opened {};
        // The name could have been given to another folder between fstatat and openat, so the
        // opened folder must be the one just examined.
        if (::fstat(sub.get(), &opened) != 0 || AppleTransferIdentity::of(opened) != AppleTransferIdentity::of(status))
          return failed(PSCDataError::stale);
        if (auto walked = walk(sub.get(), child); !walked) return walked;
      } else {
        return failed(PSCDataError::invalidPath);
      }
    }
    // Checked after the whole subtree is done: a folder that changed meanwhile may hold names the
    // listing missed.
    struct stat after {};
    if (::fstat(folder, &after) != 0 || AppleTransferIdentity::of(after) != identity)
      return failed(PSCDataError::stale);
    return {};
  }
};

}  // namespace

std::expected<std::unique_ptr<AppleUploadTreePlan>, PSCDataError> AppleUploadTreePlan::make(
    const std::vector<std::filesystem::path>& urls, const Permit& permit) {
  if (urls.empty() || urls.size() > maxRoots) return failed(PSCDataError::limit);
  std::unique_ptr<AppleUploadTreePlan> plan(new AppleUploadTreePlan());
  std::set<std::string> rootNames;
  Tally tally;
  for (auto url : urls) {
    if (!permit() || url.empty() || !url.is_absolute()) return failed(PSCDataError::stale);
    // A path with a trailing slash has no file name: "/a/b/" becomes "/a/b", whose name is "b".
    if (!url.has_filename()) url = url.parent_path();
    const std::string raw = url.filename().string();
    if (!PSCUnicode::isValidUTF8(raw)) return failed(PSCDataError::invalidUTF8);
    const std::string name = PSCUnicode::nfc(raw);
    if (auto checked = PSCFileWire::filename(name); !checked) return failed(checked.error());
    // Chosen items must have distinct folded names even when they come from different folders.
    if (!rootNames.insert(PSCUnicode::folded(name)).second) return failed(PSCDataError::exists);

    std::error_code error;
    // Links are resolved in the parent path only. The item's own name is examined unresolved, so a
    // chosen link is refused below.
    const auto parentPath = std::filesystem::canonical(url.parent_path(), error);
    if (error) return failed(PSCDataError::io);
    Descriptor parent(::open(parentPath.c_str(), kFolderFlags));
    if (parent.get() < 0) return failed(PSCDataError::io);
    struct stat status {};
    if (::fstatat(parent.get(), raw.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failed(PSCDataError::io);
    const bool directory = S_ISDIR(status.st_mode);
    if (!directory && !S_ISREG(status.st_mode)) return failed(PSCDataError::invalidPath);
    // `parent` closes at the end of this round, so a file root keeps a duplicate of it to open the
    // file from later.
    Descriptor held(directory ? ::openat(parent.get(), raw.c_str(), kFolderFlags)
                              : ::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
    if (held.get() < 0) return failed(PSCDataError::io);

    auto root = std::make_unique<Root>();
    root->descriptor = held.release();
    root->name = name;
    root->directory = directory;
    root->identity = AppleTransferIdentity::of(status);
    if (directory) {
      Walker walker{permit, *root, tally.entries, tally.files, tally.folders, tally.bytes};
      if (auto walked = walker.walk(root->descriptor, {}); !walked) return failed(walked.error());
    } else {
      if (tally.entries >= maxEntries || status.st_size < 0 || status.st_size > kMaxFile)
        return failed(PSCDataError::limit);
      ++tally.files;
      ++tally.entries;
      tally.bytes += static_cast<std::uint64_t>(status.st_size);
      // The single component is the raw file name, so openParent has no folder to descend and
      // returns the held parent directly.
      root->entries.push_back({{raw}, false, root->identity});
    }
    plan->roots_.push_back(std::move(root));
  }
  plan->fileCount_ = tally.files;
  plan->directoryCount_ = tally.folders;
  plan->totalBytes_ = tally.bytes;
  return plan;
}

// ---------------------------------------------------------------- later checks

std::expected<void, PSCDataError> AppleUploadTreePlan::checkDirectory(int descriptor,
                                                                      const AppleTransferIdentity& expected) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !sameFolder(status, expected)) return failed(PSCDataError::stale);
  return {};
}

// For {"a", "b", "c.txt"} this opens a, then b inside it, and returns b's descriptor without
// touching c.txt. It starts from a duplicate so that the root keeps its own descriptor open.
std::expected<int, PSCDataError> AppleUploadTreePlan::openParent(const Root& root, const Entry& entry) const {
  Descriptor current(::fcntl(root.descriptor, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return failed(PSCDataError::io);
  // For a file root the descriptor is the parent folder, whose identity is not recorded, so there
  // is nothing to compare.
  if (root.directory) {
    if (auto checked = checkDirectory(current.get(), root.identity); !checked) return failed(checked.error());
  }
  std::vector<std::string> walked;
  for (std::size_t i = 0; i + 1 < entry.components.size(); ++i) {
    Descriptor next(::openat(current.get(), entry.components[i].c_str(), kFolderFlags));
    if (next.get() < 0) return failed(PSCDataError::stale);
    current = std::move(next);
    walked.push_back(entry.components[i]);
    const auto recorded = root.directories.find(pathKey(walked));
    if (recorded == root.directories.end()) return failed(PSCDataError::stale);
    if (auto checked = checkDirectory(current.get(), recorded->second); !checked) return failed(checked.error());
  }
  return current.release();
}

std::expected<void, PSCDataError> AppleUploadTreePlan::validate(std::size_t rootIndex, std::size_t entryIndex) const {
  const Root& root = *roots_[rootIndex];
  const Entry& entry = root.entries[entryIndex];
  // A root folder has no parent in the plan, so it is checked through its own pinned descriptor.
  if (root.directory && entry.components.empty()) return checkDirectory(root.descriptor, entry.identity);
  if (entry.components.empty()) return failed(PSCDataError::stale);
  auto parent = openParent(root, entry);
  if (!parent) return failed(parent.error());
  Descriptor held(*parent);
  struct stat status {};
  if (::fstatat(held.get(), entry.components.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return failed(PSCDataError::stale);
  const bool kind = entry.directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
  if (!kind || AppleTransferIdentity::of(status) != entry.identity) return failed(PSCDataError::stale);
  return {};
}

// Direct children are one component longer and share the whole prefix: {"a"} matches {"a", "b"}
// but not {"a", "b", "c"}. The results are copies in walk order.
std::vector<AppleUploadTreePlan::Entry> AppleUploadTreePlan::children(std::size_t rootIndex,
                                                                      std::size_t entryIndex) const {
  const Root& root = *roots_[rootIndex];
  const auto& prefix = root.entries[entryIndex].components;
  std::vector<Entry> out;
  for (const auto& entry : root.entries) {
    if (entry.components.size() == prefix.size() + 1 &&
        std::equal(prefix.begin(), prefix.end(), entry.components.begin()))
      out.push_back(entry);
  }
  return out;
}

std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> AppleUploadTreePlan::stream(
    std::size_t rootIndex, std::size_t entryIndex, AppleTransferStream::Check permit,
    AppleTransferStream::Check preparationCancelled) const {
  const Root& root = *roots_[rootIndex];
  const Entry& entry = root.entries[entryIndex];
  if (entry.directory || entry.components.empty()) return failed(PSCDataError::invalidPath);
  auto parent = openParent(root, entry);
  if (!parent) return failed(parent.error());
  Descriptor held(*parent);
  // O_NONBLOCK keeps the open from waiting if the name has become a pipe; prepare then refuses it
  // as not a regular file.
  const int file = ::openat(held.get(), entry.components.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return failed(PSCDataError::stale);
  // Passing the walked identity as the expected one makes prepare refuse a file that changed since
  // the walk. prepare also takes over the descriptor, on failure too.
  return AppleTransferStream::prepare(
      {file, PSCUnicode::nfc(entry.components.back()), entry.identity, std::move(permit), std::move(preparationCancelled)});
}

}  // namespace velmora
