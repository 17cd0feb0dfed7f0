#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

enum class AnnexBError { invalidStartCode, emptyNAL, oversized };

std::string_view toString(AnnexBError error);

// Start-code delimited NAL streams and the 4-byte length-prefixed form decoders want.
struct AnnexB {
  AnnexB() = delete;

  static constexpr std::size_t maxSize = 16 * 1024 * 1024;

  // The NAL units without start codes and without trailing zero bytes, in stream order.
  static std::expected<std::vector<Bytes>, AnnexBError> units(ByteView stream);

  // The same split as views into `stream`, for callers that only validate or re-frame.
  static std::expected<std::vector<ByteView>, AnnexBError> unitViews(ByteView stream);

  // Each unit preceded by its length as a big-endian 32-bit integer.
  static std::expected<Bytes, AnnexBError> lengthPrefixed(std::span<const Bytes> units);
  static std::expected<Bytes, AnnexBError> lengthPrefixed(std::span<const ByteView> units);
};

}  // namespace velmora
