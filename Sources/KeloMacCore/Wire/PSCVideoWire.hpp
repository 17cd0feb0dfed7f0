#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

enum class PSCVideoError { wrongMessage, malformedHeader, emptyFrame, frameSizeMismatch, unsupportedCodec };

std::string_view toString(PSCVideoError error);

// The video message (type 16, channel 1): capture timestamp u64, encode time u32, payload
// length u32, then the Annex B payload. The host writes it with PSCHostWire::video.
struct PSCVideoWire {
  PSCVideoWire() = delete;

  static constexpr std::uint8_t messageType = 16;
  static constexpr std::uint8_t videoChannel = 1;
  static constexpr std::uint16_t keyframeFlag = 1;
  static constexpr std::size_t bodyHeaderSize = 16;

  // The viewer reads the codec from the welcome or stream information, not from the flags.
  static std::expected<PSCVideoAccessUnit, PSCVideoError> parse(const PSCTCPMessage& message, std::uint8_t codec);

  // Whether the payload already begins with a start code (after any extra zero bytes).
  static bool hasAnnexBPrefix(ByteView payload);

  // Whether the payload holds an IDR slice (H.264) or an IRAP picture (HEVC).
  static bool containsRandomAccessNAL(ByteView payload, std::uint8_t codec);
};

}  // namespace velmora
