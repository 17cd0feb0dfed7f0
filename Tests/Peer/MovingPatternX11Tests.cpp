/*
 * Draws an animated test pattern on a virtual X display, grabs the screen and reads back the stamp
 * drawn into the picture. The fixture starts the display, then the pattern and the grabber that
 * use it. One test follows a stamp from the drawing through the grab, the encoder and the decoder,
 * once per codec; the other compares a pattern that stands still with its expected colours.
 */
#include <gtest/gtest.h>

#include <thread>

#include "KeloMacCore/Capture/MacHostDisplays.hpp"
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Platform/X11ScreenGrabber.hpp"
#include "Support/MovingPattern.hpp"
#include "Support/PatternStamp.hpp"
#include "Support/Peer/PeerEventLog.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::PatternStamp;

// Turns each pixel into a brightness for the reader. The weights 77, 150 and 29 add up to 256, so
// the shift by 8 keeps the result within 0 to 255: white gives 255 and pure green 149.
std::optional<std::uint32_t> stampOf(const ScreenImage& image) {
  return PatternStamp::read([&](int x, int y) {
    const std::uint32_t rgb = image.rgb(x, y);
    return static_cast<int>((((rgb >> 16) & 0xFF) * 77 + ((rgb >> 8) & 0xFF) * 150 + (rgb & 0xFF) * 29) >> 8);
  });
}

class MovingPatternX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = testing::XvfbServer::start({1280, 720, 24, true}, &error);
    ASSERT_NE(server_, nullptr) << error;
    pattern_ = testing::MovingPattern::connect(server_->display(), {}, &error);
    ASSERT_NE(pattern_, nullptr) << error;
    auto connection = X11Connection::open(server_->display());
    ASSERT_TRUE(connection);
    // The pointer is left out, so it cannot cover pixels that the tests compare.
    auto grabber = X11ScreenGrabber::create(*connection, {0, 0, 1280, 720}, {.drawCursor = false});
    ASSERT_TRUE(grabber);
    grabber_ = std::move(*grabber);
  }

  std::shared_ptr<const ScreenImage> animateAndGrab(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // Two steps at least, so a stamp is drawn even when this thread was held up past `end`.
    for (int steps = 0; steps < 2 || std::chrono::steady_clock::now() < end; ++steps) {
      // step() returns the moment the next step is due, which sets the pace of the animation.
      std::this_thread::sleep_until(pattern_->step());
    }
    auto image = grabber_->grab();
    EXPECT_TRUE(image);
    // A failed grab has been reported by the line above; the null pointer lets the caller stop.
    return image ? *image : nullptr;
  }

  // Declared first and so destroyed last, after the pattern and the grabber that work on its
  // display.
  std::unique_ptr<testing::XvfbServer> server_;
  std::unique_ptr<testing::MovingPattern> pattern_;
  std::unique_ptr<X11ScreenGrabber> grabber_;
};

class MovingPatternCodecX11Test : public MovingPatternX11Test, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(MovingPatternCodecX11Test, StampTellsTheDrawTimeAndSurvivesTheCodecs) {
  // Each stamp read back was drawn while its animation ran: after the run began, before the grab
  // returned.
  const std::uint64_t start = peer::PeerEventLog::nowMicros();
  auto first = animateAndGrab(20ms);
  const std::uint64_t firstGrabbed = peer::PeerEventLog::nowMicros();
  ASSERT_TRUE(first);
  auto stamp = stampOf(*first);
  ASSERT_TRUE(stamp);
  // A stamp may be no older than the run. If the run began at 1,000 and the grab returned at
  // 31,000, an age above 30,000 would mean it was drawn earlier.
  EXPECT_LE(PatternStamp::elapsed(*stamp, firstGrabbed), firstGrabbed - start);

  auto second = animateAndGrab(50ms);
  const std::uint64_t secondGrabbed = peer::PeerEventLog::nowMicros();
  ASSERT_TRUE(second);
  auto later = stampOf(*second);
  ASSERT_TRUE(later);
  // Measured from the first grab, so the second stamp must come from a later drawing and cannot be
  // the first one read again.
  EXPECT_LE(PatternStamp::elapsed(*later, secondGrabbed), secondGrabbed - firstGrabbed);
  int moved = 0;
  // Compares 183 points along one row and counts those whose colour changed between the two grabs.
  for (int x = 0; x < 1280; x += 7) moved += first->rgb(x, 300) != second->rgb(x, 300);
  EXPECT_GT(moved, 20) << "the bars scroll";

  // Through the encoder and the decoder, the stamp reads the same from the decoded luma.
  AppleVideoEncoder encoder;
  AppleVideoDecoder decoder;
  const auto plan = test::nativePlan(1280, 720, GetParam());
  auto unit = encoder.encode(MacHostDisplays::pixelBuffer(second), plan, 0, 0, true);
  ASSERT_TRUE(unit);
  auto decoded = decoder.decode(*unit, 0);
  ASSERT_TRUE(decoded);
  // One encoded unit must give its picture straight away, without waiting for further input.
  ASSERT_EQ(decoded->size(), 1u);
  const ApplePixelBuffer& picture = decoded->front().pixelBuffer;
  ASSERT_EQ(picture.format(), ApplePixelFormat::yuv420p);
  const auto fromVideo = PatternStamp::read([&](int x, int y) {
    // Plane 0 holds the luma, so no colour conversion is needed. Rows are bytesPerRow apart, which
    // may be more than the width.
    return static_cast<int>(picture.data(0)[static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0) + x]);
  });
  // later is known to hold a stamp, so a stamp that cannot be read from the video fails here too.
  EXPECT_EQ(fromVideo, later);
}

TEST_F(MovingPatternX11Test, StandingBarsShowTheirKnownColours) {
  std::string error;
  auto still = testing::MovingPattern::connect(server_->display(), {.pixelsPerFrame = 0, .stamp = false}, &error);
  ASSERT_NE(still, nullptr) << error;
  // One step is enough to draw the picture, as the bars do not move.
  still->step();
  auto image = grabber_->grab();
  ASSERT_TRUE(image);
  // Starts below the height of the stamp and samples a coarse grid instead of every pixel.
  for (int y = PatternStamp::height; y < 720; y += 37) {
    for (int x = 0; x < 1280; x += 41) {
      ASSERT_EQ((*image)->rgb(x, y), testing::MovingPattern::stillColour(x, y, 1280)) << x << "," << y;
    }
  }
}

// The parameter is passed on to the encoding plan; 0 is reported as H264 and 1 as HEVC in the test
// names.
INSTANTIATE_TEST_SUITE_P(Codecs, MovingPatternCodecX11Test, ::testing::Values(std::uint8_t{0}, std::uint8_t{1}),
                         [](const auto& info) { return info.param == 0 ? "H264" : "HEVC"; });

}  // namespace
}  // namespace velmora
