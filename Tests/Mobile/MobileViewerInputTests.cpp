/*
 * Checks how touches, scrolls, keys and text turn into viewer wire messages. MobileViewerInput
 * sends nothing itself: each call returns the packets to send, and the tests compare them byte for
 * byte with packets encoded by PSCViewerWire. A gesture runs from begin through move or longPress
 * to end or cancelGesture, while the pointer, the held buttons and keys and the wheel remainder
 * outlive it until releaseAll. Positions are in view points, times are in seconds supplied by the
 * caller, and a Geometry maps points to capture pixels. The last tests cover splitting committed
 * text into messages and the order of the menu actions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Mobile/MobileViewerInput.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {
namespace {

using Messages = MobileViewerInput::Messages;
using Point = MobileViewerInput::Point;
using Size = MobileViewerInput::Size;
using Geometry = ViewerInputGeometry;

// Stands for a broken coordinate or time. Inside this namespace it hides the nan function from
// <cmath>.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr Size capture{1920, 1080};
constexpr auto direct = MobilePointerMode::direct;
constexpr auto trackpad = MobilePointerMode::trackpad;

// value() throws if the encoder gives no packet, so a wrong expectation fails the test instead of
// comparing as empty.
Bytes moveTo(int x, int y) { return PSCViewerWire::mouse(x, y, true).value(); }
Bytes button(std::uint8_t number, bool down, int x, int y) { return PSCViewerWire::button(number, down, x, y).value(); }
Bytes wheel(std::int16_t x, std::int16_t y) { return PSCViewerWire::wheel(x, y); }
// Unwraps a result and throws if it holds an error. An empty list in the tests below therefore
// means that the call succeeded and had nothing to send.
Messages sent(const MobileViewerInput::Result& result) { return result.value(); }

// The picture fills a 960 x 540 view, so a view point covers 2 x 2 capture pixels.
Geometry fullView() { return Geometry::make({960, 540}, capture, capture, MobileScreenMode::full).value(); }
// 1000 x 1000 view: the 16:9 picture lies between y = 218.75 and y = 781.25.
Geometry letterboxed() { return Geometry::make({1000, 1000}, capture, capture, MobileScreenMode::fit).value(); }

// The raw values must match exactly, as a change of case, a trailing space or a newline already
// makes the text unknown. Renaming one would make text written with the old name unreadable.
TEST(MobileViewerOptions, RawValuesRoundTripAndNothingElseIsAMode) {
  EXPECT_EQ(rawValue(allMobilePointerModes[0]), "direct");
  EXPECT_EQ(rawValue(allMobilePointerModes[1]), "trackpad");
  EXPECT_EQ(rawValue(allMobileScreenModes[0]), "fit");
  EXPECT_EQ(rawValue(allMobileScreenModes[1]), "full");
  for (auto mode : allMobilePointerModes) EXPECT_EQ(mobilePointerMode(rawValue(mode)), mode);
  for (auto mode : allMobileScreenModes) EXPECT_EQ(mobileScreenMode(rawValue(mode)), mode);
  for (const char* other : {"", "Direct", "fit ", "fill", "trackpad\n"}) {
    EXPECT_FALSE(mobilePointerMode(other)) << other;
    EXPECT_FALSE(mobileScreenMode(other)) << other;
  }
}

// The limit is half a second after touch-down and belongs to both sides: a lift at 10.5 still
// clicks, and a long press at 10.5 is already accepted. A long press reported at 10.4999 is
// ignored, and the lift at 10.6 is then too late for a tap, so that gesture clicks nothing.
// Negative or non-finite durations do not count as taps either.
TEST(MobileViewerInput, TapsAndLongPressesByTheirTimes) {
  struct Case {
    const char* name;
    std::optional<double> pressAt;
    double liftAt;
    Messages press;
    Messages lift;
  };
  const Case cases[] = {
      {"instant tap", std::nullopt, 10.0, {}, {button(1, true, 200, 100), button(1, false, 200, 100)}},
      {"tap lifted at the limit", std::nullopt, 10.5, {}, {button(1, true, 200, 100), button(1, false, 200, 100)}},
      {"held too long without a long press", std::nullopt, 10.5001, {}, {}},
      {"lift before touch-down on a skewed clock", std::nullopt, 9.9, {}, {}},
      {"lift time not finite", std::nullopt, nan, {}, {}},
      {"long press just too early", 10.4999, 10.6, {}, {}},
      {"long press at the limit", 10.5, 10.6, {button(2, true, 200, 100), button(2, false, 200, 100)}, {}},
  };
  for (const auto& c : cases) {
    MobileViewerInput input;
    // Touching down moves the pointer at once but presses nothing, since it is not yet known
    // whether this becomes a tap, a long press or a drag. View point (100, 50) is capture pixel
    // (200, 100).
    EXPECT_EQ(sent(input.begin({100, 50}, fullView(), capture, direct, 10.0)), Messages{moveTo(200, 100)}) << c.name;
    if (c.pressAt) {
      EXPECT_EQ(sent(input.longPress(*c.pressAt)), c.press) << c.name;
    }
    EXPECT_EQ(sent(input.end(c.liftAt)), c.lift) << c.name;
    EXPECT_FALSE(input.inGesture()) << c.name;
    EXPECT_TRUE(input.state().heldButtons().empty()) << c.name;
  }
}

// The long press sends the right button's press and release together, so nothing stays held. Until
// the finger lifts, further moves are swallowed and the pointer stays at x = 200; otherwise a
// finger sliding away would drag or click as well.
TEST(MobileViewerInput, ALongPressClicksOnceAndSilencesTheRestOfTheGesture) {
  MobileViewerInput input;
  sent(input.begin({100, 50}, fullView(), capture, direct, 0));
  EXPECT_EQ(sent(input.longPress(0.7)).size(), 2u);
  EXPECT_TRUE(sent(input.longPress(0.9)).empty());
  EXPECT_TRUE(sent(input.move({300, 300}, fullView(), capture, direct)).empty());
  EXPECT_TRUE(sent(input.end(1.0)).empty());
  EXPECT_EQ(input.pointer()->x, 200);

  // Beyond the slop the finger is dragging: no right click any more.
  sent(input.begin({100, 50}, fullView(), capture, direct, 5));
  // 59 is 9 points from the start at 50, past the slop of 8, so the left button is now held and
  // only the lift releases it, at y = 59 * 2 = 118.
  EXPECT_FALSE(sent(input.move({100, 59}, fullView(), capture, direct)).empty());
  EXPECT_TRUE(sent(input.longPress(6)).empty());
  EXPECT_EQ(sent(input.end(6.1)), Messages{button(1, false, 200, 118)});
}

// The slop is a distance of 8 points from the touch-down, and exactly 8 is still inside: (104, 53)
// is 5 away, and 108.5 is the first position beyond it. Until then no message goes out, so a
// slightly unsteady tap stays a tap.
TEST(MobileViewerInput, DirectDragWaitsForTheSlopThenHoldsTheLeftButton) {
  MobileViewerInput input;
  const auto view = fullView();
  sent(input.begin({100, 50}, view, capture, direct, 0));
  EXPECT_TRUE(sent(input.move({104, 53}, view, capture, direct)).empty()) << "5 points";
  EXPECT_TRUE(sent(input.move({108, 50}, view, capture, direct)).empty()) << "exactly 8 points";
  EXPECT_EQ(input.pointer()->x, 200) << "the pointer does not follow inside the slop";
  // The press goes to the touch-down pixel (200, 100) before the move to 108.5 * 2 = 217. In the
  // other order the drag would take hold of whatever lies 17 pixels further on.
  EXPECT_EQ(sent(input.move({108.5, 50}, view, capture, direct)),
            (Messages{button(1, true, 200, 100), moveTo(217, 100)}));
  EXPECT_EQ(sent(input.move({120, 60}, view, capture, direct)), Messages{moveTo(240, 120)}) << "no second press";
  // Leaving the picture keeps the pointer on the nearest pixel.
  EXPECT_EQ(sent(input.move({5000, -20}, view, capture, direct)), Messages{moveTo(1919, 0)});
  EXPECT_EQ(sent(input.end(0.2)), Messages{button(1, false, 1919, 0)});
  EXPECT_TRUE(sent(input.end(0.3)).empty()) << "the gesture is over";
}

// A touch at y = 100 lies on the upper bar, above the picture's edge at 218.75, so it has no
// capture pixel. It still ends the unfinished drag, because the button would otherwise stay down
// on the host with no gesture left to release it. Moving onto the picture afterwards does not
// revive the touch.
TEST(MobileViewerInput, DirectTouchOnTheBarsReleasesHeldButtonsAndStartsNothing) {
  MobileViewerInput input;
  const auto view = letterboxed();
  sent(input.begin({500, 500}, view, capture, direct, 0));
  sent(input.move({520, 500}, view, capture, direct));
  ASSERT_TRUE(input.state().heldButtons().contains(1));
  // The release is expected where the drag last stood, so the pixel comes from the same geometry
  // that placed the pointer there.
  const auto pixel = *view.capturePoint({520, 500});

  EXPECT_EQ(sent(input.begin({500, 100}, view, capture, direct, 1)), Messages{button(1, false, pixel.x, pixel.y)});
  EXPECT_FALSE(input.inGesture());
  EXPECT_TRUE(sent(input.move({600, 600}, view, capture, direct)).empty());
  EXPECT_TRUE(sent(input.longPress(5)).empty());
  EXPECT_TRUE(sent(input.end(1.1)).empty());
  EXPECT_TRUE(input.state().heldButtons().empty());
}

// The centre is the middle of pixels 0 to 1919 and 0 to 1079, that is (959.5, 539.5). The pointer
// keeps the fraction and only the message truncates it. Each move adds the step since the previous
// touch position, doubled by this view: 3 points give 965.5, sent as 965, and the next 20 right
// and 10 up give (1005.5, 519.5).
TEST(MobileViewerInput, TrackpadStartsAtTheCentreAndMovesByScaledDisplacement) {
  MobileViewerInput input;
  const auto view = fullView();
  EXPECT_EQ(sent(input.begin({10, 10}, view, capture, trackpad, 0)), Messages{moveTo(959, 539)});
  EXPECT_DOUBLE_EQ(input.pointer()->x, 959.5);
  EXPECT_DOUBLE_EQ(input.pointer()->y, 539.5);
  // Inside the slop a trackpad already moves, without any button.
  EXPECT_EQ(sent(input.move({13, 10}, view, capture, trackpad)), Messages{moveTo(965, 539)});
  EXPECT_EQ(sent(input.move({33, 0}, view, capture, trackpad)), Messages{moveTo(1005, 519)});
  EXPECT_TRUE(input.state().heldButtons().empty());
  // The lift comes after only 0.2 seconds, but the finger has left the slop, so it does not count
  // as a tap.
  EXPECT_TRUE(sent(input.end(0.2)).empty()) << "a drag never clicks";

  // A later touch leaves the pointer where it was; its tap clicks there, not under the finger.
  EXPECT_EQ(sent(input.begin({900, 500}, view, capture, trackpad, 1)), Messages{moveTo(1005, 519)});
  EXPECT_EQ(sent(input.end(1.1)), (Messages{button(1, true, 1005, 519), button(1, false, 1005, 519)}));
}

// The pointer is clamped to the last pixel, 1919 or 1079, not to the capture size, and each axis
// on its own: moving only to the right leaves y at 539.5.
TEST(MobileViewerInput, TrackpadPointerStopsAtTheCaptureEdges) {
  struct Case {
    const char* name;
    Point to;
    Point pointer;
  };
  const Case cases[] = {
      {"far left and up", {-5000, -5000}, {0, 0}},
      {"far right and down", {5000, 5000}, {1919, 1079}},
      {"right only", {5000, 10}, {1919, 539.5}},
  };
  for (const auto& c : cases) {
    MobileViewerInput input;
    sent(input.begin({10, 10}, fullView(), capture, trackpad, 0));
    sent(input.move(c.to, fullView(), capture, trackpad));
    EXPECT_DOUBLE_EQ(input.pointer()->x, c.pointer.x) << c.name;
    EXPECT_DOUBLE_EQ(input.pointer()->y, c.pointer.y) << c.name;
  }
}

// Unusable values are ignored without an error. The capture sides may go up to 32768, while 0,
// 0.5, 32769 and NaN are refused. The first five calls must not leave a pointer or a gesture
// behind.
TEST(MobileViewerInput, UnusableInputChangesNothing) {
  MobileViewerInput input;
  const auto view = fullView();
  EXPECT_TRUE(sent(input.begin({nan, 1}, view, capture, direct, 0)).empty());
  EXPECT_TRUE(sent(input.begin({1, 1}, view, capture, direct, nan)).empty());
  EXPECT_TRUE(sent(input.begin({1, 1}, view, {0, 1080}, trackpad, 0)).empty());
  EXPECT_TRUE(sent(input.begin({1, 1}, view, {32769, 1080}, trackpad, 0)).empty());
  EXPECT_TRUE(sent(input.begin({1, 1}, view, {1920, nan}, trackpad, 0)).empty());
  EXPECT_FALSE(input.pointer());
  EXPECT_FALSE(input.inGesture());

  EXPECT_FALSE(sent(input.begin({1, 1}, view, {32768, 32768}, trackpad, 0)).empty()) << "largest capture";
  EXPECT_TRUE(sent(input.move({nan, 50}, view, capture, trackpad)).empty());
  EXPECT_TRUE(sent(input.move({50, 50}, view, {1920, 0.5}, trackpad)).empty());
  // The centre of a 32768 pixel side is 32767 / 2 = 16383.5. The refused move named a capture of
  // 1920 by 1080, so this also shows that the pointer was not clamped to that size before the bad
  // point was noticed.
  EXPECT_DOUBLE_EQ(input.pointer()->x, 16383.5);

  // A delta of 32768 is still accepted, so this is just past the limit. In the next call y is
  // usable, but the NaN in x discards the whole delta and nothing of it reaches the remainder.
  EXPECT_TRUE(input.wheel({0, 32768.5}).empty());
  EXPECT_TRUE(input.wheel({nan, 1}).empty());
  EXPECT_EQ(input.wheelRemainder().x, 0);
  EXPECT_EQ(input.wheelRemainder().y, 0);
}

// A delta is multiplied by 3 and added to the remainder; the whole part is sent, limited to the
// int16_t range, and the rest is kept. Two deltas of 0.2 make 1.2, so 1 is sent and 0.2 stays. A
// delta of 20000 makes 60000, of which 32767 is sent and 27233 kept. Truncating toward zero keeps
// -0.9 unsent, where rounding down would already send -1.
TEST(MobileViewerInput, WheelStepsTruncateTowardZeroAndCarryTheRest) {
  struct Case {
    const char* name;
    std::vector<Point> deltas;
    Messages last;
    Point remainder;
  };
  const Case cases[] = {
      {"a fifth of a line", {{0, 0.2}}, {}, {0, 0.6}},
      {"two fifths", {{0, 0.2}, {0, 0.2}}, {wheel(0, 1)}, {0, 0.2}},
      {"negative stays below one", {{0, -0.3}}, {}, {0, -0.9}},
      {"both axes", {{-1, 2}}, {wheel(-3, 6)}, {0, 0}},
      {"fling beyond the message range", {{0, 20000}}, {wheel(0, 32767)}, {0, 27233}},
      {"negative fling", {{-20000, 0}}, {wheel(-32768, 0)}, {-27232, 0}},
      {"largest delta", {{32768, 0}}, {wheel(32767, 0)}, {65537, 0}},
  };
  for (const auto& c : cases) {
    MobileViewerInput input;
    Messages last;
    // Only the last call's messages are compared; earlier deltas matter through the remainder they
    // leave.
    for (auto delta : c.deltas) last = input.wheel(delta);
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_NEAR(input.wheelRemainder().x, c.remainder.x, 1e-9) << c.name;
    EXPECT_NEAR(input.wheelRemainder().y, c.remainder.y, 1e-9) << c.name;
  }
}

// The carried fling is sent on later scrolls as the rule says; it holds no pointer or button.
TEST(MobileViewerInput, AWheelBacklogDrainsOnLaterScrollsWithoutHoldingThePointer) {
  MobileViewerInput input;
  EXPECT_EQ(input.wheel({0, 20000}), Messages{wheel(0, 32767)});
  // 27233 left over plus 0.1 * 3 makes 27233.3, which now fits one message and leaves 0.3.
  EXPECT_EQ(input.wheel({0, 0.1}), Messages{wheel(0, 27233)});
  EXPECT_NEAR(input.wheelRemainder().y, 0.3, 1e-9);

  // This leaves a backlog of more than 65000 steps. The tap that follows must send its own packets
  // alone, since the backlog moves only on wheel calls.
  EXPECT_EQ(input.wheel({0, 32768}), Messages{wheel(0, 32767)});
  EXPECT_EQ(sent(input.begin({100, 50}, fullView(), capture, direct, 0)), Messages{moveTo(200, 100)});
  EXPECT_EQ(sent(input.end(0.1)), (Messages{button(1, true, 200, 100), button(1, false, 200, 100)}));
  EXPECT_TRUE(input.state().heldButtons().empty());
  // No button or key is held, so there is nothing to release, but the call still clears the
  // backlog. Otherwise the small scroll after it would send 32767 steps.
  EXPECT_TRUE(input.releaseAll().empty());
  EXPECT_TRUE(input.wheel({0, 0.1}).empty()) << "releasing everything drops the backlog";
}

// cancelGesture releases the button and keeps the pointer where it was, at 120 * 2 = 240.
// releaseAll also drops the pointer, the held keys and the wheel remainder.
TEST(MobileViewerInput, CancelAndReleaseAllLetGoInOrder) {
  const auto view = fullView();
  MobileViewerInput input;
  sent(input.begin({100, 50}, view, capture, direct, 0));
  sent(input.move({120, 50}, view, capture, direct));
  EXPECT_EQ(input.cancelGesture(), Messages{button(1, false, 240, 100)});
  EXPECT_TRUE(sent(input.end(0.1)).empty());
  EXPECT_EQ(input.pointer()->x, 240);

  ASSERT_EQ(sent(input.key(225, true)).size(), 1u);  // Left Shift
  ASSERT_EQ(sent(input.key(4, true)).size(), 1u);
  EXPECT_TRUE(sent(input.key(4, true)).empty()) << "no repeats";
  EXPECT_TRUE(sent(input.key(5, false)).empty()) << "not held";
  sent(input.begin({100, 50}, view, capture, direct, 1));
  sent(input.move({100, 70}, view, capture, direct));
  // Leaves 0.6 of a step behind, so that the zero remainder checked after releaseAll proves it was
  // cleared.
  input.wheel({0, 0.2});
  // The order matters: first the button at the pointer, then key 4 with the Shift bit 0x0001 still
  // set, and Shift itself last with no modifiers left. Releasing Shift first would change the
  // modifier state under a key that is still down.
  const Messages expected{button(1, false, 200, 140), PSCViewerWire::key(4, false, 0x0001).value(),
                          PSCViewerWire::key(225, false, 0).value()};
  EXPECT_EQ(input.releaseAll(), expected);
  EXPECT_FALSE(input.pointer());
  EXPECT_FALSE(input.inGesture());
  EXPECT_TRUE(input.state().heldKeys().empty());
  EXPECT_EQ(input.wheelRemainder().y, 0);
  // A new trackpad touch starts from the centre again.
  EXPECT_EQ(sent(input.begin({1, 1}, view, capture, trackpad, 2)), Messages{moveTo(959, 539)});
}

// The limits count UTF-16 units, 2048 per message and 16384 per commit, while the chunks column
// counts UTF-8 bytes. After 2047 letters the two-unit emoji would reach 2049, so it moves whole
// into the next message: 4 bytes plus the "b" make 5. Marked or empty text succeeds with no
// messages even if the host does not support committed text, so those two are decided before
// support is.
TEST(MobileTextCommit, ChunksOnCharacterBoundariesAndRefusesWhatCannotBeCarried) {
  const std::string combining = "e\xCC\x81";       // e + COMBINING ACUTE: one character, 2 units
  const std::string emoji = "\xF0\x9F\x98\x80";      // one character, a surrogate pair
  struct Case {
    const char* name;
    std::string text;
    bool marked;
    bool supported;
    std::vector<std::size_t> chunks;  // bytes per chunk; empty with `fails` for a refusal
    bool fails;
  };
  const Case cases[] = {
      {"2049 units", std::string(2049, 'a'), false, true, {2048, 1}, false},
      {"exactly one message", std::string(2048, 'a'), false, true, {2048}, false},
      {"combining mark stays whole", std::string(2047, 'a') + combining, false, true, {2047, 3}, false},
      {"surrogate pair stays whole", std::string(2047, 'a') + emoji + "b", false, true, {2047, 5}, false},
      {"largest commit", std::string(16384, 'a'), false, true, {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048}, false},
      {"16385 units", std::string(16385, 'a'), false, true, {}, true},
      {"marked text", "한", true, false, {}, false},
      {"empty", "", false, false, {}, false},
      {"host without committed text", "a", false, false, {}, true},
      {"NUL", std::string("a\0b", 3), false, true, {}, true},
      {"not UTF-8", "\xC3(", false, true, {}, true},
      {"Korean", "안녕", false, true, {6}, false},
  };
  for (const auto& c : cases) {
    const auto result = MobileTextCommit::packets(c.text, c.marked, c.supported);
    if (c.fails) {
      EXPECT_EQ(result, std::unexpected(PSCViewerWireError::invalidText)) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    ASSERT_EQ(result->size(), c.chunks.size()) << c.name;
    std::string joined;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& message = (*result)[i];
      // Each message carries 3 bytes ahead of its text.
      ASSERT_EQ(message.size(), 3 + c.chunks[i]) << c.name << " chunk " << i;
      joined.append(reinterpret_cast<const char*>(message.data()) + 3, c.chunks[i]);
    }
    // The sizes alone would not notice lost or reordered text, so the joined chunks must give back
    // the input.
    EXPECT_EQ(joined, c.marked ? "" : c.text) << c.name;
  }
  // One character longer than a message cannot be carried at all.
  std::string longCharacter = "a";
  // One letter with 2048 combining marks is a single character of 2049 units. It is refused, as
  // cutting it would leave marks at the start of a message without their letter.
  for (int i = 0; i < 2048; ++i) longCharacter += "\xCC\x81";
  EXPECT_EQ(MobileTextCommit::packets(longCharacter, false, true), std::unexpected(PSCViewerWireError::invalidText));
}

// With two or more displays the extra action goes in at index 2 and the others keep their order. A
// count of 0 is treated like a single display.
TEST(MobileViewerMenu, DisplaysAppearOnlyWithASecondDisplay) {
  using Actions = std::vector<std::string_view>;
  EXPECT_EQ(MobileViewerMenu::primaryActions(0), (Actions{"end", "keyboard", "pointer", "screen", "audio", "more"}));
  EXPECT_EQ(MobileViewerMenu::primaryActions(1), (Actions{"end", "keyboard", "pointer", "screen", "audio", "more"}));
  EXPECT_EQ(MobileViewerMenu::primaryActions(2),
            (Actions{"end", "keyboard", "displays", "pointer", "screen", "audio", "more"}));
  EXPECT_EQ(MobileViewerMenu::primaryActions(3)[2], "displays");
}

}  // namespace
}  // namespace velmora
