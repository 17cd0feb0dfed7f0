#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "KeloMacCore/Input/ViewerInputGeometry.hpp"
#include "KeloMacCore/Input/ViewerInputState.hpp"
#include "KeloMacCore/Mobile/MobileViewerOptions.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

// The gesture state of one touch viewer: touches, long presses, lifts and scrolls become the same
// pointer, button, wheel and key messages a mouse viewer sends, in sending order. Unusable input
// (not finite, capture sides outside 1...32768, scroll deltas beyond the limit) yields nothing and
// changes nothing; calls out of gesture order are ignored.
class MobileViewerInput {
 public:
  using Point = ViewerInputGeometry::Point;
  using Size = ViewerInputGeometry::Size;
  using Messages = std::vector<Bytes>;
  using Result = std::expected<Messages, PSCViewerWireError>;

  static constexpr double slop = 8;             // view points; a drag starts strictly beyond
  static constexpr double tapLimit = 0.5;       // seconds, inclusive
  static constexpr double longPressTime = 0.5;  // seconds, inclusive
  static constexpr double maximumCaptureSide = 32768;
  static constexpr double edgeInset = 0.0001;  // a direct drag stays this far inside the right and bottom edges
  static constexpr double wheelFactor = 3;
  static constexpr double wheelDeltaLimit = 32768;

  static constexpr std::uint8_t leftButton = 1;
  static constexpr std::uint8_t rightButton = 2;

  // Touch-down: releases whatever buttons are held, then places the pointer. In direct mode a
  // touch outside the picture starts no gesture.
  Result begin(Point touch, const ViewerInputGeometry& geometry, Size capture, MobilePointerMode mode, double time);
  Result move(Point touch, const ViewerInputGeometry& geometry, Size capture, MobilePointerMode mode);
  // Only the first qualifying call of a resting finger clicks the right button.
  Result longPress(double time);
  // Lift: ends the gesture, also when encoding fails.
  Result end(double time);
  // At most one wheel message; what does not make a whole step, or exceeds the message range,
  // carries over to later calls.
  Messages wheel(Point delta);
  // Abandons a gesture without a click; only the held buttons are released.
  Messages cancelGesture();
  // Lets go of every key and button and forgets the pointer and the wheel remainder.
  Messages releaseAll();
  Result key(std::uint16_t hid, bool down);

  const std::optional<Point>& pointer() const { return pointer_; }
  const ViewerInputState& state() const { return state_; }
  const Point& wheelRemainder() const { return wheelRemainder_; }
  bool inGesture() const { return start_.has_value() && last_.has_value(); }

 private:
  static bool usable(Point point);
  static bool usable(Size capture);
  void endGesture();
  Messages releaseButtons();
  ViewerInputState::Pixel pixel() const;
  // Appends the absolute move to the pointer's pixel; the error replaces every message.
  Result appendMove(Messages messages);
  Result click(std::uint8_t button);

  std::optional<Point> pointer_;
  ViewerInputState state_;
  std::optional<Point> start_;
  std::optional<Point> last_;
  double startedAt_ = 0;
  bool dragging_ = false;
  bool rightClicked_ = false;
  Point wheelRemainder_;
};

// Committed text of the touch keyboard, cut into input messages between characters.
struct MobileTextCommit {
  MobileTextCommit() = delete;

  static constexpr std::size_t chunkUnits = 2048;    // UTF-16 code units per message
  static constexpr std::size_t commitUnits = 16384;  // UTF-16 code units per commit

  // Nothing for marked or empty text; `invalidText` for text the host cannot take (not accepted,
  // U+0000, too long, a character longer than one message, not UTF-8). Never partial.
  static std::expected<std::vector<Bytes>, PSCViewerWireError> packets(std::string_view utf8, bool marked,
                                                                      bool supported);
};

// The phone viewer's primary menu in display order.
struct MobileViewerMenu {
  MobileViewerMenu() = delete;
  static std::vector<std::string_view> primaryActions(int displayCount);
};

}  // namespace velmora
