/*
 * Reads integers and zero-terminated text out of received bytes, checking the range on each call
 * and keeping no position between calls. The two text readers share readField and differ only in
 * how they treat the bytes after the terminator.
 */
#include "KeloMacCore/Wire/PSCDataReader.hpp"

#include <algorithm>

#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {

std::expected<std::uint64_t, PSCDataError> PSCDataReader::integer(std::size_t offset,
                                                                  std::size_t width) const {
  // Testing offset first keeps the unsigned subtraction from wrapping.
  if (width < 1 || width > 8 || offset > data_.size() || data_.size() - offset < width) {
    return std::unexpected(PSCDataError::malformed);
  }
  std::uint64_t value = 0;
  // The first byte is the lowest: 0x34, 0x12 gives 0x1234.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{data_[offset + i]} << (8 * i);
  return value;
}

std::expected<std::string, PSCDataError> PSCDataReader::field(std::size_t offset) const {
  return readField(offset, false);
}

std::expected<std::string, PSCDataError> PSCDataReader::paddedField(std::size_t offset) const {
  return readField(offset, true);
}

std::expected<std::string, PSCDataError> PSCDataReader::readField(std::size_t offset,
                                                                  bool zeroPadding) const {
  if (offset > data_.size() || data_.size() - offset < fieldSize) {
    return std::unexpected(PSCDataError::malformed);
  }
  auto bytes = data_.subspan(offset, fieldSize);
  auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  // A terminator is required, so text holds at most 519 bytes.
  if (end == bytes.end()) return std::unexpected(PSCDataError::malformed);
  // The range starts at the terminator itself, which is zero and passes.
  if (zeroPadding && std::any_of(end, bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(PSCDataError::malformed);
  }
  std::string text(asText(bytes.first(static_cast<std::size_t>(end - bytes.begin()))));
  if (!PSCUnicode::isValidUTF8(text)) return std::unexpected(PSCDataError::invalidUTF8);
  return text;
}

}  // namespace velmora
