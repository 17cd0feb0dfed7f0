#include <gtest/gtest.h>

#include <set>

#include "KeloMacCore/Gateway/AppleApplicationVersion.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/BuildInfo.hpp"

namespace velmora {
namespace {

const std::string kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kInstallID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(AppleDeviceIdentity, GeneratedIdentitiesAreWellFormedAndDistinct) {
  std::set<std::string> seeds;
  for (int i = 0; i < 8; ++i) {
    auto identity = AppleDeviceIdentity::generate();
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->deviceID, "apple-" + identity->installID);
    EXPECT_EQ(identity->deviceID.size(), 42u);
    EXPECT_EQ(identity->deviceSeed.size(), 64u);
    EXPECT_EQ(identity->deviceSeed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(identity->installID.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(AppleDeviceIdentity::make(identity->deviceID, identity->deviceSeed, identity->installID), identity);
    seeds.insert(identity->deviceSeed);
  }
  EXPECT_EQ(seeds.size(), 8u);
}

TEST(AppleDeviceIdentity, ValidatingConstructor) {
  std::string upperSeed = kSeed;
  for (char& c : upperSeed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperInstall = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";

  auto accepted = AppleDeviceIdentity::make("Apple-Custom", upperSeed, upperInstall);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->deviceID, "Apple-Custom") << "the device id is kept as given";
  EXPECT_EQ(accepted->deviceSeed, kSeed);
  EXPECT_EQ(accepted->installID, kInstallID);

  struct Case {
    const char* name;
    std::string deviceID, seed, installID;
  };
  const Case refused[] = {
      {"empty device id", "", kSeed, kInstallID},
      {"63-character seed", "apple-x", kSeed.substr(1), kInstallID},
      {"65-character seed", "apple-x", kSeed + "0", kInstallID},
      {"non-hex seed", "apple-x", "g" + kSeed.substr(1), kInstallID},
      {"install id not a UUID", "apple-x", kSeed, "not-a-uuid"},
      {"install id without hyphens", "apple-x", kSeed, "0f1e2d3c4b5a49788695a4b3c2d1e0f9"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(AppleDeviceIdentity::make(c.deviceID, c.seed, c.installID),
              std::unexpected(AppleIdentityError::invalidIdentity()))
        << c.name;
  }
}

TEST(AppleDeviceIdentity, JsonFormAndLenientDecoding) {
  AppleDeviceIdentity identity{"apple-" + kInstallID, kSeed, kInstallID};
  std::string json = identity.encode();
  EXPECT_EQ(json, R"({"deviceID":"apple-)" + kInstallID + R"(","deviceSeed":")" + kSeed + R"(","installID":")" +
                      kInstallID + R"("})");
  EXPECT_EQ(AppleDeviceIdentity::decode(asBytes(json)), identity);

  // Any three texts decode; extra keys are ignored.
  EXPECT_EQ(AppleDeviceIdentity::decode(asBytes(R"({"installID":"c","deviceSeed":"b","deviceID":"a","x":1})")),
            (AppleDeviceIdentity{"a", "b", "c"}));

  const char* undecodable[] = {
      "",
      "not json",
      R"({"deviceID":"a","deviceSeed":"b"})",
      R"({"deviceID":"a","deviceSeed":"b","installID":7})",
      R"({"deviceID":null,"deviceSeed":"b","installID":"c"})",
      R"(["a","b","c"])",
      R"({"other":"json"})",
  };
  for (const char* text : undecodable) {
    EXPECT_EQ(AppleDeviceIdentity::decode(asBytes(text)), std::unexpected(AppleIdentityError::decodeFailed())) << text;
  }
}

TEST(AppleApplicationVersion, RegistrationVersionText) {
  struct Case {
    std::optional<std::string_view> shortVersion;
    const char* expected;
  };
  const Case cases[] = {
      {"2.10.3", "apple-2.10.3"},
      {"7", "apple-7"},
      {"1.0", "apple-1.0"},
      {"1234567890.0.1", "apple-1234567890.0.1"},
      {"2.10.3.1", "apple-unknown"},
      {"2..3", "apple-unknown"},
      {".3", "apple-unknown"},
      {"3.", "apple-unknown"},
      {"2.1a", "apple-unknown"},
      {"12345678901.0", "apple-unknown"},
      {"1.2 ", "apple-unknown"},
      {"-1.2", "apple-unknown"},
      {"", "apple-unknown"},
      {"1234567890.1234567890.12345678901", "apple-unknown"},  // 33 bytes
      {std::nullopt, "apple-unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppleApplicationVersion::registration(c.shortVersion), c.expected) << c.shortVersion.value_or("<none>");
  }
  EXPECT_EQ(AppleApplicationVersion::registration(), "apple-" + std::string(buildinfo::kShortVersion));
}

}  // namespace
}  // namespace velmora
