/*
 * Checks the way a video frame becomes a saved PNG, and the comparison that tells whether a
 * picture shows the expected bars. Frames are drawn directly or sent through the encoder and
 * decoder, then turned into RGB by rgbImage, so BGRA and YUV pictures can be compared in one form.
 * matchStandingBars then counts the blocks whose colours lie within a tolerance. The collector
 * test joins the parts: frames go in, JSON lines come out, and the last frame is saved and read
 * back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "Support/MovingPattern.hpp"
#include "Support/Peer/PeerFrameCollector.hpp"
#include "Support/Peer/PeerFrameImage.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using peer::RGBImage;

// What the pattern draws with its bars standing still, on a `width` by `height` screen; `shift`
// moves them sideways.
ApplePixelBuffer standingBars(int width, int height, int shift = 0) {
  auto buffer = ApplePixelBuffer::allocate(width, height, ApplePixelFormat::bgra, ApplePixelRange::full);
  EXPECT_TRUE(buffer);
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by bytesPerRow, not by 4 * width, because a buffer may pad its rows. The
    // cast widens the product before it is used as a pointer offset.
    std::uint8_t* row = buffer->mutableData(0) + static_cast<std::ptrdiff_t>(y) * buffer->bytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      // The stamp band is whatever the server had there; grey here.
      const std::uint32_t rgb = y < 32 ? 0x808080 : testing::MovingPattern::stillColour(x + shift, y, width);
      // The colour is 0xRRGGBB and the buffer wants blue first: 0x112233 is stored as 33 22 11 FF.
      // The shift binds tighter than the mask, so no brackets are needed.
      row[4 * x] = rgb & 0xFF;
      row[4 * x + 1] = rgb >> 8 & 0xFF;
      row[4 * x + 2] = rgb >> 16 & 0xFF;
      row[4 * x + 3] = 255;
    }
  }
  return *buffer;
}

// Encodes one picture and decodes the result with a fresh encoder and decoder, so no state carries
// over between calls. An empty buffer means that a step failed or that the decoder did not return
// exactly one picture.
ApplePixelBuffer throughCodec(const ApplePixelBuffer& picture, std::uint8_t codec) {
  AppleVideoEncoder encoder;
  AppleVideoDecoder decoder;
  auto unit = encoder.encode(picture, test::nativePlan(picture.width(), picture.height(), codec), 0, 0, true);
  EXPECT_TRUE(unit);
  // EXPECT records the failure but does not leave, and ASSERT cannot be used in a function that
  // returns a value, so the early return is written out.
  if (!unit) return {};
  auto decoded = decoder.decode(*unit, 0);
  EXPECT_TRUE(decoded);
  if (decoded) {
    EXPECT_EQ(decoded->size(), 1u);
  }
  return decoded && decoded->size() == 1 ? decoded->front().pixelBuffer : ApplePixelBuffer{};
}

TEST(PeerFrameImageTest, SavedFrameReadsBackPixelForPixel) {
  test::TempDirectory directory;
  // Odd sizes catch row padding and chroma rounding; a decoded 4:2:0 frame is saved as its RGB.
  const ApplePixelBuffer bgra = test::syntheticFrame(333, 101, 5);
  const ApplePixelBuffer decoded = throughCodec(test::syntheticFrame(320, 180, 3), 0);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded.format(), ApplePixelFormat::yuv420p);
  // Both frames are written to the same name, so the second write must replace an existing file
  // and the directory still ends with one entry.
  for (const ApplePixelBuffer* frame : {&bgra, &decoded}) {
    const auto path = (directory / "frame.png").string();
    ASSERT_TRUE(peer::writePNG(*frame, path));
    auto read = peer::readPNG(path);
    ASSERT_TRUE(read) << read.error();
    auto expected = peer::rgbImage(*frame);
    ASSERT_TRUE(expected);
    EXPECT_EQ(read->width, frame->width());
    EXPECT_EQ(read->height, frame->height());
    EXPECT_TRUE(*read == *expected);
  }
  // BGRA keeps its exact colours: blue in byte 0, red in byte 2.
  auto read = peer::readPNG((directory / "frame.png").string());
  ASSERT_TRUE(read);
  // Pixel (40, 17) starts 17 rows down and 160 bytes in, at four bytes a pixel.
  const std::uint8_t* pixel = bgra.data(0) + 17 * bgra.bytesPerRow(0) + 4 * 40;
  auto image = peer::rgbImage(bgra);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgb(40, 17), static_cast<std::uint32_t>(pixel[2] << 16 | pixel[1] << 8 | pixel[0]));
  // Nothing but the PNG is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1);
}

TEST(PeerFrameImageTest, FailuresAreReported) {
  test::TempDirectory directory;
  EXPECT_FALSE(peer::writePNG(ApplePixelBuffer{}, (directory / "none.png").string()));
  // A 2 by 2 RGB image needs 12 bytes. With only 5 the writer must refuse instead of reading past
  // the end.
  EXPECT_FALSE(peer::writePNG(RGBImage{2, 2, std::vector<std::uint8_t>(5)}, (directory / "short.png").string()));
  // The parent folder does not exist, and the writer is expected to fail rather than create it.
  EXPECT_FALSE(peer::writePNG(test::syntheticFrame(64, 64, 0), (directory / "missing" / "frame.png").string()));
  EXPECT_FALSE(peer::readPNG((directory / "absent.png").string()));
  const auto text = directory / "text.png";
  // The unnamed stream closes at the end of this statement, so the text is on disk before readPNG
  // opens it. This file is the single entry counted below.
  std::ofstream(text) << "not a picture";
  EXPECT_FALSE(peer::readPNG(text.string()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1) << "no temporary left";
}

TEST(PeerFrameImageTest, StandingBarsMatchTheirColoursThroughBothCodecs) {
  const int width = 1280, height = 720;
  const auto drawn = peer::rgbImage(standingBars(width, height));
  ASSERT_TRUE(drawn);
  // The picture has not been coded yet, so a tolerance of 0 must hold for each block.
  const auto exact = peer::matchStandingBars(*drawn, width, height, 0);
  // Without a lower bound, a matcher that compared nothing would pass the next check with 0 == 0.
  EXPECT_GT(exact.blocks, 2000);
  EXPECT_EQ(exact.matched, exact.blocks);

  // Coding is lossy, so the decoded colours get a tolerance of 12 where the drawn ones had none.
  for (std::uint8_t codec : {0, 1}) {
    const auto decoded = peer::rgbImage(throughCodec(standingBars(width, height), codec));
    ASSERT_TRUE(decoded);
    const auto match = peer::matchStandingBars(*decoded, width, height, 12);
    // The cast makes the codec print as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(match.matched, match.blocks) << "codec " << int(codec) << " worst " << match.worst;
  }

  // A picture scaled to half the screen still matches the screen it shows.
  auto half = standingBars(width, height).converted(ApplePixelFormat::bgra, width / 2, height / 2);
  ASSERT_TRUE(half);
  // The size passed is the screen's, 1280 by 720, although the picture is 640 by 360. The matcher
  // works out the scale from the two.
  const auto scaled = peer::matchStandingBars(*peer::rgbImage(*half), width, height, 12);
  EXPECT_GT(scaled.blocks, 300);
  EXPECT_EQ(scaled.matched, scaled.blocks) << "worst " << scaled.worst;
}

TEST(PeerFrameImageTest, OtherPicturesDoNotMatch) {
  const int width = 1280, height = 720;
  struct Case {
    const char* name;
    ApplePixelBuffer picture;
  };
  const Case cases[] = {
      // Bars moved by one bar's width (80 pixels on this screen).
      {"moved bars", standingBars(width, height, 80)},
      {"synthetic", test::syntheticFrame(width, height, 0)},
  };
  for (const auto& c : cases) {
    const auto image = peer::rgbImage(c.picture);
    ASSERT_TRUE(image);
    // The tolerance is the one the coded pictures needed, so this shows that it is not loose
    // enough to let a wrong picture through.
    const auto match = peer::matchStandingBars(*image, width, height, 12);
    EXPECT_GT(match.blocks, 0) << c.name;
    // A few blocks may agree by chance, so the limit is a tenth of them, not zero.
    EXPECT_LT(match.matched, match.blocks / 10) << c.name;
  }
  // One wrong block is found among the right ones.
  auto drawn = peer::rgbImage(standingBars(width, height));
  ASSERT_TRUE(drawn);
  for (int y = 300; y < 340; ++y) {
    for (int x = 600; x < 640; ++x) {
      // RGBImage packs three bytes a pixel with no row padding. The square's first pixel is at
      // (300 * 1280 + 600) * 3 = 1153800.
      std::fill_n(drawn->pixels.begin() + (static_cast<std::ptrdiff_t>(y) * width + x) * 3, 3, std::uint8_t{255});
    }
  }
  const auto spoilt = peer::matchStandingBars(*drawn, width, height, 12);
  EXPECT_LT(spoilt.matched, spoilt.blocks);
  EXPECT_GT(spoilt.worst, 12);
}

TEST(PeerFrameCollectorTest, PrintsEveryFrameAndSavesTheLast) {
  test::TempDirectory directory;
  std::vector<JSONValue> lines;
  peer::PeerEventLog log([&](std::string_view line) { lines.push_back(*JSONValue::parse(line)); });
  // The run log is shared with the collector, so the test can close it at the end while the
  // collector still holds it.
  auto runLog = std::make_shared<peer::PeerRunLog>(log);
  // The 2 is the number of frames wanted, not a limit: a third one is still taken below.
  peer::PeerFrameCollector frames(runLog, 2);

  // With no frame added yet, saving fails and logs why.
  EXPECT_FALSE(frames.saveLast((directory / "none.png").string()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines.back().findString("reason"), "no_frame");

  std::vector<bool> reached;
  for (std::uint32_t sequence : {7u, 8u, 9u}) {
    const std::uint64_t captured = peer::PeerEventLog::nowMicros();
    // The sequence number also selects the synthetic picture, so the saved pixels show which frame
    // was kept.
    reached.push_back(frames.add({test::syntheticFrame(64, 48, static_cast<int>(sequence)),
                                  static_cast<std::int64_t>(captured), sequence}));
    const JSONValue& line = lines.back();
    EXPECT_EQ(*line.findString("event"), "frame");
    EXPECT_EQ(line.findInteger("sequence"), sequence);
    EXPECT_EQ(line.findInteger("capture_us"), static_cast<std::int64_t>(captured));
    EXPECT_GE(*line.findInteger("decoded_us"), static_cast<std::int64_t>(captured));
  }
  // add returns true only for the frame that reaches the wanted count, here the second, while
  // enough() stays true afterwards.
  EXPECT_EQ(reached, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(frames.enough());

  const auto path = (directory / "last.png").string();
  ASSERT_TRUE(frames.saveLast(path));
  EXPECT_EQ(*lines.back().findString("event"), "saved_frame");
  EXPECT_EQ(*lines.back().findString("path"), path);
  EXPECT_EQ(lines.back().findInteger("sequence"), 9);
  // Frame 9 came after the count was reached at 8, yet it is the one saved.
  EXPECT_EQ(peer::readPNG(path), peer::rgbImage(test::syntheticFrame(64, 48, 9)));

  EXPECT_FALSE(frames.saveLast((directory / "missing" / "last.png").string()));
  EXPECT_EQ(*lines.back().findString("reason"), "save_frame_failed");

  // Once the run is over, a late frame from the engine writes nothing to the caller's log.
  const std::size_t written = lines.size();
  runLog->close();
  frames.add({test::syntheticFrame(64, 48, 10), static_cast<std::int64_t>(peer::PeerEventLog::nowMicros()), 10});
  EXPECT_EQ(lines.size(), written);
}

}  // namespace
}  // namespace velmora
