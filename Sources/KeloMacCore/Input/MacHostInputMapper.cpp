/*
 * Turns decoded packets into events while tracking what the viewer holds. map() hands each kind to
 * its own method; those share the held keys and buttons, the modifier bits and the last pointer
 * position. mapKey() first brings the modifier keys in line with the packet, so one key packet can
 * yield several events in the order they must be posted. Relative moves and wheel steps need a
 * position set earlier by an absolute move or a button. releaseAll() returns releases for what is
 * held and clears that state.
 */
#include "KeloMacCore/Input/MacHostInputMapper.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>

#include "KeloMacCore/Input/MacViewerKeyboard.hpp"
#include "KeloMacCore/Wire/PSCCommittedText.hpp"

// GCC 12 at -O2 reports the string of the event variant's text case as maybe-uninitialized when
// events of the other cases are copied into a vector; the case is never read there.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace velmora {

std::ostream& operator<<(std::ostream& out, const MacHostInputEvent&) { return out << "MacHostInputEvent(<redacted>)"; }

namespace {

struct ModifierKey {
  std::uint16_t usage;
  std::uint16_t bit;
};

// Release and press order of the modifier keys.
constexpr std::array<ModifierKey, 8> kModifierKeys{{
    {224, 0x0040},  // left Control
    {225, 0x0001},  // left Shift
    {226, 0x0100},  // left Alt
    {227, 0x0400},  // left Meta
    {228, 0x0080},  // right Control
    {229, 0x0002},  // right Shift
    {230, 0x0200},  // right Alt
    {231, 0x0800},  // right Meta
}};

constexpr std::uint16_t kInvalidModifierBits = 0x803C;
// The eight modifier key bits plus 0x2000, which flags() reports as alphaShift. Bits 0x1000 and
// 0x4000 are in neither mask: they are accepted and dropped.
constexpr std::uint16_t kKeptModifierBits = 0x2FC3;
constexpr std::uint16_t kChordBits = 0x0FC0;  // Control, Alt, Meta

std::optional<std::uint16_t> modifierBit(std::uint16_t usage) {
  for (const auto& key : kModifierKeys)
    if (key.usage == usage) return key.bit;
  return std::nullopt;
}

// NaN fails both comparisons and so does not fit.
bool fitsInt16(double value) { return value >= -32768 && value <= 32767; }

double squaredDistance(MacHostInputPoint a, MacHostInputPoint b) {
  return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
}

using Events = std::vector<MacHostInputEvent>;
using Result = std::expected<Events, PSCHostInputError>;

}  // namespace

std::expected<MacHostInputGeometry, PSCHostInputError> MacHostInputGeometry::make(int width, int height,
                                                                                  Bounds bounds) {
  const bool finite = std::isfinite(bounds.x) && std::isfinite(bounds.y) && std::isfinite(bounds.width) &&
                      std::isfinite(bounds.height) && std::isfinite(bounds.x + bounds.width) &&
                      std::isfinite(bounds.y + bounds.height);
  if (width < 1 || width > maxPixels || height < 1 || height > maxPixels || !finite || bounds.width <= 0 ||
      bounds.height <= 0)
    return std::unexpected(PSCHostInputError::malformed);
  return MacHostInputGeometry(width, height, bounds);
}

std::expected<MacHostInputPoint, PSCHostInputError> MacHostInputGeometry::point(double x, double y) const {
  // Written as a negation so that NaN, which fails every ordered comparison, is refused.
  if (!(x >= 0 && x < width_ && y >= 0 && y < height_)) return std::unexpected(PSCHostInputError::malformed);
  return MacHostInputPoint{bounds_.x + bounds_.width * (x / width_), bounds_.y + bounds_.height * (y / height_)};
}

MacHostInputPoint MacHostInputGeometry::relative(MacHostInputPoint from, double x, double y) const {
  const auto axis = [](double origin, double delta, double pixels, double min, double size) {
    // Size of one image pixel in display units. For 1000 units over 2000 pixels it is 0.5, so from
    // x 1050 a move of 200 pixels would reach 1150 and is held at 1099.5 when the display starts
    // at 100.
    const double step = size / pixels;
    double value = origin + (delta / pixels) * size;
    value = std::min(value, min + size - step);
    return std::max(value, min);
  };
  return MacHostInputPoint{axis(from.x, x, width_, bounds_.x, bounds_.width),
                           axis(from.y, y, height_, bounds_.y, bounds_.height)};
}

std::expected<MacHostInputMapper, PSCHostInputError> MacHostInputMapper::make(MacHostInputGeometry geometry,
                                                                              bool controlAsCommand,
                                                                              double doubleClickInterval) {
  if (!std::isfinite(doubleClickInterval) || doubleClickInterval < minDoubleClickInterval ||
      doubleClickInterval > maxDoubleClickInterval)
    return std::unexpected(PSCHostInputError::malformed);
  return MacHostInputMapper(geometry, controlAsCommand, doubleClickInterval);
}

std::optional<std::uint16_t> MacHostInputMapper::keyCode(std::uint16_t usage) const {
  // Control takes the Meta key of the same side, so usages 224 and 227 then type the same X key;
  // sharesCode() handles the overlap.
  if (controlAsCommand_ && usage == 224) usage = 227;
  if (controlAsCommand_ && usage == 228) usage = 231;
  auto code = MacViewerKeyboard::xKeyCode(usage);
  if (!code) return std::nullopt;
  return *code;
}

std::uint64_t MacHostInputMapper::flags() const {
  std::uint64_t flags = 0;
  if (modifiers_ & 0x0003) flags |= MacHostInputFlags::shift;
  if (modifiers_ & 0x2000) flags |= MacHostInputFlags::alphaShift;
  if (modifiers_ & 0x0300) flags |= MacHostInputFlags::alternate;
  if (modifiers_ & 0x0C00) flags |= MacHostInputFlags::command;
  // Follows the same substitution as keyCode(), so the flags agree with the key posted.
  if (modifiers_ & 0x00C0) flags |= controlAsCommand_ ? MacHostInputFlags::command : MacHostInputFlags::control;
  return flags;
}

// Tells whether another held usage keeps this X key down. Callers then skip the event, as a
// release would lift the key under the other usage.
bool MacHostInputMapper::sharesCode(std::uint16_t code, std::uint16_t except) const {
  return std::any_of(heldKeys_.begin(), heldKeys_.end(), [&](std::uint16_t usage) {
    return usage != except && keyCode(usage) == code;
  });
}

Result MacHostInputMapper::map(const PSCHostInputPacket& packet, double now) {
  if (!std::isfinite(now) || now < 0) return std::unexpected(PSCHostInputError::malformed);
  return std::visit(
      [&](const auto& value) -> Result {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PSCHostInputPacket::Key>) return mapKey(value);
        else if constexpr (std::is_same_v<T, PSCHostInputPacket::Mouse>) return mapPointer(value);
        else if constexpr (std::is_same_v<T, PSCHostInputPacket::Button>) return mapButton(value, now);
        else if constexpr (std::is_same_v<T, PSCHostInputPacket::Wheel>) return mapWheel(value);
        else return mapText(value.text);
      },
      packet.value);
}

Result MacHostInputMapper::mapKey(const PSCHostInputPacket::Key& key) {
  if (key.state > 2 || (key.modifiers & kInvalidModifierBits)) return std::unexpected(PSCHostInputError::malformed);
  const auto code = keyCode(key.hid);
  if (!code) return std::unexpected(PSCHostInputError::unsupported);
  const bool press = key.state != 0;
  // A repeat of a key that is not held is dropped whole, without updating the modifiers.
  if (key.state == 2 && !heldKeys_.contains(key.hid)) return Events{};

  std::uint16_t target = key.modifiers & kKeptModifierBits;
  const auto ownBit = modifierBit(key.hid);
  // A modifier key's own state overrides its bit: left Shift going down with bits 0 gives 0x0001,
  // and going up with 0x0001 gives 0.
  if (ownBit) target = press ? (target | *ownBit) : (target & ~*ownBit);

  Events events;
  // Releases held modifiers that the target lacks. The bit is cleared before flags() is read, so
  // the event shows the state after the release.
  for (const auto& modifier : kModifierKeys) {
    if (!heldKeys_.contains(modifier.usage) || (target & modifier.bit)) continue;
    heldKeys_.erase(modifier.usage);
    modifiers_ &= ~modifier.bit;
    const auto modifierCode = keyCode(modifier.usage);
    if (!modifierCode || sharesCode(*modifierCode, modifier.usage)) continue;
    events.push_back({MacHostInputEvent::Key{*modifierCode, false, false}, flags()});
  }
  // Presses missing modifiers before the key itself. A plain key arriving with 0x0001 and nothing
  // held gives left Shift down, then the key down, both with the shift flag.
  for (const auto& modifier : kModifierKeys) {
    if (heldKeys_.contains(modifier.usage) || !(target & modifier.bit)) continue;
    const auto modifierCode = keyCode(modifier.usage);
    const bool shared = modifierCode && sharesCode(*modifierCode, modifier.usage);
    heldKeys_.insert(modifier.usage);
    modifiers_ |= modifier.bit;
    if (shared || !modifierCode) continue;
    events.push_back({MacHostInputEvent::Key{*modifierCode, true, false}, flags()});
  }
  // Brings in 0x2000, which has no key in the table and so is not set by the loops.
  modifiers_ = target;
  if (ownBit) return events;

  if (press) {
    // An insert that finds the key already there marks a repeat, so state 1 on a held key counts
    // as one too.
    const bool held = !heldKeys_.insert(key.hid).second;
    events.push_back({MacHostInputEvent::Key{*code, true, held}, flags()});
  } else if (heldKeys_.erase(key.hid)) {
    events.push_back({MacHostInputEvent::Key{*code, false, false}, flags()});
  }
  return events;
}

// Once the pointer is more than 4 units away, the old click is lost: coming back and pressing
// again counts as 1. Exactly 4 still keeps it.
void MacHostInputMapper::forgetDistantClicks(MacHostInputPoint point) {
  std::erase_if(clicks_, [&](const auto& entry) {
    return squaredDistance(entry.second.point, point) > clickSlop * clickSlop;
  });
}

Result MacHostInputMapper::mapPointer(const PSCHostInputPacket::Mouse& mouse) {
  if (!fitsInt16(mouse.x) || !fitsInt16(mouse.y)) return std::unexpected(PSCHostInputError::malformed);
  MacHostInputPoint point;
  if (mouse.absolute) {
    auto mapped = geometry_.point(mouse.x, mouse.y);
    if (!mapped) return std::unexpected(mapped.error());
    point = *mapped;
  } else {
    if (!point_) return Events{};
    point = geometry_.relative(*point_, mouse.x, mouse.y);
  }
  point_ = point;
  forgetDistantClicks(point);
  std::optional<std::uint8_t> drag;
  if (!heldButtons_.empty()) drag = *heldButtons_.begin();
  return Events{{MacHostInputEvent::Move{point, drag}, flags()}};
}

Result MacHostInputMapper::mapButton(const PSCHostInputPacket::Button& button, double now) {
  if (button.button < 1 || button.button > 5) return std::unexpected(PSCHostInputError::unsupported);
  auto mapped = geometry_.point(button.x, button.y);
  if (!mapped) return std::unexpected(mapped.error());
  const MacHostInputPoint point = *mapped;
  const std::uint8_t id = button.button;
  if (button.down == heldButtons_.contains(id)) return Events{};
  point_ = point;
  int count = 1;
  if (button.down) {
    // Each press is compared with the one before it, not with the first. With an interval of 0.5,
    // presses in place at 1.0, 1.3, 1.6 and 1.9 count 1, 2, 3 and 3. A time earlier than the last
    // click starts again at 1.
    if (auto last = clicks_.find(id); last != clicks_.end() && last->second.time <= now &&
                                      now - last->second.time <= doubleClickInterval_ &&
                                      squaredDistance(last->second.point, point) <= clickSlop * clickSlop)
      count = std::min(last->second.count + 1, 3);
    clicks_[id] = Click{point, now, count};
    downClicks_[id] = count;
    heldButtons_.insert(id);
  } else {
    // The release repeats the count of its press, even if a drag has since removed the entry in
    // clicks_.
    if (auto down = downClicks_.find(id); down != downClicks_.end()) {
      count = down->second;
      downClicks_.erase(down);
    }
    heldButtons_.erase(id);
    // A release far from its press ends the click series, even without a move packet in between.
    if (auto last = clicks_.find(id);
        last != clicks_.end() && squaredDistance(last->second.point, point) > clickSlop * clickSlop)
      clicks_.erase(last);
  }
  return Events{{MacHostInputEvent::Button{id, button.down, point, count}, flags()}};
}

Result MacHostInputMapper::mapWheel(const PSCHostInputPacket::Wheel& wheel) {
  if (!fitsInt16(wheel.x) || !fitsInt16(wheel.y)) return std::unexpected(PSCHostInputError::malformed);
  if (!point_) return Events{};
  // Small movements add up: 50 three times makes 150, which is one step with 30 left over.
  // Division and remainder both truncate toward zero, so -150 gives -1 and -30.
  wheelX_ += wheel.x;
  wheelY_ += wheel.y;
  const std::int64_t stepsX = wheelX_ / wheelUnitsPerStep;
  const std::int64_t stepsY = wheelY_ / wheelUnitsPerStep;
  wheelX_ %= wheelUnitsPerStep;
  wheelY_ %= wheelUnitsPerStep;
  if (stepsX == 0 && stepsY == 0) return Events{};
  return Events{{MacHostInputEvent::Wheel{stepsX, stepsY, *point_}, flags()}};
}

Result MacHostInputMapper::mapText(const std::string& text) const {
  if (!PSCCommittedText::isValid(text)) return std::unexpected(PSCHostInputError::malformed);
  if (modifiers_ & kChordBits) return std::unexpected(PSCHostInputError::unsupported);
  return Events{{MacHostInputEvent::Text{text}, flags()}};
}

std::vector<MacHostInputEvent> MacHostInputMapper::releaseAll() {
  Events events;
  std::vector<std::uint16_t> plain;
  // Plain keys go first, with the modifier flags still set. They are copied out because the next
  // loop erases from the set being read.
  for (std::uint16_t usage : heldKeys_)
    if (!modifierBit(usage)) plain.push_back(usage);
  for (std::uint16_t usage : plain) {
    if (auto code = keyCode(usage)) events.push_back({MacHostInputEvent::Key{*code, false, false}, flags()});
    heldKeys_.erase(usage);
  }
  const std::vector<std::uint16_t> modifiers(heldKeys_.begin(), heldKeys_.end());
  for (std::uint16_t usage : modifiers) {
    heldKeys_.erase(usage);
    if (auto bit = modifierBit(usage)) modifiers_ &= ~*bit;
    const auto code = keyCode(usage);
    // When two held usages share a key, the first is skipped and the last one releases it.
    if (!code || sharesCode(*code, usage)) continue;
    events.push_back({MacHostInputEvent::Key{*code, false, false}, flags()});
  }
  modifiers_ = 0;
  // Button flags are 0 by now. Every path that holds a button also sets point_, so a held button
  // has a place to be released.
  if (point_) {
    for (std::uint8_t id : heldButtons_) {
      const auto down = downClicks_.find(id);
      events.push_back(
          {MacHostInputEvent::Button{id, false, *point_, down != downClicks_.end() ? down->second : 1}, flags()});
    }
  }
  heldButtons_.clear();
  clicks_.clear();
  downClicks_.clear();
  point_.reset();
  wheelX_ = 0;
  wheelY_ = 0;
  return events;
}

}  // namespace velmora
