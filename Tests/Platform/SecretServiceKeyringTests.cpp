#include <gtest/gtest.h>

#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "Support/PrivateKeyringSession.hpp"

namespace velmora {
namespace {

using test::PrivateKeyringSession;
using test::ProcessResult;

const std::string kService = "ai.zentiq.velmora.test.keyring";
const std::string kAccount = "default";

std::string statusLine(KeychainStatus status) { return "status=" + std::to_string(status) + "\n"; }

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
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
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  std::optional<PrivateKeyringSession> session_;
  std::string probe_;
};

TEST_F(SecretServiceKeyringTest, ItemWrittenByOneProcessIsReadByAnotherWithExactStatuses) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string data = hexEncode(asBytes("{\"deviceID\":\"x\"}\n\x01"));
  const std::string other = hexEncode(asBytes("second"));

  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=-25300 data=\n");
  EXPECT_EQ(probe({"add", kService, kAccount, data}), statusLine(0));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=0 data=" + data + "\n");

  // Adding again never replaces the stored secret.
  EXPECT_EQ(probe({"add", kService, kAccount, other}), statusLine(keychain_status::duplicateItem));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=0 data=" + data + "\n");

  // Items are told apart by both names.
  EXPECT_EQ(probe({"copy", kService, "other-account"}), "status=-25300 data=\n");
  EXPECT_EQ(probe({"update", kService, "other-account", other}), statusLine(keychain_status::itemNotFound));

  EXPECT_EQ(probe({"update", kService, kAccount, other}), statusLine(0));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=0 data=" + other + "\n");
  EXPECT_EQ(probe({"remove", kService, kAccount}), statusLine(0));
  EXPECT_EQ(probe({"remove", kService, kAccount}), statusLine(keychain_status::itemNotFound));
  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=-25300 data=\n");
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
  EXPECT_EQ(probe({"add", kService, "new-account", data}), "status=" + locked + "\n");
  EXPECT_EQ(probe({"update", kService, kAccount, data}), "status=" + locked + "\n");
  EXPECT_EQ(probe({"remove", kService, kAccount}), "status=" + locked + "\n");
  // Nothing unlocked it behind the user's back.
  EXPECT_EQ(probe({"locked"}), "locked=1\n");
}

TEST_F(SecretServiceKeyringTest, MissingServiceOrBusIsNotAvailableNeverAbsent) {
  ASSERT_NO_FATAL_FAILURE(start({.startKeyring = false}));
  const std::string unavailable = std::to_string(keychain_status::notAvailable);
  const std::string data = hexEncode(asBytes("secret"));

  EXPECT_EQ(probe({"copy", kService, kAccount}), "status=" + unavailable + " data=\n");
  EXPECT_EQ(probe({"add", kService, kAccount, data}), "status=" + unavailable + "\n");
  EXPECT_EQ(probe({"remove", kService, kAccount}), "status=" + unavailable + "\n");

  const std::map<std::string, std::string> noBus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  EXPECT_EQ(probe({"copy", kService, kAccount}, noBus), "status=" + unavailable + " data=\n");
  EXPECT_EQ(probe({"add", kService, kAccount, data}, noBus), "status=" + unavailable + "\n");
}

}  // namespace
}  // namespace velmora
