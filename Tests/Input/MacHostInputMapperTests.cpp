/*
 * Checks how input packets become host events, and how capture pixels become points on the
 * display. The mapper keeps state between packets: held keys and buttons, modifier bits, the
 * pointer position, click counts and leftover wheel movement. Most tests therefore feed one mapper
 * a sequence in which each expectation depends on the packets before it. Refused packets must
 * leave held keys and modifiers unchanged, and releasing everything clears the state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "KeloMacCore/Input/MacHostInputMapper.hpp"

namespace velmora {
namespace {

using Event = MacHostInputEvent;
using Flags = MacHostInputFlags;
using Packet = PSCHostInputPacket;

// X key codes, evdev plus 8: left Control is 29 + 8 = 37 and left Meta is 125 + 8 = 133.
constexpr std::uint16_t kA = 38, kLeftControl = 37, kLeftShift = 50, kLeftMeta = 133;

// State 0 is a release, 1 a press and 2 a repeat; 3 is refused as a bad action.
Packet key(std::uint16_t hid, std::uint16_t modifiers, std::uint8_t state) { return {Packet::Key{hid, modifiers, state}}; }
// With absolute false, x and y are distances from the last position instead of image pixels.
Packet pointer(int x, int y, bool absolute = true) { return {Packet::Mouse{absolute, x, y}}; }
Packet button(std::uint8_t id, bool down, int x, int y) { return {Packet::Button{id, down, x, y}}; }
Packet wheel(int x, int y) { return {Packet::Wheel{x, y}}; }
Packet text(std::string t) { return {Packet::CommittedText{std::move(t)}}; }

// The flags are those in force after the event, so a Shift press already carries shift and its
// release no longer does.
Event keyEvent(std::uint16_t code, bool down, std::uint64_t flags, bool repeated = false) {
  return {Event::Key{code, down, repeated}, flags};
}

// A 1920x1080 capture of a display at (100, 50) in root coordinates, pixel for pixel.
MacHostInputMapper mapper(bool controlAsCommand = false) {
  // The two offsets differ and are not zero, so a missing offset or swapped axes would show: pixel
  // (10, 20) must become (110, 70).
  auto geometry = MacHostInputGeometry::make(1920, 1080, {100, 50, 1920, 1080});
  return *MacHostInputMapper::make(*geometry, controlAsCommand, 0.5);
}

std::vector<Event> map(MacHostInputMapper& m, const Packet& packet, double now = 1.0) {
  // A refused packet fails the test here and yields an empty list. Without this check it would
  // look like a packet that rightly maps to no events.
  auto events = m.map(packet, now);
  EXPECT_TRUE(events.has_value());
  return events.value_or(std::vector<Event>{});
}

TEST(MacHostInputGeometryTest, MapsPixelsIntoTheDisplayAndRefusesTheOutside) {
  // The scale is 960 / 1920 = 0.5, so pixel (960, 540) lands at 1920 + 480 = 2400 and 0 + 270 =
  // 270.
  auto geometry = MacHostInputGeometry::make(1920, 1080, {1920, 0, 960, 540});  // a half-size capture
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->point(0, 0), (MacHostInputPoint{1920, 0}));
  EXPECT_EQ(geometry->point(960, 540), (MacHostInputPoint{2400, 270}));
  // Columns run from 0 to 1919, so 1920 is the first one outside. Absolute positions outside are
  // refused, while relative moves are clamped.
  EXPECT_EQ(geometry->point(1920, 0).error(), PSCHostInputError::malformed);
  EXPECT_EQ(geometry->point(0, -1).error(), PSCHostInputError::malformed);
  // Relative moves stop one pixel short of the far edges and never leave the display.
  EXPECT_EQ(geometry->relative({2000, 100}, 100000, 100000), (MacHostInputPoint{1920 + 960 - 0.5, 540 - 0.5}));
  EXPECT_EQ(geometry->relative({2000, 100}, -100000, -100000), (MacHostInputPoint{1920, 0}));

  // Zero width, too great a width, an empty display and a NaN origin. NaN compares false with
  // every number, so simple range checks can let it through.
  for (auto [w, h, bounds] : {std::tuple{0, 10, MacHostInputGeometry::Bounds{0, 0, 1, 1}},
                              std::tuple{32769, 10, MacHostInputGeometry::Bounds{0, 0, 1, 1}},
                              std::tuple{10, 10, MacHostInputGeometry::Bounds{0, 0, 0, 1}},
                              std::tuple{10, 10, MacHostInputGeometry::Bounds{std::nan(""), 0, 1, 1}}})
    EXPECT_FALSE(MacHostInputGeometry::make(w, h, bounds));
  // The click interval has a lower and an upper limit: 0.05 and 2.5 are refused, while the other
  // tests use 0.5.
  EXPECT_FALSE(MacHostInputMapper::make(*geometry, false, 0.05));
  EXPECT_FALSE(MacHostInputMapper::make(*geometry, false, 2.5));
}

TEST(MacHostInputMapperTest, ModifierKeysFollowThePacketBits) {
  auto m = mapper();
  // A left Shift press without its bit still presses Shift: the key's own bit wins.
  EXPECT_EQ(map(m, key(225, 0, 1)), (std::vector{keyEvent(kLeftShift, true, Flags::shift)}));

  auto fresh = mapper();
  // 0x0041 is left Shift (0x0001) plus left Control (0x0040). Neither is held yet, so both are
  // pressed before A, and the flags build up with each press.
  EXPECT_EQ(map(fresh, key(4, 0x0041, 1)),
            (std::vector{keyEvent(kLeftControl, true, Flags::control),
                         keyEvent(kLeftShift, true, Flags::control | Flags::shift),
                         keyEvent(kA, true, Flags::control | Flags::shift)}));
  // A later packet without modifier bits first lets go of both, in table order.
  EXPECT_EQ(map(fresh, key(4, 0, 0)), (std::vector{keyEvent(kLeftControl, false, Flags::shift),
                                                   keyEvent(kLeftShift, false, 0), keyEvent(kA, false, 0)}));
  // Caps Lock changes only the flags.
  EXPECT_EQ(map(fresh, key(4, 0x2000, 1)), (std::vector{keyEvent(kA, true, Flags::alphaShift)}));
}

TEST(MacHostInputMapperTest, ControlActsAsCommandWithOneSharedKey) {
  // With this option Control and Meta both stand for the one Meta key, which must stay down until
  // the last of them is released.
  auto m = mapper(true);
  EXPECT_EQ(map(m, key(224, 0x0040, 1)), (std::vector{keyEvent(kLeftMeta, true, Flags::command)}));
  // Meta joins Control, whose press already put the shared key down, so there is nothing to post.
  EXPECT_EQ(map(m, key(227, 0x0440, 1)), std::vector<Event>{});
  // Control goes up, but bit 0x0400 says Meta is still held, so the key stays down.
  EXPECT_EQ(map(m, key(224, 0x0400, 0)), std::vector<Event>{});
  EXPECT_EQ(map(m, key(227, 0, 0)), (std::vector{keyEvent(kLeftMeta, false, 0)}));
}

TEST(MacHostInputMapperTest, RepeatsDuplicatesAndReleasesOfKeysNotHeld) {
  auto m = mapper();
  EXPECT_EQ(map(m, key(4, 0, 2)), std::vector<Event>{});  // repeat of a key not held
  EXPECT_EQ(map(m, key(4, 0, 1)), (std::vector{keyEvent(kA, true, 0)}));
  // A second press without a release between them turns into a repeat, not a new press.
  EXPECT_EQ(map(m, key(4, 0, 1)), (std::vector{keyEvent(kA, true, 0, true)}));
  EXPECT_EQ(map(m, key(4, 0, 2)), (std::vector{keyEvent(kA, true, 0, true)}));
  EXPECT_EQ(map(m, key(4, 0, 0)), (std::vector{keyEvent(kA, false, 0)}));
  // A release of a key not held emits only the modifier adjustment.
  EXPECT_EQ(map(m, key(4, 0x0001, 0)), (std::vector{keyEvent(kLeftShift, true, Flags::shift)}));
}

TEST(MacHostInputMapperTest, RefusalsLeaveTheStateAlone) {
  struct Case {
    const char* name;
    Packet packet;
    PSCHostInputError error;
  };
  // The key rows without modifier bits matter here: if modifiers were adjusted before the usage or
  // action was checked, Command would be let go although the packet is refused.
  const std::vector<Case> cases{
      {"button 6", button(6, true, 10, 10), PSCHostInputError::unsupported},
      {"usage without a key code", key(70, 0, 1), PSCHostInputError::unsupported},
      {"text while Command is held", text("x"), PSCHostInputError::unsupported},
      {"invalid modifier bits", key(4, 0x0004, 1), PSCHostInputError::malformed},
      {"bad action", key(4, 0, 3), PSCHostInputError::malformed},
      {"x beyond 16 bits", pointer(32768, 0), PSCHostInputError::malformed},
      {"x outside the image", pointer(1920, 0), PSCHostInputError::malformed},
      {"button outside the image", button(1, true, 0, 1080), PSCHostInputError::malformed},
      {"empty text", text(""), PSCHostInputError::malformed},
  };
  for (const auto& c : cases) {
    auto m = mapper();
    // Gives each case state that could be lost, and is what makes the text row fail.
    ASSERT_TRUE(m.map(key(227, 0x0400, 1), 1.0));  // Command held
    const auto before = m.heldKeys();
    auto result = m.map(c.packet, 1.0);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(m.heldKeys(), before) << c.name;
    EXPECT_EQ(m.modifiers(), 0x0400) << c.name;
  }
  auto m = mapper();
  // The position is valid, so the time alone causes these refusals. A NaN or negative time would
  // spoil the click interval comparison.
  EXPECT_EQ(m.map(pointer(1, 1), std::nan("")).error(), PSCHostInputError::malformed);
  EXPECT_EQ(m.map(pointer(1, 1), -1).error(), PSCHostInputError::malformed);
}

TEST(MacHostInputMapperTest, ClickCountsGrowWithinTheIntervalAndSlop) {
  auto m = mapper();
  // A full click at one spot and time, returning the count carried by the press.
  const auto clicksOf = [&](int x, double now) {
    auto down = map(m, button(1, true, x, 100), now);
    map(m, button(1, false, x, 100), now);
    return std::get<Event::Button>(down.at(0).kind).clicks;
  };
  EXPECT_EQ(clicksOf(100, 1.0), 1);
  EXPECT_EQ(clicksOf(100, 1.2), 2);
  // Two points from the last click and 0.2 seconds later, so still part of the series.
  EXPECT_EQ(clicksOf(102, 1.4), 3);
  // The count stops at 3, however long the series goes on.
  EXPECT_EQ(clicksOf(100, 1.6), 3);
  EXPECT_EQ(clicksOf(105, 1.7), 1);   // five points away
  // 2.3 - 1.7 = 0.6 seconds, more than the 0.5 allowed, though the spot is the same.
  EXPECT_EQ(clicksOf(105, 2.3), 1);   // past the interval
  map(m, pointer(200, 100), 2.4);     // moved away between presses
  // Same spot and only 0.2 seconds after the last click, so it is the move to 200 that ends the
  // series.
  EXPECT_EQ(clicksOf(105, 2.5), 1);
}

TEST(MacHostInputMapperTest, ButtonsMovesAndDrags) {
  auto m = mapper();
  EXPECT_EQ(map(m, pointer(10, 20)), (std::vector{Event{Event::Move{{110, 70}, std::nullopt}, 0}}));
  EXPECT_EQ(map(m, button(3, true, 10, 20)), (std::vector{Event{Event::Button{3, true, {110, 70}, 1}, 0}}));
  EXPECT_EQ(map(m, button(3, true, 10, 20)), std::vector<Event>{});  // already held
  // Same place and time as the press of button 3, yet the count is 1: clicks of different buttons
  // do not add up.
  EXPECT_EQ(map(m, button(1, true, 10, 20)), (std::vector{Event{Event::Button{1, true, {110, 70}, 1}, 0}}));
  // Relative to (110, 70), giving (115, 75). Buttons 3 and 1 are both held, and the drag names
  // button 1 although 3 went down first.
  EXPECT_EQ(map(m, pointer(5, 5, false)), (std::vector{Event{Event::Move{{115, 75}, std::uint8_t{1}}, 0}}));
  EXPECT_EQ(map(m, button(2, false, 10, 20)), std::vector<Event>{});  // not held
}

TEST(MacHostInputMapperTest, WheelAccumulatesToWholeSteps) {
  auto m = mapper();
  EXPECT_EQ(map(m, wheel(0, 240)), std::vector<Event>{});  // no position yet: nothing accumulates
  // A relative move needs a starting point, so it does nothing before the first absolute one.
  EXPECT_EQ(map(m, pointer(0, 0, false)), std::vector<Event>{});
  map(m, pointer(0, 0));
  EXPECT_EQ(map(m, wheel(0, 60)), std::vector<Event>{});
  // 120 units make one step: 60 + 60 gives exactly one, posted at the pointer, where pixel (0, 0)
  // is (100, 50). Had the 240 sent earlier been kept, steps would have come out sooner.
  EXPECT_EQ(map(m, wheel(0, 60)), (std::vector{Event{Event::Wheel{0, 1, {100, 50}}, 0}}));
  EXPECT_EQ(map(m, wheel(0, 240)), (std::vector{Event{Event::Wheel{0, 2, {100, 50}}, 0}}));
  // -130 gives one step and leaves -10 for the next packet.
  EXPECT_EQ(map(m, wheel(-130, 0)), (std::vector{Event{Event::Wheel{-1, 0, {100, 50}}, 0}}));
  EXPECT_EQ(map(m, wheel(10, 0)), std::vector<Event>{});  // -10 + 10
  // The remainder is back to 0, so -120 is exactly one step.
  EXPECT_EQ(map(m, wheel(-120, 0)), (std::vector{Event{Event::Wheel{-1, 0, {100, 50}}, 0}}));
}

TEST(MacHostInputMapperTest, TextPassesWithShiftOnly) {
  auto m = mapper();
  // Shift may be held while text arrives and appears in its flags; Command makes the same text
  // unsupported, as the refusal table shows.
  map(m, key(225, 0x0001, 1));
  EXPECT_EQ(map(m, text("é한")), (std::vector{Event{Event::Text{"é한"}, Flags::shift}}));
}

TEST(MacHostInputMapperTest, ReleaseAllLetsGoOfEverythingAndResets) {
  auto m = mapper();
  // The Shift bit also presses the Shift key, so two keys are held after this packet.
  map(m, key(4, 0x0001, 1));
  map(m, button(1, true, 10, 10));
  // Ordinary keys go first, then modifiers, then buttons, so A is released while Shift still
  // applies. The button goes up at the last position, (10 + 100, 10 + 50).
  EXPECT_EQ(m.releaseAll(), (std::vector{keyEvent(kA, false, Flags::shift), keyEvent(kLeftShift, false, 0),
                                        Event{Event::Button{1, false, {110, 60}, 1}, 0}}));
  EXPECT_TRUE(m.heldKeys().empty());
  EXPECT_TRUE(m.heldButtons().empty());
  EXPECT_EQ(m.modifiers(), 0);
  EXPECT_EQ(map(m, wheel(0, 240)), std::vector<Event>{});  // the position was forgotten
}

TEST(MacHostInputEventTest, DescriptionRevealsNothing) {
  std::ostringstream out;
  // GoogleTest prints values through this operator when an expectation fails, so typed text stays
  // out of test logs as well.
  out << Event{Event::Text{"secret"}, 0};
  EXPECT_EQ(out.str(), "MacHostInputEvent(<redacted>)");
}

}  // namespace
}  // namespace velmora
