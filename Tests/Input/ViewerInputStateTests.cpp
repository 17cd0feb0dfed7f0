/*
 * Checks the arithmetic and bookkeeping that turn view coordinates, key presses, buttons, text and
 * wheel movement into the bodies sent to a host. The geometry tests lay a picture out in a view
 * and map points to capture pixels and back. The state tests drive a ViewerInputState through a
 * sequence of calls, so each expectation depends on the keys, buttons and last point left by the
 * calls before it. Its events are encoded before they are compared, which makes the expectations
 * cover order, modifier bits and wire bytes together. Wheel remainders and modifier sides are kept
 * by separate objects, tested alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "KeloMacCore/Input/ViewerInputGeometry.hpp"
#include "KeloMacCore/Input/ViewerInputState.hpp"
#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Input/ViewerModifierSides.hpp"
#include "KeloMacCore/Input/ViewerWheelRemainder.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {
namespace {

using Messages = std::vector<Bytes>;
using Geometry = ViewerInputGeometry;

// value() throws when the wire refuses the arguments, so an expected body has to be one that can
// be encoded.
Bytes key(std::uint16_t hid, bool down, std::uint16_t modifiers) {
  return PSCViewerWire::key(hid, down, modifiers).value();
}
Bytes button(std::uint8_t number, bool down, int x, int y) {
  return PSCViewerWire::button(number, down, x, y).value();
}
// The bodies the engine sends for the state's events.
Messages messages(const ViewerInputState::Events& events) { return encodeViewerInput(events).value(); }
// Unwrapping throws on a refused result. An empty list therefore means the call was accepted and
// had nothing to send, while the tests check refusals on the Result itself.
Messages messages(const ViewerInputState::Result& result) { return messages(result.value()); }

TEST(ViewerInputGeometry, FitAndFullLayoutsAndTheirCapturePixels) {
  const Geometry::Size view{1000, 500};
  const Geometry::Size video{1920, 1080};
  // The height limits the scale: 500 / 1080 gives a width of 1920 * 0.46296 = 888.89, and the
  // remaining 111.11 is split into two bars of 55.56. The rectangle is not rounded to whole units.
  auto fit = Geometry::make(view, video, video, MobileScreenMode::fit);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->contentRect().x, 55.56, 0.01);
  EXPECT_EQ(fit->contentRect().y, 0);
  EXPECT_NEAR(fit->contentRect().width, 888.89, 0.01);
  EXPECT_EQ(fit->contentRect().height, 500);
  const auto& r = fit->contentRect();

  struct Case {
    const char* name;
    Geometry::Point point;
    std::optional<Geometry::Pixel> pixel;
  };
  // The left and top edges belong to the picture, the right and bottom edges do not. For the
  // centre, (500 - 55.56) / 888.89 * 1920 = 960 and 250 / 500 * 1080 = 540.
  const Case cases[] = {
      {"top-left corner", {r.x, 0}, Geometry::Pixel{0, 0}},
      {"just inside bottom-right", {r.x + r.width - 0.001, 499.999}, Geometry::Pixel{1919, 1079}},
      {"right edge", {r.x + r.width, 10}, std::nullopt},
      {"bottom edge", {100, 500}, std::nullopt},
      {"left bar", {r.x - 0.01, 10}, std::nullopt},
      {"not finite", {std::numeric_limits<double>::quiet_NaN(), 10}, std::nullopt},
      {"centre", {500, 250}, Geometry::Pixel{960, 540}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit->capturePoint(c.point), c.pixel) << c.name;

  // Full mode covers the whole view, so each axis has its own scale: 999.99 / 1000 * 1920 =
  // 1919.98 and 499.99 / 500 * 1080 = 1079.98, both rounded down to the last pixel.
  auto full = Geometry::make(view, video, video, MobileScreenMode::full);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->contentRect().x, 0);
  EXPECT_EQ(full->contentRect().width, 1000);
  EXPECT_EQ(full->contentRect().height, 500);
  EXPECT_EQ(full->capturePoint({999.99, 499.99}), (Geometry::Pixel{1919, 1079}));

  // The inverse gives the top-left corner of the pixel.
  auto corner = fit->viewPoint({1919.5, 1079.5});
  ASSERT_TRUE(corner);
  EXPECT_EQ(fit->capturePoint(*corner), (Geometry::Pixel{1919, 1079}));
  // Columns run from 0 to 1919, so 1920 has no place in the view.
  EXPECT_FALSE(fit->viewPoint({1920, 0}));
}

TEST(ViewerInputGeometry, UnusableSizesGiveNoGeometry) {
  const Geometry::Size good{1920, 1080};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The third size may be 32768 wide but not 32769. The rows below put a zero, a value that is not
  // a number and a negative length into the other two sizes.
  EXPECT_FALSE(Geometry::make(good, good, {32769, 1080}, MobileScreenMode::fit));
  EXPECT_TRUE(Geometry::make(good, good, {32768, 1080}, MobileScreenMode::fit));
  EXPECT_FALSE(Geometry::make(good, {0, 0}, good, MobileScreenMode::fit));
  EXPECT_FALSE(Geometry::make({nan, 500}, good, good, MobileScreenMode::fit));
  EXPECT_FALSE(Geometry::make({1000, -1}, good, good, MobileScreenMode::full));
}

TEST(ViewerInputState, KeysRepeatAndReleaseOnceWithTheirModifierBits) {
  ViewerInputState state;
  // The third argument marks a repeat. A second press of a held key is sent only with that mark;
  // without it the press is accepted and yields no message. A release is sent once, and only for a
  // key that is held.
  EXPECT_EQ(messages(state.key(4, true, false)).size(), 1u);
  EXPECT_TRUE(messages(state.key(4, true, false)).empty());
  EXPECT_EQ(messages(state.key(4, true, true)).size(), 1u);
  EXPECT_EQ(messages(state.key(4, false, false)), (Messages{key(4, false, 0)}));
  EXPECT_TRUE(messages(state.key(4, false, false)).empty());

  // The bits describe the state after the event: the press of 225 already carries its own bit
  // 0x0001, and its release no longer does.
  EXPECT_EQ(messages(state.key(225, true, false)), (Messages{key(225, true, 0x0001)}));
  EXPECT_EQ(messages(state.key(225, false, false)), (Messages{key(225, false, 0x0000)}));
  // A usage the wire refuses changes nothing.
  EXPECT_FALSE(state.key(300, true, false));
  EXPECT_TRUE(state.heldKeys().empty());
}

TEST(ViewerInputState, SynchronizingModifiersReleasesFirstAndCarriesCapsLockLater) {
  ViewerInputState state;
  ASSERT_TRUE(state.key(224, true, false));
  // Going from {224} to {225, 227} releases 224 first, so its bit is gone before 225 goes down
  // with 0x0001. Then 227 adds 0x0400, which makes 0x0401.
  EXPECT_EQ(messages(state.synchronizeModifiers({225, 227}, false)),
            (Messages{key(224, false, 0), key(225, true, 0x0001), key(227, true, 0x0401)}));
  // Usage 4 is not a modifier, so the whole request is refused and the earlier bits stay.
  EXPECT_FALSE(state.synchronizeModifiers({4}, false));
  EXPECT_EQ(state.modifiers(), 0x0401);

  ViewerInputState caps;
  // Caps Lock alone produces no message. The state remembers it, and the next key carries it as
  // 0x2000.
  EXPECT_TRUE(messages(caps.synchronizeModifiers({}, true)).empty());
  EXPECT_EQ(messages(caps.key(4, true, false)), (Messages{key(4, true, 0x2000)}));
}

TEST(ViewerInputState, ButtonsNeedAPointAndReleaseWhereThePointerLastWas) {
  ViewerInputState state;
  // Without a point a press has nowhere to land and a release has nothing to let go of; both are
  // accepted and send nothing. An unknown button or a coordinate of 32768 is a refusal instead,
  // and neither outcome leaves a button held.
  EXPECT_TRUE(messages(state.button(1, false, std::nullopt)).empty());
  EXPECT_TRUE(messages(state.button(1, true, std::nullopt)).empty());
  EXPECT_FALSE(state.button(4, true, ViewerInputState::Pixel{1, 1}));
  EXPECT_FALSE(state.button(1, true, ViewerInputState::Pixel{32768, 1}));
  EXPECT_TRUE(state.heldButtons().empty());

  ASSERT_TRUE(state.button(1, true, ViewerInputState::Pixel{10, 20}));
  // The move replaces the point of the press, so the release below goes out at 30, 40 and not at
  // 10, 20.
  ASSERT_TRUE(state.move({30, 40}));
  // Released outside the picture: at the last point inside it.
  EXPECT_EQ(messages(state.button(1, false, std::nullopt)), (Messages{button(1, false, 30, 40)}));
}

TEST(ViewerInputState, ReleaseAllLetsGoOfKeysThenModifiersThenButtons) {
  ViewerInputState state;
  for (std::uint16_t hid : {4, 225, 40}) ASSERT_TRUE(state.key(hid, true, false));
  ASSERT_TRUE(state.key(228, true, false));
  ASSERT_TRUE(state.button(1, true, ViewerInputState::Pixel{5, 6}));
  ASSERT_TRUE(state.button(3, true, ViewerInputState::Pixel{7, 8}));
  // Both modifiers are already held, so this call only adds Caps Lock. The bits are then 0x2000 +
  // 0x0080 for 228 + 0x0001 for 225 = 0x2081.
  ASSERT_TRUE(state.synchronizeModifiers({225, 228}, true));
  // Ordinary keys go up while the modifiers still count, then each modifier drops its own bit:
  // 0x2081, 0x2080, 0x2000. Both buttons are released at 7, 8, the last point known, although
  // button 1 went down at 5, 6.
  EXPECT_EQ(messages(state.releaseAll()),
            (Messages{key(4, false, 0x2081), key(40, false, 0x2081), key(225, false, 0x2080), key(228, false, 0x2000),
                      button(1, false, 7, 8), button(3, false, 7, 8)}));
  EXPECT_TRUE(state.heldKeys().empty());
  EXPECT_TRUE(state.heldButtons().empty());
  // Caps Lock is forgotten as well, so the next use starts with no bits at all.
  EXPECT_EQ(state.modifiers(), 0);
  EXPECT_TRUE(state.releaseAll().empty());
  EXPECT_TRUE(messages(state.button(1, false, std::nullopt)).empty());
}

TEST(ViewerInputState, StrokeWrapsInLeftControlOnlyWhenNoControlIsDown) {
  ViewerInputState state;
  // The left Control press and release belong to the stroke itself; the key goes down and up in
  // between with 0x40 set.
  EXPECT_EQ(messages(state.stroke(25, true)),
            (Messages{key(224, true, 0x40), key(25, true, 0x40), key(25, false, 0x40), key(224, false, 0)}));
  // With right Control held, the stroke borrows it: the key carries 0x80 and Control is neither
  // pressed nor released, so the user's own key stays down.
  ASSERT_TRUE(state.key(228, true, false));
  EXPECT_EQ(messages(state.stroke(25, true)), (Messages{key(25, true, 0x80), key(25, false, 0x80)}));
  EXPECT_FALSE(state.stroke(300, true));
  EXPECT_EQ(state.heldKeys(), (std::set<std::uint16_t>{228}));
}

TEST(ViewerInputState, EveryEventTravelsAsTheWireWritesItAndWhatItCannotCarryIsRefused) {
  struct Case {
    const char* name;
    ViewerInputEvent event;
    std::optional<Bytes> body;
  };
  // An empty body means the wire cannot carry the event. sendable() has to agree with the encoder
  // on each row, so a caller can ask before encoding.
  const Case cases[] = {
      {"pointer", ViewerInputEvent::pointer(5, 6), PSCViewerWire::mouse(5, 6, true).value()},
      {"pointer left of the screen", ViewerInputEvent::pointer(-1, 6), std::nullopt},
      {"wheel", ViewerInputEvent::wheel(-3, 120), PSCViewerWire::wheel(-3, 120)},
      {"button", ViewerInputEvent::button(3, true, 7, 8), button(3, true, 7, 8)},
      {"button four", ViewerInputEvent::button(4, true, 7, 8), std::nullopt},
      {"key", ViewerInputEvent::key(4, true, 0x0001), key(4, true, 0x0001)},
      {"text", ViewerInputEvent::text("한"), PSCViewerWire::committedText("한").value()},
      {"text that is not UTF-8", ViewerInputEvent::text("\xff"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.sendable(), c.body.has_value()) << c.name;
    const auto encoded = encodeViewerInput(c.event);
    EXPECT_EQ(encoded ? std::optional<Bytes>(*encoded) : std::nullopt, c.body) << c.name;
  }
  EXPECT_EQ(messages(ViewerInputState::text("한")), (Messages{PSCViewerWire::committedText("한").value()}));
  EXPECT_FALSE(ViewerInputState::text("\xff"));
}

TEST(ViewerInputState, CommittedTextIsForPlainLettersDigitsAndPunctuation) {
  struct Case {
    std::uint16_t hid;
    std::uint16_t modifiers;
    bool supported;
    bool expected;
  };
  // Bits 0x0001 and 0x2000 still leave a key as text, while 0x0040 and 0x0800 rule it out. Usages
  // 40 and 100 are refused even without modifiers, and an unsupported host turns text off for
  // usage 4.
  const Case cases[] = {
      {40, 0, true, false},     {4, 0x0001, true, true}, {4, 0x0040, true, false}, {4, 0, false, false},
      {44, 0x2000, true, true}, {99, 0, true, true},     {100, 0, true, false},    {4, 0x0800, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ViewerInputState::usesCommittedText(c.hid, c.modifiers, c.supported), c.expected) << c.hid;
}

TEST(ViewerInputState, AKeyWithoutAUsageGoesAsTextOnlyWhenItIsPrintableTextTheHostTakes) {
  struct Case {
    const char* text;
    std::uint16_t modifiers;
    bool supported;
    bool expected;
  };
  // An empty string and the control characters are not text to commit, even for a host that takes
  // text. Bits 0x0002 and 0x2000 do not stand in the way; 0x0040 does.
  const Case cases[] = {
      {"안", 0, true, true},          {"é", 0x0002, true, true},  {"안", 0, false, false},
      {"안", 0x0040, true, false},    {"", 0, true, false},       {"\r", 0, true, false},
      {"\x1b", 0, true, false},      {"\x7f", 0, true, false},  {"a", 0x2000, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ViewerInputState::commitsUnplacedKey(c.text, c.modifiers, c.supported), c.expected) << c.text;
}

TEST(ViewerWheelRemainder, SmallStepsAddUpAndLargeOnesCarryOver) {
  ViewerWheelRemainder wheel;
  // Each precise step of 0.1 counts as 0.3, giving 0.3, 0.6 and 0.9 without a whole unit. The
  // fourth reaches 1.2, so 1 is sent and 0.2 is kept.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(wheel.add(0, 0.1, true)) << i;
  EXPECT_EQ(wheel.add(0, 0.1, true), (ViewerWheelRemainder::Step{0, 1}));
  EXPECT_NEAR(wheel.y(), 0.2, 1e-9);

  ViewerWheelRemainder lines;
  // A line counts as 120. One step carries at most 32767, so 300 lines, or 36000, leave 3233
  // behind, and an empty movement is enough to send that rest.
  EXPECT_EQ(lines.add(0, 1, false), (ViewerWheelRemainder::Step{0, 120}));
  EXPECT_EQ(lines.add(-1, 300, false), (ViewerWheelRemainder::Step{-120, 32767}));
  EXPECT_EQ(lines.y(), 3233);
  EXPECT_EQ(lines.add(0, 0, false), (ViewerWheelRemainder::Step{0, 3233}));
  // One value that is not a number discards the whole movement: the valid line on the other axis
  // is not added either.
  EXPECT_FALSE(lines.add(std::nan(""), 1, false));
  EXPECT_EQ(lines.y(), 0);
}

TEST(ViewerModifierSides, SidesComeFromTheKeysAndTheStateFillsInTheRest) {
  using Flags = ViewerModifierSides::Flags;
  ViewerModifierSides sides;
  // Right Control pressed in the view: X11 reports the state before the event, so no flag yet.
  sides.key(228, true);
  // The second argument is the key of the current event. What was recorded for that key outranks
  // the flags, in both directions.
  EXPECT_EQ(sides.held({}, 228, false), (std::set<std::uint16_t>{228}));
  // Shift went down before the view had focus: its left key stands in.
  EXPECT_EQ(sides.held(Flags{.control = true, .shift = true}, 4, false), (std::set<std::uint16_t>{225, 228}));
  // Releasing Control: the state still names it, the key says it is up.
  sides.key(228, false);
  EXPECT_TRUE(sides.held(Flags{.control = true}, 228, false).empty());

  sides.key(231, true);
  // With the last argument true, Super is reported as Control on the same side: 231 becomes 228.
  // With false it stays 231.
  EXPECT_EQ(sides.held(Flags{.super = true}, 6, true), (std::set<std::uint16_t>{228}));
  EXPECT_EQ(sides.held(Flags{.super = true}, 6, false), (std::set<std::uint16_t>{231}));
  sides.clear();
  // After clear() no side is known, so the flag falls back to the left key, here 224 for Super
  // reported as Control.
  EXPECT_EQ(sides.held(Flags{.super = true}, 6, true), (std::set<std::uint16_t>{224}));
}

}  // namespace
}  // namespace velmora
