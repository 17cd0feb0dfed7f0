#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

// One input event of a viewer as the host receives it: a key by its HID usage with the modifier
// bits that go with it, a mouse button or the pointer at a pixel of the captured screen, a wheel
// step, or text an input method committed. The engine encodes it for the wire.
struct ViewerInputEvent {
  struct Key {
    std::uint16_t usage = 0;
    bool down = false;
    std::uint16_t modifiers = 0;
    bool operator==(const Key&) const = default;
  };
  struct Button {
    std::uint8_t number = 0;  // 1 left, 2 right, 3 middle
    bool down = false;
    int x = 0;
    int y = 0;
    bool operator==(const Button&) const = default;
  };
  struct Pointer {
    int x = 0;
    int y = 0;
    bool operator==(const Pointer&) const = default;
  };
  struct Wheel {
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool operator==(const Wheel&) const = default;
  };
  struct Text {
    std::string utf8;
    bool operator==(const Text&) const = default;
  };

  std::variant<Key, Button, Pointer, Wheel, Text> value;

  static ViewerInputEvent key(std::uint16_t usage, bool down, std::uint16_t modifiers) {
    return {Key{usage, down, modifiers}};
  }
  static ViewerInputEvent button(std::uint8_t number, bool down, int x, int y) { return {Button{number, down, x, y}}; }
  static ViewerInputEvent pointer(int x, int y) { return {Pointer{x, y}}; }
  static ViewerInputEvent wheel(std::int16_t x, std::int16_t y) { return {Wheel{x, y}}; }
  static ViewerInputEvent text(std::string utf8) { return {Text{std::move(utf8)}}; }

  // Whether the input message can carry it.
  bool sendable() const;

  bool operator==(const ViewerInputEvent&) const = default;
};

using ViewerInputEvents = std::vector<ViewerInputEvent>;

}  // namespace velmora
