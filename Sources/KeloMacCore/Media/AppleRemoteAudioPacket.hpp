#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

enum class AppleRemoteAudioError { malformed, unsupported, decode, playback };

std::string_view toString(AppleRemoteAudioError error);

// One audio message body (type 17, channel 2): timestamp u32, payload length u16, channels,
// a zero byte, then one 48 kHz Opus packet.
struct AppleRemoteAudioPacket {
  static constexpr std::size_t headerSize = 8;
  static constexpr std::size_t maxOpusSize = 8192;

  std::uint32_t timestamp = 0;
  int channels = 0;
  Bytes opus;

  static std::expected<AppleRemoteAudioPacket, AppleRemoteAudioError> parse(ByteView body);

  bool operator==(const AppleRemoteAudioPacket&) const = default;
};

}  // namespace velmora
