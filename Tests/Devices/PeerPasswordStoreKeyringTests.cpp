/*
 * Checks the peer password store against a running Secret Service, one process per step. Each test
 * first calls start(), which opens a private session and stages the probe program in it. After
 * that probe() runs one command and hands back its printed text, which the tests compare exactly.
 * A value that one step reads can therefore only have come through the keyring that an earlier
 * step wrote to.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Devices/PeerPasswordStore.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "Support/PrivateKeyringSession.hpp"

namespace velmora {
namespace {

using test::PrivateKeyringSession;
using test::ProcessResult;

// The probe prints failures as the error's kind and status.
std::string errorLine(PeerPasswordError::Kind kind, KeychainStatus status = 0) {
  // The kind is written as its enum number, so the probe and this test must be built from the same
  // enum. Without a status the line ends in "status=0".
  return "error=" + std::to_string(static_cast<int>(kind)) + " status=" + std::to_string(status) + "\n";
}

// The order counts: host, port, install id, own code, peer code. They go to the probe as
// positional arguments, and a test below swaps index 4 to get another peer.
const std::vector<std::string> kAddress = {"gateway.test", "17984", "8F3C2A4E-1B2D-4C5E-9F60-7A8B9C0D1E2F",
                                           "123456789", "987654321"};

class PeerPasswordStoreKeyringTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends only this helper, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  void start(PrivateKeyringSession::Options options = {}) {
    session_.emplace(options);
    ASSERT_EQ(session_->failure(), "");
    probe_ = session_->stage(VELMORA_KEYRING_PROBE);
    ASSERT_FALSE(probe_.empty());
  }

  // Every call runs in a new process as the session's unprivileged user, with the store the
  // application builds: nothing is shared but the Secret Service itself.
  std::string probe(const std::string& command, std::vector<std::string> args = kAddress) {
    args.insert(args.begin(), {probe_, command});
    ProcessResult result = session_->run(args);
    // Refusals by the store come back as printed error lines with exit code 0, so any other code
    // means the probe itself failed.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }
  std::string write(const std::string& value) {
    auto args = kAddress;
    // Hex lets bytes that are not UTF-8, such as ff fe, travel as a plain argument.
    args.push_back(hexEncode(asBytes(value)));
    return probe("peer-write", args);
  }
  std::string items() { return probe("items", {std::string(kPeerPasswordService)}); }

  std::optional<PrivateKeyringSession> session_;
  std::string probe_;
};

TEST_F(PeerPasswordStoreKeyringTest, DoubleWriteLeavesOneItemWithTheSecondValueAndRemoveIsIdempotent) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(probe("peer-read"), "absent\n");
  EXPECT_EQ(probe("peer-remove"), "ok\n");

  EXPECT_EQ(write("첫 번째 비밀번호"), "ok\n");
  EXPECT_EQ(write("second"), "ok\n");
  EXPECT_EQ(items(), "items=1\n");
  EXPECT_EQ(probe("peer-read"), "data=" + hexEncode(asBytes("second")) + "\n");

  // Another peer code is another item.
  auto other = kAddress;
  other[4] = "555555555";
  EXPECT_EQ(probe("peer-read", other), "absent\n");

  EXPECT_EQ(probe("peer-remove"), "ok\n");
  EXPECT_EQ(probe("peer-read"), "absent\n");
  EXPECT_EQ(items(), "items=0\n");
}

TEST_F(PeerPasswordStoreKeyringTest, ValueLimitHoldsAgainstTheRealService) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string name;
    std::string value;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"1,024 bytes", std::string(1024, 'p'), true},
      {"1,025 bytes", std::string(1025, 'p'), false},
      {"not UTF-8", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the value of the case before. Otherwise the 1,024 bytes would still be read after the
    // 1,025-byte write is refused.
    ASSERT_EQ(probe("peer-remove"), "ok\n");
    EXPECT_EQ(write(c.value), c.stored ? "ok\n" : errorLine(PeerPasswordError::Kind::invalid));
    EXPECT_EQ(probe("peer-read"), c.stored ? "data=" + hexEncode(asBytes(c.value)) + "\n" : "absent\n");
  }
}

TEST_F(PeerPasswordStoreKeyringTest, LockedCollectionRefusesEveryCallWithoutPromptingOrUnlocking) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(write("kept"), "ok\n");
  ASSERT_EQ(probe("lock", {}), "locked=1\n");

  const std::string locked = errorLine(PeerPasswordError::Kind::keychain, keychain_status::interactionNotAllowed);
  EXPECT_EQ(probe("peer-read"), locked);
  EXPECT_EQ(write("replaced"), locked);
  EXPECT_EQ(probe("peer-remove"), locked);
  // Asked after the three refused calls, so it shows that none of them unlocked the collection.
  EXPECT_EQ(probe("locked", {}), "locked=1\n");
  EXPECT_EQ(items(), "items=1\n") << "the item is still there, untouched";
}

TEST_F(PeerPasswordStoreKeyringTest, NoSecretServiceIsUnavailableForEveryCall) {
  ASSERT_NO_FATAL_FAILURE(start({.startKeyring = false}));
  // The kind differs from the locked case and the status stays 0, so callers can tell a missing
  // service from a locked one.
  const std::string unavailable = errorLine(PeerPasswordError::Kind::unavailable);
  EXPECT_EQ(probe("peer-read"), unavailable);
  EXPECT_EQ(write("nowhere"), unavailable);
  EXPECT_EQ(probe("peer-remove"), unavailable);
}

}  // namespace
}  // namespace velmora
