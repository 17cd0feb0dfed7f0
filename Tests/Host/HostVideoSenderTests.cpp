/*
 * Drives a video sender with a fake link and a hand-set clock, and checks what reaches the link,
 * when a keyframe is asked for and when room in the backlog returns. A unit passes two gates:
 * admit() takes room for it, then step() sends or drops it. A sent unit keeps its room until the
 * link reports it written, while a dropped one gives it back at once. Tests with a table build a
 * new link and sender for each row, so only the clock carries over from row to row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Host/FakeHostTransportLink.hpp"
#include "KeloMacCore/Host/HostVideoSender.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "Support/ManualClock.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class HostVideoSenderTest : public ::testing::Test {
 protected:
  // The capture time is 1000 plus the sequence, so that sentUnits() can tell from a sent body
  // which unit it was: sequence 2 travels as 1002.
  static PSCVideoAccessUnit unit(std::uint32_t sequence, bool keyframe) {
    PSCVideoAccessUnit made;
    made.sequence = sequence;
    made.keyframe = keyframe;
    made.captureTimestamp = 1000 + sequence;
    made.annexB = Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0xAB, 0xAB};
    return made;
  }

  // As the transport hands a unit over: admitted on the encoder's thread, then stepped on the
  // queue. False when the admission refused it.
  bool offer(PSCVideoAccessUnit made, std::uint64_t revision = 1) {
    // Worked out before the move below empties annexB, and passed unchanged to both calls. For the
    // units made by unit() it is 7 + 52 = 59.
    const std::size_t counted = made.annexB.size() + 52;
    if (!sender.admit(counted, made.sequence)) return false;
    sender.step(std::move(made), revision, counted);
    return true;
  }
  bool offer(std::uint32_t sequence, bool keyframe, std::uint64_t revision = 1) {
    return offer(unit(sequence, keyframe), revision);
  }

  // The units that went to the viewer, by sequence (the capture time carries it).
  std::vector<std::uint32_t> sentUnits() const {
    std::vector<std::uint32_t> out;
    for (const auto& sent : link.sent)
      if (sent.type == PSCMessageType::video)
        out.push_back(static_cast<std::uint32_t>(ByteReader(sent.body).u64().value_or(0) - 1000));
    return out;
  }

  // A stream under way: its first keyframe sent and written.
  void started() {
    ASSERT_TRUE(offer(1, true));
    link.written(0);
    ASSERT_EQ(sender.backlog(), 0u);
  }

  ManualClock clock;
  FakeHostTransportLink link;
  int keyframes = 0;
  int drained = 0;
  std::vector<std::uint64_t> reported;  // revisions of the first units written
  // Declared after the link and the clock, because members are built in this order and the sender
  // is given both. A second keyframe request must wait until more than 500ms have passed.
  HostVideoSender sender{link, clock, 500ms,
                         HostVideoSender::Events{[this] { ++keyframes; }, [this] { ++drained; },
                                                 [this](const AppleHostStreamContext& context) {
                                                   reported.push_back(context.revision);
                                                 }}};
};

// A unit the stream can no longer use is dropped quietly: no keyframe is asked for, and its room
// in the backlog comes back at once.
TEST_F(HostVideoSenderTest, UnitsOutsideTheStreamAreDroppedAndGiveTheirRoomBack) {
  struct Row {
    const char* name;
    void (*set)(FakeHostTransportLink&, PSCVideoAccessUnit&, std::uint64_t& revision);
  };
  const Row rows[] = {
      {"transport stopped", [](auto& link, auto&, auto&) { link.stopped = true; }},
      {"viewer not streaming yet", [](auto& link, auto&, auto&) { link.isStreaming = false; }},
      {"an older stream revision", [](auto& link, auto&, auto& revision) { revision = link.stream.revision - 1; }},
      {"another codec than the plan's", [](auto&, auto& made, auto&) { made.codec = PSCVideoCodec::hevc; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    int asked = 0;
    int left = 0;
    HostVideoSender alone(fresh, clock, 500ms, {[&] { ++asked; }, [&] { ++left; }, nullptr});
    auto made = unit(1, true);
    std::uint64_t revision = 1;
    row.set(fresh, made, revision);
    const std::size_t counted = made.annexB.size() + 52;
    // Admission succeeds in every row, so the drop can only come from step().
    ASSERT_TRUE(alone.admit(counted, 1));
    alone.step(std::move(made), revision, counted);
    EXPECT_TRUE(fresh.sent.empty());
    EXPECT_EQ(alone.backlog(), 0u);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(fresh.failures, 0);
  }
}

TEST_F(HostVideoSenderTest, TheStreamStartsAtAKeyframeAndAUnitHoldsItsRoomUntilWritten) {
  ASSERT_TRUE(offer(1, false));
  EXPECT_TRUE(link.sent.empty()) << "a delta unit cannot start the stream";
  EXPECT_EQ(keyframes, 1);
  EXPECT_EQ(drained, 1);

  ASSERT_TRUE(offer(2, true));
  ASSERT_EQ(sentUnits(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(link.sent[0].peer, link.viewer);
  EXPECT_EQ(link.sent[0].flags & 1, 1) << "keyframe flag";
  EXPECT_EQ(sender.backlog(), 1u) << "held until the socket took it";
  EXPECT_EQ(drained, 1);
  ASSERT_TRUE(offer(3, false));
  EXPECT_EQ(sentUnits(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(sender.backlog(), 2u);
  EXPECT_FALSE(offer(4, false)) << "two units in flight at most";

  link.written(0);
  link.written(1);
  EXPECT_EQ(sender.backlog(), 0u);
  // One for the dropped unit 1 and one each for the written units 2 and 3. The refused unit 4
  // never held room, so it adds none.
  EXPECT_EQ(drained, 3);
  // The clock has not moved, so a further request would be held back by the pacing and not show
  // here.
  EXPECT_EQ(keyframes, 1);
}

// After a refused unit only a keyframe later than it may go on; sequences wrap.
TEST_F(HostVideoSenderTest, ARefusedUnitHoldsTheStreamUntilALaterKeyframe) {
  struct Row {
    const char* name;
    std::uint32_t refused;
    std::uint32_t keyframe;
    bool resumes;
  };
  // The last two rows cross the 32-bit wrap, where a plain comparison is wrong both ways: 0 comes
  // one after 0xFFFFFFFF, and 0xFFFFFFFF comes one before 0.
  const Row rows[] = {
      {"later keyframe", 3, 5, true},
      {"the refused unit's own sequence", 3, 3, false},
      {"an earlier keyframe", 3, 2, false},
      {"later across the wrap", 0xFFFFFFFF, 0, true},
      {"earlier across the wrap", 0, 0xFFFFFFFF, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    HostVideoSender alone(fresh, clock, 500ms, {});
    auto hand = [&](std::uint32_t sequence, bool keyframe) {
      auto made = unit(sequence, keyframe);
      const std::size_t counted = made.annexB.size() + 52;
      if (!alone.admit(counted, sequence)) return false;
      alone.step(std::move(made), 1, counted);
      return true;
    };
    // For refused = 3 this sends keyframe 1 and delta 2, which fill the backlog, so 3 is refused
    // although it is a keyframe. The unsigned arithmetic wraps: for refused = 0 the two are
    // 0xFFFFFFFE and 0xFFFFFFFF.
    ASSERT_TRUE(hand(row.refused - 2, true));
    ASSERT_TRUE(hand(row.refused - 1, false));
    ASSERT_FALSE(hand(row.refused, true)) << "the backlog is full";
    fresh.written(0);
    fresh.written(1);
    // Room is free again and 3 + 7 = 10 is later than the refusal, so being a delta unit is the
    // only reason left for the drop.
    ASSERT_TRUE(hand(row.refused + 7, false));
    EXPECT_EQ(fresh.sent.size(), 2u) << "a delta unit never follows a refused one";
    ASSERT_TRUE(hand(row.keyframe, true));
    EXPECT_EQ(fresh.sent.size(), row.resumes ? 3u : 2u);
    if (!row.resumes) continue;
    fresh.written(2);
    ASSERT_TRUE(hand(row.keyframe + 1, false));
    EXPECT_EQ(fresh.sent.size(), 4u) << "the stream goes on after the keyframe";
  }
}

// The first request goes out at 0ms. Those at 100ms are held, the tick at 500ms is still within
// the interval, and the tick at 501ms sends one request for them together.
TEST_F(HostVideoSenderTest, KeyframeRequestsAreSpacedByThePacingAndNoneIsLost) {
  sender.keyframeWanted();
  EXPECT_EQ(keyframes, 1);
  clock.advance(100ms);
  sender.keyframeWanted();
  sender.keyframeWanted();
  sender.tick();
  EXPECT_EQ(keyframes, 1) << "held back within the pacing";
  clock.advance(400ms);
  sender.tick();
  EXPECT_EQ(keyframes, 1) << "the interval includes its end";
  clock.advance(1ms);
  sender.tick();
  EXPECT_EQ(keyframes, 2) << "the held request goes out once it may, once for all three";
  clock.advance(10s);
  sender.tick();
  EXPECT_EQ(keyframes, 2) << "nothing is held any more";
}

TEST_F(HostVideoSenderTest, AKeyframeOnItsWayAnswersTheHeldRequest) {
  started();
  EXPECT_EQ(keyframes, 0);
  sender.keyframeWanted();
  clock.advance(100ms);
  sender.keyframeWanted();  // held
  // The keyframe is sent at 100ms and settles the request held since then. If it did not, the tick
  // at 1100ms, well past the pacing, would raise the count to 2.
  ASSERT_TRUE(offer(2, true));
  clock.advance(1s);
  sender.tick();
  EXPECT_EQ(keyframes, 1);
}

TEST_F(HostVideoSenderTest, WhatStopsAUnitRestartsTheStreamAtAKeyframe) {
  struct Row {
    const char* name;
    void (*blocks)(FakeHostTransportLink&, HostVideoSender&);
    void (*clears)(FakeHostTransportLink&);
    bool asks;  // the block itself asks for a keyframe
  };
  const Row rows[] = {
      {"no room in video's share of the budget",
       [](auto& link, auto&) { link.videoRoom = false; }, [](auto& link) { link.videoRoom = true; }, true},
      {"files waiting for the budget", [](auto& link, auto&) { link.filesAhead = true; },
       [](auto& link) { link.filesAhead = false; }, false},
      {"a unit over the send limit was dropped", [](auto&, auto& sender) { sender.oversized(2); },
       [](auto&) {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHostTransportLink fresh;
    int asked = 0;
    // With a pacing of 0ms a request is held back only while the clock stands still, because the
    // interval includes its end.
    HostVideoSender alone(fresh, clock, 0ms, {[&] { ++asked; }, nullptr, nullptr});
    auto hand = [&](std::uint32_t sequence, bool keyframe) {
      auto made = unit(sequence, keyframe);
      const std::size_t counted = made.annexB.size() + 52;
      ASSERT_TRUE(alone.admit(counted, sequence));
      alone.step(std::move(made), 1, counted);
    };
    hand(1, true);
    fresh.written(0);
    row.blocks(fresh, alone);
    // Unit 3 comes at the same clock time as the block, so a row that asks for a keyframe counts
    // one request even if both the block and the unit want one.
    hand(3, false);
    EXPECT_EQ(fresh.sent.size(), 1u);
    EXPECT_EQ(asked, row.asks ? 1 : 0);
    EXPECT_EQ(alone.backlog(), 0u);
    row.clears(fresh);
    // Moves past the pacing, so that the request caused by unit 4 goes out and adds one in every
    // row.
    clock.advance(1ms);
    hand(4, false);
    EXPECT_EQ(fresh.sent.size(), 1u) << "the stream waits for a keyframe";
    EXPECT_EQ(asked, row.asks ? 2 : 1);
    hand(5, true);
    EXPECT_EQ(fresh.sent.size(), 2u);
  }
}

TEST_F(HostVideoSenderTest, AUnitTheWireCannotCarryEndsTheSession) {
  auto made = unit(1, true);
  made.annexB = Bytes{1, 2, 3};  // no start code
  // Admission is given only size and sequence, so the bad bytes are found in step(), which fails
  // the link once, sends nothing and gives the room back.
  ASSERT_TRUE(offer(std::move(made)));
  EXPECT_EQ(link.failures, 1);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(sender.backlog(), 0u);
}

// The first unit written of each stream revision is reported, and only while it is still the
// stream of the moment.
TEST_F(HostVideoSenderTest, TheFirstWrittenUnitOfARevisionIsReportedOnce) {
  ASSERT_TRUE(offer(1, true));
  ASSERT_TRUE(offer(2, false));
  link.written(0);
  link.written(1);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1}));

  // A new revision whose first unit is written only after the next one began.
  link.stream.revision = 2;
  sender.restartAtKeyframe();
  ASSERT_TRUE(offer(3, false, 2));
  EXPECT_EQ(link.sent.size(), 2u) << "a new revision starts at a keyframe";
  ASSERT_TRUE(offer(4, true, 2));
  link.stream.revision = 3;
  link.written(2);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1}));

  // Written after the transport stopped.
  ASSERT_TRUE(offer(5, true, 3));
  link.stopped = true;
  link.written(3);
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(sender.backlog(), 0u);
  // Units 1, 2, 4 and 5 were written and unit 3 was dropped: each gave its room back once, even
  // the last one after the stop.
  EXPECT_EQ(drained, 5);
}

}  // namespace
}  // namespace velmora::test
