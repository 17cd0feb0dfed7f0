/*
 * Checks that hex text and little-endian integers survive a round trip, and that malformed hex and
 * reads past the end are refused.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {
namespace {

TEST(Hex, RoundTripsLowerCaseAndRefusesUpperCaseOrOddLength) {
  Bytes data{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hexEncode(data), "007fabff");
  EXPECT_EQ(hexDecode("007fabff"), data);
  EXPECT_FALSE(hexDecode("007FABFF").has_value());
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
  EXPECT_EQ(hexDecode(""), Bytes{});
}

TEST(ByteReaderWriter, LittleEndianRoundTripAndBoundsCheckedReads) {
  ByteWriter w;
  w.u8(1).u16(0x0203).u32(0x04050607).u64(0x08090a0b0c0d0e0fULL).i32(-2);
  Bytes out = w.take();
  ASSERT_EQ(out.size(), 1u + 2 + 4 + 8 + 4);
  // The 16-bit value 0x0203 follows the single first byte, so its low byte 0x03 sits at offset 1.
  EXPECT_EQ(out[1], 0x03);
  EXPECT_EQ(out[2], 0x02);

  ByteReader r(out);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090a0b0c0d0e0fULL);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_TRUE(r.atEnd());
  EXPECT_FALSE(r.u8().has_value());

  // Three bytes hold the u8 and two more, too few for the four that u32 needs.
  ByteReader shortReader(ByteView(out).first(3));
  EXPECT_EQ(shortReader.u8(), 1);
  EXPECT_FALSE(shortReader.u32().has_value());
  EXPECT_EQ(shortReader.position(), 1u);  // a failed read consumes nothing
}

}  // namespace
}  // namespace velmora
