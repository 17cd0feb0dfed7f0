/*
 * Drives remote input through its host stages without an X server. Messages enter a controller,
 * which checks epoch and sequence and passes events to a recording submit function. Single events
 * enter a sink, which checks permissions and hands X actions to a recording poster, and a table
 * compares events with the actions they become. The fakes hold switches that the closures read on
 * each call, so a test can withdraw a permission midway. The controller and the sink capture
 * pointers to their fakes, so a fake has to be declared first and stay in place.
 */
#include <gtest/gtest.h>

#include "Input/InputMessages.hpp"
#include "KeloMacCore/Input/MacHostInputController.hpp"
#include "KeloMacCore/Input/MacHostInputEvents.hpp"
#include "KeloMacCore/Input/MacSystemInputSink.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using Event = MacHostInputEvent;
using Flags = MacHostInputFlags;

// Nonzero on purpose: the factory refuses epoch 0, as the submission failure test checks.
constexpr std::uint32_t kEpoch = 77;
// X key codes, which are evdev codes plus 8: A is 30 + 8 = 38 and left Shift is 42 + 8 = 50.
constexpr std::uint16_t kA = 38, kLeftShift = 50;

// Records what the controller submits; fails on demand.
struct FakeSubmit {
  std::vector<std::pair<Event, bool>> submitted;
  // Checked before recording, so a failed event never appears in submitted.
  bool failAll = false;
  // Read only by the authorization callback given to the controller; the submit function ignores
  // it, so the two failures can be set apart.
  bool authorized = true;

  // The bool kept with each event is its cleanup flag, which is true for the releases made while
  // stopping.
  MacHostInputSubmit function() {
    return [this](const Event& event, bool cleanup) -> std::expected<void, MacHostInputFailure> {
      if (failAll) return std::unexpected(MacInputSubmissionError::authorizationLost);
      submitted.emplace_back(event, cleanup);
      return {};
    };
  }
};

// The capture and the display have the same size and origin, so a pixel in a message is the same
// point in the submitted event.
MacHostInputController controller(FakeSubmit& fake) {
  auto geometry = MacHostInputGeometry::make(1920, 1080, {0, 0, 1920, 1080});
  auto mapper = MacHostInputMapper::make(*geometry, false, 0.5);
  return *MacHostInputController::make(*mapper, kEpoch, [&fake] { return fake.authorized; }, fake.function());
}

TEST(MacHostInputControllerTest, SequencesOnlyMoveForward) {
  FakeSubmit fake;
  auto c = controller(fake);
  ASSERT_TRUE(c.receive(moveMessage(1, 1, 10), kEpoch, 1));
  ASSERT_TRUE(c.receive(moveMessage(2, 2, 10), kEpoch, 1));  // same number: ignored
  ASSERT_TRUE(c.receive(moveMessage(3, 3, 9), kEpoch, 1));   // older: ignored
  ASSERT_TRUE(c.receive(moveMessage(4, 4, 12), kEpoch, 1));  // a skipped number is fine
  // Ignored messages also return success, so the count is what shows that only 10 and 12 got
  // through.
  EXPECT_EQ(fake.submitted.size(), 2u);

  FakeSubmit wrap;
  auto w = controller(wrap);
  // 4294967295 is the largest 32-bit value and 0 follows it. A plain greater-than comparison would
  // drop every message after the wrap.
  ASSERT_TRUE(w.receive(moveMessage(1, 1, 4294967295u), kEpoch, 1));
  ASSERT_TRUE(w.receive(moveMessage(2, 2, 0), kEpoch, 1));
  EXPECT_EQ(wrap.submitted.size(), 2u);
  EXPECT_FALSE(pscSequenceIsNewer(5, 5));
}

TEST(MacHostInputControllerTest, UnsupportedInputIsSkippedAndOtherFailuresStop) {
  FakeSubmit fake;
  auto c = controller(fake);
  ASSERT_TRUE(c.receive(keyMessage(4, true, 0, 1), kEpoch, 1));
  // A packet kind this host does not know, and a usage without a key code: skipped, sequence kept.
  ASSERT_TRUE(c.receive(inputMessage(Bytes{6, 0, 0, 0, 0, 0}, 2), kEpoch, 1));
  // Usage 70 is Print Screen, which the key table leaves out.
  ASSERT_TRUE(c.receive(keyMessage(70, true, 0, 3), kEpoch, 1));
  // Skipped messages still use up their numbers, so a resend of 2 or 3 would count as old.
  EXPECT_EQ(c.sequence(), 3u);
  EXPECT_FALSE(c.stopped());
  // A wrong epoch is refused without stopping.
  EXPECT_EQ(c.receive(keyMessage(4, false, 0, 4), kEpoch + 1, 1).error(),
            MacHostInputFailure{PSCHostInputError::malformed});
  EXPECT_FALSE(c.stopped());
  // A malformed body stops the controller, which lets go of A.
  EXPECT_EQ(c.receive(inputMessage(Bytes{5, 4, 0}, 5), kEpoch, 1).error(),
            MacHostInputFailure{PSCHostInputError::malformed});
  EXPECT_TRUE(c.stopped());
  // One press of A from the first message and one release from stopping; the skipped and refused
  // messages added nothing.
  ASSERT_EQ(fake.submitted.size(), 2u);
  EXPECT_EQ(fake.submitted[1], (std::pair{Event{Event::Key{kA, false, false}, 0}, true}));
  ASSERT_TRUE(c.receive(keyMessage(4, true, 0, 6), kEpoch, 1));  // stopped: nothing happens
  EXPECT_EQ(fake.submitted.size(), 2u);
}

TEST(MacHostInputControllerTest, StopReleasesWhatWasPostedInOrder) {
  FakeSubmit fake;
  auto c = controller(fake);
  ASSERT_TRUE(c.receive(keyMessage(225, true, 0x0001, 1), kEpoch, 1));
  ASSERT_TRUE(c.receive(keyMessage(4, true, 0x0001, 2), kEpoch, 1));
  ASSERT_TRUE(c.receive(buttonMessage(1, true, 10, 10, 3), kEpoch, 1));
  ASSERT_TRUE(c.receive(moveMessage(50, 60, 4), kEpoch, 1));
  // Drops the presses and the move so that the comparison below sees only the releases.
  fake.submitted.clear();
  ASSERT_TRUE(c.stop());
  // A goes up while Shift is still down, so its event carries the shift flag; Shift follows with
  // no flags left. Releasing Shift first would change what the focused window sees for A. The
  // button comes last, at (50, 60) where the pointer went, not at (10, 10) where it was pressed.
  EXPECT_EQ(fake.submitted, (std::vector<std::pair<Event, bool>>{
                                {Event{Event::Key{kA, false, false}, Flags::shift}, true},
                                {Event{Event::Key{kLeftShift, false, false}, 0}, true},
                                {Event{Event::Button{1, false, {50, 60}, 1}, 0}, true},  // at the last position
                            }));
  EXPECT_FALSE(c.cleanupIncomplete());
}

TEST(MacHostInputControllerTest, LostAuthorizationStopsAndFailedReleasesAreAllTried) {
  FakeSubmit fake;
  auto c = controller(fake);
  ASSERT_TRUE(c.receive(keyMessage(4, true, 0, 1), kEpoch, 1));
  ASSERT_TRUE(c.receive(keyMessage(5, true, 0, 2), kEpoch, 1));
  // Both switches are needed: authorized makes the next message fail, and failAll makes the
  // releases of A and B fail.
  fake.failAll = true;  // trust withdrawn: every release fails
  fake.authorized = false;
  auto result = c.receive(keyMessage(6, true, 0, 3), kEpoch, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), MacHostInputFailure{MacInputSubmissionError::authorizationLost});
  EXPECT_TRUE(c.stopped());
  // A and B were posted down and could not be released, so the caller must learn that keys may
  // remain held.
  EXPECT_TRUE(c.cleanupIncomplete());
}

TEST(MacHostInputControllerTest, ASubmissionFailureStopsAndIsReturned) {
  FakeSubmit fake;
  auto c = controller(fake);
  fake.failAll = true;
  EXPECT_FALSE(c.receive(keyMessage(4, true, 0, 1), kEpoch, 1));
  EXPECT_TRUE(c.stopped());
  EXPECT_FALSE(c.cleanupIncomplete());  // nothing was posted down, nothing to release
  // The geometry and the mapper are valid here, so epoch 0 is the reason for the refusal.
  EXPECT_FALSE(MacHostInputController::make(*MacHostInputMapper::make(
                                                *MacHostInputGeometry::make(10, 10, {0, 0, 10, 10}), false, 0.5),
                                            0, [] { return true; }, fake.function()));
}

// The sink, over a fake XTest poster.
struct FakePoster {
  std::vector<X11InputAction> posted;
  bool authorized = true;
  bool trusted = true;
  bool consent = true;

  // Consent wraps the post: the body runs only if consent holds, and its result is passed back. A
  // sink that posted outside the body would get past the consent switch.
  MacSystemInputSink sink() {
    return MacSystemInputSink(
        [this] { return authorized; }, [this] { return trusted; },
        [this](const X11InputAction& action) -> std::expected<void, X11Error> {
          posted.push_back(action);
          return {};
        },
        [this](const std::function<bool()>& body) { return consent && body(); });
  }
};

TEST(MacSystemInputSinkTest, CleanupAcceptsOnlyReleases) {
  FakePoster fake;
  // One event of each kind that is not a release. Letting any through as cleanup would allow new
  // input after permission has ended.
  auto sink = fake.sink();
  const std::vector<Event> refused{
      {Event::Key{kA, true, false}, 0}, {Event::Move{{1, 1}, std::nullopt}, 0}, {Event::Wheel{0, 1, {1, 1}}, 0},
      {Event::Text{"x"}, 0},           {Event::Button{1, true, {1, 1}, 1}, 0}};
  for (const auto& event : refused)
    EXPECT_EQ(sink.submit(event, true).error(), MacHostInputFailure{MacInputSubmissionError::invalidCleanup});
  EXPECT_TRUE(fake.posted.empty());
  // Releases go out without consent, but not without trust.
  fake.authorized = false;
  fake.consent = false;
  // Withdrawn permission must not block releases, or a key pressed earlier would stay down.
  EXPECT_TRUE(sink.submit({Event::Key{kA, false, false}, 0}, true));
  fake.trusted = false;
  EXPECT_EQ(sink.submit({Event::Key{kA, false, false}, 0}, true).error(),
            MacHostInputFailure{MacInputSubmissionError::authorizationLost});
  // Only the release made while trust held was posted.
  EXPECT_EQ(fake.posted.size(), 1u);
}

TEST(MacSystemInputSinkTest, OrdinaryEventsNeedConsentAndTrust) {
  // Each round turns off exactly one condition, so each is shown to be enough to refuse the event.
  for (auto [authorized, consent, trusted] : {std::tuple{false, true, true}, std::tuple{true, false, true},
                                              std::tuple{true, true, false}}) {
    FakePoster fake;
    fake.authorized = authorized;
    fake.trusted = trusted;
    fake.consent = consent;
    auto sink = fake.sink();
    EXPECT_EQ(sink.submit({Event::Key{kA, true, false}, 0}, false).error(),
              MacHostInputFailure{MacInputSubmissionError::authorizationLost});
    EXPECT_TRUE(fake.posted.empty());
  }
}

TEST(MacHostInputEventsTest, EventsBecomeXTestActions) {
  using A = X11InputAction;
  struct Case {
    const char* name;
    Event event;
    std::vector<A> actions;
  };
  // Positions lose their fraction, so (10.7, 20.2) becomes (10, 20). Buttons 2 and 3 trade numbers
  // because X counts the middle button as 2 and the right one as 3. X has no wheel event in its
  // core protocol, so each step is a press and release of button 4 (up), 5 (down) or 7 (right),
  // vertical steps first. The pointer moves before a button or wheel action so that it lands on
  // the right window.
  const std::vector<Case> cases{
      {"key", {Event::Key{kA, true, true}, 0}, {A::key(kA, true)}},
      {"move", {Event::Move{{10.7, 20.2}, std::uint8_t{1}}, 0}, {A::motion(10, 20)}},
      {"right button", {Event::Button{2, true, {5, 6}, 2}, 0}, {A::motion(5, 6), A::button(3, true)}},
      {"middle button", {Event::Button{3, false, {5, 6}, 1}, 0}, {A::motion(5, 6), A::button(2, false)}},
      {"wheel three up",
       {Event::Wheel{0, 3, {7, 8}}, 0},
       {A::motion(7, 8), A::button(4, true), A::button(4, false), A::button(4, true), A::button(4, false),
        A::button(4, true), A::button(4, false)}},
      {"wheel down and right",
       {Event::Wheel{-1, -1, {7, 8}}, 0},
       {A::motion(7, 8), A::button(5, true), A::button(5, false), A::button(7, true), A::button(7, false)}},
      {"emoji of several code points is one pair",
       {Event::Text{"\U0001F469\u200D\U0001F467"}, 0},
       {A::typing(U"\U0001F469\u200D\U0001F467", true), A::typing(U"\U0001F469\u200D\U0001F467", false)}},
  };
  for (const auto& c : cases) {
    auto actions = MacHostInputEvents::make(c.event);
    ASSERT_TRUE(actions) << c.name;
    EXPECT_EQ(*actions, c.actions) << c.name;
  }
  // The conversion checks its input itself, and calls button 6 malformed where the mapper calls it
  // unsupported.
  EXPECT_EQ(MacHostInputEvents::make({Event::Button{6, true, {1, 1}, 1}, 0}).error(), PSCHostInputError::malformed);
  EXPECT_EQ(MacHostInputEvents::make({Event::Text{""}, 0}).error(), PSCHostInputError::malformed);
}

TEST(MacSystemInputSinkTest, TextGoesPairByPair) {
  FakePoster fake;
  auto sink = fake.sink();
  ASSERT_TRUE(sink.submit({Event::Text{std::string(2048, 'x')}, 0}, false));
  // 2048 characters with a press and a release each make 4096 posts.
  EXPECT_EQ(fake.posted.size(), 4096u);

  // A character longer than 20 UTF-16 units: nothing of the text is posted.
  FakePoster longer;
  auto other = longer.sink();
  std::string cluster = "a";
  // Each accent is one UTF-16 unit and joins the letter before it, so the cluster has 1 + 20 = 21
  // units, one over the limit.
  for (int i = 0; i < 20; ++i) cluster += "\u0301";  // combining acute accents
  // The leading "ok" could be typed by itself. That it is not posted shows the whole text is
  // checked before the first post.
  EXPECT_EQ(other.submit({Event::Text{"ok" + cluster}, 0}, false).error(),
            MacHostInputFailure{PSCHostInputError::unsupported});
  EXPECT_TRUE(longer.posted.empty());
}

}  // namespace
}  // namespace velmora
