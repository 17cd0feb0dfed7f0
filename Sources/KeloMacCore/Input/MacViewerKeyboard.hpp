#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// The key table both ends share: Linux evdev key codes (what Qt reports as the native scan code
// minus 8 under X11) against USB HID keyboard usages. One-to-one; 109 keys.
struct MacViewerKeyboard {
  MacViewerKeyboard() = delete;

  static constexpr int keyCount = 109;

  static std::optional<std::uint16_t> hid(std::uint16_t keyCode);
  static std::optional<std::uint16_t> keyCode(std::uint16_t hid);
  // The X key code of a usage on a server with evdev key codes: evdev + 8.
  static std::optional<std::uint8_t> xKeyCode(std::uint16_t hid);
};

}  // namespace velmora
