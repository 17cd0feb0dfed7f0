#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Files/TransferDigest.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// One regular file leaving this machine: read once whole to learn the SHA-256 and CRC-32 it
// announces, then handed out chunk by chunk in order, its identity re-checked around every read
// and the bytes sent hashed again, so a file changed mid-transfer ends the transfer instead of
// arriving as a mixture. Not thread-safe: one owner at a time.
class AppleTransferStream {
 public:
  using Check = std::function<bool()>;
  static constexpr std::size_t chunkSize = 32768;
  static constexpr std::uint64_t maxFile = 4294967296;

  // An opened file not yet read; `prepare` may run on another queue than the one that opened it.
  struct Opened {
    int descriptor = -1;  // owned
    std::string name;
    std::optional<AppleTransferIdentity> expected;
    Check permit;                // asked before every chunk and before validation
    Check preparationCancelled;  // stops the whole-file pass
  };

  // Takes the descriptor (closed on failure). `limit` for a non-regular or over-large file,
  // `stale` for a changed one or a pass stopped by the checks.
  static std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> prepare(Opened opened);
  ~AppleTransferStream();
  AppleTransferStream(const AppleTransferStream&) = delete;
  AppleTransferStream& operator=(const AppleTransferStream&) = delete;

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  const std::string& sha256() const { return sha256_; }
  std::uint32_t crc32() const { return crc32_; }
  const AppleTransferIdentity& identity() const { return identity_; }

  // The next min(32,768, size - offset) bytes; `stale` out of order, past the end, after close,
  // without permission or when the file changed.
  std::expected<Bytes, PSCDataError> readChunk(std::uint64_t offset);
  // After the last chunk: unchanged and nothing beyond (`stale`), same hashes (`integrity`).
  std::expected<void, PSCDataError> validateComplete();
  void close();

 private:
  AppleTransferStream(Opened opened, std::uint64_t size, std::string sha256, std::uint32_t crc32,
                      AppleTransferIdentity identity);

  std::string name_;
  std::uint64_t size_;
  std::string sha256_;
  std::uint32_t crc32_;
  AppleTransferIdentity identity_;
  int descriptor_;
  Check permit_;
  std::uint64_t position_ = 0;
  TransferDigest sent_;
};

}  // namespace velmora
