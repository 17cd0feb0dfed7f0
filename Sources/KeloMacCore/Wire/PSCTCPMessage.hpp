#pragma once

#include <cstdint>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

// One PSC message as it travels in a frame. All fragments of one message share `sequence`.
struct PSCTCPMessage {
  std::uint8_t type = 0;
  std::uint8_t channel = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  Bytes body;

  bool operator==(const PSCTCPMessage&) const = default;
};

// Message type codes the codec knows (both directions).
struct PSCMessageType {
  PSCMessageType() = delete;
  static constexpr std::uint8_t hello = 0x01;
  static constexpr std::uint8_t welcome = 0x02;
  static constexpr std::uint8_t ready = 0x03;
  static constexpr std::uint8_t video = 0x10;
  static constexpr std::uint8_t audio = 0x11;
  static constexpr std::uint8_t input = 0x12;
  static constexpr std::uint8_t keyframeRequest = 0x21;
  static constexpr std::uint8_t stream = 0x22;
  static constexpr std::uint8_t probe = 0x23;
  static constexpr std::uint8_t probeAnswer = 0x24;
  static constexpr std::uint8_t file = 0x26;
  static constexpr std::uint8_t clipboard = 0x28;
  static constexpr std::uint8_t fileClipboardIntent = 0x29;
  static constexpr std::uint8_t fileClipboardQuery = 0x2A;
  static constexpr std::uint8_t fileClipboardTarget = 0x2B;
  static constexpr std::uint8_t permissions = 0x2E;
  static constexpr std::uint8_t hostActionRequest = 0x2F;
  static constexpr std::uint8_t hostActionResult = 0x33;
  static constexpr std::uint8_t disconnect = 0xF0;
  static constexpr std::uint8_t error = 0xF1;
};

// Channel each message type travels on; the transports enforce it, the codec does not.
struct PSCChannel {
  PSCChannel() = delete;
  static constexpr std::uint8_t control = 0;
  static constexpr std::uint8_t video = 1;
  static constexpr std::uint8_t audio = 2;
  static constexpr std::uint8_t input = 3;
};

}  // namespace velmora
