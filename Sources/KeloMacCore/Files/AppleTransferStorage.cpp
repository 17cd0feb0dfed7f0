/*
 * Writes one received file under a random staging name and gives it its final name once size and
 * checksum match. Data arrives through append in strict order, which feeds a running digest
 * alongside the file. The commit syncs the data, asks for permission, widens the mode and renames
 * without replacing. A sink destroyed before its commit removes its own stage.
 */
#include "KeloMacCore/Files/AppleTransferStorage.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "KeloMacCore/Files/AppleDirectorySync.hpp"
#include "KeloMacCore/Files/AppleReceivedModes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

// Renaming a file or changing its mode alters none of these five values, while a write to it
// normally moves the modification time.
AppleTransferIdentity AppleTransferIdentity::of(const struct stat& status) {
  return AppleTransferIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                               static_cast<std::int64_t>(status.st_size),
                               static_cast<std::int64_t>(status.st_mtim.tv_sec),
                               static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

AppleTransferSink::AppleTransferSink(int directory, int file, std::string finalName, std::string stageName)
    : directory_(directory),
      file_(file),
      finalName_(std::move(finalName)),
      stageName_(std::move(stageName)) {}

AppleTransferSink::~AppleTransferSink() { abort(); }

std::expected<std::unique_ptr<AppleTransferSink>, PSCDataError> AppleTransferSink::make(int ownedDirectory,
                                                                                        std::string finalName) {
  // The descriptor belongs to this function from the moment of the call, so each refusal has to
  // close it. Once the sink is constructed, its close takes over.
  auto refuse = [ownedDirectory](PSCDataError error) {
    ::close(ownedDirectory);
    return std::unexpected(error);
  };
  if (auto valid = PSCFileWire::filename(finalName); !valid) return refuse(valid.error());
  struct stat status {};
  if (::fstatat(ownedDirectory, finalName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return refuse(PSCDataError::exists);
  auto id = UUID::random();
  if (!id) return refuse(PSCDataError::io);  // no randomness, no stage
  std::string stage = std::string(stagePrefix) + id->lowercaseString() + std::string(stageSuffix);
  // O_EXCL guarantees a new file rather than one already there, and 0600 keeps it private until
  // the commit.
  const int file =
      ::openat(ownedDirectory, stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) return refuse(PSCDataError::io);
  return std::unique_ptr<AppleTransferSink>(
      new AppleTransferSink(ownedDirectory, file, std::move(finalName), std::move(stage)));
}

std::expected<std::unique_ptr<AppleTransferSink>, PSCDataError> AppleTransferSink::make(
    const std::filesystem::path& destination) {
  if (destination.empty() || !destination.is_absolute() || !destination.has_filename())
    return std::unexpected(PSCDataError::invalidPath);
  std::string name = destination.filename();
  if (auto valid = PSCFileWire::filename(name); !valid) return std::unexpected(valid.error());
  char resolved[PATH_MAX];
  if (!::realpath(destination.parent_path().c_str(), resolved)) return std::unexpected(PSCDataError::io);
  const int folder = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(PSCDataError::io);
  return make(folder, std::move(name));
}

std::expected<void, PSCDataError> AppleTransferSink::append(ByteView data, std::uint64_t offset) {
  // The offset must equal the bytes taken so far, so a gap, a repeat or an overlap is refused.
  if (closed_ || committed_ || offset != received_) return std::unexpected(PSCDataError::integrity);
  // Testing offset first keeps the subtraction from wrapping. With offset at maxFile - 10, 10
  // bytes still fit and 11 are refused.
  if (data.empty() || data.size() > maxAppend || offset > maxFile || data.size() > maxFile - offset)
    return std::unexpected(PSCDataError::integrity);
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (written < data.size()) {
    const ssize_t n = ::write(file_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(PSCDataError::io);
    written += static_cast<std::size_t>(n);
  }
  // Updated only after the whole chunk is written, so the digest and received_ cover the same
  // bytes.
  digest_.update(data);
  received_ += data.size();
  return {};
}

// True while the stage name still leads to the file held open. Otherwise a rename or unlink by
// name would act on somebody else's file.
bool AppleTransferSink::sameStage() const {
  struct stat open {}, named {};
  return ::fstat(file_, &open) == 0 &&
         ::fstatat(directory_, stageName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino && S_ISREG(named.st_mode);
}

std::expected<std::string, PSCDataError> AppleTransferSink::commit(std::uint64_t size, std::uint32_t checksum,
                                                                   const std::function<bool()>& permit) {
  if (closed_ || committed_ || size != received_ || checksum != digest_.crc32())
    return std::unexpected(PSCDataError::integrity);
  // The data is synced before the rename, so the final name cannot become durable ahead of the
  // contents.
  if (!sameStage() || ::fsync(file_) != 0) return std::unexpected(PSCDataError::integrity);
  if (!permit || !permit()) return std::unexpected(PSCDataError::denied);
  // Verified: from now on the file is the user's like any other they made.
  if (::fchmod(file_, AppleReceivedModes::file()) != 0) return std::unexpected(PSCDataError::io);
  // Never a plain rename: a file system that cannot refuse to replace gets no commit at all.
  if (::renameat2(directory_, stageName_.c_str(), directory_, finalName_.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(errno == EEXIST ? PSCDataError::exists : PSCDataError::io);
  // From here on abort no longer unlinks anything, and append and commit both refuse.
  committed_ = true;
  // The folder's sync only makes the new name durable: batched with the other renames in it, off
  // this queue, instead of a second journal commit for every file.
  AppleDirectorySync::shared().request(std::exchange(directory_, -1));
  std::string digest = digest_.sha256();
  close();
  return digest;
}

bool AppleTransferSink::abort() {
  // The destructor calls this too, so it must do nothing after a commit or an earlier abort.
  if (closed_) return true;
  bool clean = true;
  // A file that has taken over the stage name is left alone; false then tells the caller that no
  // stage was removed.
  if (!committed_) clean = sameStage() && ::unlinkat(directory_, stageName_.c_str(), 0) == 0;
  close();
  return clean;
}

void AppleTransferSink::close() {
  if (closed_) return;
  ::close(file_);
  // After a commit this is -1, because the descriptor went to the batched folder sync.
  if (directory_ >= 0) ::close(directory_);
  closed_ = true;
}

}  // namespace velmora
