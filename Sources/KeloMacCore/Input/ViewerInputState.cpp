/*
 * Tracks what is held down remotely and builds the events for each change. Key changes outside
 * releaseAll go through one helper that tests whether the event can be sent before it touches the
 * modifier bits or the held set; pointer and button changes keep the same order. A missing result
 * means an event could not be sent, while an empty list means there was nothing to send.
 */
#include "KeloMacCore/Input/ViewerInputState.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velmora {
namespace {

// Left Control, Left Shift, Left Alt, Left GUI, Right Control, Right Shift, Right Alt, Right GUI.
constexpr std::array<std::uint16_t, 8> kModifierBits{0x0040, 0x0001, 0x0100, 0x0400,
                                                     0x0080, 0x0002, 0x0200, 0x0800};

// The event, when the input message can carry it.
std::optional<ViewerInputEvent> sendable(ViewerInputEvent event) {
  if (!event.sendable()) return std::nullopt;
  return event;
}

}  // namespace

std::uint16_t ViewerInputState::modifierBit(std::uint16_t hid) {
  return isModifier(hid) ? kModifierBits[hid - firstModifier] : 0;
}

// A press or release of one usage with its bit applied, stored when it can be sent.
std::optional<ViewerInputEvent> ViewerInputState::change(std::uint16_t hid, bool down) {
  const std::uint16_t bit = modifierBit(hid);
  // The event carries the bits as they stand after the change: from 0, pressing Left Shift sends
  // 0x0001 and releasing it sends 0. For a usage that is no modifier the bit is 0, so modifiers_
  // stays the same.
  const std::uint16_t next = down ? (modifiers_ | bit) : (modifiers_ & ~bit);
  auto event = sendable(ViewerInputEvent::key(hid, down, next));
  if (!event) return event;
  modifiers_ = next;
  if (down)
    heldKeys_.insert(hid);
  else
    heldKeys_.erase(hid);
  return event;
}

ViewerInputState::Result ViewerInputState::move(Pixel point) {
  auto event = sendable(ViewerInputEvent::pointer(point.x, point.y));
  if (!event) return std::nullopt;
  lastPoint_ = point;
  return Events{std::move(*event)};
}

ViewerInputState::Result ViewerInputState::button(std::uint8_t button, bool down, std::optional<Pixel> point) {
  if (!down) {
    // A release of a button that is not recorded as held sends nothing, so a duplicate release is
    // harmless.
    if (!heldButtons_.contains(button)) return Events{};
    if (!point) point = lastPoint_;
  }
  // Only a press can still lack a point here, because recording a held button also sets
  // lastPoint_. Such a press sends nothing and is not recorded.
  if (!point) return Events{};
  auto event = sendable(ViewerInputEvent::button(button, down, point->x, point->y));
  if (!event) return std::nullopt;
  lastPoint_ = point;
  if (down)
    heldButtons_.insert(button);
  else
    heldButtons_.erase(button);
  return Events{std::move(*event)};
}

ViewerInputState::Result ViewerInputState::key(std::uint16_t hid, bool down, bool repeatKey) {
  const bool held = heldKeys_.contains(hid);
  if (!down && !held) return Events{};
  // A second press of a held key is dropped unless it is marked as a repeat; a repeat is sent
  // again and leaves the held set unchanged.
  if (down && held && !repeatKey) return Events{};
  auto event = change(hid, down);
  if (!event) return std::nullopt;
  return Events{std::move(*event)};
}

ViewerInputState::Result ViewerInputState::synchronizeModifiers(const std::set<std::uint16_t>& held, bool capsLock) {
  for (auto hid : held)
    if (!isModifier(hid)) return std::nullopt;
  // Caps Lock is applied first so that the events built below carry it. When no modifier key
  // changed, the list stays empty and the next key event carries the new bit.
  modifiers_ = capsLock ? (modifiers_ | capsLockBit) : (modifiers_ & ~capsLockBit);
  Events events;
  // Collected first because change erases from heldKeys_, which would invalidate the iterator of a
  // loop running over that set.
  std::vector<std::uint16_t> released;
  for (auto hid : heldKeys_)
    if (isModifier(hid) && !held.contains(hid)) released.push_back(hid);
  for (auto hid : released) {
    auto event = change(hid, false);
    if (!event) return std::nullopt;
    events.push_back(std::move(*event));
  }
  for (auto hid : held) {
    if (heldKeys_.contains(hid)) continue;
    auto event = change(hid, true);
    if (!event) return std::nullopt;
    events.push_back(std::move(*event));
  }
  return events;
}

ViewerInputState::Result ViewerInputState::stroke(std::uint16_t hid, bool control) {
  // Tested before Left Control goes down, so a usage that cannot be sent fails with nothing
  // changed.
  if (!ViewerInputEvent::key(hid, true, modifiers_).sendable()) return std::nullopt;
  const bool wasHeld = heldKeys_.contains(hid);
  const bool wrap = control && !heldKeys_.contains(leftControl) && !heldKeys_.contains(rightControl);
  Events events;
  auto append = [&](std::uint16_t usage, bool down) -> bool {
    auto event = change(usage, down);
    if (!event) return false;
    events.push_back(std::move(*event));
    return true;
  };
  if (wrap && !append(leftControl, true)) return std::nullopt;
  // With nothing held, usage 6 with control gives 224 down, 6 down, 6 up, 224 up. A key that was
  // already held gets only the press and stays held.
  if (!append(hid, true)) return std::nullopt;
  if (!wasHeld && !append(hid, false)) return std::nullopt;
  // The held test matters when the stroke is Left Control itself: its own release has already
  // removed it, so no second release is sent.
  if (wrap && heldKeys_.contains(leftControl) && !append(leftControl, false)) return std::nullopt;
  return events;
}

ViewerInputState::Result ViewerInputState::text(std::string_view utf8) {
  auto event = sendable(ViewerInputEvent::text(std::string(utf8)));
  if (!event) return std::nullopt;
  return Events{std::move(*event)};
}

ViewerInputState::Events ViewerInputState::releaseAll() {
  Events events;
  // Leaves heldKeys_ alone because the loops below iterate over it. The bit is dropped even when
  // the event cannot be sent, so later releases do not carry it.
  auto release = [&](std::uint16_t hid) {
    const std::uint16_t next = modifiers_ & ~modifierBit(hid);
    if (auto event = sendable(ViewerInputEvent::key(hid, false, next))) events.push_back(std::move(*event));
    modifiers_ = next;
  };
  // Other keys go first while the modifier bits are still set. With Left Control and Left Shift
  // held, the modifier releases then carry 0x0001 and 0.
  for (auto hid : heldKeys_)
    if (!isModifier(hid)) release(hid);
  for (auto hid : heldKeys_)
    if (isModifier(hid)) release(hid);
  for (auto button : heldButtons_) {
    if (!lastPoint_) break;
    if (auto event = sendable(ViewerInputEvent::button(button, false, lastPoint_->x, lastPoint_->y)))
      events.push_back(std::move(*event));
  }
  heldKeys_.clear();
  heldButtons_.clear();
  modifiers_ = 0;
  lastPoint_.reset();
  return events;
}

bool ViewerInputState::usesCommittedText(std::uint16_t hid, std::uint16_t modifiers, bool supported) {
  // Shift and Caps Lock lie outside shortcutMask, so a shifted letter still counts as text while
  // Control, Alt or GUI makes it a key.
  if (!supported || (modifiers & shortcutMask) != 0) return false;
  // Letters and digits, then Space to slash, then the keypad digits and point. Return, Escape,
  // Backspace and Tab (40 to 43) fall in the gap and stay keys.
  return (hid >= 4 && hid <= 39) || (hid >= 44 && hid <= 56) || (hid >= 89 && hid <= 99);
}

// The cast to unsigned char lets UTF-8 bytes from 0x80 up pass the control test; as signed values
// they would compare below 0x20.
bool ViewerInputState::commitsUnplacedKey(std::string_view utf8, std::uint16_t modifiers, bool supported) {
  if (!supported || (modifiers & shortcutMask) != 0 || utf8.empty()) return false;
  // Control characters (a borrowed Return or Escape) are keys, not text.
  return std::ranges::none_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace velmora
