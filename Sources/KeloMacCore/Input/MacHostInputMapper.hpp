#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "KeloMacCore/Input/MacHostInputEvent.hpp"
#include "KeloMacCore/Wire/PSCHostInputPacket.hpp"

namespace velmora {

// Maps pixels of the captured image to root-window coordinates of the captured display.
class MacHostInputGeometry {
 public:
  struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Bounds&) const = default;
  };

  static constexpr int maxPixels = 32768;

  static std::expected<MacHostInputGeometry, PSCHostInputError> make(int width, int height, Bounds bounds);

  // 0 <= x < width, 0 <= y < height, else malformed.
  std::expected<MacHostInputPoint, PSCHostInputError> point(double x, double y) const;
  // A relative move in pixels from `from`, kept inside the display and one pixel short of its far edges.
  MacHostInputPoint relative(MacHostInputPoint from, double x, double y) const;

  int pixelWidth() const { return width_; }
  int pixelHeight() const { return height_; }
  const Bounds& bounds() const { return bounds_; }

 private:
  MacHostInputGeometry(int width, int height, Bounds bounds) : width_(width), height_(height), bounds_(bounds) {}
  int width_;
  int height_;
  Bounds bounds_;
};

// Turns decoded viewer packets into input events and keeps what the viewer holds, so that its
// output stays consistent: modifier keys follow the packet's modifier bits, duplicate presses and
// releases produce nothing, a second press of a held key is a repeat, releaseAll() lets go of
// everything. A plain value; a failing call changes nothing.
class MacHostInputMapper {
 public:
  static constexpr double minDoubleClickInterval = 0.1;
  static constexpr double maxDoubleClickInterval = 2.0;
  static constexpr int wheelUnitsPerStep = 120;
  static constexpr double clickSlop = 4;  // display points

  static std::expected<MacHostInputMapper, PSCHostInputError> make(MacHostInputGeometry geometry,
                                                                   bool controlAsCommand,
                                                                   double doubleClickInterval);

  // `now` is uptime in seconds.
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> map(const PSCHostInputPacket& packet, double now);
  std::vector<MacHostInputEvent> releaseAll();

  const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
  const std::set<std::uint8_t>& heldButtons() const { return heldButtons_; }
  std::uint16_t modifiers() const { return modifiers_; }

  // The X key code a usage types, after the Control-as-Command substitution.
  std::optional<std::uint16_t> keyCode(std::uint16_t usage) const;

 private:
  MacHostInputMapper(MacHostInputGeometry geometry, bool controlAsCommand, double interval)
      : geometry_(geometry), controlAsCommand_(controlAsCommand), doubleClickInterval_(interval) {}

  struct Click {
    MacHostInputPoint point;
    double time = 0;
    int count = 0;
  };

  std::uint64_t flags() const;
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> mapKey(const PSCHostInputPacket::Key& key);
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> mapPointer(const PSCHostInputPacket::Mouse& mouse);
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> mapButton(const PSCHostInputPacket::Button& button,
                                                                            double now);
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> mapWheel(const PSCHostInputPacket::Wheel& wheel);
  std::expected<std::vector<MacHostInputEvent>, PSCHostInputError> mapText(const std::string& text) const;
  bool sharesCode(std::uint16_t usage, std::uint16_t except) const;
  void forgetDistantClicks(MacHostInputPoint point);

  std::set<std::uint16_t> heldKeys_;
  std::set<std::uint8_t> heldButtons_;
  std::optional<MacHostInputPoint> point_;
  std::uint16_t modifiers_ = 0;
  std::int64_t wheelX_ = 0;
  std::int64_t wheelY_ = 0;
  std::map<std::uint8_t, Click> clicks_;
  std::map<std::uint8_t, int> downClicks_;
  MacHostInputGeometry geometry_;
  bool controlAsCommand_;
  double doubleClickInterval_;
};

}  // namespace velmora
