/*
 * Combines tracked modifier presses with side-less state flags into a set of usages. A modifier's
 * own event has to reach key before held is asked about it, because held ignores the flag for that
 * group. Sending Super as Control alters only the returned set, so sides_ keeps the keys actually
 * pressed.
 */
#include "KeloMacCore/Input/ViewerModifierSides.hpp"

#include <array>

namespace velmora {
namespace {

struct Group {
  std::uint16_t left;
  std::uint16_t right;
  bool ViewerModifierSides::Flags::*flag;
};

constexpr std::array<Group, 4> kGroups{{
    {224, 228, &ViewerModifierSides::Flags::control},
    {225, 229, &ViewerModifierSides::Flags::shift},
    {226, 230, &ViewerModifierSides::Flags::alt},
    {227, 231, &ViewerModifierSides::Flags::super},
}};

}  // namespace

void ViewerModifierSides::key(std::uint16_t hid, bool down) {
  if (hid < 224 || hid > 231) return;
  if (down)
    sides_.insert(hid);
  else
    sides_.erase(hid);
}

std::set<std::uint16_t> ViewerModifierSides::held(Flags flags, std::optional<std::uint16_t> eventKey,
                                                  bool superAsControl) const {
  std::set<std::uint16_t> held;
  for (const auto& group : kGroups) {
    const bool left = sides_.contains(group.left);
    const bool right = sides_.contains(group.right);
    const bool own = eventKey && (*eventKey == group.left || *eventKey == group.right);
    if (left) held.insert(group.left);
    if (right) held.insert(group.right);
    // When Left Shift is released the flag can still be set; eventKey 225 marks the group as own,
    // so Shift is not reported as held again.
    if (!own && !left && !right && flags.*group.flag) held.insert(group.left);
  }
  if (superAsControl) {
    if (held.erase(227)) held.insert(224);
    if (held.erase(231)) held.insert(228);
  }
  return held;
}

}  // namespace velmora
