#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace velmora {

// Which side of each modifier is down. X11 reports modifier state without sides, so the sides come
// from the modifier keys' own presses and releases in the view; the state word only fills in a
// modifier that went down before the view had focus (as its left key).
class ViewerModifierSides {
 public:
  struct Flags {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
  };

  // A modifier key (HID 224...231) went down or up in the view; other usages are ignored.
  void key(std::uint16_t hid, bool down);
  void clear() { sides_.clear(); }

  // The modifier usages down now for an event with these flags. `eventKey` is the usage of the key
  // event itself: its own modifier group follows the tracked keys alone, since X11 reports the state
  // from before the event. With superAsControl the GUI keys are sent as the Control keys.
  std::set<std::uint16_t> held(Flags flags, std::optional<std::uint16_t> eventKey, bool superAsControl) const;

 private:
  std::set<std::uint16_t> sides_;
};

}  // namespace velmora
