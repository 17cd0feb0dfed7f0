#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace velmora {

// A position in root-window coordinates (pixels of the X screen).
struct MacHostInputPoint {
  double x = 0;
  double y = 0;
  bool operator==(const MacHostInputPoint&) const = default;
};

// Modifier flags an event carries, in the values the viewer protocol's peers use.
struct MacHostInputFlags {
  MacHostInputFlags() = delete;
  static constexpr std::uint64_t alphaShift = 0x10000;
  static constexpr std::uint64_t shift = 0x20000;
  static constexpr std::uint64_t control = 0x40000;
  static constexpr std::uint64_t alternate = 0x80000;
  static constexpr std::uint64_t command = 0x100000;
};

// One input event to post on this machine. Key codes are X key codes.
struct MacHostInputEvent {
  struct Key {
    std::uint16_t code = 0;
    bool down = false;
    bool repeated = false;
    bool operator==(const Key&) const = default;
  };
  struct Move {
    MacHostInputPoint point;
    std::optional<std::uint8_t> dragButton;  // lowest button held
    bool operator==(const Move&) const = default;
  };
  struct Button {
    std::uint8_t id = 0;  // 1 left, 2 right, 3 middle, 4 back, 5 forward
    bool down = false;
    MacHostInputPoint point;
    int clicks = 1;
    bool operator==(const Button&) const = default;
  };
  struct Wheel {
    std::int64_t x = 0;  // whole steps; positive y scrolls up, positive x scrolls left
    std::int64_t y = 0;
    MacHostInputPoint point;
    bool operator==(const Wheel&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  using Kind = std::variant<Key, Move, Button, Wheel, Text>;

  Kind kind;
  std::uint64_t flags = 0;

  bool operator==(const MacHostInputEvent&) const = default;
};

// Never shows keys, positions or text: "MacHostInputEvent(<redacted>)".
std::ostream& operator<<(std::ostream& out, const MacHostInputEvent& event);

}  // namespace velmora
