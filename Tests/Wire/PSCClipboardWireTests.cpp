/*
 * Tests the clipboard message format for text and PNG images, and the checks a PNG has to pass.
 * The helpers build PNG files from chunks with correct lengths and checksums, so a test can break
 * one property and leave the rest intact. The results separate three refusals: a checksum mismatch
 * gives integrity, a broken structure or image gives malformed, and a size bound gives limit. Text
 * is also checked for UTF-8 and NUL bytes.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using E = PSCDataError;
using W = PSCClipboardWire;

using testing::errorOf;

// PNG stores its integers highest byte first, unlike the message header, whose length is written
// lowest byte first.
void bigEndian(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, whereas
// the checksum covers type and data, which is why the two are joined before it is computed.
Bytes chunk(std::string_view type, ByteView data) {
  Bytes out;
  bigEndian(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed(type.begin(), type.end());
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  bigEndian(out, PSCCRC32::of(typed));
  return out;
}

Bytes deflate(ByteView raw) {
  // compressBound gives the worst-case size. compress2 then replaces it with the size actually
  // used, and the buffer is cut to that.
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), raw.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

// The header data is 13 bytes, so the whole chunk is 8 + 13 + 4 = 25 bytes, a figure the offsets
// below use. The defaults describe an 8-bit greyscale image without interlacing.
Bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t color = 0,
           std::uint8_t interlace = 0) {
  Bytes data;
  bigEndian(data, width);
  bigEndian(data, height);
  data.insert(data.end(), {depth, color, 0, 0, interlace});
  return chunk("IHDR", data);
}

// Zero pixels, filter 0 on every row.
Bytes pixels(std::uint32_t width, std::uint32_t height, std::size_t bytesPerPixel = 1) {
  // Each row is one filter byte followed by its pixels, so 4 x 2 at one byte per pixel gives 2 * 5
  // = 10 bytes before compression. Height is widened first so that the product is not computed in
  // 32 bits.
  return deflate(Bytes(std::size_t{height} * (1 + width * bytesPerPixel), 0));
}

// Puts the eight-byte PNG signature before the chunks and checks nothing about their order, so
// tests can leave chunks out, repeat them or swap them.
Bytes assemble(std::initializer_list<Bytes> chunks) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes png(std::uint32_t width, std::uint32_t height) {
  return assemble({ihdr(width, height), chunk("IDAT", pixels(width, height)), chunk("IEND", {})});
}

// Writes a message without the encoder's checks: kind, three zero bytes, a 32-bit payload length,
// then the payload. Kind 1 is text and kind 2 is PNG.
Bytes textMessage(ByteView payload, std::uint8_t kind = 1) {
  ByteWriter out;
  out.u8(kind).u8(0).u8(0).u8(0).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out.take();
}

TEST(PSCClipboardWireText, EncodingAndRoundTrip) {
  EXPECT_EQ(W::encode(W::Content::text("hi")), (Bytes{0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x68, 0x69}));
  EXPECT_EQ(W::encode(W::Content::text("")), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(W::decode(Bytes{1, 0, 0, 0, 0, 0, 0, 0}), W::Content::text(""));
  std::string korean = "안녕하세요 👋";
  EXPECT_EQ(W::decode(*W::encode(W::Content::text(korean))), W::Content::text(korean));
  // Equal payload bytes do not make two contents equal; the kind counts too.
  EXPECT_NE(W::Content::text("a"), W::Content::png(Bytes{'a'}));
}

TEST(PSCClipboardWireText, SizeAndNulLimits) {
  std::string largest(W::maxText, 'a');
  std::string tooLarge(W::maxText + 1, 'a');
  EXPECT_TRUE(W::encode(W::Content::text(largest)));
  // The bound is the payload plus the 8-byte header.
  EXPECT_EQ(W::queuedByteBound(W::Content::text(largest)), W::maxText + 8);
  EXPECT_EQ(errorOf(W::encode(W::Content::text(tooLarge))), E::limit);
  EXPECT_EQ(errorOf(W::queuedByteBound(W::Content::text(tooLarge))), E::limit);
  EXPECT_EQ(errorOf(W::queuedByteBound(W::Content::text(std::string(10'000'000, 'a')))), E::limit);
  // A multi-byte text is measured in bytes, not characters.
  std::string hangul;
  // This character takes three bytes in UTF-8, so the loop yields just over maxText bytes from
  // about a third as many characters.
  for (std::size_t i = 0; i < W::maxText / 3 + 1; ++i) hangul += "가";
  EXPECT_EQ(errorOf(W::encode(W::Content::text(hangul))), E::limit);

  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  std::string withNul("a\0b", 3);
  EXPECT_EQ(errorOf(W::encode(W::Content::text(withNul))), E::limit);
  EXPECT_EQ(errorOf(W::queuedByteBound(W::Content::text(withNul))), E::limit);
  // The same NUL is reported differently by direction: limit when encoding or queueing,
  // invalidUTF8 when decoding.
  EXPECT_EQ(errorOf(W::decode(textMessage(asBytes(withNul)))), E::invalidUTF8);
  EXPECT_EQ(errorOf(W::decode(textMessage(Bytes{'a', 0xff}))), E::invalidUTF8);
  EXPECT_EQ(errorOf(W::encode(W::Content::text("a\xff"))), E::invalidUTF8);
  EXPECT_EQ(errorOf(W::decode(textMessage(asBytes(tooLarge)))), E::limit);
  EXPECT_TRUE(W::decode(textMessage(asBytes(largest))));
}

TEST(PSCClipboardWireDecode, HeaderRules) {
  Bytes reservedSet = textMessage(asBytes("hi"));
  reservedSet[2] = 1;
  Bytes lengthShort = textMessage(asBytes("hi"));
  lengthShort.pop_back();
  Bytes lengthLong = textMessage(asBytes("hi"));
  lengthLong.push_back('!');
  // The payload must match its announced length exactly, so one byte too few and one too many are
  // both refused.
  std::vector<std::pair<const char*, Bytes>> cases{
      {"byte 2 set", reservedSet},
      {"kind 3", textMessage(asBytes("hi"), 3)},
      {"kind 0", textMessage(asBytes("hi"), 0)},
      {"seven bytes", Bytes{1, 0, 0, 0, 0, 0, 0}},
      {"payload shorter than its length", lengthShort},
      {"payload longer than its length", lengthLong},
  };
  for (const auto& [what, data] : cases) EXPECT_EQ(errorOf(W::decode(data)), E::malformed) << what;
}

TEST(PSCClipboardWirePNG, MinimalImageRoundTrips) {
  Bytes image = png(1, 1);
  EXPECT_TRUE(W::validatePNG(image));
  auto message = W::encode(W::Content::png(image));
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)[0], 2);
  EXPECT_EQ(W::decode(*message), W::Content::png(image));
  EXPECT_EQ(W::queuedByteBound(W::Content::png(image)), image.size() + 8);
}

TEST(PSCClipboardWirePNG, DamagedChunks) {
  Bytes good = png(1, 1);
  // 8 + 25 + 8 = 41 is the offset of the first compressed byte.
  const std::size_t idatData = 8 + 25 + 8;  // signature, IHDR, then IDAT length and type

  Bytes flipped = good;
  // Changing one data bit leaves the structure intact but no longer matches the chunk's checksum,
  // hence integrity and not malformed.
  flipped[idatData] ^= 0x01;
  EXPECT_EQ(errorOf(W::validatePNG(flipped)), E::integrity);
  EXPECT_EQ(errorOf(W::decode(textMessage(flipped, 2))), E::integrity);

  Bytes trailing = good;
  trailing.push_back(0);
  Bytes badSignature = good;
  badSignature[1] = 'Q';
  Bytes lengthPastEnd = good;
  // Offset 36 is the lowest byte of the big-endian IDAT length. Setting it to 255 announces more
  // data than this small file holds.
  lengthPastEnd[8 + 25 + 3] = 0xff;
  // One byte less than the signature and IHDR chunk together, which take 33.
  Bytes tiny = Bytes(good.begin(), good.begin() + 32);

  // These faults lie in the order, number or framing of chunks. The rebuilt images have correct
  // checksums, so the checksum test cannot be what refuses them.
  std::vector<std::pair<const char*, Bytes>> malformed{
      {"a byte after IEND", trailing},
      {"IEND before IDAT",
       assemble({ihdr(1, 1), chunk("IEND", {}), chunk("IDAT", pixels(1, 1))})},
      {"no IDAT", assemble({ihdr(1, 1), chunk("IEND", {})})},
      {"first chunk not IHDR",
       assemble({chunk("tEXt", asBytes("a")), ihdr(1, 1), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"second IHDR", assemble({ihdr(1, 1), ihdr(1, 1), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"chunk type with a digit",
       assemble({ihdr(1, 1), chunk("tE1t", asBytes("a")), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"IEND with data", assemble({ihdr(1, 1), chunk("IDAT", pixels(1, 1)), chunk("IEND", asBytes("x"))})},
      {"no IEND", assemble({ihdr(1, 1), chunk("IDAT", pixels(1, 1))})},
      {"bad signature", badSignature},
      {"chunk length past the end", lengthPastEnd},
      {"32 bytes", tiny},
  };
  for (const auto& [what, data] : malformed) EXPECT_EQ(errorOf(W::validatePNG(data)), E::malformed) << what;

  // Ancillary chunks with any letters pass when their CRC is right.
  EXPECT_TRUE(W::validatePNG(
      assemble({ihdr(1, 1), chunk("zzZz", asBytes("note")), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})));
}

// Chunks that are intact but whose image data does not decode: only the full decode sees these.
TEST(PSCClipboardWirePNG, FullDecodeRefusesBrokenImageData) {
  // The first two bytes form a valid zlib header, so the fault shows only once the data after it
  // is inflated.
  Bytes notZlib{0x78, 0x9c, 0xde, 0xad, 0xbe, 0xef};
  // The second case announces four rows and supplies two. The last has one row whose filter byte
  // is 9, while PNG defines filters 0 to 4.
  std::vector<std::pair<const char*, Bytes>> cases{
      {"IDAT not a zlib stream", assemble({ihdr(1, 1), chunk("IDAT", notZlib), chunk("IEND", {})})},
      {"too few rows", assemble({ihdr(4, 4), chunk("IDAT", pixels(4, 2)), chunk("IEND", {})})},
      {"bit depth 3", assemble({ihdr(1, 1, 3), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"palette image without palette",
       assemble({ihdr(1, 1, 8, 3), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"filter type 9", assemble({ihdr(1, 1), chunk("IDAT", deflate(Bytes{9, 0})), chunk("IEND", {})})},
  };
  for (const auto& [what, data] : cases) EXPECT_EQ(errorOf(W::validatePNG(data)), E::malformed) << what;
}

TEST(PSCClipboardWirePNG, ImageFormsThatPass) {
  // Adam7 interlacing, 16-bit RGBA at the widest row the decoder allows.
  EXPECT_TRUE(W::validatePNG(
      assemble({ihdr(1, 1, 8, 0, 1), chunk("IDAT", deflate(Bytes{0, 0x80})), chunk("IEND", {})})));
  // Eight bytes per pixel make a row of 8192 * 8 = 65,536 bytes, plus the filter byte.
  EXPECT_TRUE(W::validatePNG(
      assemble({ihdr(8192, 1, 16, 6), chunk("IDAT", pixels(8192, 1, 8)), chunk("IEND", {})})));
  // IDAT split over several chunks.
  Bytes data = pixels(2, 2);
  // The cut falls inside the zlib stream: neither part can be inflated alone, and the parts must
  // be joined in order.
  Bytes head(data.begin(), data.begin() + 3), tail(data.begin() + 3, data.end());
  EXPECT_TRUE(W::validatePNG(assemble({ihdr(2, 2), chunk("IDAT", head), chunk("IDAT", tail), chunk("IEND", {})})));
}

TEST(PSCClipboardWirePNG, DimensionAndSizeLimits) {
  // 8192 x 2048 is 16,777,216 pixels, the same as 4096 x 4096. The 4097 x 4097 image below has
  // 16,785,409 and is refused although both sides are under 8192, so the area is bounded as well
  // as the sides.
  EXPECT_TRUE(W::validatePNG(png(8192, 2048)));
  EXPECT_TRUE(W::validatePNG(png(1, 8192)));
  // Oversized images carry tiny image data: they must be refused from the header alone.
  std::vector<std::pair<const char*, Bytes>> refused{
      {"8193 x 1", assemble({ihdr(8193, 1), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"4097 x 4097", assemble({ihdr(4097, 4097), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"1 x 8193", assemble({ihdr(1, 8193), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"0 x 1", assemble({ihdr(0, 1), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
      {"2^31 x 2^31", assemble({ihdr(0x7fffffff, 0x7fffffff), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})},
  };
  for (const auto& [what, data] : refused) EXPECT_EQ(errorOf(W::validatePNG(data)), E::malformed) << what;

  // Over 5 MiB is refused before any chunk is read: a damaged first chunk would otherwise say
  // integrity.
  Bytes huge = png(1, 1);
  // Offset 16 is the first data byte of IHDR, after the signature and the chunk's length and type.
  huge[8 + 8] ^= 0xff;
  huge.resize(W::maxPNG + 1);
  EXPECT_EQ(errorOf(W::validatePNG(huge)), E::malformed);
  EXPECT_EQ(errorOf(W::queuedByteBound(W::Content::png(huge))), E::limit);
  // The queue bound looks at the size and not the content: 32 zero bytes are too few, while 33
  // zero bytes pass and give 33 + 8 = 41.
  EXPECT_EQ(errorOf(W::queuedByteBound(W::Content::png(Bytes(32, 0)))), E::limit);
  EXPECT_EQ(W::queuedByteBound(W::Content::png(Bytes(33, 0))), 41u);
  EXPECT_EQ(W::queuedByteBound(W::Content::png(Bytes(W::maxPNG, 0))), W::maxPNG + 8);
}

TEST(PSCClipboardWirePNG, AnimatedImagesAreNotOneImage) {
  // Builds the animation control chunk: the number of frames, then the number of plays, where 0
  // means endless. One frame still counts as a single image; two do not.
  auto actl = [](std::uint32_t frames) {
    Bytes data;
    bigEndian(data, frames);
    bigEndian(data, 0);
    return chunk("acTL", data);
  };
  EXPECT_TRUE(W::validatePNG(assemble({ihdr(1, 1), actl(1), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})})));
  EXPECT_EQ(errorOf(W::validatePNG(
                assemble({ihdr(1, 1), actl(2), chunk("IDAT", pixels(1, 1)), chunk("IEND", {})}))),
            E::malformed);
}

}  // namespace
}  // namespace velmora
