/*
 * Exercises a Keychain item that holds one secret: reads, writes and removals run on a worker, and
 * their answers come back on a main queue that the tests pump by hand. The fixture's write and
 * read helpers turn those callbacks into return values. Calls pass through a stalling wrapper to
 * an in-memory keychain, so a test can hold the service still, while checks of what was stored ask
 * the in-memory one directly. An atomic flag plays the part of the user-interaction setting that
 * the execution guard switches.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "KeloMacCore/Host/HostPasswordKeychainItem.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "Support/Gate.hpp"
#include "Support/InMemoryKeychain.hpp"
#include "Support/PumpMainQueue.hpp"
#include "Support/StallingKeychain.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const KeychainItemKey kItem{std::string(kHostPasswordService), std::string(kHostPasswordAccount)};

SecretBytes secret(std::string_view text) { return SecretBytes(text.begin(), text.end()); }
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Both functions work on the caller's atomic by reference, so it must outlive the execution built
// from them.
MacKeychainExecution::InteractionAPI settingOf(std::atomic<bool>& allowed) {
  return {.get = [&] { return std::pair{keychain_status::success, allowed.load()}; },
          .set = [&](bool value) {
            allowed = value;
            return keychain_status::success;
          }};
}

class HostPasswordKeychainItemTest : public ::testing::Test {
 protected:
  // Lets go of a call that is still stalled when a test ends early. The destructor's body runs
  // before the members are destroyed, so the worker is not torn down with that call blocked.
  ~HostPasswordKeychainItemTest() override { stalling->resume(); }

  // Everything but the worker comes from the fixture; the deadline test passes a worker of its
  // own.
  HostPasswordKeychainItem::Dependencies with(KeychainWorker& on) {
    return {.keychain = stalling, .execution = execution, .worker = on, .main = main};
  }
  // Status 1 stands for no answer. No test here expects it, so a lost callback shows up as a
  // failed comparison.
  KeychainStatus write(HostPasswordKeychainItem& item, std::optional<SecretBytes> psk) {
    std::optional<KeychainStatus> status;
    item.write(std::move(psk), [&](KeychainStatus answer) { status = answer; });
    return main.pumpUntil([&] { return status.has_value(); }) ? *status : KeychainStatus{1};
  }
  HostPasswordKeychainItem::ReadResult read(HostPasswordKeychainItem& item) {
    std::optional<HostPasswordKeychainItem::ReadResult> result;
    item.read([&](HostPasswordKeychainItem::ReadResult answer) { result = std::move(answer); });
    if (!main.pumpUntil([&] { return result.has_value(); })) return std::unexpected(KeychainStatus{1});
    return std::move(*result);
  }

  std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<StallingKeychain> stalling = std::make_shared<StallingKeychain>(keychain);
  PumpMainQueue main;
  // Declared before execution, which refers to it through settingOf. The worker comes last and is
  // therefore destroyed first, while the keychain, queue and guard are still there.
  std::atomic<bool> interaction = true;
  MacKeychainExecution execution{settingOf(interaction)};
  KeychainWorker worker;
};

TEST_F(HostPasswordKeychainItemTest, WritesReplaceAndRemoveAndAnAbsentItemCountsAsRemoved) {
  HostPasswordKeychainItem item(with(worker));
  EXPECT_EQ(read(item), std::unexpected(keychain_status::itemNotFound));
  EXPECT_EQ(write(item, secret("first")), keychain_status::success);
  EXPECT_EQ(write(item, secret("second")), keychain_status::success);
  EXPECT_EQ(keychain->item(kItem), bytesOf("second"));
  EXPECT_EQ(read(item), secret("second"));
  EXPECT_EQ(write(item, std::nullopt), keychain_status::success);
  EXPECT_EQ(write(item, std::nullopt), keychain_status::success);
  EXPECT_FALSE(keychain->item(kItem));
  EXPECT_TRUE(interaction) << "the setting was not restored";
}

// The device identity holds the guard on the same worker while it loads; a write meanwhile waits
// for it instead of finding the guard busy.
TEST_F(HostPasswordKeychainItemTest, WaitsForOtherKeychainWorkHoldingTheGuard) {
  HostPasswordKeychainItem item(with(worker));
  test::Gate loading;
  std::optional<int> identity;
  // The job takes the guard on the worker and blocks on the gate inside it. An answer of 7 means
  // that it held the guard until the gate opened; 0 is a gate wait that failed, -1 a guard not
  // obtained and -2 the fallback given to the worker.
  worker.run<int>(
      main, [&] { return execution.withLock([&] { return loading.wait() ? 7 : 0; }).value_or(-1); }, -2,
      [&](int answer) { identity = answer; });
  // Makes sure the guard is really held when the write is issued.
  ASSERT_TRUE(loading.waitUntilBlocked());
  std::optional<KeychainStatus> status;
  item.write(secret("psk"), [&](KeychainStatus answer) { status = answer; });
  loading.open();
  ASSERT_TRUE(main.pumpUntil([&] { return status.has_value(); }));
  EXPECT_EQ(identity, 7);
  EXPECT_EQ(status, keychain_status::success);
  EXPECT_EQ(keychain->item(kItem), bytesOf("psk"));
}

TEST_F(HostPasswordKeychainItemTest, AGuardThatCannotSwitchInteractionOffIsTheFailure) {
  // Static, so that the lambda below can use it without a capture.
  static constexpr KeychainStatus kBroken = -909;
  MacKeychainExecution broken({.get = [] { return std::pair{kBroken, false}; },
                               .set = [](bool) { return keychain_status::success; }});
  HostPasswordKeychainItem item({.keychain = stalling, .execution = broken, .worker = worker, .main = main});
  EXPECT_EQ(read(item), std::unexpected(kBroken));
  EXPECT_EQ(write(item, secret("psk")), kBroken);
  EXPECT_EQ(write(item, std::nullopt), kBroken);
  // The failure comes from the guard, before the keychain is reached: read, write and removal all
  // leave the call list empty.
  EXPECT_TRUE(keychain->calls().empty());
}

// A service that stops answering: each call is told notAvailable at its deadline.
TEST_F(HostPasswordKeychainItemTest, UnansweredCallsAreNotAvailableAtTheDeadline) {
  // This deadline has to pass before the helpers stop pumping, or they would return 1 instead of
  // notAvailable.
  KeychainWorker impatient(100ms);
  HostPasswordKeychainItem item(with(impatient));
  stalling->stall();
  EXPECT_EQ(write(item, secret("psk")), keychain_status::notAvailable);
  EXPECT_EQ(read(item), std::unexpected(keychain_status::notAvailable));
  // The fixture's destructor would resume too late: the local worker is destroyed before it runs,
  // possibly with a call still blocked.
  stalling->resume();
}

TEST_F(HostPasswordKeychainItemTest, AnswersDueAfterTheItemIsGoneAreDropped) {
  bool answered = false;
  stalling->stall();
  {
    HostPasswordKeychainItem item(with(worker));
    item.write(secret("psk"), [&](KeychainStatus) { answered = true; });
    item.read([&](HostPasswordKeychainItem::ReadResult) { answered = true; });
    // The write has reached the keychain and the read is queued behind it when the item is
    // destroyed.
    ASSERT_TRUE(stalling->waitUntilStalled());
  }
  stalling->resume();
  bool drained = false;
  // A marker job on the same worker. Its answer follows those of the earlier jobs, so once it has
  // arrived, any answer still due to the item would have been delivered.
  worker.run<int>(main, [] { return 0; }, 0, [&](int) { drained = true; });
  ASSERT_TRUE(main.pumpUntil([&] { return drained; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(keychain->item(kItem), bytesOf("psk")) << "the write itself still ran";
}

}  // namespace
}  // namespace velmora
