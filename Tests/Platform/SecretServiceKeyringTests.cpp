/*
 * Tests the keychain on top of a private Secret Service session by running a probe program and
 * comparing the line it prints. Each probe call is a separate process, so whatever a later call
 * sees must have come from the service. The tests cover the add, copy, update and remove statuses,
 * access groups, the device identity, a locked collection, racing adds and an unreachable service.
 * Each test must call start() before its first probe, because that creates the session and stages
 * the program.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "Support/PrivateKeyringSession.hpp"

namespace velmora {
namespace {

using test::PrivateKeyringSession;
using test::ProcessResult;

const std::string kService = "ai.zentiq.velmora.test.keyring";
const std::string kAccount = "default";

// Fits the commands that print a status alone; copy adds a data field, so its lines are spelled
// out in the tests.
std::string statusLine(KeychainStatus status) { return "status=" + std::to_string(status) + "\n"; }

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void start(PrivateKeyringSession::Options options) {
    session_.emplace(options);
    ASSERT_EQ(session_->failure(), "");
    probe_ = session_->stage(VELMORA_KEYRING_PROBE);
    ASSERT_FALSE(probe_.empty());
  }

  // Every call runs in a new process: nothing is shared but the Secret Service itself.
  std::string probe(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), probe_);
    ProcessResult result = session_->run(args, {}, env);
    // Keychain errors are part of the printed line and still exit with 0; a non-zero exit means
    // that the probe itself failed.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  // Optional so that each test can choose its options before the session is created.
  std::optional<PrivateKeyringSession> session_;
  std::string probe_;
};

TEST_F(SecretServiceKeyringTest, ItemWrittenByOneProcessIsReadByAnotherWithExactStatuses) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // Hex keeps the newline and the control byte in this data from breaking the one-line output.
  const std::string data = hexEncode(asBytes("{\"deviceID\":\"x\"}\n\x01"));
  const std::string other = hexEncode(asBytes("second"));

  // -25300 is errSecItemNotFound in Apple's Security framework. Writing the number out pins the
  // value itself, which comparing with the named constant would not.
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=-25300 data=\n");
  EXPECT_EQ(probe({"add", kService, kAccount, data}), statusLine(0));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=0 data=" + data + "\n");
  // Calls on a thread whose current cancellable is cancelled end without an answer from the service.
  EXPECT_EQ(probe({"cancelled-copy", kService, kAccount}), "status=" + std::to_string(keychain_status::notAvailable) + " data=\n");

  // Adding again never replaces the stored secret.
  EXPECT_EQ(probe({"add", kService, kAccount, other}), statusLine(keychain_status::duplicateItem));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=0 data=" + data + "\n");

  // Items are told apart by both names.
  EXPECT_EQ(probe({"copy", kService, "other-account"}), "status=-25300 data=\n");
  // An update does not create a missing item.
  EXPECT_EQ(probe({"update", kService, "other-account", other}), statusLine(keychain_status::itemNotFound));
  // The byte 0xff cannot occur in UTF-8, so this account name is refused as a bad parameter.
  EXPECT_EQ(probe({"add", kService, "not-utf8-\xff", data}), statusLine(keychain_status::invalidParameter));

  EXPECT_EQ(probe({"update", kService, kAccount, other}), statusLine(0));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=0 data=" + other + "\n");
  EXPECT_EQ(probe({"remove", kService, kAccount}), statusLine(0));
  // The second remove finds nothing, which shows that the first one deleted the item and that
  // removal is not silently repeatable.
  EXPECT_EQ(probe({"remove", kService, kAccount}), statusLine(keychain_status::itemNotFound));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=-25300 data=\n");
}

// A keychain made for an access group sees only the items that carry that group.
TEST_F(SecretServiceKeyringTest, AGroupsKeychainSeesOnlyItsGroupsItems) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::map<std::string, std::string> group{{"VELMORA_PROBE_ACCESS_GROUP", "AB12CD34EF.ai.zentiq.shared"}};
  const std::map<std::string, std::string> otherGroup{{"VELMORA_PROBE_ACCESS_GROUP", "ZZ99.other"}};
  const std::string data = hexEncode(asBytes("shared"));

  EXPECT_EQ(probe({"add", kService, kAccount, data}, group), statusLine(0));
  EXPECT_EQ(probe({"copy", kService, kAccount}, group), "status=0 data=" + data + "\n");
  EXPECT_EQ(probe({"copy", kService, kAccount}, otherGroup), "status=-25300 data=\n");
  // The other group's remove reports not found and leaves the item in place; the owning group's
  // remove after it still succeeds.
  EXPECT_EQ(probe({"remove", kService, kAccount}, otherGroup), statusLine(keychain_status::itemNotFound));
  EXPECT_EQ(probe({"remove", kService, kAccount}, group), statusLine(0));
  EXPECT_EQ(probe({"copy", kService, kAccount}, group), "status=-25300 data=\n");
}

TEST_F(SecretServiceKeyringTest, DeviceIdentityIsCreatedOnceAndReadBackByLaterProcesses) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string service(kDeviceIdentityService);
  const std::string notFound = "error=" + std::to_string(int(AppleIdentityError::Kind::keychain)) + " status=-25300\n";

  // With this switch a missing identity is an error, whereas the plain identity command further
  // down creates one.
  EXPECT_EQ(probe({"identity", std::string(kRequireExistingIdentitySwitch)}), notFound);
  EXPECT_EQ(probe({"existing"}), notFound);
  EXPECT_EQ(probe({"copy", service, "default"}), "status=-25300 data=\n") << "nothing was written";

  std::string created = probe({"identity"});
  // rfind with position 0 tests for a prefix: it yields 0 only if the output begins with this
  // text.
  ASSERT_EQ(created.rfind("identity=apple-", 0), 0u) << created;
  // Later processes (the second one also re-creates the item once) all see the same identity.
  EXPECT_EQ(probe({"identity"}), created);
  // The whole output line is compared, so any change in the printed identity between processes
  // fails here.
  EXPECT_EQ(probe({"identity", std::string(kRequireExistingIdentitySwitch)}), created);
  EXPECT_EQ(probe({"existing"}), created);
  // No item is left under the backup account once the identity has been read back.
  EXPECT_EQ(probe({"copy", service, "default.rewrap-backup"}), "status=-25300 data=\n");

  ASSERT_EQ(probe({"lock"}), "locked=1\n");
  // -25308 is errSecInteractionNotAllowed. A locked keyring must not look like an absent identity,
  // because absence is what leads the identity command to create a new one.
  const std::string locked = "error=" + std::to_string(int(AppleIdentityError::Kind::keychain)) + " status=-25308\n";
  EXPECT_EQ(probe({"identity"}), locked);
  EXPECT_EQ(probe({"existing"}), locked);
  EXPECT_EQ(probe({"locked"}), "locked=1\n");
}

TEST_F(SecretServiceKeyringTest, LockedCollectionIsInteractionNotAllowedAndStaysLocked) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string data = hexEncode(asBytes("secret"));
  ASSERT_EQ(probe({"add", kService, kAccount, data}), statusLine(0));
  ASSERT_EQ(probe({"lock"}), "locked=1\n");
  ASSERT_EQ(probe({"locked"}), "locked=1\n");

  // No prompter is reachable on this bus: a prompt attempt would fail differently or hang.
  const std::string locked = std::to_string(keychain_status::interactionNotAllowed);
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=" + locked + " data=\n");
  // This account has no item yet, so the refusal comes from the locked collection and not from a
  // duplicate.
  EXPECT_EQ(probe({"add", kService, "new-account", data}), "status=" + locked + "\n");
  EXPECT_EQ(probe({"update", kService, kAccount, data}), "status=" + locked + "\n");
  EXPECT_EQ(probe({"remove", kService, kAccount}), "status=" + locked + "\n");
  // Nothing unlocked it behind the user's back.
  EXPECT_EQ(probe({"locked"}), "locked=1\n");
}

TEST_F(SecretServiceKeyringTest, ConcurrentAddsLeaveOneWinnerWhoseDataIsRead) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  constexpr int kRacers = 4;
  std::vector<std::future<std::string>> racers;
  for (int i = 0; i < kRacers; ++i) {
    // Capturing i by value gives each racer its own number even after the loop has moved on. The
    // threads call run on the one session at the same time.
    racers.push_back(std::async(std::launch::async, [this, i] {
      return session_->run({probe_, "add", kService, "race", hexEncode(asBytes("racer-" + std::to_string(i)))}).output;
    }));
  }
  // Stays empty if no racer reports success, which is an accepted outcome; a second success is
  // not.
  std::optional<int> winner;
  for (int i = 0; i < kRacers; ++i) {
    std::string outcome = racers[i].get();
    if (outcome == statusLine(0)) {
      EXPECT_FALSE(winner.has_value()) << "two processes both created the item";
      winner = i;
    } else {
      EXPECT_EQ(outcome, statusLine(keychain_status::duplicateItem));
    }
  }
  // When every racer saw another's item, all stepped back and the item is simply absent.
  std::string expected = winner ? "status=0 data=" + hexEncode(asBytes("racer-" + std::to_string(*winner))) + "\n"
                                : "status=-25300 data=\n";
  // Reading the item back ties the reported success to the stored data: if racer 2 got status 0,
  // the secret must be the hex of "racer-2".
  EXPECT_EQ(probe({"copy", kService, "race"}), expected);
}

TEST_F(SecretServiceKeyringTest, MissingServiceOrBusIsNotAvailableNeverAbsent) {
  // The session is started without the keyring, so there is no service to answer the calls.
  ASSERT_NO_FATAL_FAILURE(start({.startKeyring = false}));
  const std::string unavailable = std::to_string(keychain_status::notAvailable);
  const std::string data = hexEncode(asBytes("secret"));

  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=" + unavailable + " data=\n");
  EXPECT_EQ(probe({"add", kService, kAccount, data}), "status=" + unavailable + "\n");
  EXPECT_EQ(probe({"remove", kService, kAccount}), "status=" + unavailable + "\n");

  // Overrides the bus address for the probe with a socket path that does not exist, so even
  // connecting to the bus fails.
  const std::map<std::string, std::string> noBus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  EXPECT_EQ(probe({"copy", kService, kAccount}, noBus), "status=" + unavailable + " data=\n");
  EXPECT_EQ(probe({"add", kService, kAccount, data}, noBus), "status=" + unavailable + "\n");
}

}  // namespace
}  // namespace velmora
