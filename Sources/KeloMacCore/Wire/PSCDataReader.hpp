#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// Strict reads at absolute offsets of a received payload. It views the bytes; they must outlive it.
class PSCDataReader {
 public:
  static constexpr std::size_t fieldSize = 520;

  explicit PSCDataReader(ByteView data) : data_(data) {}

  // Unsigned little-endian integer of 1 to 8 bytes; anything outside the data is malformed.
  std::expected<std::uint64_t, PSCDataError> integer(std::size_t offset, std::size_t width) const;

  // Text of a 520-byte path field: the bytes before the first zero byte, which must lie inside the
  // field (malformed), and must be UTF-8 (invalidUTF8).
  std::expected<std::string, PSCDataError> field(std::size_t offset) const;

  // As field, but every byte after the first zero byte must be zero too (malformed).
  std::expected<std::string, PSCDataError> paddedField(std::size_t offset) const;

 private:
  std::expected<std::string, PSCDataError> readField(std::size_t offset, bool zeroPadding) const;
  ByteView data_;
};

}  // namespace velmora
