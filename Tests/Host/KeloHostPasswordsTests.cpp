#include <gtest/gtest.h>

#include <thread>

#include "KeloMacCore/Gateway/KeloPasswordProof.hpp"
#include "KeloMacCore/Host/KeloHostPasswords.hpp"
#include "Support/InMemoryKeychain.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PumpMainQueue.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

const KeychainItemKey kItem{std::string(kHostPasswordService), std::string(kHostPasswordAccount)};

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class HostPasswordsTest : public ::testing::Test {
 protected:
  test::TempDirectory temp;
  UserDefaults defaults{temp / "defaults.json"};
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  PumpMainQueue main;
  bool interaction = true;
  MacKeychainExecution execution{MacKeychainExecution::InteractionAPI{
      .get = [this] { return std::pair{keychain_status::success, interaction}; },
      .set = [this](bool allowed) {
        interaction = allowed;
        return keychain_status::success;
      }}};

  std::unique_ptr<KeloHostPasswords> start(KeloHostPasswords::RandomBytes random = {}) {
    auto passwords = std::make_unique<KeloHostPasswords>(KeloHostPasswords::Dependencies{
        .defaults = defaults, .keychain = keychain, .main = main, .execution = &execution, .random = random});
    main.pump();
    return passwords;
  }
};

TEST(KeloHostPasswordsGenerate, SixCharactersOfTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    auto text = KeloHostPasswords::generateOneTime();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 6u);
    for (char c : *text) EXPECT_NE(KeloHostPasswords::alphabet.find(c), std::string_view::npos) << *text;
  }
}

TEST(KeloHostPasswordsGenerate, BytesThatWouldBiasAreRedrawn) {
  int draw = 0;
  auto text = KeloHostPasswords::generateOneTime([&](std::size_t n) -> std::expected<Bytes, CryptoError> {
    // 252...255 would map to a-d a second time; they must be skipped, not folded.
    if (draw++ == 0) return Bytes{252, 253, 254, 255, 0, 35};
    return Bytes(n, 1);
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a9bbbb");
}

TEST_F(HostPasswordsTest, FailingRandomKeepsTheOldPassword) {
  bool fail = false;
  auto passwords = start([&](std::size_t n) -> std::expected<Bytes, CryptoError> {
    if (fail) return std::unexpected(CryptoError::randomUnavailable);
    return SecureRandom::bytes(n);
  });
  const auto before = passwords->pskList();
  const std::string shown = passwords->oneTime();
  fail = true;
  EXPECT_EQ(passwords->renewOneTime().error(), CryptoError::randomUnavailable);
  main.pump();
  EXPECT_EQ(passwords->pskList(), before);
  EXPECT_EQ(passwords->oneTime(), shown);
}

TEST_F(HostPasswordsTest, RenewalIsEffectiveBeforeItIsShown) {
  auto passwords = start();
  ASSERT_EQ(passwords->oneTime().size(), 6u);
  EXPECT_EQ(passwords->pskList(), std::vector<std::string>{KeloPasswordProof::pskHex(passwords->oneTime())});
  std::thread([&] { ASSERT_TRUE(passwords->renewOneTime()); }).join();
  const auto list = passwords->pskList();
  EXPECT_NE(list.front(), KeloPasswordProof::pskHex(passwords->oneTime()));  // not yet published
  main.pump();
  EXPECT_EQ(list.front(), KeloPasswordProof::pskHex(passwords->oneTime()));
}

TEST_F(HostPasswordsTest, FixedPasswordLivesInTheKeychainAcrossRestarts) {
  LogCapture log;
  {
    auto passwords = start();
    ASSERT_TRUE(passwords->setFixed("correct horse"));
    ASSERT_TRUE(passwords->setFixed("correct horse"));
    main.pump();
    EXPECT_TRUE(passwords->fixedConfigured());
    EXPECT_EQ(passwords->pskList().back(), KeloPasswordProof::pskHex("correct horse"));
  }
  EXPECT_EQ(keychain->item(kItem), bytesOf(KeloPasswordProof::pskHex("correct horse")));
  auto restarted = start();
  EXPECT_TRUE(restarted->fixedConfigured());
  EXPECT_EQ(restarted->pskList().size(), 2u);
  ASSERT_TRUE(restarted->setFixed(""));
  main.pump();
  EXPECT_FALSE(restarted->fixedConfigured());
  EXPECT_EQ(restarted->pskList().size(), 1u);
  EXPECT_FALSE(keychain->item(kItem));
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find(KeloPasswordProof::pskHex("correct horse")), std::string::npos);
    EXPECT_EQ(record.message.find("correct horse"), std::string::npos);
  }
}

TEST_F(HostPasswordsTest, LegacyValueMovesIntoTheKeychainOnce) {
  const std::string legacy = KeloPasswordProof::pskHex("old install");
  ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, legacy));
  auto passwords = start();
  EXPECT_TRUE(passwords->fixedConfigured());
  EXPECT_EQ(passwords->pskList().back(), legacy);
  EXPECT_EQ(keychain->item(kItem), bytesOf(legacy));
  EXPECT_FALSE(defaults.contains(kLegacyHostPasswordDefaultsKey));
  EXPECT_FALSE(UserDefaults(temp / "defaults.json").contains(kLegacyHostPasswordDefaultsKey));
}

TEST_F(HostPasswordsTest, LegacyValueStaysWhenTheKeychainWriteFails) {
  const std::string legacy = KeloPasswordProof::pskHex("old install");
  ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, legacy));
  keychain->failNext(InMemoryKeychain::Operation::add, keychain_status::interactionNotAllowed);
  auto passwords = start();
  EXPECT_TRUE(passwords->fixedConfigured());  // accepted for this run
  EXPECT_TRUE(defaults.contains(kLegacyHostPasswordDefaultsKey));
  EXPECT_FALSE(keychain->item(kItem));
}

TEST_F(HostPasswordsTest, LockedKeychainIsNeverOverwrittenByALegacyValue) {
  const std::string stored = KeloPasswordProof::pskHex("current");
  keychain->put(kItem, asBytes(stored));
  ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, KeloPasswordProof::pskHex("stale")));
  keychain->failNext(InMemoryKeychain::Operation::copy, keychain_status::interactionNotAllowed);
  auto passwords = start();
  EXPECT_EQ(keychain->item(kItem), bytesOf(stored));
  EXPECT_EQ(keychain->callCount(InMemoryKeychain::Operation::update), 0u);
}

TEST_F(HostPasswordsTest, MalformedLegacyValuesAreIgnored) {
  std::string upper = KeloPasswordProof::pskHex("x");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& legacy : {upper, KeloPasswordProof::pskHex("x").substr(1)}) {
    ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, legacy));
    auto passwords = start();
    EXPECT_FALSE(passwords->fixedConfigured());
    EXPECT_EQ(passwords->pskList().size(), 1u);
    EXPECT_FALSE(keychain->item(kItem));
  }
}

TEST_F(HostPasswordsTest, KeychainValueWinsAndTheLegacyKeyGoes) {
  const std::string stored = KeloPasswordProof::pskHex("current");
  keychain->put(kItem, asBytes(stored));
  ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, KeloPasswordProof::pskHex("stale")));
  auto passwords = start();
  EXPECT_EQ(passwords->pskList().back(), stored);
  EXPECT_FALSE(defaults.contains(kLegacyHostPasswordDefaultsKey));
}

}  // namespace
}  // namespace velmora
