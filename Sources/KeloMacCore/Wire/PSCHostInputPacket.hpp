#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

enum class PSCHostInputError { malformed, unsupported };

std::string_view toString(PSCHostInputError error);

// One viewer input packet as the host reads it, every range already checked.
struct PSCHostInputPacket {
  struct Key {
    std::uint16_t hid = 0;  // USB HID keyboard usage
    std::uint16_t modifiers = 0;
    std::uint8_t state = 0;  // 0 released, 1 pressed, 2 repeat
    bool operator==(const Key&) const = default;
  };
  struct Mouse {
    bool absolute = false;
    int x = 0;
    int y = 0;
    bool operator==(const Mouse&) const = default;
  };
  struct Button {
    std::uint8_t button = 0;  // 1 to 5
    bool down = false;
    int x = 0;
    int y = 0;
    bool operator==(const Button&) const = default;
  };
  struct Wheel {
    int x = 0;
    int y = 0;
    bool operator==(const Wheel&) const = default;
  };
  struct CommittedText {
    std::string text;
    bool operator==(const CommittedText&) const = default;
  };

  std::variant<Key, Mouse, Button, Wheel, CommittedText> value;

  static constexpr std::size_t maxBodySize = PSCViewerWire::maxInputSize;

  // Kinds 6 and 7 exist on other platforms and are refused as `unsupported`.
  static std::expected<PSCHostInputPacket, PSCHostInputError> decode(const PSCTCPMessage& message);

  bool operator==(const PSCHostInputPacket&) const = default;
};

}  // namespace velmora
