/*
 * Checks how the host keeps its two kinds of password, a one-time one it makes itself and a fixed
 * one the user sets, and which of them pskList() offers for admission. A change enters that list
 * at once, while the keychain is read and written on a worker whose answers arrive through the
 * main queue. Tests therefore pump that queue before they look at anything published. The stalling
 * keychain holds a call in flight to expose the states between change and answer, and the
 * in-memory one behind it is where tests place items, inject failures and read results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "KeloMacCore/Host/KeloHostPasswords.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "Support/InMemoryKeychain.hpp"
#include "Support/LogCapture.hpp"
#include "Support/PumpMainQueue.hpp"
#include "Support/StallingKeychain.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

const KeychainItemKey kItem{std::string(kHostPasswordService), std::string(kHostPasswordAccount)};

using Outcome = std::expected<void, KeychainStatus>;
using FixedWrite = KeloHostPasswords::FixedWrite;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class HostPasswordsTest : public ::testing::Test {
 protected:
  // A test that leaves by a failed ASSERT between stall() and resume() skips its own resume().
  // This body runs before any member is destroyed, so the stall is lifted before the worker goes.
  ~HostPasswordsTest() override { stalling->resume(); }

  // Built without waiting for the keychain, as the main window builds it.
  std::unique_ptr<KeloHostPasswords> make(KeloHostPasswords::RandomBytes random = {}) {
    // The keychain, defaults and worker belong to the fixture, so a second store built in the same
    // test finds what the first one saved, as after a restart.
    return std::make_unique<KeloHostPasswords>(KeloHostPasswords::Dependencies{.defaults = defaults,
                                                                               .keychain = stalling,
                                                                               .main = main,
                                                                               .execution = &execution,
                                                                               .random = random,
                                                                               .worker = worker});
  }
  // Built, with the stored fixed password read.
  std::unique_ptr<KeloHostPasswords> start(KeloHostPasswords::RandomBytes random = {}) {
    auto passwords = make(std::move(random));
    // The read finishes only through the main queue, so without pumping fixedLoading() would stay
    // true.
    EXPECT_TRUE(main.pumpUntil([&] { return !passwords->fixedLoading(); }));
    return passwords;
  }
  // Sets the fixed password and waits for the keychain's answer.
  Outcome store(KeloHostPasswords& passwords, std::string_view password) {
    std::optional<Outcome> outcome;
    passwords.setFixed(password, [&](Outcome answer) { outcome = answer; });
    // No answer in time is turned into an error, so that the ASSERT in the calling test fails
    // instead of reading an empty optional.
    if (!main.pumpUntil([&] { return outcome.has_value(); })) return std::unexpected(KeychainStatus{1});
    return *outcome;
  }

  test::TempDirectory temp;
  UserDefaults defaults{temp / "defaults.json"};
  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  // The store sees only this wrapper, while tests also hold the inner keychain and can use it
  // during a stall.
  std::shared_ptr<StallingKeychain> stalling = std::make_shared<StallingKeychain>(keychain);
  PumpMainQueue main;
  std::atomic<bool> interaction = true;
  // Stands in for the process-wide interaction setting: get reports the flag and set changes it,
  // so the real one is left alone.
  MacKeychainExecution execution{MacKeychainExecution::InteractionAPI{
      .get = [this] { return std::pair{keychain_status::success, interaction.load()}; },
      .set = [this](bool allowed) {
        interaction = allowed;
        return keychain_status::success;
      }}};
  KeychainWorker worker;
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
  // The first draw loses 252 to 255 and keeps 0 and 35, which give a and 9. The four missing
  // characters come from a second draw of ones, each a b. With 36 characters, 252 = 7 x 36 is the
  // last even cut, so bytes from there on would favour the first letters.
  EXPECT_EQ(*text, "a9bbbb");
}

TEST_F(HostPasswordsTest, FailingRandomKeepsTheOldPassword) {
  // Off while the store is built, because its first one-time password needs working random bytes.
  bool fail = false;
  auto passwords = start([&](std::size_t n) -> std::expected<Bytes, CryptoError> {
    if (fail) return std::unexpected(CryptoError::randomUnavailable);
    return SecureRandom::bytes(n);
  });
  const auto before = passwords->pskList();
  const std::string shown = passwords->oneTime();
  fail = true;
  EXPECT_EQ(passwords->renewOneTime().error(), CryptoError::randomUnavailable);
  // Runs whatever the failed renewal might have queued, so a late change of the shown password
  // would be caught below.
  main.pump();
  EXPECT_EQ(passwords->pskList(), before);
  EXPECT_EQ(passwords->oneTime(), shown);
}

TEST_F(HostPasswordsTest, RenewalIsEffectiveBeforeItIsShown) {
  auto passwords = start();
  ASSERT_EQ(passwords->oneTime().size(), 6u);
  EXPECT_EQ(passwords->pskList(), std::vector<std::string>{KeloPasswordProof::pskHex(passwords->oneTime())});
  // Renewed on another thread and joined, but the main queue is not pumped yet, so the new
  // password already counts in pskList() while oneTime() still gives the old one.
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
    ASSERT_TRUE(store(*passwords, "correct horse"));
    ASSERT_TRUE(store(*passwords, "correct horse"));
    EXPECT_TRUE(passwords->fixedConfigured());
    EXPECT_EQ(passwords->pskList().back(), KeloPasswordProof::pskHex("correct horse"));
  }
  // The keychain holds the hex from pskHex() as text, not the typed password.
  EXPECT_EQ(keychain->item(kItem), bytesOf(KeloPasswordProof::pskHex("correct horse")));
  auto restarted = start();
  EXPECT_TRUE(restarted->fixedConfigured());
  EXPECT_EQ(restarted->pskList().size(), 2u);
  ASSERT_TRUE(store(*restarted, ""));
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
  // A second UserDefaults reads the file again, which shows that the removal reached the disk and
  // not just the object in memory.
  EXPECT_FALSE(UserDefaults(temp / "defaults.json").contains(kLegacyHostPasswordDefaultsKey));
}

TEST_F(HostPasswordsTest, LegacyValueStaysWhenTheKeychainWriteFails) {
  const std::string legacy = KeloPasswordProof::pskHex("old install");
  ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, legacy));
  // The failure meets the move itself. The legacy value must then stay, as it is the only stored
  // copy.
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
  // A failed read is not the same as a missing item: the stored value is still there, so the stale
  // one must be neither added nor written over it.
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
  // Both places now hold a value. The stale one is deleted rather than kept, so it cannot come
  // back at a later start.
  ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, KeloPasswordProof::pskHex("stale")));
  auto passwords = start();
  EXPECT_EQ(passwords->pskList().back(), stored);
  EXPECT_FALSE(defaults.contains(kLegacyHostPasswordDefaultsKey));
}

// The main window builds the store: a keychain that does not answer must not hold it up.
TEST_F(HostPasswordsTest, BuildingNeverWaitsForTheKeychain) {
  keychain->put(kItem, asBytes(KeloPasswordProof::pskHex("stored")));
  stalling->stall();
  auto passwords = make();
  EXPECT_EQ(passwords->oneTime().size(), 6u);
  EXPECT_EQ(passwords->pskList().size(), 1u);
  EXPECT_TRUE(passwords->fixedLoading());
  EXPECT_FALSE(passwords->fixedConfigured());
  ASSERT_TRUE(stalling->waitUntilStalled());

  stalling->resume();
  ASSERT_TRUE(main.pumpUntil([&] { return !passwords->fixedLoading(); }));
  EXPECT_TRUE(passwords->fixedConfigured());
  EXPECT_EQ(passwords->pskList().back(), KeloPasswordProof::pskHex("stored"));
}

// A change the user makes while the stored value is still being read is the one that counts.
TEST_F(HostPasswordsTest, AChangeMadeWhileTheStoredValueIsReadWins) {
  struct Case {
    const char* name;
    std::string_view typed;
  };
  for (const Case& c : {Case{"set", "new password"}, Case{"removed", ""}}) {
    keychain->put(kItem, asBytes(KeloPasswordProof::pskHex("stored")));
    ASSERT_TRUE(defaults.setString(kLegacyHostPasswordDefaultsKey, KeloPasswordProof::pskHex("legacy")));
    // Stalled before the store is built, so its read cannot have finished when setFixed() is
    // called.
    stalling->stall();
    auto passwords = make();
    std::optional<Outcome> outcome;
    passwords->setFixed(c.typed, [&](Outcome answer) { outcome = answer; });
    stalling->resume();
    ASSERT_TRUE(main.pumpUntil([&] { return outcome && !passwords->fixedLoading(); })) << c.name;
    EXPECT_TRUE(*outcome) << c.name;
    const bool set = !c.typed.empty();
    EXPECT_EQ(passwords->fixedConfigured(), set) << c.name;
    EXPECT_EQ(passwords->pskList().size(), set ? 2u : 1u) << c.name;
    if (set) {
      EXPECT_EQ(passwords->pskList().back(), KeloPasswordProof::pskHex(c.typed)) << c.name;
      EXPECT_EQ(keychain->item(kItem), bytesOf(KeloPasswordProof::pskHex(c.typed))) << c.name;
    } else {
      EXPECT_FALSE(keychain->item(kItem)) << c.name;
    }
    // A legacy value left behind would be moved into an empty keychain at the next start and bring
    // a removed password back.
    EXPECT_FALSE(defaults.contains(kLegacyHostPasswordDefaultsKey)) << c.name;
  }
}

// Admission uses a new password at once; the keychain's answer, good or bad, comes later and is
// shown as pending until then.
TEST_F(HostPasswordsTest, ChangesCountAtOnceAndTheKeychainOutcomeFollows) {
  auto passwords = start();
  int changes = 0;
  passwords->setOnChange([&] { ++changes; });
  std::vector<Outcome> outcomes;
  auto note = [&](Outcome answer) { outcomes.push_back(answer); };

  // Stalled only after start() has finished the first read, so the call held here is the write.
  stalling->stall();
  passwords->setFixed("correct horse", note);
  EXPECT_EQ(passwords->pskList().back(), KeloPasswordProof::pskHex("correct horse"));
  EXPECT_TRUE(passwords->fixedConfigured());
  EXPECT_EQ(passwords->fixedWrite(), FixedWrite::storing);
  EXPECT_GE(changes, 1);
  // Waits until the first write is inside the keychain, so the removal below has to queue behind
  // it.
  ASSERT_TRUE(stalling->waitUntilStalled());
  keychain->failNext(InMemoryKeychain::Operation::remove, keychain_status::interactionNotAllowed);
  passwords->setFixed("", note);  // queued behind the first
  EXPECT_EQ(passwords->fixedWrite(), FixedWrite::removing);
  EXPECT_EQ(passwords->pskList().size(), 1u);
  EXPECT_TRUE(outcomes.empty());

  // Taken before resume(), so that the check below sees only notifications from the end of the
  // wait.
  const int before = changes;
  stalling->resume();
  ASSERT_TRUE(main.pumpUntil([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome{}, std::unexpected(keychain_status::interactionNotAllowed)}));
  EXPECT_EQ(passwords->fixedWrite(), FixedWrite::none);
  EXPECT_GT(changes, before) << "the end of the wait was not published";
  // Refused by the keychain, the removal still holds for this run.
  EXPECT_FALSE(passwords->fixedConfigured());
  EXPECT_EQ(passwords->pskList().size(), 1u);
  // The failed removal left the item in place, so the keychain and the running store now differ.
  EXPECT_EQ(keychain->item(kItem), bytesOf(KeloPasswordProof::pskHex("correct horse")));
}

}  // namespace
}  // namespace velmora
