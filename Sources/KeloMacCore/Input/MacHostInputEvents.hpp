#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "KeloMacCore/Input/MacHostInputEvent.hpp"
#include "KeloMacCore/Platform/X11InputPoster.hpp"
#include "KeloMacCore/Wire/PSCHostInputPacket.hpp"

namespace velmora {

// Turns one input event into the XTest actions that post it, in order. Buttons and wheel steps
// first move the pointer to the event's position; the wheel becomes clicks of buttons 4 to 7; text
// becomes one press/release pair per character (grapheme cluster).
struct MacHostInputEvents {
  MacHostInputEvents() = delete;

  static constexpr std::size_t maxCharacterUnits = 20;  // UTF-16 code units in one character

  static std::expected<std::vector<X11InputAction>, PSCHostInputError> make(const MacHostInputEvent& event);

  // Viewer button ids (1 left, 2 right, 3 middle, 4 back, 5 forward) as X buttons; 0 for others.
  static std::uint8_t xButton(std::uint8_t id);
};

}  // namespace velmora
