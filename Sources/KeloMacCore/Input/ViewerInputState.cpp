#include "KeloMacCore/Input/ViewerInputState.hpp"

#include <array>

#include "KeloMacCore/Media/PSCViewerWire.hpp"

namespace velmora {
namespace {

// Left Control, Left Shift, Left Alt, Left GUI, Right Control, Right Shift, Right Alt, Right GUI.
constexpr std::array<std::uint16_t, 8> kModifierBits{0x0040, 0x0001, 0x0100, 0x0400,
                                                     0x0080, 0x0002, 0x0200, 0x0800};

}  // namespace

std::uint16_t ViewerInputState::modifierBit(std::uint16_t hid) {
  return isModifier(hid) ? kModifierBits[hid - firstModifier] : 0;
}

// Encodes a press or release of one usage with its bit applied, and stores it on success.
std::expected<Bytes, PSCViewerWireError> ViewerInputState::change(std::uint16_t hid, bool down) {
  const std::uint16_t bit = modifierBit(hid);
  const std::uint16_t next = down ? (modifiers_ | bit) : (modifiers_ & ~bit);
  auto message = PSCViewerWire::key(hid, down, next);
  if (!message) return message;
  modifiers_ = next;
  if (down)
    heldKeys_.insert(hid);
  else
    heldKeys_.erase(hid);
  return message;
}

ViewerInputState::Result ViewerInputState::move(Pixel point) {
  auto message = PSCViewerWire::mouse(point.x, point.y, true);
  if (!message) return std::unexpected(message.error());
  lastPoint_ = point;
  return Messages{std::move(*message)};
}

ViewerInputState::Result ViewerInputState::button(std::uint8_t button, bool down, std::optional<Pixel> point) {
  if (!down) {
    if (!heldButtons_.contains(button)) return Messages{};
    if (!point) point = lastPoint_;
  }
  if (!point) return Messages{};
  auto message = PSCViewerWire::button(button, down, point->x, point->y);
  if (!message) return std::unexpected(message.error());
  lastPoint_ = point;
  if (down)
    heldButtons_.insert(button);
  else
    heldButtons_.erase(button);
  return Messages{std::move(*message)};
}

ViewerInputState::Result ViewerInputState::key(std::uint16_t hid, bool down, bool repeatKey) {
  const bool held = heldKeys_.contains(hid);
  if (!down && !held) return Messages{};
  if (down && held && !repeatKey) return Messages{};
  auto message = change(hid, down);
  if (!message) return std::unexpected(message.error());
  return Messages{std::move(*message)};
}

ViewerInputState::Result ViewerInputState::synchronizeModifiers(const std::set<std::uint16_t>& held,
                                                                bool capsLock) {
  for (auto hid : held)
    if (!isModifier(hid)) return std::unexpected(PSCViewerWireError::invalidInput);
  modifiers_ = capsLock ? (modifiers_ | capsLockBit) : (modifiers_ & ~capsLockBit);
  Messages messages;
  std::vector<std::uint16_t> released;
  for (auto hid : heldKeys_)
    if (isModifier(hid) && !held.contains(hid)) released.push_back(hid);
  for (auto hid : released) {
    auto message = change(hid, false);
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  for (auto hid : held) {
    if (heldKeys_.contains(hid)) continue;
    auto message = change(hid, true);
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

ViewerInputState::Result ViewerInputState::stroke(std::uint16_t hid, bool control) {
  if (auto probe = PSCViewerWire::key(hid, true, modifiers_); !probe) return std::unexpected(probe.error());
  const bool wasHeld = heldKeys_.contains(hid);
  const bool wrap = control && !heldKeys_.contains(leftControl) && !heldKeys_.contains(rightControl);
  Messages messages;
  auto append = [&](std::uint16_t usage, bool down) -> bool {
    auto message = change(usage, down);
    if (!message) return false;
    messages.push_back(std::move(*message));
    return true;
  };
  if (wrap && !append(leftControl, true)) return std::unexpected(PSCViewerWireError::invalidInput);
  if (!append(hid, true)) return std::unexpected(PSCViewerWireError::invalidInput);
  if (!wasHeld && !append(hid, false)) return std::unexpected(PSCViewerWireError::invalidInput);
  if (wrap && heldKeys_.contains(leftControl) && !append(leftControl, false))
    return std::unexpected(PSCViewerWireError::invalidInput);
  return messages;
}

ViewerInputState::Messages ViewerInputState::releaseAll() {
  Messages messages;
  auto release = [&](std::uint16_t hid) {
    const std::uint16_t next = modifiers_ & ~modifierBit(hid);
    if (auto message = PSCViewerWire::key(hid, false, next)) messages.push_back(std::move(*message));
    modifiers_ = next;
  };
  for (auto hid : heldKeys_)
    if (!isModifier(hid)) release(hid);
  for (auto hid : heldKeys_)
    if (isModifier(hid)) release(hid);
  for (auto button : heldButtons_) {
    if (!lastPoint_) break;
    if (auto message = PSCViewerWire::button(button, false, lastPoint_->x, lastPoint_->y))
      messages.push_back(std::move(*message));
  }
  heldKeys_.clear();
  heldButtons_.clear();
  modifiers_ = 0;
  lastPoint_.reset();
  return messages;
}

bool ViewerInputState::usesCommittedText(std::uint16_t hid, std::uint16_t modifiers, bool supported) {
  if (!supported || (modifiers & shortcutMask) != 0) return false;
  return (hid >= 4 && hid <= 39) || (hid >= 44 && hid <= 56) || (hid >= 89 && hid <= 99);
}

}  // namespace velmora
