/*
 * Tests the store that keeps a device identity in the user's keychain, using an in-memory keychain
 * that can be told to fail its next call. loadOrCreate() reads the main item, falls back to a
 * backup item, and makes a new identity only when neither supplies one; loadExisting() reads the
 * main item alone under stricter rules. Re-creation deletes and adds the main item again, with the
 * backup covering the gap, and sets a defaults flag when done. Stores in a test share the
 * fixture's keychain, defaults and guard, so state passes from one load to the next through those.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"
#include "Support/InMemoryKeychain.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/Gate.hpp"

namespace velmora {
namespace {

using Op = InMemoryKeychain::Operation;

const KeychainItemKey kMain{std::string(kDeviceIdentityService), "default"};
// The backup sits under the same service, with a suffix on the main account. The different account
// lets failNext() hit one item's calls and leave the other's alone.
const KeychainItemKey kBackup{std::string(kDeviceIdentityService), "default.rewrap-backup"};
// This identity meets the strict rules of loadExisting(): the device id is "apple-" plus the
// install id, the seed has 64 hex digits, and the install id is a UUID.
const AppleDeviceIdentity kStored{"apple-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                                  "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                  "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"};
const AppleDeviceIdentity kOther{"apple-11111111-2222-4333-8444-555555555555",
                                 "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100",
                                 "11111111-2222-4333-8444-555555555555"};

Bytes encoded(const AppleDeviceIdentity& identity) { return toBytes(identity.encode()); }

// Each test gets a new fixture. A store takes the keychain pointer when it is built, so a test
// that replaces keychain_ between cases must call store() again afterwards.
class IdentityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel from sharing a defaults file,
    // and with it the re-creation flag.
    folder_ = std::filesystem::temp_directory_path() /
              ("velmora-identity-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    defaults_ = std::make_unique<UserDefaults>(folder_ / "defaults.json");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Builds a new store on each call, as a restarted program would. The default identifier is the
  // one that permits re-creation; passing another leaves the main item as it is.
  UserKeychainDeviceIdentityStore store(std::vector<std::string> arguments = {},
                                        std::string applicationIdentifier = std::string(kApplicationBundleIdentifier)) {
    UserKeychainDeviceIdentityStore::Environment environment{
        .applicationIdentifier = std::move(applicationIdentifier),
        .arguments = std::move(arguments),
        .defaults = defaults_.get(),
        .execution = &guard_,
    };
    // loadExisting() gets its own read function and guard. Here they lead to the same keychain and
    // guard that loadOrCreate() uses, so both show up in one call log.
    ExistingIdentityKeychainAPI existing{
        .read = [this](const KeychainItemKey& key) { return keychain_->copy(key); },
        .execution = &guard_,
    };
    return UserKeychainDeviceIdentityStore(kMain.service, kMain.account, keychain_, existing, environment);
  }

  // A flag that was never written counts as false.
  bool rewrapped() const { return defaults_->boolValue(kIdentityRewrappedDefaultsKey) == true; }

  std::filesystem::path folder_;
  std::unique_ptr<UserDefaults> defaults_;
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  MacKeychainExecution guard_{MacKeychainExecution::InteractionAPI::system()};
};

TEST_F(IdentityStoreTest, FirstRunCreatesAnIdentityThatLaterLoadsReturn) {
  auto created = store().loadOrCreate();
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->deviceID, "apple-" + created->installID);
  EXPECT_EQ(created->deviceSeed.size(), 64u);
  EXPECT_EQ(created->deviceSeed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(keychain_->item(kMain), encoded(*created));
  EXPECT_EQ(keychain_->itemCount(), 1u);

  // This is a new store, so the identity must come from the keychain and not from memory kept by
  // the first one.
  EXPECT_EQ(store().loadOrCreate(), created);
  EXPECT_EQ(store().loadExisting(), created);
  EXPECT_EQ(keychain_->item(kMain), encoded(*created)) << "re-creation wrote the same bytes back";
  EXPECT_FALSE(keychain_->item(kBackup).has_value());
}

TEST_F(IdentityStoreTest, RequireExistingIdentityFailsAndWritesNothing) {
  // The switch is recognised after a program name here and as the only argument below. It matters
  // only when no identity is found: with an item stored, the load succeeds as usual.
  auto result = store({"velmora", std::string(kRequireExistingIdentitySwitch)}).loadOrCreate();
  EXPECT_EQ(result, std::unexpected(AppleIdentityError::keychain(keychain_status::itemNotFound)));
  EXPECT_EQ(keychain_->callCount(Op::add), 0u);
  EXPECT_EQ(keychain_->itemCount(), 0u);

  keychain_->put(kMain, encoded(kStored));
  EXPECT_EQ(store({std::string(kRequireExistingIdentitySwitch)}).loadOrCreate(), kStored);
}

TEST_F(IdentityStoreTest, MissingItemIsRestoredFromTheBackup) {
  struct Case {
    KeychainStatus reAddStatus;
    bool backupKept;
  };
  // With status 0 the main item is added back and the backup goes. In the second case the add
  // fails, yet the identity is still returned and the backup stays as its only copy.
  for (Case c : {Case{0, false}, Case{keychain_status::interactionNotAllowed, true}}) {
    keychain_ = std::make_shared<InMemoryKeychain>();
    keychain_->put(kBackup, encoded(kStored));
    if (c.reAddStatus != 0) keychain_->failNext(Op::add, c.reAddStatus);

    EXPECT_EQ(store().loadOrCreate(), kStored);
    EXPECT_EQ(keychain_->item(kMain).has_value(), !c.backupKept);
    EXPECT_EQ(keychain_->item(kBackup).has_value(), c.backupKept) << "deleted only after the main item is back";
  }
}

TEST_F(IdentityStoreTest, BackupReadErrorIsAKeychainErrorAndCreatesNothing) {
  for (KeychainStatus status : {keychain_status::interactionNotAllowed, keychain_status::authFailed,
                                keychain_status::notAvailable, KeychainStatus{-1}}) {
    keychain_ = std::make_shared<InMemoryKeychain>();
    keychain_->put(kBackup, encoded(kStored));
    // Naming the account lets the read of the main item go through and report a plain miss, so
    // that only the backup read fails. The failure is used up by one call, which is why the second
    // load succeeds.
    keychain_->failNext(Op::copy, status, kBackup.account);

    EXPECT_EQ(store().loadOrCreate(), std::unexpected(AppleIdentityError::keychain(status))) << status;
    // A backup that cannot be read may still hold the old identity. Creating a new one now would
    // put it in the main item and hide the old one for good.
    EXPECT_EQ(keychain_->callCount(Op::add), 0u) << status;
    EXPECT_EQ(keychain_->callCount(Op::remove), 0u) << status;
    EXPECT_EQ(keychain_->item(kBackup), encoded(kStored)) << status;

    // Once the keychain answers again, the old identity comes back.
    EXPECT_EQ(store().loadOrCreate(), kStored) << status;
  }
}

TEST_F(IdentityStoreTest, UndecodableBackupIsNoBackup) {
  // The read succeeds but the bytes hold no identity, so nothing can be recovered and a new one is
  // created. A main item with bad bytes is treated differently: it gives decodeFailed and is left
  // in place.
  keychain_->put(kBackup, toBytes("garbage"));
  auto created = store().loadOrCreate();
  ASSERT_TRUE(created.has_value());
  EXPECT_NE(*created, kStored);
  EXPECT_EQ(keychain_->item(kMain), encoded(*created));
}

TEST_F(IdentityStoreTest, MainItemErrorsAreReportedAndCreateNothing) {
  for (KeychainStatus status : {keychain_status::interactionNotAllowed, keychain_status::authFailed,
                                keychain_status::notAvailable}) {
    keychain_ = std::make_shared<InMemoryKeychain>();
    keychain_->failNext(Op::copy, status, kMain.account);
    EXPECT_EQ(store().loadOrCreate(), std::unexpected(AppleIdentityError::keychain(status)));
    EXPECT_EQ(keychain_->callCount(Op::add), 0u);
    EXPECT_EQ(keychain_->callCount(Op::copy), 1u) << "not even the backup is read";
  }
}

TEST_F(IdentityStoreTest, AddFailureIsReported) {
  keychain_->failNext(Op::add, keychain_status::interactionNotAllowed);
  // An identity that could not be stored is not handed out, since the next run would not find it.
  EXPECT_EQ(store().loadOrCreate(), std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed)));
  EXPECT_EQ(keychain_->itemCount(), 0u);
}

TEST_F(IdentityStoreTest, DuplicateItemOnCreateReturnsTheOtherCreatorsIdentity) {
  // Another process creates the item between our read and our add.
  keychain_->put(kMain, encoded(kOther));
  // The scripted miss hides the item from the first read only. The add then meets the existing
  // item, and the store reads again and returns what it finds.
  keychain_->failNext(Op::copy, keychain_status::itemNotFound, kMain.account);
  EXPECT_EQ(store().loadOrCreate(), kOther);
  EXPECT_EQ(keychain_->item(kMain), encoded(kOther));

  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    KeychainStatus reReadStatus;
    AppleIdentityError expected;
  };
  const Case failures[] = {
      {"second read fails", encoded(kOther), keychain_status::interactionNotAllowed,
       AppleIdentityError::keychain(keychain_status::interactionNotAllowed)},
      {"item vanished again", std::nullopt, 0, AppleIdentityError::keychain(keychain_status::itemNotFound)},
      {"other creator wrote garbage", toBytes("{}"), 0, AppleIdentityError::decodeFailed()},
  };
  for (const Case& c : failures) {
    keychain_ = std::make_shared<InMemoryKeychain>();
    if (c.stored) keychain_->put(kMain, *c.stored);
    // Failures for the same call are used in the order they are queued, so the miss for the first
    // read must come before the status for the second. With no stored item the add would succeed,
    // so its duplicate status has to be scripted too.
    keychain_->failNext(Op::copy, keychain_status::itemNotFound, kMain.account);
    if (!c.stored) keychain_->failNext(Op::add, keychain_status::duplicateItem);
    if (c.reReadStatus != 0) keychain_->failNext(Op::copy, c.reReadStatus, kMain.account);
    EXPECT_EQ(store().loadOrCreate(), std::unexpected(c.expected)) << c.name;
  }
}

TEST_F(IdentityStoreTest, StoredValueRules) {
  // The two loads differ in strictness: loadOrCreate() takes whatever decodes, while
  // loadExisting() also checks the size and the values of the fields.
  struct Case {
    const char* name;
    std::string stored;
    bool loadOrCreateAccepts;
    bool loadExistingAccepts;
  };
  const std::string seed63 = kStored.deviceSeed.substr(1);
  std::string upperSeed = kStored.deviceSeed;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upperSeed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto json = [](const std::string& id, const std::string& seed, const std::string& install) {
    return AppleDeviceIdentity{id, seed, install}.encode();
  };
  const std::string valid = kStored.encode();
  // Trailing spaces are legal in JSON, so the padded rows change nothing but the size: 4,096 bytes
  // pass both loads and 4,097 fail loadExisting() alone.
  const Case cases[] = {
      {"valid", valid, true, true},
      {"63-character seed", json(kStored.deviceID, seed63, kStored.installID), true, false},
      {"upper-case seed", json(kStored.deviceID, upperSeed, kStored.installID), true, true},
      {"empty device id", json("", kStored.deviceSeed, kStored.installID), true, false},
      {"install id not a UUID", json(kStored.deviceID, kStored.deviceSeed, "x"), true, false},
      {"exactly 4,096 bytes", valid + std::string(4096 - valid.size(), ' '), true, true},
      {"4,097 bytes", valid + std::string(4097 - valid.size(), ' '), true, false},
      {"other JSON", R"({"deviceID":"a","seed":"b"})", false, false},
      {"not JSON", "apple", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    keychain_ = std::make_shared<InMemoryKeychain>();
    keychain_->put(kMain, asBytes(c.stored));
    auto decoded = AppleDeviceIdentity::decode(asBytes(c.stored));

    // The foreign identifier keeps re-creation from running. Otherwise the accepted items would be
    // deleted and added again, and the check for zero adds would fail.
    auto loaded = store({}, "other.app").loadOrCreate();
    if (c.loadOrCreateAccepts) {
      EXPECT_EQ(loaded, decoded) << c.name << ": returned unchanged";
    } else {
      EXPECT_EQ(loaded, std::unexpected(AppleIdentityError::decodeFailed())) << c.name;
    }
    auto existing = store().loadExisting();
    if (c.loadExistingAccepts) {
      EXPECT_EQ(existing, decoded) << c.name;
    } else {
      EXPECT_EQ(existing, std::unexpected(AppleIdentityError::decodeFailed())) << c.name;
    }
    EXPECT_EQ(keychain_->item(kMain), toBytes(c.stored)) << c.name << ": a bad item is never replaced";
    EXPECT_EQ(keychain_->callCount(Op::add), 0u) << c.name;
  }
}

TEST_F(IdentityStoreTest, LoadExistingNeverCreatesAndReportsKeychainStatuses) {
  EXPECT_EQ(store().loadExisting(), std::unexpected(AppleIdentityError::keychain(keychain_status::itemNotFound)));
  keychain_->put(kBackup, encoded(kStored));
  // The backup holds a good identity, but loadExisting() does not look there; restoring it is left
  // to loadOrCreate().
  EXPECT_EQ(store().loadExisting(), std::unexpected(AppleIdentityError::keychain(keychain_status::itemNotFound)));
  keychain_->failNext(Op::copy, keychain_status::authFailed);
  EXPECT_EQ(store().loadExisting(), std::unexpected(AppleIdentityError::keychain(keychain_status::authFailed)));
  EXPECT_EQ(keychain_->callCount(Op::add) + keychain_->callCount(Op::remove), 0u);

  // Leaving out the guard makes loadExisting() refuse even though the item is present and the
  // environment has a guard: it does not borrow that one.
  ExistingIdentityKeychainAPI noGuard{.read = [this](const KeychainItemKey& key) { return keychain_->copy(key); }};
  UserKeychainDeviceIdentityStore unguarded(kMain.service, kMain.account, keychain_, noGuard, {.execution = &guard_});
  keychain_->put(kMain, encoded(kStored));
  EXPECT_EQ(unguarded.loadExisting(),
            std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed)));
}

TEST_F(IdentityStoreTest, RecreationRunsOnceForThisApplicationOnly) {
  keychain_->put(kMain, encoded(kStored));
  EXPECT_EQ(store({}, "some.other.identifier").loadOrCreate(), kStored);
  EXPECT_EQ(keychain_->callCount(Op::add) + keychain_->callCount(Op::remove), 0u);
  EXPECT_FALSE(rewrapped());

  EXPECT_EQ(store().loadOrCreate(), kStored);
  using Call = InMemoryKeychain::Call;
  // The order is the safety rule: any stale backup is removed first, where a miss is fine, and the
  // new backup is in place before the main item is deleted. The backup goes only once the main
  // item is back, so a copy exists at every step.
  std::vector<Call> expected = {
      {Op::copy, kMain, 0},         {Op::remove, kBackup, keychain_status::itemNotFound},
      {Op::add, kBackup, 0},        {Op::remove, kMain, 0},
      {Op::add, kMain, 0},          {Op::remove, kBackup, 0},
  };
  std::vector<Call> calls = keychain_->calls();
  // The first recorded call is the read made by the load with the other identifier, so it is
  // skipped.
  EXPECT_EQ(std::vector<Call>(calls.begin() + 1, calls.end()), expected);
  EXPECT_TRUE(rewrapped());
  EXPECT_EQ(keychain_->item(kMain), encoded(kStored));
  EXPECT_FALSE(keychain_->item(kBackup).has_value());

  std::size_t before = keychain_->calls().size();
  EXPECT_EQ(store().loadOrCreate(), kStored);
  EXPECT_EQ(keychain_->calls().size(), before + 1) << "only the read, once the flag is set";
}

TEST_F(IdentityStoreTest, InterruptedRecreationIsRecoveredFromTheBackup) {
  keychain_->put(kMain, encoded(kStored));
  // backup add, main delete succeed; re-adding the main item fails
  keychain_->failNext(Op::add, keychain_status::notAvailable, kMain.account);
  // The caller still gets the identity that was read before the delete, although only the backup
  // holds it now. The flag stays unset, and the next load finds the main item missing and restores
  // it.
  EXPECT_EQ(store().loadOrCreate(), kStored);
  EXPECT_FALSE(keychain_->item(kMain).has_value());
  EXPECT_EQ(keychain_->item(kBackup), encoded(kStored));
  EXPECT_FALSE(rewrapped());

  EXPECT_EQ(store().loadOrCreate(), kStored);
  EXPECT_EQ(keychain_->item(kMain), encoded(kStored));
  EXPECT_FALSE(keychain_->item(kBackup).has_value());
}

TEST_F(IdentityStoreTest, FailedBackupOrDeleteStopsRecreationWithMainItemIntact) {
  for (Op failing : {Op::add, Op::remove}) {
    keychain_ = std::make_shared<InMemoryKeychain>();
    keychain_->put(kMain, encoded(kStored));
    // Each failure is tied to an account. For remove it is the main one, so clearing a stale
    // backup still works and deleting the main item is what fails. By then the new backup exists,
    // and the store must delete it again.
    keychain_->failNext(failing, keychain_status::notAvailable, failing == Op::add ? kBackup.account : kMain.account);
    EXPECT_EQ(store().loadOrCreate(), kStored);
    EXPECT_EQ(keychain_->item(kMain), encoded(kStored));
    EXPECT_FALSE(keychain_->item(kBackup).has_value());
    EXPECT_FALSE(rewrapped());
  }
}

TEST_F(IdentityStoreTest, BusyOrPoisonedGuardRefusesWithoutTouchingTheKeychain) {
  test::Gate gate;
  std::thread holder([&] {
    guard_.withoutInteraction([&] {
      gate.wait();
      return 0;
    });
  });
  const bool held = gate.waitUntilBlocked();
  // EXPECT is used because leaving the test here would destroy a thread that has not been joined,
  // which ends the program. The loads are skipped if the guard is not held.
  EXPECT_TRUE(held);
  const auto refused = std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed));
  if (held) {
    EXPECT_EQ(store().loadOrCreate(), refused);
    EXPECT_EQ(store().loadExisting(), refused);
  }
  // The gate must open before the join, or the holder would wait inside the guard forever.
  gate.open();
  holder.join();
  EXPECT_TRUE(keychain_->calls().empty());

  MacKeychainExecution broken({.get = [] { return std::pair<KeychainStatus, bool>{0, false}; },
                               .set = [](bool) { return KeychainStatus{-4}; }});
  // This use is what spoils the guard: set fails, and the guard remembers it through
  // restorationFailed(). The store built on it afterwards refuses with the same status as for a
  // busy guard.
  EXPECT_FALSE(broken.withoutInteraction([] { return 0; }).has_value());
  ASSERT_TRUE(broken.restorationFailed());
  UserKeychainDeviceIdentityStore blocked(kMain.service, kMain.account, keychain_, {}, {.execution = &broken});
  EXPECT_EQ(blocked.loadOrCreate(), refused);
  EXPECT_TRUE(keychain_->calls().empty());
}

}  // namespace
}  // namespace velmora
