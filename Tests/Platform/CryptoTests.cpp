/*
 * Checks SHA-256, HMAC-SHA-256, HKDF and constant-time comparison, mostly against published
 * vectors. The hash and HMAC cases run once in a single call and once byte by byte through an
 * incremental object, and both must give the same digest. These objects are used again after
 * finish(), so state left from an earlier message would show. HKDF is checked as separate extract
 * and expand steps and as one combined call.
 */
#include <gtest/gtest.h>

#include <string>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "Support/HexBytes.hpp"

namespace velmora {
namespace {

using test::repeated;
using test::unhex;

// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int because an 8-bit
// one would wrap from 0xff to 0 and the loop for range(0xb0, 0xff) would never end.
Bytes range(std::uint8_t first, std::uint8_t last) {
  Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Digests fed one byte at a time must match the one-shot form.
template <typename Hasher>
Digest256 bytewise(Hasher& hasher, ByteView data) {
  // Empty data makes no update call at all, so finish() must also work on a fresh hasher.
  for (std::size_t i = 0; i < data.size(); ++i) hasher.update(data.subspan(i, 1));
  return hasher.finish();
}

TEST(Sha256, PublishedVectorsOneShotAndIncremental) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  Sha256 hasher;  // reused across cases: finish() must start over
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hexEncode(sha256(asBytes(c.input))), c.digest);
    EXPECT_EQ(hexEncode(bytewise(hasher, asBytes(c.input))), c.digest);
  }
}

TEST(HmacSha256, Rfc4231VectorsOneShotAndIncremental) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    std::string mac;
  };
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC replaces them with their digest
  // first. Shorter keys are padded with zeros instead.
  const Case cases[] = {
      {"case 1", repeated(0x0b, 20), toBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", range(0x01, 0x19), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6: key longer than a block", repeated(0xaa, 131),
       toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: key and data longer than a block", repeated(0xaa, 131),
       toBytes("This is a test using a larger than block-size key and a larger than block-size data. "
               "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.mac);
    // Keyed once and used for two messages: first byte by byte, then in one update.
    HmacSha256 mac(c.key);
    EXPECT_EQ(hexEncode(bytewise(mac, c.data)), c.mac);
    // finish() starts over with the same key.
    EXPECT_EQ(hexEncode(mac.update(c.data).finish()), c.mac);
  }
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
  struct Case {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    std::string prk;
    std::string okm;
  };
  // Output comes in blocks of 32 bytes. A length of 42 takes one full block and 10 bytes of a
  // second; 82 takes two full blocks and 18 bytes of a third, so chaining between blocks and
  // cutting the last one are both covered.
  const Case cases[] = {
      {"case 1", repeated(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2: long inputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da"
       "3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3: empty salt and info", repeated(0x0b, 22), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking the intermediate key on its own shows whether a mismatch comes from extract or from
    // expand.
    const SecretBytes prk = hkdfSha256Extract(c.salt, c.ikm);
    EXPECT_EQ(hexEncode(prk), c.prk);
    auto expanded = hkdfSha256Expand(prk, c.info, c.length);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(hexEncode(*expanded), c.okm);
    // The combined call takes the input key first and the salt second, the reverse of extract.
    auto okm = hkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(hexEncode(*okm), c.okm);
  }
}

TEST(Hkdf, EmptySaltMeansHashLengthOfZeros) {
  const Bytes ikm = toBytes("input keying material");
  const Bytes zeros(kSha256Size, 0);
  // The salt is the HMAC key in extract, and HMAC pads short keys with zeros, so no salt and 32
  // zero bytes lead to the same key block. 36 bytes of output reach into the second block.
  EXPECT_EQ(hkdfSha256(ikm, {}, asBytes("label"), 36), hkdfSha256(ikm, zeros, asBytes("label"), 36));
}

TEST(Hkdf, LengthMustBeOneToMaximum) {
  const Bytes ikm = toBytes("ikm");
  EXPECT_EQ(hkdfSha256(ikm, {}, {}, 0).error(), CryptoError::invalidLength);
  // The block counter is a single byte starting at 1, so the limit is 255 times 32, or 8160 bytes,
  // and 8161 must be refused.
  EXPECT_EQ(hkdfSha256(ikm, {}, {}, kHkdfSha256MaxLength + 1).error(), CryptoError::invalidLength);
  // Expand has to check the length itself, since it can be called without the combined function.
  EXPECT_EQ(hkdfSha256Expand(hkdfSha256Extract({}, ikm), {}, 0).error(), CryptoError::invalidLength);

  // The last block uses counter 255; a shorter output is a prefix of a longer one.
  auto longest = hkdfSha256(ikm, {}, {}, kHkdfSha256MaxLength);
  auto one = hkdfSha256(ikm, {}, {}, 1);
  ASSERT_TRUE(longest.has_value());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(longest->size(), 8160u);
  EXPECT_EQ(one->size(), 1u);
  // The requested length is not part of what HKDF hashes, so the single byte must equal the first
  // of the 8160.
  EXPECT_EQ(longest->front(), one->front());
}

TEST(ConstantTimeEqual, BytesAndText) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"proof", "proof", true},
      {"proof", "proog", false},   // last byte
      {"proof", "qroof", false},   // first byte
      {"proof", "proof0", false},  // prefix of the other
      {"", "x", false},
      {"k\xc3\xa4se", "k\xc3\xa4se", true},  // UTF-8 compared as bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    // The explicit string_view picks the text overload; the next line runs the same pair through
    // the byte overload, and both must agree.
    EXPECT_EQ(constantTimeEqual(std::string_view(c.a), std::string_view(c.b)), c.equal);
    EXPECT_EQ(constantTimeEqual(asBytes(c.a), asBytes(c.b)), c.equal);
  }
}

}  // namespace
}  // namespace velmora
