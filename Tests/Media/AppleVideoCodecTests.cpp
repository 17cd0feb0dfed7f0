/*
 * Runs the real H.264 and HEVC encoder and decoder on synthetic frames, and checks the pieces
 * around them on their own. A plan fixes size, codec, rate and bit rate; the encoder turns frames
 * into Annex B units under that plan, and the decoder turns each unit back into a picture. The
 * remaining tests cover keyframe rules, refused input, plan sizes, encoder settings and the
 * rewriting of start codes and parameter sets.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "Support/HexBytes.hpp"
#include "Support/SyntheticVideo.hpp"

namespace velmora {
namespace {

using test::nativePlan;
using test::syntheticFrame;
using test::unhex;

// H.264 keeps the type in the low five bits, so 0x67 gives 7. HEVC keeps it in the six bits below
// the top one, so 0x40 gives 32.
int nalType(std::uint8_t header, PSCVideoCodec codec) {
  return codec == PSCVideoCodec::h264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
}

// A stream that cannot be split is recorded as a test failure and yields an empty list, which
// callers then find too short.
std::vector<int> nalTypes(const Bytes& annexB, PSCVideoCodec codec) {
  std::vector<int> types;
  auto units = AnnexB::units(annexB);
  EXPECT_TRUE(units.has_value());
  if (units) {
    for (const auto& unit : *units) types.push_back(nalType(unit[0], codec));
  }
  return types;
}

class CodecLoop : public ::testing::TestWithParam<PSCVideoCodec> {};

// Three seconds at 30 fps through the real encoder and decoder: every unit comes out of the
// encoder for its own frame, starts with 4-byte start codes, and decodes to a picture of the plan's
// size carrying its capture time.
TEST_P(CodecLoop, ThreeSecondsOf720pRoundTrip) {
  const PSCVideoCodec codec = GetParam();
  const auto plan = nativePlan(1280, 720, static_cast<std::uint8_t>(codec), 30, 8);
  AppleVideoEncoder encoder;
  AppleVideoDecoder decoder;
  constexpr int frames = 90;
  constexpr std::uint64_t start = 5'000'000;
  int lastKeyframe = -1;
  for (int i = 0; i < frames; ++i) {
    // Microseconds: frames are 33,333 apart, so the last one, number 89, is at 2,966,637.
    const std::int64_t pts = i * 33'333;
    const std::uint64_t captured = start + static_cast<std::uint64_t>(pts);
    std::optional<AppleVideoEncoder::Result> result;
    // The callback stores into a local of this loop pass. The check right after submit() holds
    // only if it has already run by the time submit() returns.
    auto submitted = encoder.submit(syntheticFrame(1280, 720, i), plan, pts, captured, false,
                                    [&](AppleVideoEncoder::Result r) { result = std::move(r); });
    ASSERT_TRUE(submitted.has_value()) << describe(submitted.error());
    // No reordering and no delay: each frame's unit is ready before the next frame goes in.
    ASSERT_TRUE(result.has_value()) << "frame " << i << " held back";
    ASSERT_TRUE(result->has_value()) << describe(result->error());
    // The first dereference opens the optional (the callback ran), the second the expected (the
    // encoding worked).
    const PSCVideoAccessUnit& unit = **result;
    EXPECT_EQ(unit.sequence, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(unit.captureTimestamp, captured);
    EXPECT_EQ(unit.codec, codec);
    ASSERT_GE(unit.annexB.size(), 5u);
    EXPECT_EQ(Bytes(unit.annexB.begin(), unit.annexB.begin() + 4), unhex("00000001"));
    if (i == 0) {
      EXPECT_TRUE(unit.keyframe);
      const auto types = nalTypes(unit.annexB, codec);
      // The parameter sets must lead the first unit so that decoding can start there: SPS and PPS
      // for H.264; VPS, SPS and PPS for HEVC.
      const std::vector<int> sets = codec == PSCVideoCodec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
      ASSERT_GE(types.size(), sets.size());
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(sets.size())), sets);
    }
    if (unit.keyframe) lastKeyframe = i;
    // With a keyframe at frame 0, the next must come at frame 60 at the latest, since 60 - 0
    // already fails the check.
    EXPECT_LT(i - lastKeyframe, 60) << "no keyframe within two seconds at frame " << i;

    auto decoded = decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
    ASSERT_TRUE(decoded.has_value()) << "frame " << i;
    // One unit in, one picture out: the decoder may not hold a frame back either.
    ASSERT_EQ(decoded->size(), 1u) << "frame " << i;
    const auto& picture = decoded->front();
    EXPECT_EQ(picture.pixelBuffer.width(), 1280);
    EXPECT_EQ(picture.pixelBuffer.height(), 720);
    EXPECT_EQ(picture.presentationTime, static_cast<std::int64_t>(captured));
    EXPECT_EQ(picture.sequence, unit.sequence);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecLoop, ::testing::Values(PSCVideoCodec::h264, PSCVideoCodec::hevc),
                         [](const auto& info) { return info.param == PSCVideoCodec::h264 ? "H264" : "HEVC"; });

TEST(AppleVideoEncoder, ForcedKeyframesAndPlanChangesGiveKeyframes) {
  AppleVideoEncoder encoder;
  const auto small = nativePlan(320, 240, 0);
  const auto other = nativePlan(320, 240, 0, 60);
  std::vector<bool> keyframes;
  // The timestamp also picks the synthetic picture, so successive frames differ. A failed encode
  // is recorded as no keyframe.
  auto encode = [&](const AppleHostVideoPlan& plan, std::int64_t pts, bool force) {
    auto unit = encoder.encode(syntheticFrame(320, 240, static_cast<int>(pts)), plan, pts, 0, force);
    EXPECT_TRUE(unit.has_value());
    keyframes.push_back(unit && unit->keyframe);
  };
  encode(small, 0, false);
  encode(small, 1, false);
  encode(small, 2, true);
  encode(small, 3, false);
  encode(other, 4, false);  // a new plan starts a new session
  // Frame 0 opens the session, frame 2 is forced, and frame 4 follows the change of plan.
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, true, false, true}));
  // The sequence runs on across the new session; only reset() takes it back to zero.
  EXPECT_EQ(encoder.sequence(), 5u);
  encoder.reset();
  EXPECT_EQ(encoder.sequence(), 0u);
}

TEST(AppleVideoEncoder, RefusesBadTimestampsAndBuffers) {
  AppleVideoEncoder encoder;
  const auto plan = nativePlan(320, 240, 1);
  ASSERT_TRUE(encoder.encode(syntheticFrame(320, 240, 0), plan, 1000, 0, false).has_value());
  // An equal timestamp is refused and the session stays usable.
  EXPECT_EQ(encoder.encode(syntheticFrame(320, 240, 1), plan, 1000, 0, false).error(),
            AppleVideoEncoderError::invalidTimestamp());
  EXPECT_EQ(encoder.encode(syntheticFrame(320, 240, 1), plan, -1, 0, false).error(),
            AppleVideoEncoderError::invalidTimestamp());
  auto next = encoder.encode(syntheticFrame(320, 240, 1), plan, 2000, 0, false);
  ASSERT_TRUE(next.has_value());
  // A delta frame shows that the refused timestamps did not restart the session.
  EXPECT_FALSE(next->keyframe);

  // The buffer must match the plan exactly: 322 pixels are refused for a width of 320, not scaled.
  EXPECT_EQ(encoder.encode(syntheticFrame(322, 240, 2), plan, 3000, 0, false).error(),
            AppleVideoEncoderError::invalidPixelBuffer());
  auto planar = ApplePixelBuffer::allocate(320, 240, ApplePixelFormat::yuv420p);
  EXPECT_EQ(encoder.encode(*planar, plan, 3000, 0, false).error(), AppleVideoEncoderError::invalidPixelBuffer());
  EXPECT_EQ(encoder.encode(ApplePixelBuffer{}, plan, 3000, 0, false).error(),
            AppleVideoEncoderError::invalidPixelBuffer());

  // Full-range NV12 straight from a capture is accepted.
  auto nv12 = syntheticFrame(320, 240, 3).converted(ApplePixelFormat::nv12, 320, 240, ApplePixelRange::full);
  ASSERT_TRUE(nv12.has_value());
  // Timestamp 3000 is still free, because the refused buffers above did not use it up.
  EXPECT_TRUE(encoder.encode(*nv12, plan, 3000, 0, false).has_value());
}

TEST(AppleHostVideoPlan, FitsTargetWithoutEnlarging) {
  auto options = *PSCViewerOptions::make(0, 30, 2, 0, 8);
  struct Case {
    int sourceWidth, sourceHeight, targetWidth, targetHeight;
    std::optional<std::pair<int, int>> encoded;
  };
  // The smaller ratio decides: 2560x1600 into 1920x1080 scales by 0.675, not 0.75, and gives
  // 1728x1080. Odd results are rounded down to even, as 1921x1081 shows. Sources wider than 7680
  // or taller than 4320 are refused even when the target is small.
  const Case cases[] = {
      {2560, 1600, 1920, 1080, std::pair{1728, 1080}},
      {1366, 768, 1920, 1080, std::pair{1366, 768}},
      {1921, 1081, 1921, 1081, std::pair{1920, 1080}},
      {7680, 4320, 7680, 4320, std::pair{7680, 4320}},
      {1280, 720, 15, 720, std::nullopt},
      {7682, 1080, 1920, 1080, std::nullopt},
      {1280, 4321, 1280, 720, std::nullopt},
      {4000, 16, 100, 100, std::nullopt},  // scales to 100 x 0
  };
  for (const auto& c : cases) {
    auto plan = AppleHostVideoPlan::make(c.sourceWidth, c.sourceHeight, c.targetWidth, c.targetHeight, options);
    SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.targetWidth << "x"
                                    << c.targetHeight);
    if (!c.encoded) {
      EXPECT_EQ(plan.error(), AppleVideoEncoderError::invalidDimensions());
      continue;
    }
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(std::pair(plan->width, plan->height), *c.encoded);
  }
}

TEST(AppleVideoEncoderSettings, FollowThePlan) {
  const auto settings = AppleVideoEncoderSettings::forPlan(nativePlan(1280, 720, 0, 60, 8));
  EXPECT_EQ(settings.encoder, "libx264");
  EXPECT_EQ(settings.fps, 60);
  // Two seconds of frames at 60 fps, the same gap that the round trip allows at 30 fps.
  EXPECT_EQ(settings.keyframeInterval, 120);
  EXPECT_EQ(settings.bitRate, 8'000'000);
  // The rate bound: a unit may take about two frame intervals of the link.
  EXPECT_EQ(settings.maxRate, 8'000'000);
  // Integer division: 16,000,000 / 60 gives 266,666 bits.
  EXPECT_EQ(settings.bufferSize, 8'000'000 * 2 / 60);
  EXPECT_EQ(settings.maxBFrames, 0);
  EXPECT_EQ(settings.tune, "zerolatency");
  // A few slice threads, whatever the machine: a picture waits for its slowest slice.
  EXPECT_GE(settings.threads, 1);
  EXPECT_LE(settings.threads, 4);
  EXPECT_EQ(AppleVideoEncoderSettings::forPlan(nativePlan(1280, 720, 1)).encoder, "libx265");
}

TEST(AppleVideoEncoderAnnexB, RejoinsWithParameterSetsFirst) {
  // SEI before the parameter sets, 3-byte start codes: the keyframe is rewritten with 4-byte codes
  // and its SPS and PPS in front.
  const Bytes packet = unhex("0000010601ff" "00000167aa" "00000168bb" "0000016588");
  auto key = AppleVideoEncoder::annexB(packet, PSCVideoCodec::h264, true);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, unhex("0000000167aa" "0000000168bb" "000000010601ff" "000000016588"));

  // A delta frame needs no parameter sets; only its start codes grow to four bytes.
  auto delta = AppleVideoEncoder::annexB(unhex("0000014199" "0000014177"), PSCVideoCodec::h264, false);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(*delta, unhex("000000014199" "000000014177"));

  struct Case {
    Bytes packet;
    PSCVideoCodec codec;
    bool keyframe;
    AppleVideoEncoderError error;
  };
  // Empty and oversized packets are reported as a limit error, the rest as malformed. A keyframe
  // needs its complete parameter sets, and nothing may precede the first start code. In the last
  // case the second unit has one byte, too short for HEVC's two-byte header.
  const Case failures[] = {
      {{}, PSCVideoCodec::h264, false, AppleVideoEncoderError::outputLimit()},
      {Bytes(AppleVideoEncoder::maximumFrameBytes + 1, 0), PSCVideoCodec::h264, false,
       AppleVideoEncoderError::outputLimit()},
      {unhex("00000167aa0000016588"), PSCVideoCodec::h264, true, AppleVideoEncoderError::malformedOutput()},  // no PPS
      {unhex("ff00000165"), PSCVideoCodec::h264, false, AppleVideoEncoderError::malformedOutput()},
      {unhex("0000014001" "0000014201" "0000012601"), PSCVideoCodec::hevc, true,
       AppleVideoEncoderError::malformedOutput()},  // no PPS
      {unhex("0000012601" "00000102"), PSCVideoCodec::hevc, false, AppleVideoEncoderError::malformedOutput()},
  };
  for (const auto& c : failures) {
    auto result = AppleVideoEncoder::annexB(c.packet, c.codec, c.keyframe);
    ASSERT_FALSE(result.has_value()) << hexEncode(c.packet);
    EXPECT_EQ(result.error(), c.error) << hexEncode(c.packet);
  }
}

}  // namespace
}  // namespace velmora
