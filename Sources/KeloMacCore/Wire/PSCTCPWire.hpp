#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"

namespace velmora {

enum class PSCTCPWireError {
  invalidChannel,
  unknownType,
  payloadTooLarge,
  decoderFailed,
  unfinishedFragment,
  overlappingFragment,
  fragmentWithoutFirst,
  fragmentLineageMismatch,
  fragmentLimit,
  invalidWelcome,
};

// The case name; failure reasons ("protocol: ...") carry it.
std::string_view toString(PSCTCPWireError error);

// The 12-byte PSC frame: type, channel, flags, body length, sequence (little-endian), then the body.
struct PSCTCPWire {
  PSCTCPWire() = delete;

  static constexpr std::uint16_t fragment = 0x8000;
  static constexpr std::uint16_t first = 0x4000;
  static constexpr std::uint16_t last = 0x2000;
  static constexpr std::uint16_t wireFlagMask = 0x1FFF;

  static constexpr std::size_t headerSize = 12;
  static constexpr std::uint8_t maxChannel = 3;
  static constexpr std::size_t maxBodySize = 16 * 1024 * 1024;
  static constexpr std::size_t maxReassemblySize = 32 * 1024 * 1024;
  static constexpr std::size_t knownTypeCount = 30;

  static bool isKnownType(std::uint8_t type);

  struct Header {
    std::uint8_t type = 0;
    std::uint8_t channel = 0;
    std::uint16_t flags = 0;
    std::uint32_t length = 0;
    std::uint32_t sequence = 0;
  };

  // Reads a frame header from its first 12 bytes and checks what can be checked before the
  // body arrives: the channel and the announced length. The type is left to `validate`.
  static std::expected<Header, PSCTCPWireError> header(ByteView bytes);

  // The encoder's checks, in order: channel, type, body size.
  static std::expected<void, PSCTCPWireError> validate(const PSCTCPMessage& message);

  // One frame. A sealing layer takes these bytes whole, header first.
  static std::expected<Bytes, PSCTCPWireError> encode(const PSCTCPMessage& message);

  struct Welcome {
    std::uint32_t sessionID = 0;
    int width = 0;
    int height = 0;
    int codec = 0;
    int captureWidth = 0;
    int captureHeight = 0;

    bool operator==(const Welcome&) const = default;
  };

  static constexpr std::size_t welcomeBodySize = 28;
  static constexpr int maxWidth = 7680;
  static constexpr int maxHeight = 4320;

  // The host's welcome as the viewer reads it.
  static std::expected<Welcome, PSCTCPWireError> welcome(const PSCTCPMessage& message);
};

}  // namespace velmora
