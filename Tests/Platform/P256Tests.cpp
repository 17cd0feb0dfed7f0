#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

#include "KeloMacCore/Platform/P256.hpp"
#include "Support/HexBytes.hpp"

namespace velmora {
namespace {

using test::unhex;

const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kFieldPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// (0, sqrt(b)) lies on the curve, so (p, sqrt(b)) is the same point with X not reduced.
const std::string kSqrtB = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";

P256PrivateKey generated() {
  auto key = P256PrivateKey::generate();
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

TEST(P256, AgreementMatchesBothWaysAndDiffersPerPeer) {
  const P256PrivateKey a = generated(), b = generated(), c = generated();
  auto ab = a.sharedSecret(b.publicKey());
  auto ba = b.sharedSecret(a.publicKey());
  auto ac = a.sharedSecret(c.publicKey());
  ASSERT_TRUE(ab.has_value() && ba.has_value() && ac.has_value());
  EXPECT_EQ(ab->size(), kP256SharedSecretSize);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, *ac);
  EXPECT_NE(a.publicKey(), b.publicKey());
}

// With the generator as peer, the agreement is x(d·G): the X coordinate of our own public key.
// This pins the output to the raw shared X coordinate, with nothing derived from it.
TEST(P256, AgreementWithGeneratorIsOwnPublicX) {
  const P256PrivateKey key = generated();
  auto generator = P256PublicKey::fromX963(unhex("04" + kGx + kGy));
  ASSERT_TRUE(generator.has_value());
  auto secret = key.sharedSecret(*generator);
  ASSERT_TRUE(secret.has_value());
  const Bytes own = key.publicKey().x963();
  EXPECT_EQ(hexEncode(*secret), hexEncode(ByteView(own).subspan(1, 32)));
}

TEST(P256, PublicKeyRoundTripsThroughX963) {
  const P256PrivateKey key = generated();
  const Bytes x963 = key.publicKey().x963();
  ASSERT_EQ(x963.size(), kP256X963Size);
  EXPECT_EQ(x963[0], 0x04);
  auto parsed = P256PublicKey::fromX963(x963);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, key.publicKey());

  // Published point (NIST ECDH test vector) and the valid point with X = 0.
  for (const std::string& point :
       {std::string("04700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
                    "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"),
        "04" + std::string(64, '0') + kSqrtB}) {
    auto known = P256PublicKey::fromX963(unhex(point));
    ASSERT_TRUE(known.has_value()) << point;
    EXPECT_EQ(hexEncode(known->x963()), point);
  }
}

TEST(P256, RefusesInvalidPublicKeys) {
  std::string offCurve = "04" + kGx + kGy;
  offCurve.back() = '4';
  struct Case {
    const char* name;
    std::string hex;
    CryptoError error;
  };
  const Case cases[] = {
      {"empty", "", CryptoError::invalidLength},
      {"point at infinity (single zero byte)", "00", CryptoError::invalidLength},
      {"raw 64 bytes without prefix", kGx + kGy, CryptoError::invalidLength},
      {"compressed", "03" + kGx, CryptoError::invalidLength},
      {"one byte too many", "04" + kGx + kGy + "00", CryptoError::invalidLength},
      {"zero prefix, 65 bytes", "00" + kGx + kGy, CryptoError::invalidPublicKey},
      {"compressed prefix, 65 bytes", "02" + kGx + kGy, CryptoError::invalidPublicKey},
      {"hybrid form", "07" + kGx + kGy, CryptoError::invalidPublicKey},
      {"all-zero coordinates", "04" + std::string(128, '0'), CryptoError::invalidPublicKey},
      {"off the curve", offCurve, CryptoError::invalidPublicKey},
      {"X not reduced modulo p", "04" + kFieldPrime + kSqrtB, CryptoError::invalidPublicKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = P256PublicKey::fromX963(unhex(c.hex));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.error);
    // A refusal leaves no stale entry for the TLS code on this thread to misread.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace velmora
