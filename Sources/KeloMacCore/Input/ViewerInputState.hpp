#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "KeloMacCore/Input/ViewerInputEvent.hpp"

namespace velmora {

// What the viewer holds down on the remote side (keys as HID usages, mouse buttons, modifier bits)
// and the input events each change produces, in sending order. A change the input message cannot
// carry gives none and leaves the state as it was, except where noted.
class ViewerInputState {
 public:
  using Events = ViewerInputEvents;
  using Result = std::optional<Events>;
  struct Pixel {
    int x = 0;
    int y = 0;
  };

  static constexpr std::uint16_t firstModifier = 224;  // Left Control
  static constexpr std::uint16_t lastModifier = 231;   // Right GUI
  static constexpr std::uint16_t leftControl = 224;
  static constexpr std::uint16_t rightControl = 228;
  static constexpr std::uint16_t capsLockBit = 0x2000;
  static constexpr std::uint16_t shortcutMask = 0x0FC0;  // Control, Alt and GUI of both sides

  static bool isModifier(std::uint16_t hid) { return hid >= firstModifier && hid <= lastModifier; }
  // The modifier bit a usage owns; 0 for every other usage.
  static std::uint16_t modifierBit(std::uint16_t hid);

  Result move(Pixel point);
  // 1 left, 2 right, 3 middle. A release without a point goes where the pointer last was.
  Result button(std::uint8_t button, bool down, std::optional<Pixel> point);
  Result key(std::uint16_t hid, bool down, bool repeatKey);
  // The modifier usages down now: releases of those that went up, then presses of new ones, each in
  // ascending order. A failure part way keeps what was already applied; the caller releases all.
  Result synchronizeModifiers(const std::set<std::uint16_t>& held, bool capsLock);
  // A whole tap of one usage, wrapped in Left Control when asked and no Control is down.
  Result stroke(std::uint16_t hid, bool control);
  // Text an input method committed, as one event.
  static Result text(std::string_view utf8);
  // Keys first (other keys, then modifiers from Left Control to Right GUI), then buttons at the last
  // point; whatever cannot be carried is left out, and the state is empty afterwards.
  Events releaseAll();

  // Whether a key press travels as committed text through the input method rather than as a key.
  static bool usesCommittedText(std::uint16_t hid, std::uint16_t modifiers, bool supported);
  // Whether a key press whose key code has no usage, with this text, travels as committed text:
  // typing tools and on-screen keyboards put a character the layout lacks on a spare key code.
  static bool commitsUnplacedKey(std::string_view utf8, std::uint16_t modifiers, bool supported);

  const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
  const std::set<std::uint8_t>& heldButtons() const { return heldButtons_; }
  std::uint16_t modifiers() const { return modifiers_; }

 private:
  std::optional<ViewerInputEvent> change(std::uint16_t hid, bool down);

  std::set<std::uint16_t> heldKeys_;
  std::set<std::uint8_t> heldButtons_;
  std::uint16_t modifiers_ = 0;
  std::optional<Pixel> lastPoint_;
};

}  // namespace velmora
