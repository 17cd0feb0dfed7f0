/*
 * Tests the path a video frame takes: an Annex B stream is split into NAL units or repacked with
 * length prefixes, a video message is parsed into an access unit, and a bounded queue holds units
 * until they are popped. Table rows carry a name that is printed on failure, so a broken row can
 * be found. The queue test is one long script whose steps share a single queue, so reordering them
 * changes the expected results.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Media/PSCLowLatencyVideoQueue.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCVideoWire.hpp"

namespace velmora {
namespace {

TEST(AnnexB, UnitsTable) {
  struct Case {
    const char* name;
    Bytes stream;
    std::variant<std::vector<Bytes>, AnnexBError> expected;
  };
  // Zeros right before a start code or at the end of the stream belong to no unit. In {0, 0, 1,
  // 0x41, 0, 0, 0, 1, 0x42} the first unit is just 0x41, because the three zeros and the 1 after
  // it count as a separator. Bytes other than zeros before the first code are refused, not
  // skipped.
  const std::vector<Case> cases = {
      {"trailing zeros trimmed", {0, 0, 1, 0x65, 0xAA, 0, 0}, std::vector<Bytes>{{0x65, 0xAA}}},
      {"4- and 3-byte start codes",
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3},
       std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}}},
      {"extra leading zero", {0, 0, 0, 0, 1, 9}, std::vector<Bytes>{{9}}},
      {"zero before a 3-byte code ends the unit", {0, 0, 1, 0x41, 0, 0, 0, 1, 0x42}, std::vector<Bytes>{{0x41}, {0x42}}},
      {"garbage before the first code", {0xFF, 0, 0, 1, 9}, AnnexBError::invalidStartCode},
      {"empty unit between codes", {0, 0, 1, 0, 0, 1, 9}, AnnexBError::emptyNAL},
      {"start code at the end", {0, 0, 1, 9, 0, 0, 1}, AnnexBError::emptyNAL},
      {"shorter than 3 bytes", {0, 0}, AnnexBError::invalidStartCode},
      {"empty", {}, AnnexBError::invalidStartCode},
      {"no start code", {0x65, 0x88, 0x84, 0x00}, AnnexBError::invalidStartCode},
  };
  for (const auto& c : cases) {
    auto got = AnnexB::units(c.stream);
    if (auto* units = std::get_if<std::vector<Bytes>>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *units) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<AnnexBError>(c.expected)) << c.name;
    }
  }
}

TEST(AnnexB, SizeLimitIsCheckedBeforeScanning) {
  // The buffer is one start code and one long unit, so its content is splittable at both lengths.
  // The total size alone, maxSize against maxSize + 1, decides the outcome.
  Bytes largest(AnnexB::maxSize, 0x41);
  largest[0] = largest[1] = 0;
  largest[2] = 1;
  EXPECT_TRUE(AnnexB::units(largest).has_value());
  largest.push_back(0x41);
  EXPECT_EQ(AnnexB::units(largest).error(), AnnexBError::oversized);
}

TEST(AnnexB, LengthPrefixed) {
  EXPECT_EQ(AnnexB::lengthPrefixed(std::vector<Bytes>{{1, 2, 3, 4, 5}}).value(), (Bytes{0, 0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(AnnexB::lengthPrefixed(std::vector<Bytes>{}).value(), Bytes{});
  EXPECT_EQ(AnnexB::lengthPrefixed(std::vector<Bytes>{{1}, {}}).error(), AnnexBError::emptyNAL);
  // A unit costs its own length plus a 4-byte prefix. The first one comes to (maxSize - 4) + 4 =
  // maxSize and fits alone, as the next check shows; the second adds 4 + 1 bytes and goes over.
  EXPECT_EQ(AnnexB::lengthPrefixed(std::vector<Bytes>{Bytes(AnnexB::maxSize - 4, 1), {1}}).error(),
            AnnexBError::oversized);
  EXPECT_EQ(AnnexB::lengthPrefixed(std::vector<Bytes>{Bytes(AnnexB::maxSize - 4, 1)})->size(), AnnexB::maxSize);

  // Start codes of three and four bytes both become a 4-byte big-endian length. The stream is a
  // named variable so that its bytes outlive the views into it.
  const Bytes stream{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  auto views = AnnexB::unitViews(stream).value();
  EXPECT_EQ(AnnexB::lengthPrefixed(std::span<const ByteView>(views)).value(),
            (Bytes{0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 2, 0x65, 0x88}));
}

// Builds a 16-byte header (8 + 4 + 4) followed by the payload. The length field follows the
// payload size unless the caller overrides it, which is how a mismatch is made. The 42 comes back
// as the parsed unit's sequence.
PSCTCPMessage videoMessage(Bytes payload, std::uint16_t flags = 0, std::optional<std::uint32_t> length = std::nullopt) {
  ByteWriter w;
  w.u64(123456).u32(800).u32(length.value_or(static_cast<std::uint32_t>(payload.size()))).bytes(payload);
  return {16, 1, flags, 42, w.take()};
}

TEST(PSCVideoWire, ParseRefusalTable) {
  struct Case {
    const char* name;
    PSCTCPMessage message;
    std::uint8_t codec;
    PSCVideoError error;
  };
  auto channel0 = videoMessage({0, 0, 1, 0x65});
  channel0.channel = 0;
  // With no payload the body is exactly the 16-byte header, so cutting it to 15 leaves the header
  // itself incomplete.
  auto shortBody = videoMessage({});
  shortBody.body.resize(15);
  const std::vector<Case> cases = {
      {"channel 0", channel0, 0, PSCVideoError::wrongMessage},
      {"codec 2", videoMessage({0, 0, 1, 0x65}), 2, PSCVideoError::unsupportedCodec},
      {"15-byte body", shortBody, 0, PSCVideoError::malformedHeader},
      {"length 0", videoMessage({}), 0, PSCVideoError::emptyFrame},
      {"length one short", videoMessage({0, 0, 1, 0x65}, 0, 3), 0, PSCVideoError::frameSizeMismatch},
      {"length one long", videoMessage({0, 0, 1, 0x65}, 0, 5), 0, PSCVideoError::frameSizeMismatch},
  };
  for (const auto& c : cases) {
    auto got = PSCVideoWire::parse(c.message, c.codec);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(PSCVideoWire, ReadsWhatTheHostWrites) {
  PSCVideoAccessUnit unit{0xAABBCCDD00112233ULL, 4321, 99, PSCVideoCodec::hevc, true, {0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x26, 7}};
  auto message = PSCHostWire::video(unit).value();
  EXPECT_EQ(PSCVideoWire::parse(message, 1).value(), unit);
}

TEST(PSCVideoWire, RawNALGetsAStartCodeAndKeyframeScanTable) {
  auto raw = PSCVideoWire::parse(videoMessage({0x65, 0x88}), 0).value();
  EXPECT_EQ(raw.annexB, (Bytes{0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_TRUE(raw.keyframe);

  struct Case {
    const char* name;
    Bytes payload;
    std::uint8_t codec;
    std::uint16_t flags;
    bool keyframe;
  };
  // An H.264 type is the low five bits of the first unit byte, an HEVC type is bits 1 to 6: 0x2A
  // >> 1 is 21 and 0x26 >> 1 is 19. So 0x65 is an IDR (type 5) for codec 0 but type 50 for codec
  // 1. Flag value 1 marks a keyframe whatever the bytes say; value 2 does not.
  const std::vector<Case> cases = {
      {"H.264 IDR", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, 0, 0, true},
      {"H.264 non-IDR", {0, 0, 1, 0x41, 0x9A}, 0, 0, false},
      {"H.264 flag set", {0, 0, 1, 0x41, 0x9A}, 0, 1, true},
      {"HEVC CRA (type 21)", {0, 0, 1, 0x2A, 0x01}, 1, 0, true},
      {"HEVC IDR (type 19)", {0, 0, 1, 0x26, 0x01}, 1, 0, true},
      {"HEVC trail (type 1)", {0, 0, 1, 0x02, 0x01}, 1, 0, false},
      {"HEVC type 22", {0, 0, 1, 0x2C, 0x01}, 1, 0, false},
      {"IDR byte read as HEVC", {0, 0, 1, 0x65, 0x01}, 1, 0, false},
      {"codec bit alone is not a keyframe", {0, 0, 1, 0x41, 0x9A}, 0, 2, false},
  };
  for (const auto& c : cases) {
    auto unit = PSCVideoWire::parse(videoMessage(c.payload, c.flags), c.codec);
    ASSERT_TRUE(unit.has_value()) << c.name;
    EXPECT_EQ(unit->keyframe, c.keyframe) << c.name;
    EXPECT_EQ(unit->sequence, 42u) << c.name;
  }
}

TEST(PSCVideoWire, ExtraLeadingZerosBeforeTheStartCodeAreNotPrefixedAgain) {
  // Found by fuzz_annexb: a payload the writer accepts came back with a second start code in
  // front, which no longer splits.
  const Bytes payload{0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00};
  PSCVideoAccessUnit unit{1, 2, 3, PSCVideoCodec::h264, false, payload};
  auto parsed = PSCVideoWire::parse(PSCHostWire::video(unit).value(), 0).value();
  EXPECT_EQ(parsed.annexB, payload);
  EXPECT_TRUE(AnnexB::units(parsed.annexB).has_value());
  // A prefix is at least two zeros and then a 1: four zeros without the 1 do not count, nor does a
  // single zero before it.
  EXPECT_TRUE(PSCVideoWire::hasAnnexBPrefix(Bytes{0, 0, 0, 0, 0, 1, 0x65}));
  EXPECT_FALSE(PSCVideoWire::hasAnnexBPrefix(Bytes{0, 0, 0, 0}));
  EXPECT_FALSE(PSCVideoWire::hasAnnexBPrefix(Bytes{0, 1, 0x65}));
}

PSCVideoAccessUnit frame(bool keyframe, std::uint32_t sequence) {
  return {0, 0, sequence, PSCVideoCodec::h264, keyframe, {0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)}};
}

TEST(PSCLowLatencyVideoQueue, WaitsForAKeyframeAndDropsToTheNextOneOnOverflow) {
  using R = PSCLowLatencyVideoQueue::OfferResult;
  PSCLowLatencyVideoQueue queue(4);
  EXPECT_EQ(queue.offer(frame(false, 1)), R::droppedWaitingForKeyframe);
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(queue.offer(frame(true, 2)), R::accepted);
  // Frames 2 to 5 fill the four places. Frame 6 empties the queue and is lost too, since later
  // frames cannot be decoded across the gap; 7 is dropped for the same reason and keyframe 8
  // starts over.
  for (std::uint32_t s = 3; s <= 5; ++s) EXPECT_EQ(queue.offer(frame(false, s)), R::accepted);
  EXPECT_EQ(queue.count(), 4u);
  EXPECT_EQ(queue.offer(frame(false, 6)), R::overflowNeedsKeyframe);
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(queue.offer(frame(false, 7)), R::droppedWaitingForKeyframe);
  EXPECT_EQ(queue.offer(frame(true, 8)), R::accepted);
  EXPECT_EQ(queue.count(), 1u);

  EXPECT_EQ(queue.offer(frame(false, 9)), R::accepted);
  // A keyframe arriving while 8 and 9 are still queued discards them, so the first pop gives 10
  // and the second finds nothing.
  EXPECT_EQ(queue.offer(frame(true, 10)), R::acceptedAfterKeyframeReset);
  EXPECT_EQ(queue.popFirst()->sequence, 10u);
  EXPECT_FALSE(queue.popFirst().has_value());

  queue.offer(frame(false, 11));
  queue.reset();
  EXPECT_TRUE(queue.waitingForKeyframe());
  EXPECT_EQ(queue.offer(frame(false, 12)), R::droppedWaitingForKeyframe);
}

}  // namespace
}  // namespace velmora
