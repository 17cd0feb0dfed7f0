/*
 * Tests AES-256-GCM through the one-shot seal and open functions and through a reusable context
 * object. Published vectors fix the exact output bytes. Further tests append to buffers that
 * already hold data, alter single inputs and pass wrong sizes. In the failing open and seal calls
 * that write to a caller's buffer, that buffer must keep its earlier content.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "KeloMacCore/Platform/Aes256Gcm.hpp"
#include "Support/HexBytes.hpp"

namespace velmora {
namespace {

using test::unhex;

// One vector, with each field but the name in hex, two digits per byte: 64 digits make the 32-byte
// key and 24 the 12-byte nonce.
struct GcmCase {
  const char* name;
  std::string key, nonce, plaintext, aad, sealed;  // sealed = ciphertext followed by tag
};

// The 256-bit test cases 13 to 16 of the original GCM paper (McGrew and Viega).
const std::string kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const std::string kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
const std::string kCipher15 =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
    "c5f61e6393ba7a0abcc9f662898015ad";

// Must stay below the strings it is built from, since globals of one file are initialised in
// order. Other tests pick cases 15 and 16 by index 2 and 3, so new entries belong at the end. In
// case 16, 120 digits keep 60 of the 64 bytes, which leaves a last block of 12 bytes.
const GcmCase kCases[] = {
    {"case 13: empty", std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14: one zero block", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15: four blocks", kKey15, "cafebabefacedbaddecaf888", kPlain15, "",
     kCipher15 + "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16: partial block and additional data", kKey15, "cafebabefacedbaddecaf888", kPlain15.substr(0, 120),
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kCipher15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, PublishedVectorsSealAndOpen) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sealed = aes256GcmSeal(unhex(c.key), unhex(c.nonce), unhex(c.plaintext), unhex(c.aad));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(hexEncode(*sealed), c.sealed);
    // Opens the published bytes rather than the result above, so open is checked independently of
    // seal.
    auto opened = aes256GcmOpen(unhex(c.key), unhex(c.nonce), unhex(c.sealed), unhex(c.aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hexEncode(*opened), c.plaintext);
  }
}

TEST(Aes256Gcm, OneContextAlternatesSealAndOpenAcrossMessages) {
  auto cipher = Aes256Gcm::create(unhex(kKey15));
  ASSERT_TRUE(cipher.has_value());
  for (int round = 0; round < 2; ++round) {
    // Case 15 has no additional data and case 16 has some. The second round therefore goes back
    // from 16 to 15, where additional data left over in the context would change the tag.
    for (const auto& c : {kCases[2], kCases[3]}) {
      SCOPED_TRACE(c.name);
      auto sealed = cipher->seal(unhex(c.nonce), unhex(c.plaintext), unhex(c.aad));
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(hexEncode(*sealed), c.sealed);
      auto opened = cipher->open(unhex(c.nonce), *sealed, unhex(c.aad));
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(hexEncode(*opened), c.plaintext);
    }
  }
}

// A frame layout: clear header, then sealed body, built in one buffer.
TEST(Aes256Gcm, AppendsAfterExistingBytes) {
  auto cipher = Aes256Gcm::create(Bytes(32, 7));
  ASSERT_TRUE(cipher.has_value());
  const Bytes nonce(12, 1);
  const Bytes header = toBytes("HEADER");
  // 100,003 is 6,250 blocks of 16 bytes plus 3, so the body ends in a partial block.
  const Bytes body(100'003, 0x5a);

  Bytes frame = header;
  // The header is both the additional data and the content already in the buffer; seal appends
  // ciphertext and tag after it.
  ASSERT_TRUE(cipher->seal(nonce, body, header, frame).has_value());
  ASSERT_EQ(frame.size(), header.size() + body.size() + kAesGcmTagSize);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), frame.begin()));

  Bytes plain = toBytes("prefix");
  // Only the part after the header was sealed, so the view skips it, while the header is still
  // passed for authentication.
  ASSERT_TRUE(cipher->open(nonce, ByteView(frame).subspan(header.size()), header, plain).has_value());
  EXPECT_EQ(plain.size(), 6 + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), plain.begin() + 6));
}

TEST(Aes256Gcm, AnyTamperingFailsAndReturnsNothing) {
  const GcmCase& c = kCases[3];
  const Bytes key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad), sealed = unhex(c.sealed);
  // Takes the bytes by value, so the shared originals stay intact. The index must lie inside the
  // buffer.
  auto flip = [](Bytes bytes, std::size_t index) {
    bytes[index] ^= 0x01;
    return bytes;
  };
  struct Tamper {
    const char* name;
    Bytes nonce, sealed, aad;
  };
  // The sealed message has 76 bytes: ciphertext at 0 to 59, tag at 60 to 75. The one cut to 75 is
  // still longer than a tag, so it must fail authentication rather than the length check.
  const Tamper tampers[] = {
      {"ciphertext first byte", nonce, flip(sealed, 0), aad},
      {"ciphertext last byte", nonce, flip(sealed, sealed.size() - kAesGcmTagSize - 1), aad},
      {"tag first byte", nonce, flip(sealed, sealed.size() - kAesGcmTagSize), aad},
      {"tag last byte", nonce, flip(sealed, sealed.size() - 1), aad},
      {"additional data", nonce, sealed, flip(aad, 5)},
      {"additional data missing", nonce, sealed, {}},
      {"nonce", flip(nonce, 11), sealed, aad},
      {"one byte short", nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
  };
  auto cipher = Aes256Gcm::create(key);
  ASSERT_TRUE(cipher.has_value());
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    Bytes out = toBytes("kept");
    auto opened = cipher->open(t.nonce, t.sealed, t.aad, out);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), CryptoError::authenticationFailed);
    EXPECT_EQ(out, toBytes("kept"));
    // OpenSSL keeps errors in a queue per thread, and peeking does not remove them. An entry left
    // behind could be mistaken for the failure of a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // The context is still good after failures.
  EXPECT_TRUE(cipher->open(nonce, sealed, aad).has_value());
}

TEST(Aes256Gcm, RefusesWrongSizes) {
  const Bytes key(32, 0), nonce(12, 0);
  EXPECT_EQ(Aes256Gcm::create(Bytes(31, 0)).error(), CryptoError::invalidLength);
  // 16 bytes would be a valid AES-128 key, but this class accepts only 32.
  EXPECT_EQ(Aes256Gcm::create(Bytes(16, 0)).error(), CryptoError::invalidLength);
  EXPECT_EQ(aes256GcmSeal(key, Bytes(11, 0), {}).error(), CryptoError::invalidLength);
  EXPECT_EQ(aes256GcmSeal(key, Bytes(16, 0), {}).error(), CryptoError::invalidLength);
  EXPECT_EQ(aes256GcmOpen(key, nonce, Bytes(15, 0)).error(), CryptoError::invalidLength);
  // 16 bytes are just enough for a tag with no ciphertext, so the nonce is the only wrong length
  // here.
  EXPECT_EQ(aes256GcmOpen(key, Bytes(13, 0), Bytes(16, 0)).error(), CryptoError::invalidLength);

  Bytes out = toBytes("kept");
  auto cipher = Aes256Gcm::create(key);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_FALSE(cipher->seal(Bytes(8, 0), toBytes("x"), {}, out).has_value());
  EXPECT_EQ(out, toBytes("kept"));
}

}  // namespace
}  // namespace velmora
