#include "KeloMacCore/Files/AppleTransferSnapshot.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Platform/PosixIO.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {
namespace {

struct Opened {
  FileDescriptor folder;
  FileDescriptor file;
  std::string name;
};

// The file `url` names, opened relative to its folder (links in the folder's path resolved) and
// never through a link of its own; the name it is shown under, canonically composed.
std::expected<Opened, PSCDataError> openNamed(const std::filesystem::path& url) {
  if (url.empty() || !url.is_absolute() || !url.has_filename()) return std::unexpected(PSCDataError::invalidPath);
  const std::string raw = url.filename();
  // Invalid UTF-8 is left as it is for the name check to refuse.
  std::string name = PSCUnicode::isValidUTF8(raw) ? PSCUnicode::nfc(raw) : raw;
  if (auto valid = PSCFileWire::filename(name); !valid) return std::unexpected(valid.error());
  char resolved[PATH_MAX];
  if (!::realpath(url.parent_path().c_str(), resolved)) return std::unexpected(PSCDataError::io);
  FileDescriptor folder(::open(resolved, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(PSCDataError::io);
  // Non-blocking, so that a FIFO opens and is then refused as what it is instead of waiting for a writer.
  FileDescriptor file(::openat(folder.get(), raw.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(PSCDataError::io);
  return Opened{std::move(folder), std::move(file), std::move(name)};
}

}  // namespace

std::expected<AppleTransferSnapshot, PSCDataError> AppleTransferSnapshot::make(
    const std::filesystem::path& url, std::optional<AppleTransferIdentity> expected, const AfterRead& afterRead) {
  auto opened = openNamed(url);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->file.get();
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
      static_cast<std::uint64_t>(before.st_size) > maximumMemoryBytes)
    return std::unexpected(PSCDataError::limit);
  const auto identity = AppleTransferIdentity::of(before);
  if (expected && *expected != identity) return std::unexpected(PSCDataError::stale);

  AppleTransferSnapshot snapshot;
  snapshot.name = std::move(opened->name);
  snapshot.data.reserve(static_cast<std::size_t>(before.st_size));
  PSCCRC32 crc;
  Bytes buffer(bufferSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PSCDataError::io);
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    // A file that grows while it is read is still held to the limit.
    if (snapshot.data.size() + count > maximumMemoryBytes) return std::unexpected(PSCDataError::limit);
    const ByteView chunk(buffer.data(), count);
    snapshot.data.insert(snapshot.data.end(), chunk.begin(), chunk.end());
    crc.update(chunk);
    if (afterRead) afterRead(snapshot.data.size());
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0 || AppleTransferIdentity::of(after) != identity ||
      snapshot.data.size() != static_cast<std::uint64_t>(identity.size))
    return std::unexpected(PSCDataError::stale);
  snapshot.sha256 = hexEncode(velmora::sha256(snapshot.data));
  snapshot.crc32 = crc.checksum();
  return snapshot;
}

std::expected<AppleTransferIdentity, PSCDataError> AppleTransferSnapshot::inspect(const std::filesystem::path& url) {
  auto opened = openNamed(url);
  if (!opened) return std::unexpected(opened.error());
  struct stat status {};
  if (::fstat(opened->file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > PSCFileWire::maxFile)
    return std::unexpected(PSCDataError::limit);
  return AppleTransferIdentity::of(status);
}

}  // namespace velmora
