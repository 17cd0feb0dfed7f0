/*
 * Checks the random source and the UUID type built for use as text and as a key. Random UUIDs are
 * tested for their fixed version bits and for surviving a trip through text in either case. Fixed
 * byte patterns pin the exact format, and parsing is held to the hyphenated form alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {
namespace {

TEST(SecureRandom, FillsAndDrawsIndependently) {
  auto empty = SecureRandom::bytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto a = SecureRandom::bytes(32);
  auto b = SecureRandom::bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality means a broken
  // source.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, Bytes(32, 0));

  auto x = SecureRandom::uint64();
  auto y = SecureRandom::uint64();
  ASSERT_TRUE(x.has_value() && y.has_value());
  EXPECT_NE(*x, *y);
  EXPECT_TRUE(SecureRandom::uint32().has_value());
}

TEST(UUID, RandomIsVersion4AndPrintsUpperCase) {
  auto first = UUID::random();
  auto second = UUID::random();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  // The version sits in the high four bits of byte 6, and the variant in the top two bits of byte
  // 8, where binary 10 reads as 2.
  EXPECT_EQ(first->bytes()[6] >> 4, 4);
  EXPECT_EQ(first->bytes()[8] >> 6, 2);

  const std::string text = first->string();
  ASSERT_EQ(text.size(), 36u);
  // Byte 6 begins at index 14: twelve hex digits for bytes 0 to 5, plus two hyphens.
  EXPECT_EQ(text[14], '4');
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) { return std::islower(ch); }));
  EXPECT_EQ(UUID::parse(text), *first);
  EXPECT_EQ(UUID::parse(first->lowercaseString()), *first);
}

TEST(UUID, FormatsKnownBytes) {
  UUID::Storage bytes{};
  // 17 is 0x11, so the bytes run 0x00, 0x11, 0x22 up to 15 * 17 = 255 = 0xFF, and each one prints
  // as a doubled digit.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
  const UUID uuid(bytes);
  EXPECT_EQ(uuid.string(), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(uuid.lowercaseString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, ParsesOnlyTheHyphenatedForm) {
  const auto expected = UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(UUID::parse("00112233-4455-6677-8899-aabbccddeeff"), expected);
  EXPECT_EQ(UUID::parse("00112233-4455-6677-8899-AaBbCcDdEeFf"), expected);

  // Several entries have the right length of 36, so a length check alone would let them through.
  // The leading plus sign would get past a parser built on number conversions that accept a sign.
  for (const char* bad : {
           "",
           "00112233-4455-6677-8899-AABBCCDDEEF",     // 35 characters
           "00112233-4455-6677-8899-AABBCCDDEEFF0",   // 37 characters
           "0011223344556677-8899-AABBCCDDEEFF----",  // hyphens misplaced
           "001122334-455-6677-8899-AABBCCDDEEFF",    // hyphen one place late
           "00112233-4455-6677-8899-AABBCCDDEEFG",    // not hex
           "{0112233-4455-6677-8899-AABBCCDDEEF}",
           "00112233 4455 6677 8899 AABBCCDDEEFF",
           "+0112233-4455-6677-8899-AABBCCDDEEFF",
       }) {
    EXPECT_FALSE(UUID::parse(bad).has_value()) << bad;
  }
}

TEST(UUID, UsableAsHashAndOrderedKey) {
  std::unordered_set<UUID> set;
  set.insert(*UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF"));
  set.insert(*UUID::parse("00112233-4455-6677-8899-aabbccddeeff"));
  set.insert(UUID());
  // Three inserts leave two entries because the first two texts differ only in letter case and
  // give the same bytes.
  EXPECT_EQ(set.size(), 2u);
  // The two values differ only in the last byte, so the ordering has to compare all the way to the
  // end.
  EXPECT_LT(UUID(), *UUID::parse("00000000-0000-0000-0000-000000000001"));
}

}  // namespace
}  // namespace velmora
