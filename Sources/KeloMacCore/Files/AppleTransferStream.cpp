/*
 * Serves one open file in two passes. The first pass in prepare reads it to the end and fixes its
 * size, SHA-256 and CRC-32; readChunk then returns the bytes in strictly rising order and hashes
 * them a second time. Both passes compare the descriptor with the identity taken at the start, and
 * validateComplete compares the two sets of hashes once position_ has reached the size. The
 * descriptor belongs to prepare until the stream object is built, and to that object afterwards.
 */
#include "KeloMacCore/Files/AppleTransferStream.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {
namespace {

bool same(int descriptor, const AppleTransferIdentity& identity) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && AppleTransferIdentity::of(status) == identity;
}

// Exactly `count` bytes at `offset`; a short file or an error is a changed file.
std::expected<Bytes, PSCDataError> readAt(int descriptor, std::uint64_t offset, std::size_t count) {
  Bytes out(count);
  std::size_t got = 0;
  while (got < count) {
    // pread leaves the descriptor's own file position alone, so the second pass needs no seek back
    // to the start.
    const ssize_t n = ::pread(descriptor, out.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `count` bytes, so a file cut short is refused instead of
    // giving a partial chunk.
    if (n <= 0) return std::unexpected(PSCDataError::stale);
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Tries to read one byte at `offset`. Only a clean end of file gives true; a byte found there or a
// read error gives false.
bool endsAt(int descriptor, std::uint64_t offset) {
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t n = ::pread(descriptor, &byte, 1, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// Needs offset <= size, since the unsigned subtraction would wrap otherwise. A 70,000-byte file
// gives 32,768, 32,768 and then 4,464.
std::size_t chunkAt(std::uint64_t size, std::uint64_t offset) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(AppleTransferStream::chunkSize, size - offset));
}

}  // namespace

AppleTransferStream::AppleTransferStream(Opened opened, std::uint64_t size, std::string sha256, std::uint32_t crc32,
                                         AppleTransferIdentity identity)
    : name_(std::move(opened.name)),
      size_(size),
      sha256_(std::move(sha256)),
      crc32_(crc32),
      identity_(identity),
      descriptor_(opened.descriptor),
      permit_(std::move(opened.permit)) {}

AppleTransferStream::~AppleTransferStream() { close(); }

std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> AppleTransferStream::prepare(Opened opened) {
  const int fd = opened.descriptor;
  auto refuse = [fd](PSCDataError error) {
    ::close(fd);
    return std::unexpected(error);
  };
  if (auto valid = PSCFileWire::filename(opened.name); !valid) return refuse(valid.error());
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > maxFile)
    return refuse(PSCDataError::limit);
  const auto identity = AppleTransferIdentity::of(status);
  if (opened.expected && *opened.expected != identity) return refuse(PSCDataError::stale);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // A missing permit refuses the file, while a missing preparationCancelled just means the pass
  // cannot be cancelled.
  auto checked = [&] {
    return opened.permit && opened.permit() && !(opened.preparationCancelled && opened.preparationCancelled()) &&
           same(fd, identity);
  };
  TransferDigest digest;
  for (std::uint64_t at = 0; at < size;) {
    if (!checked()) return refuse(PSCDataError::stale);
    auto chunk = readAt(fd, at, chunkAt(size, at));
    if (!chunk) return refuse(chunk.error());
    at += chunk->size();
    digest.update(std::move(*chunk));
  }
  // Covers changes during the last read, and is the only check an empty file gets because the loop
  // never runs for it.
  if (!checked() || !endsAt(fd, size)) return refuse(PSCDataError::stale);
  const std::uint32_t crc = digest.crc32();
  return std::unique_ptr<AppleTransferStream>(
      new AppleTransferStream(std::move(opened), size, digest.sha256(), crc, identity));
}

std::expected<Bytes, PSCDataError> AppleTransferStream::readChunk(std::uint64_t offset) {
  // An empty file has no valid offset here; its owner goes straight to validateComplete.
  if (descriptor_ < 0 || !permit_ || !permit_() || offset != position_ || offset >= size_)
    return std::unexpected(PSCDataError::stale);
  if (!same(descriptor_, identity_)) return std::unexpected(PSCDataError::stale);
  auto chunk = readAt(descriptor_, offset, chunkAt(size_, offset));
  if (!chunk) return chunk;
  // Catches a change made during the read. The chunk is dropped before position_ or the second
  // hash moves, so neither counts bytes that were not handed out.
  if (!same(descriptor_, identity_)) return std::unexpected(PSCDataError::stale);
  sent_.update(*chunk);
  position_ += chunk->size();
  return chunk;
}

std::expected<void, PSCDataError> AppleTransferStream::validateComplete() {
  if (descriptor_ < 0 || !permit_ || !permit_() || position_ != size_) return std::unexpected(PSCDataError::stale);
  if (!same(descriptor_, identity_) || !endsAt(descriptor_, position_)) return std::unexpected(PSCDataError::stale);
  if (sent_.crc32() != crc32_ || sent_.sha256() != sha256_)
    return std::unexpected(PSCDataError::integrity);
  return {};
}

void AppleTransferStream::close() {
  // Setting -1 lets the destructor run after an explicit close without closing the number twice,
  // and makes later reads `stale`.
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace velmora
