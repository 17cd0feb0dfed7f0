/*
 * Carries out file operations inside one folder that is held open by descriptor. A requested path
 * is split into checked names, `walk` opens them one by one without following links, and the
 * operation then acts on the last name relative to its parent's descriptor. Before and after the
 * sensitive steps the code asks whether the lease and the grant still hold and whether the root
 * and the folders are still those that were opened. A withdrawn grant or a moved root clears
 * `enabled_`, and later checks then refuse.
 */
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Files/AppleReceivedModes.hpp"
#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {
namespace {

using Identity = PSCSharedFileRoot::Identity;
using Kind = PSCSharedFileRoot::Kind;

// O_NOFOLLOW guards only the last part of a path. That is enough here because folders below the
// root are opened one name at a time.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Collecting a tree recurses and keeps one folder open per level, and this bounds both. The target
// has depth 0, so an entry at depth 32 is accepted and one at 33 ends in `limit`.
constexpr std::size_t maxDeleteDepth = 32;

// A link met by a no-follow open shows up as ELOOP or ENOTDIR, so both count as a bad path, like a
// missing name.
PSCDataError failure(int error) {
  switch (error) {
    case EPERM:
    case EACCES: return PSCDataError::denied;
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return PSCDataError::invalidPath;
    case EEXIST:
    case ENOTEMPTY: return PSCDataError::exists;
    default: return PSCDataError::io;
  }
}

// Only the type bits of the mode are kept, so changing a folder's permissions leaves its identity
// equal, while another type under the same inode number does not match.
Identity identityOf(const struct stat& status) {
  return Identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                  static_cast<std::uint32_t>(status.st_mode & S_IFMT)};
}

Kind kindOf(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return Kind::directory;
  if (S_ISREG(status.st_mode)) return Kind::regular;
  if (S_ISLNK(status.st_mode)) return Kind::symbolicLink;
  return Kind::other;
}

// No-follow status of a name in an open folder.
std::expected<struct stat, PSCDataError> statusOf(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failure(errno));
  return status;
}

// Now on the monotonic clock, in the nanoseconds the last confirmed look at the root's place keeps.
std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// --- Construction and the lease -------------------------------------------------------------------

PSCSharedFileRoot::PSCSharedFileRoot(Authorize authorize, std::filesystem::path rootPath, int descriptor,
                                     Identity identity, bool writable)
    : authorize_(std::move(authorize)),
      rootPath_(std::move(rootPath)),
      descriptor_(descriptor),
      identity_(identity),
      writable_(writable) {}

PSCSharedFileRoot::~PSCSharedFileRoot() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::shared_ptr<PSCSharedFileRoot>, PSCDataError> PSCSharedFileRoot::open(
    const std::filesystem::path& folder, bool writable, Authorize authorized) {
  if (!authorized || !authorized()) return std::unexpected(PSCDataError::denied);
  if (folder.empty() || !folder.is_absolute()) return std::unexpected(PSCDataError::denied);
  char resolved[PATH_MAX];
  // Links in the chosen path are resolved once, here. The resolved path is what later looks
  // compare, so a link put in its place afterwards is noticed.
  if (!::realpath(folder.c_str(), resolved)) return std::unexpected(failure(errno));
  const int fd = ::open(resolved, folderFlags);
  if (fd < 0) return std::unexpected(failure(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    ::close(fd);
    return std::unexpected(PSCDataError::denied);
  }
  std::shared_ptr<PSCSharedFileRoot> root(
      new PSCSharedFileRoot(std::move(authorized), resolved, fd, identityOf(info), writable));
  // The path may have changed between `realpath` and `open`. This first full look compares it with
  // the opened folder and records the time that later looks may reuse.
  if (!root->authorized()) return std::unexpected(PSCDataError::denied);
  return root;
}

bool PSCSharedFileRoot::authorized() const { return granted(true); }

// Unlike `authorized`, this accepts a look at the path that is younger than `placeReuse`, which
// spares a system call on frequent checks.
bool PSCSharedFileRoot::stillAuthorized() const { return granted(true, true); }

// The lock covers only the flag and is released while the grant is asked, so the callback may
// itself call `revoke` without a deadlock. One refusal clears the flag, and a later yes from the
// callback does not bring the lease back.
bool PSCSharedFileRoot::granted(bool checkPlace, bool reusePlace) const {
  {
    std::lock_guard guard(leaseLock_);
    if (!enabled_) return false;
  }
  if (authorize_() && (!checkPlace || samePlace(reusePlace))) return true;
  std::lock_guard guard(leaseLock_);
  enabled_ = false;
  return false;
}

bool PSCSharedFileRoot::samePlace(bool reuse) const {
  const std::int64_t now = steadyNanos();
  if (reuse) {
    const std::int64_t confirmed = placeConfirmed_.load(std::memory_order_acquire);
    // Zero means no look has passed yet. Another thread may have stored a time later than `now`;
    // the path is then simply looked at again.
    if (confirmed != 0 && now >= confirmed && now - confirmed < placeReuse) return true;
  }
  // A folder moved, replaced or re-linked since it was opened is no longer the one the user chose.
  struct stat info {};
  if (::lstat(rootPath_.c_str(), &info) != 0 || identityOf(info) != identity_) return false;
  // `now` was read before the look, so the reuse period runs from slightly before it and errs on
  // the short side.
  placeConfirmed_.store(now, std::memory_order_release);
  return true;
}

// Only the flag changes here. The descriptor stays open until the last owner lets go, and running
// work stops at its next check.
void PSCSharedFileRoot::revoke() {
  std::lock_guard guard(leaseLock_);
  enabled_ = false;
}

std::string PSCSharedFileRoot::description() const {
  std::lock_guard guard(leaseLock_);
  return std::string("PSCSharedFileRoot(root: <selected folder>, writable: ") + (writable_ ? "true" : "false") +
         ", active: " + (enabled_ ? "true" : "false") + ")";
}

std::expected<void, PSCDataError> PSCSharedFileRoot::check(bool write) const {
  if (!stillAuthorized() || (write && !writable_)) return std::unexpected(PSCDataError::denied);
  // The path's own status, not followed, tells a moved, replaced or re-linked folder as an open of
  // it would (a link or another type differs in identity), in one call instead of three: this runs
  // four times for every chunk written.
  struct stat info {};
  const bool same = ::lstat(rootPath_.c_str(), &info) == 0 && identityOf(info) == identity_;
  // Renews the time that `stillAuthorized` reuses, so the call below normally asks the grant again
  // without another look at the path.
  if (same) placeConfirmed_.store(steadyNanos(), std::memory_order_release);
  if (!same || !stillAuthorized()) {
    // The look at the place above may have been an earlier one: a folder no longer at its path is
    // refused as when that look is fresh.
    const bool moved = !same && !samePlace(false);
    std::lock_guard guard(leaseLock_);
    enabled_ = false;  // moved or replaced: never trusted again
    // `denied` means that a second, fresh look also found the folder gone from its path. `stale`
    // covers a grant withdrawn in between and a path that was back in place on the second look.
    // The lease ends in both cases.
    return std::unexpected(moved ? PSCDataError::denied : PSCDataError::stale);
  }
  return {};
}

// --- Directories ----------------------------------------------------------------------------------

PSCSharedFileRoot::Directory::Directory(std::shared_ptr<const PSCSharedFileRoot> owner, int descriptor,
                                        std::vector<std::string> names, Identity identity,
                                        std::shared_ptr<Directory> parent)
    : owner_(std::move(owner)),
      descriptor_(descriptor),
      names_(std::move(names)),
      identity_(identity),
      parent_(std::move(parent)) {}

PSCSharedFileRoot::Directory::~Directory() {
  ::close(descriptor_);
  // Unchain iteratively: a deep chain must not recurse through destructors.
  auto next = std::move(parent_);
  // A count of one means that nobody else uses this ancestor. Taking its parent away first lets
  // its destructor close a single descriptor and return; an ancestor still in use keeps the rest
  // of the chain.
  while (next && next.use_count() == 1) {
    auto after = std::move(next->parent_);
    next = std::move(after);
  }
}

std::expected<void, PSCDataError> PSCSharedFileRoot::Directory::validate(bool write) const {
  // The root is checked once around the whole chain, not per level: a deep folder is validated
  // for every chunk written into it.
  if (auto checked = owner_->check(write); !checked) return checked;
  // Each level is tested twice: its descriptor must still show the recorded identity, and its name
  // in the parent must still lead to that same folder. For /a/b this looks up b in a, then a in
  // the root, and stops at the root, which has no parent.
  for (const Directory* level = this; level; level = level->parent_.get()) {
    struct stat own {};
    if (::fstat(level->descriptor_, &own) != 0 || identityOf(own) != level->identity_)
      return std::unexpected(PSCDataError::stale);
    if (!level->parent_ || level->names_.empty()) break;
    struct stat named {};
    if (::fstatat(level->parent_->descriptor_, level->names_.back().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        identityOf(named) != level->identity_)
      return std::unexpected(PSCDataError::stale);
  }
  // Repeated because the root may have moved, or the grant may have gone, while the levels were
  // being read.
  return owner_->check(write);
}

bool PSCSharedFileRoot::RecentLook::fresh() const {
  const std::int64_t at = at_.load(std::memory_order_acquire);
  const std::int64_t now = steadyNanos();
  // The same rule as for the root's place: zero is never fresh, and neither is a time later than
  // now.
  return at != 0 && now >= at && now - at < placeReuse;
}

void PSCSharedFileRoot::RecentLook::passed() { at_.store(steadyNanos(), std::memory_order_release); }

// The whole chain is walked only when the last look has expired; in between, the lease, the grant
// and the write permission are still asked. A failed walk is not recorded, so the next call walks
// again.
std::expected<void, PSCDataError> PSCSharedFileRoot::Directory::validateRecent(bool write, RecentLook& look) const {
  if (!look.fresh()) {
    auto valid = validate(write);
    if (valid) look.passed();
    return valid;
  }
  if (!owner_->stillAuthorized() || (write && !owner_->writable())) return std::unexpected(PSCDataError::denied);
  return {};
}

std::expected<std::shared_ptr<PSCSharedFileRoot::Directory>, PSCDataError> PSCSharedFileRoot::rootDirectory()
    const {
  if (auto checked = check(false); !checked) return std::unexpected(checked.error());
  // The Directory closes its descriptor when it goes, so it gets a duplicate and the root keeps
  // its own.
  const int fd = ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PSCDataError::io);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || identityOf(info) != identity_) {
    ::close(fd);
    return std::unexpected(PSCDataError::stale);
  }
  // No names and no parent mark the top of a chain, which is where `validate` stops climbing.
  return std::shared_ptr<Directory>(new Directory(shared_from_this(), fd, {}, identity_, nullptr));
}

std::expected<std::shared_ptr<PSCSharedFileRoot::Directory>, PSCDataError> PSCSharedFileRoot::child(
    const std::shared_ptr<Directory>& directory, const std::string& name) const {
  if (auto valid = directory->validate(false); !valid) return std::unexpected(valid.error());
  // The kernel would accept a longer path here, so `name` must be a single entry name. Callers
  // take it from `components` or from a folder listing.
  const int fd = ::openat(directory->descriptor_, name.c_str(), folderFlags);
  if (fd < 0) return std::unexpected(failure(errno));
  struct stat info {};
  // Another device number means that something is mounted there. Refusing it keeps the work on the
  // root's own file system.
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != identity_.device) {
    ::close(fd);
    return std::unexpected(PSCDataError::invalidPath);
  }
  auto names = directory->names_;
  names.push_back(name);
  auto made = std::shared_ptr<Directory>(new Directory(shared_from_this(), fd, std::move(names), identityOf(info),
                                                       directory));
  // The entry may have been replaced around the open. This compares the name in the parent with
  // the folder that was really opened.
  if (auto valid = made->validate(false); !valid) return std::unexpected(valid.error());
  return made;
}

// Each opened folder holds its parent, so the result keeps the whole chain open for `validate`.
// The first failure ends the loop and is returned; `count` must not exceed the number of names.
std::expected<std::shared_ptr<PSCSharedFileRoot::Directory>, PSCDataError> PSCSharedFileRoot::walk(
    const std::vector<std::string>& names, std::size_t count) const {
  auto directory = rootDirectory();
  for (std::size_t i = 0; directory && i < count; ++i) directory = child(*directory, names[i]);
  return directory;
}

std::expected<std::vector<std::string>, PSCDataError> PSCSharedFileRoot::components(std::string_view path) {
  if (path.size() > maxPathBytes) return std::unexpected(PSCDataError::limit);
  if (auto field = PSCFileWire::path(path); !field) return std::unexpected(field.error());
  std::string text(path);
  // Backslashes count as separators, so \Docs\a.txt and /Docs/a.txt both give Docs and a.txt.
  // Replacing them first also lets the next test refuse a leading double backslash.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (!text.starts_with('/') || text.starts_with("//")) return std::unexpected(PSCDataError::invalidPath);
  if (text == "/") return std::vector<std::string>{};
  std::string_view rest(text);
  // One trailing slash is tolerated: /a/ gives the single name a.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  rest.remove_prefix(1);
  std::vector<std::string> names;
  for (;;) {
    const auto slash = rest.find('/');
    names.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (names.empty() || names.size() > maxNames) return std::unexpected(PSCDataError::limit);
  // Names are checked after the split, so each is judged exactly as it will be handed to the
  // kernel.
  for (const auto& name : names)
    if (auto valid = PSCFileWire::filename(name); !valid) return std::unexpected(valid.error());
  return names;
}

// Opens everything but the last name, which is returned without being looked up, since a new
// folder or an upload does not exist yet. For /a/b.txt the result is the open folder /a and the
// name b.txt.
std::expected<std::pair<std::shared_ptr<PSCSharedFileRoot::Directory>, std::string>, PSCDataError>
PSCSharedFileRoot::parent(std::string_view path) const {
  auto names = components(path);
  if (!names) return std::unexpected(names.error());
  // The shared folder itself is never deleted, renamed, created or written as a file.
  if (names->empty()) return std::unexpected(PSCDataError::denied);
  auto folder = walk(*names, names->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  return std::pair{std::move(*folder), std::move(names->back())};
}

// --- Listing --------------------------------------------------------------------------------------

std::expected<std::vector<PSCSharedFileRoot::Node>, PSCDataError> PSCSharedFileRoot::list(
    std::string_view path) const {
  auto names = components(path);
  if (!names) return std::unexpected(names.error());
  auto folder = walk(*names, names->size());
  if (!folder) return std::unexpected(folder.error());
  return children(**folder);
}

std::expected<std::vector<PSCSharedFileRoot::Node>, PSCDataError> PSCSharedFileRoot::children(
    const Directory& directory) const {
  if (auto valid = directory.validate(false); !valid) return std::unexpected(valid.error());
  // Opening "." gives the listing its own read position. A duplicated descriptor would share one,
  // and a second listing would start where the first had ended.
  const int fd = ::openat(directory.descriptor(), ".", folderFlags);
  if (fd < 0) return std::unexpected(PSCDataError::io);
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return std::unexpected(PSCDataError::io);
  }
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};

  // Entries are read through the folder's descriptor and the folder is validated before and after
  // the read; validating it per entry made a listing cost a dozen calls per entry.
  std::vector<Node> nodes;
  for (;;) {
    // Per entry only the grant: the folder's place is checked by the validations around the read.
    if (!granted(false)) return std::unexpected(PSCDataError::denied);
    // `readdir` returns null both at the end and on failure, and only errno tells them apart, so
    // it must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) return std::unexpected(PSCDataError::io);
      break;
    }
    const std::string name(entry->d_name);
    if (name.empty()) return std::unexpected(PSCDataError::malformed);
    if (name == "." || name == "..") continue;
    // A folder with too many entries is an error and not a shortened list, so the caller cannot
    // mistake a part for the whole.
    if (nodes.size() >= maxEntries) return std::unexpected(PSCDataError::limit);
    struct stat status {};
    if (::fstatat(directory.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was read: not there any more
      return std::unexpected(failure(errno));
    }
    Node node{name, kindOf(status), static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0)),
              static_cast<std::int64_t>(status.st_mtim.tv_sec), std::nullopt};
    // One entry that cannot be served must not hide the rest of the folder: it lists as `other`,
    // and whatever would enter it still fails.
    if (static_cast<std::uint64_t>(status.st_dev) != identity_.device || status.st_size < 0)
      node.refusal = PSCDataError::invalidPath;
    else if (!PSCUnicode::isValidUTF8(name))
      node.refusal = PSCDataError::invalidUTF8;
    if (node.refusal) node.kind = Kind::other;
    nodes.push_back(std::move(node));
  }
  if (auto valid = directory.validate(false); !valid) return std::unexpected(valid.error());
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) {
                                          // Bytes compare as unsigned, because a signed char would
                                          // put the bytes of non-ASCII names before ASCII. With
                                          // the cast, z (0x7A) sorts before é (0xC3 0xA9).
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  return nodes;
}

// --- Delete ---------------------------------------------------------------------------------------

namespace {

// What the first pass saw of one entry. The parent is kept as names and not as an open folder, so
// descriptors do not pile up. `file` stays empty for a folder: emptying it changes its own status,
// so only its identity can be compared later.
struct DeleteItem {
  std::vector<std::string> parentNames;
  std::string name;
  Identity identity;
  std::optional<AppleTransferIdentity> file;
  Kind kind;
};

}  // namespace

// Runs in two passes. `visit` first collects the whole tree without changing it, so an entry that
// cannot be deleted refuses the request before anything is gone. The second pass then checks each
// entry again and removes it; a failure there also reports how many were already removed.
std::expected<std::size_t, PSCSharedFileRoot::DeleteFailure> PSCSharedFileRoot::remove(std::string_view path) const {
  auto refuse = [](PSCDataError cause, std::size_t removed = 0) {
    return std::unexpected(DeleteFailure{cause, removed});
  };
  auto target = parent(path);
  if (!target) return refuse(target.error());
  if (auto valid = target->first->validate(true); !valid) return refuse(valid.error());

  std::vector<DeleteItem> items;
  std::function<std::expected<void, PSCDataError>(const std::shared_ptr<Directory>&, const std::string&,
                                                  std::size_t)>
      visit = [&](const std::shared_ptr<Directory>& folder, const std::string& name,
                  std::size_t depth) -> std::expected<void, PSCDataError> {
    if (depth > maxDeleteDepth || items.size() >= maxEntries) return std::unexpected(PSCDataError::limit);
    if (auto valid = folder->validate(false); !valid) return valid;
    auto status = statusOf(folder->descriptor(), name);
    if (!status) return std::unexpected(status.error());
    if (static_cast<std::uint64_t>(status->st_dev) != identity_.device || status->st_size < 0)
      return std::unexpected(PSCDataError::invalidPath);
    const Kind kind = kindOf(*status);
    std::optional<AppleTransferIdentity> file;
    // A regular file with a second hard link matches neither this branch nor the next, and is
    // refused below together with devices, pipes and sockets.
    if (kind == Kind::regular && status->st_nlink == 1) {
      file = AppleTransferIdentity::of(*status);
    } else if (kind == Kind::symbolicLink) {
      file = AppleTransferIdentity::of(*status);  // the link itself goes, never its target
    } else if (kind != Kind::directory) {
      return std::unexpected(PSCDataError::invalidPath);
    }
    // The folder is recorded before its contents and moved behind them afterwards. If a holds the
    // file x and the folder b with y inside, the list grows as a, b, y, becomes a, y, b, then
    // gains x, and ends as y, b, x, a.
    const std::size_t index = items.size();
    items.push_back(DeleteItem{folder->names_, name, identityOf(*status), file, kind});
    if (kind != Kind::directory) return {};
    auto opened = child(folder, name);
    if (!opened) return std::unexpected(opened.error());
    auto nodes = children(**opened);
    if (!nodes) return std::unexpected(nodes.error());
    for (const auto& node : *nodes) {
      // An entry that cannot be served could not be removed either, and its folder would never
      // become empty, so the whole request stops here.
      if (node.refusal) return std::unexpected(*node.refusal);
      if (auto visited = visit(*opened, node.name, depth + 1); !visited) return visited;
    }
    // Contents first, then the folder.
    auto item = std::move(items[index]);
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    items.push_back(std::move(item));
    return {};
  };
  if (auto collected = visit(target->first, target->second, 0); !collected) return refuse(collected.error());
  // Lets go of the folders used for collecting; the second pass opens every parent again from the
  // root.
  target->first.reset();

  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    auto folder = walk(item.parentNames, item.parentNames.size());
    // Items before `i` are already gone, so the index is also the number removed.
    if (!folder) return refuse(folder.error(), i);
    if (auto valid = (*folder)->validate(true); !valid) return refuse(valid.error(), i);
    auto status = statusOf((*folder)->descriptor(), item.name);
    if (!status) return refuse(status.error(), i);
    if (static_cast<std::uint64_t>(status->st_dev) != identity_.device || status->st_size < 0)
      return refuse(PSCDataError::invalidPath, i);
    // Another object under the same name since the first pass is left alone. For files and links
    // the stricter comparison follows.
    if (identityOf(*status) != item.identity) return refuse(PSCDataError::stale, i);
    if (item.file && AppleTransferIdentity::of(*status) != *item.file) return refuse(PSCDataError::stale, i);
    // The full look at the root comes last, directly before the step that cannot be undone.
    if (!authorized()) return refuse(PSCDataError::stale, i);
    // A folder that gained an entry since the first pass is not empty, so the call fails, the new
    // entry stays and the caller gets `exists`.
    if (::unlinkat((*folder)->descriptor(), item.name.c_str(), item.kind == Kind::directory ? AT_REMOVEDIR : 0) != 0)
      return refuse(failure(errno), i);
  }
  return items.size();
}

// --- Make folder and rename -----------------------------------------------------------------------

std::expected<void, PSCDataError> PSCSharedFileRoot::makeDirectory(std::string_view path) const {
  auto target = parent(path);
  if (!target) return std::unexpected(target.error());
  auto& [folder, name] = *target;
  if (auto valid = folder->validate(true); !valid) return valid;
  // A staging folder stays private until its tree is verified and renamed; what is made inside it
  // is reachable only through it, and takes the user's usual mode.
  const mode_t mode = PSCFileStagingName::isStaging(name) ? 0700 : 0777;
  // The process umask still applies: 0777 under a umask of 022 becomes 0755. A name already taken
  // fails with `exists`.
  if (::mkdirat(folder->descriptor(), name.c_str(), mode) != 0) return std::unexpected(failure(errno));
  // The folder is not removed again if this check fails, so an error from here can mean that it
  // was made.
  return folder->validate(true);
}

std::expected<void, PSCDataError> PSCSharedFileRoot::rename(std::string_view from, std::string_view to) const {
  auto source = parent(from);
  if (!source) return std::unexpected(source.error());
  auto target = parent(to);
  if (!target) return std::unexpected(target.error());
  auto& [sourceFolder, sourceName] = *source;
  auto& [targetFolder, targetName] = *target;
  if (auto valid = sourceFolder->validate(false); !valid) return valid;
  // This first status decides whether the item may be moved at all; the second one below proves
  // that it is still the same item after both folders were validated.
  auto first = statusOf(sourceFolder->descriptor(), sourceName);
  if (!first) return std::unexpected(first.error());
  if (static_cast<std::uint64_t>(first->st_dev) != identity_.device || first->st_size < 0)
    return std::unexpected(PSCDataError::invalidPath);
  // Only folders and files with a single link can be renamed. Links, which `remove` accepts, are
  // refused here.
  if (!S_ISDIR(first->st_mode) && !(S_ISREG(first->st_mode) && first->st_nlink == 1))
    return std::unexpected(PSCDataError::invalidPath);
  if (auto valid = sourceFolder->validate(true); !valid) return valid;
  if (auto valid = targetFolder->validate(true); !valid) return valid;
  if (auto valid = sourceFolder->validate(false); !valid) return valid;
  auto second = statusOf(sourceFolder->descriptor(), sourceName);
  if (!second) return std::unexpected(second.error());
  if (second->st_dev != first->st_dev || second->st_size < 0) return std::unexpected(PSCDataError::invalidPath);
  if (identityOf(*second) != identityOf(*first) || !authorized()) return std::unexpected(PSCDataError::stale);
  if (S_ISDIR(second->st_mode) && PSCFileStagingName::isStaging(sourceName)) {
    // A verified tree leaves its staging name: it opens up as it takes its final one.
    const int fd = ::openat(sourceFolder->descriptor(), sourceName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure(errno));
    struct stat opened {};
    // The mode is changed through the opened descriptor, once it has proved to be the same folder,
    // so another folder that took the name meanwhile is not touched.
    const bool same = ::fstat(fd, &opened) == 0 && identityOf(opened) == identityOf(*second) &&
                      ::fchmod(fd, AppleReceivedModes::folder()) == 0;
    ::close(fd);
    if (!same) return std::unexpected(PSCDataError::stale);
  }
  // RENAME_NOREPLACE makes the test for an existing target and the move one atomic step. A taken
  // name comes back as `exists` and nothing is overwritten.
  if (::renameat2(sourceFolder->descriptor(), sourceName.c_str(), targetFolder->descriptor(), targetName.c_str(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(failure(errno));
  return {};
}

// --- Uploads --------------------------------------------------------------------------------------

PSCSharedFileRoot::Receive::Receive(std::shared_ptr<Directory> directory, std::unique_ptr<AppleTransferSink> sink,
                                    Permitted permitted)
    : directory_(std::move(directory)), sink_(std::move(sink)), permitted_(std::move(permitted)) {}

PSCSharedFileRoot::Receive::~Receive() = default;

bool PSCSharedFileRoot::Receive::abort() { return sink_->abort(); }

std::expected<std::unique_ptr<PSCSharedFileRoot::Receive>, PSCDataError> PSCSharedFileRoot::receive(
    std::string_view path, Permitted permitted) const {
  auto target = parent(path);
  if (!target) return std::unexpected(target.error());
  auto& [folder, name] = *target;
  if (auto valid = folder->validate(true); !valid) return std::unexpected(valid.error());
  // The sink gets a duplicate, so `folder` keeps its own descriptor for the checks made on later
  // chunks.
  const int fd = ::fcntl(folder->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(PSCDataError::io);
  auto sink = AppleTransferSink::make(fd, name);
  if (!sink) return std::unexpected(sink.error());
  // The folder may have been moved while the sink was being made; the upload is then dropped
  // before any data arrives.
  if (auto valid = folder->validate(true); !valid) {
    (*sink)->abort();
    return std::unexpected(valid.error());
  }
  return std::unique_ptr<Receive>(new Receive(std::move(folder), std::move(*sink), std::move(permitted)));
}

// Permission and folder are checked on both sides of the write, so a chunk written while either
// went away is reported as an error. Both checks share `look_`, so the chain is usually walked
// once per `placeReuse` and not twice per chunk.
std::expected<void, PSCDataError> PSCSharedFileRoot::Receive::append(ByteView data, std::uint64_t offset) {
  if (!permitted_ || !permitted_()) return std::unexpected(PSCDataError::denied);
  if (auto valid = directory_->validateRecent(true, look_); !valid) return valid;
  if (auto appended = sink_->append(data, offset); !appended) return appended;
  // Counts what the sink accepted, even when a check below then fails.
  received_ += data.size();
  if (auto valid = directory_->validateRecent(true, look_); !valid) return valid;
  if (!permitted_()) return std::unexpected(PSCDataError::denied);
  return {};
}

std::expected<std::string, PSCDataError> PSCSharedFileRoot::Receive::commit(std::uint64_t size,
                                                                            std::uint32_t checksum) {
  if (!permitted_ || !permitted_()) return std::unexpected(PSCDataError::denied);
  // The full validation is used here and not a recent look, because the file is about to take its
  // final place.
  if (auto valid = directory_->validate(true); !valid) return std::unexpected(valid.error());
  // The sink receives the same test to ask during its own commit. The function captures `this`, so
  // it must not outlive this Receive.
  return sink_->commit(size, checksum, [this] { return permitted_() && directory_->validate(true).has_value(); });
}

// --- Downloads ------------------------------------------------------------------------------------

std::expected<AppleTransferStream::Opened, PSCDataError> PSCSharedFileRoot::openSource(std::string_view path,
                                                                                       Permitted permitted) const {
  auto target = parent(path);
  if (!target) return std::unexpected(target.error());
  auto [folder, name] = std::move(*target);
  if (auto valid = folder->validate(false); !valid) return std::unexpected(valid.error());
  auto status = statusOf(folder->descriptor(), name);
  if (!status) return std::unexpected(status.error());
  // Folders, links, special and hard-linked files are never sent.
  if (static_cast<std::uint64_t>(status->st_dev) != identity_.device || status->st_size < 0 ||
      !S_ISREG(status->st_mode) || status->st_nlink != 1)
    return std::unexpected(PSCDataError::invalidPath);
  // O_NONBLOCK matters if a pipe took the name after the status above: a plain open would wait for
  // a writer.
  const int fd = ::openat(folder->descriptor(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno));
  // Taken from the status before the open, so the opened file can be compared with the entry that
  // passed the tests above.
  const auto expected = AppleTransferIdentity::of(*status);
  auto self = shared_from_this();
  AppleTransferStream::Opened opened;
  opened.descriptor = fd;
  opened.name = name;
  opened.expected = expected;
  // The folders and the entry are looked at again at most every placeReuse: between looks the
  // stream's identity tests on the open file catch a changed file at the next chunk, and the lease
  // and the grant are asked every time.
  auto look = std::make_shared<RecentLook>();
  // The function holds the root and the folder chain, so their descriptors stay open as long as
  // the stream keeps it. Copies share one `look`, and a failed look is not recorded, so the next
  // call tests everything again.
  opened.permit = [self, folder, name, expected, permitted, look] {
    if (!permitted || !permitted()) return false;
    if (look->fresh()) return self->stillAuthorized();
    if (!folder->validate(false)) return false;
    struct stat now {};
    const bool same = ::fstatat(folder->descriptor(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      static_cast<std::uint64_t>(now.st_dev) == self->identity_.device && now.st_size >= 0 &&
                      S_ISREG(now.st_mode) && now.st_nlink == 1 && AppleTransferIdentity::of(now) == expected &&
                      self->stillAuthorized();
    if (same) look->passed();
    return same;
  };
  // While the stream is being prepared only the lease and the caller's permission are asked,
  // without walking the folders.
  opened.preparationCancelled = [self, permitted] { return !self->stillAuthorized() || !permitted || !permitted(); };
  return opened;
}

std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> PSCSharedFileRoot::openStream(
    std::string_view path, Permitted permitted) const {
  // `permitted` ends up inside the source's callbacks, so it can still be asked after this call
  // has returned.
  auto opened = openSource(path, std::move(permitted));
  if (!opened) return std::unexpected(opened.error());
  return AppleTransferStream::prepare(std::move(*opened));
}

}  // namespace velmora
