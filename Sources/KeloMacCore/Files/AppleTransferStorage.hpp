#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KeloMacCore/Files/TransferDigest.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

struct stat;

namespace velmora {


// Who a regular file is: any difference between two readings means it was replaced or modified.
struct AppleTransferIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  static AppleTransferIdentity of(const struct stat& status);
  bool operator==(const AppleTransferIdentity&) const = default;
};

// Writes one arriving file under a hidden stage name next to its final name, hashing as it goes,
// and gives it the final name only by an exclusive rename once size and CRC-32 match. Dropping an
// uncommitted sink removes the stage file, but only while the stage name is still its own file.
// Not thread-safe: one owner queue.
class AppleTransferSink {
 public:
  static constexpr std::size_t maxAppend = 32768;
  static constexpr std::uint64_t maxFile = 4294967296;
  static constexpr std::string_view stagePrefix = ".velmora-";
  static constexpr std::string_view stageSuffix = ".part";

  // Takes the folder descriptor (closed on every failure). `exists` when the final name is taken
  // (a dangling link included); `io` when the stage file cannot be made.
  static std::expected<std::unique_ptr<AppleTransferSink>, PSCDataError> make(int ownedDirectory,
                                                                              std::string finalName);
  // The file `destination` names, staged beside it: `invalidPath` for a relative path, `io` when
  // its folder (links resolved) cannot be opened, then as above.
  static std::expected<std::unique_ptr<AppleTransferSink>, PSCDataError> make(
      const std::filesystem::path& destination);
  ~AppleTransferSink();
  AppleTransferSink(const AppleTransferSink&) = delete;
  AppleTransferSink& operator=(const AppleTransferSink&) = delete;

  // In order only, 1 to 32,768 bytes, never beyond 4 GiB (`integrity`); `io` on a write error.
  std::expected<void, PSCDataError> append(ByteView data, std::uint64_t offset);
  std::uint64_t received() const { return received_; }
  // Of what was appended; waits for the digest.
  std::uint32_t crc32() { return digest_.crc32(); }
  const std::string& stageName() const { return stageName_; }

  // Checks size, CRC-32 and that the stage name still names the written file, syncs it, asks
  // `permit` and renames without replacing. Returns the hex SHA-256. A failure leaves the sink open.
  std::expected<std::string, PSCDataError> commit(std::uint64_t size, std::uint32_t checksum,
                                                  const std::function<bool()>& permit);
  // True when nothing is left behind.
  bool abort();

 private:
  AppleTransferSink(int directory, int file, std::string finalName, std::string stageName);
  bool sameStage() const;
  void close();

  int directory_;
  int file_;
  std::string finalName_;
  std::string stageName_;
  bool closed_ = false;
  bool committed_ = false;
  std::uint64_t received_ = 0;
  TransferDigest digest_;
};

}  // namespace velmora
