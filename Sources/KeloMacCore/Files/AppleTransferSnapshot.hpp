#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// A small file copied whole into memory with its SHA-256 and CRC-32, and the identity check a
// source file gets when it is chosen. Both open the file relative to its folder without following
// a link, and a snapshot is refused when the file changes while it is read.
struct AppleTransferSnapshot {
  static constexpr std::uint64_t maximumMemoryBytes = 67108864;  // 64 MiB, itself allowed
  static constexpr std::size_t bufferSize = 32768;

  Bytes data;
  std::string name;    // the last component of the path, canonically composed
  std::string sha256;  // lower-case hex
  std::uint32_t crc32 = 0;

  // After each read taken in, with the byte count so far: where a test changes the file.
  using AfterRead = std::function<void(std::uint64_t)>;

  // `invalidPath` for a relative path, the name's own error, `io` when the folder or the file
  // cannot be opened or read, `limit` for anything but a regular file of at most 64 MiB, `stale`
  // when it is not `expected` or changed while read.
  static std::expected<AppleTransferSnapshot, PSCDataError> make(
      const std::filesystem::path& url, std::optional<AppleTransferIdentity> expected = std::nullopt,
      const AfterRead& afterRead = {});

  // Who the regular file `url` names is, without reading it: errors as above, except that the
  // size limit is 4 GiB and nothing is stale.
  static std::expected<AppleTransferIdentity, PSCDataError> inspect(const std::filesystem::path& url);
};

}  // namespace velmora
