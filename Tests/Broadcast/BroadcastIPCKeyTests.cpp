/*
 * Checks how the channel key is derived from a device identity, and how an authorization token
 * permits one message. A token is claimed once by begin(), and commit() then runs the given
 * action, provided the token is inside its time window and neither it nor its parent has been
 * revoked. Children depend on their parent's state, so a commit through one child can make a
 * sibling busy and hold up the parent's revocation. Apart from the system-token bounds, the
 * windows or clocks are fixed by the tests, so expiry does not depend on how fast they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "Broadcast/BroadcastChannelFixture.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCKey.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "Support/HexBytes.hpp"

namespace velmora {
namespace {

using Kind = AppleBroadcastIPCError::Kind;
using Authorization = AppleBroadcastMessageAuthorization;

TEST(AppleBroadcastIPCKey, DerivesTheSharedKeyFromTheIdentity) {
  // HKDF-SHA256(seed, salt = upper-case install id, info = label | device id), computed apart.
  const auto key = AppleBroadcastIPCKey::derive(testing::broadcastTestIdentity()).value();
  EXPECT_EQ(Bytes(key.value().begin(), key.value().end()),
            test::unhex("a33b9399cd8cd23b80327e7f49b9bf617a9484a24c45928f4b59e9bd58055185"));
  // The same seed and install id in the other letter case must give the same key: the seed counts
  // as hex digits and the id is upper-cased before use.
  auto upperCase = testing::broadcastTestIdentity(std::string(64, 'A'));
  upperCase.installID = "9B2F6C1E-4D3A-4F7B-8C21-5E6A7B8C9D0E";
  const auto same = AppleBroadcastIPCKey::derive(upperCase).value();
  EXPECT_TRUE(std::ranges::equal(key.value(), same.value()));
  EXPECT_EQ(key.description(), "AppleBroadcastIPCKey(<redacted>)");
  EXPECT_EQ(key.description().find(hexEncode(key.value())), std::string::npos);
}

TEST(AppleBroadcastIPCKey, RefusesAnUnusableIdentity) {
  struct Case {
    const char* name;
    std::string seed;
    std::string deviceID;
    std::string installID;
  } cases[] = {
      {"63 hex digits", std::string(63, 'a'), "apple-x", "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"},
      {"65 hex digits", std::string(65, 'a'), "apple-x", "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"},
      {"a non-hex digit", std::string(63, 'a') + "g", "apple-x", "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"},
      {"an empty device id", std::string(64, 'a'), "", "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"},
      {"a 1025-byte device id", std::string(64, 'a'), std::string(1025, 'd'), "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"},
      {"a device id that is not UTF-8", std::string(64, 'a'), "apple-\xff", "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"},
      {"an install id that is no UUID", std::string(64, 'a'), "apple-x", "9b2f6c1e-4d3a-4f7b-8c21"},
  };
  // Each row spoils one field and keeps the other two usable, so the refusal can be tied to that
  // field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = AppleBroadcastIPCKey::derive(AppleDeviceIdentity{c.deviceID, c.seed, c.installID});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, Kind::invalidConfiguration);
  }
  // 1024 bytes is the longest device id accepted; the table refuses 1025.
  EXPECT_TRUE(AppleBroadcastIPCKey::derive(AppleDeviceIdentity{std::string(1024, 'd'), std::string(64, 'a'),
                                                               "9b2f6c1e-4d3a-4f7b-8c21-5e6a7b8c9d0e"}));
}

TEST(AppleBroadcastMessageAuthorization, SystemTokensLastAtMostThirtySeconds) {
  // The clock moves on between our reading and the token's: aim a little inside the bound and
  // well outside it.
  const std::uint64_t now = broadcastUptimeNanoseconds();
  EXPECT_TRUE(Authorization::make(now + 29'990'000'000));
  // 31 seconds ahead: even if a little time passes before make reads the clock, the deadline is
  // still past the 30 s bound.
  EXPECT_EQ(Authorization::make(now + 30'000'000'000 + 1'000'000'000).error().kind, Kind::invalidConfiguration);
  EXPECT_EQ(Authorization::make(now).error().kind, Kind::invalidConfiguration);
  EXPECT_EQ(Authorization::make(0).error().kind, Kind::invalidConfiguration);
}

TEST(AppleBroadcastMessageAuthorization, ValidInsideItsWindowAndNeverAgainAfterRevoke) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(100);
  const auto reading = AppleBroadcastMessageClock::supplied([clock] { return clock->load(); });
  Authorization token(nullptr, reading, 100, 200);
  EXPECT_TRUE(token.valid());
  // The window includes its start and excludes its end: 100 and 199 are valid, 200 is not.
  clock->store(199);
  EXPECT_TRUE(token.valid());
  clock->store(200);
  EXPECT_FALSE(token.valid());
  clock->store(150);  // leaving the window deactivated it for good
  EXPECT_FALSE(token.valid());

  Authorization revoked(nullptr, reading, 100, 200);
  revoked.revoke();
  EXPECT_FALSE(revoked.valid());
  EXPECT_EQ(revoked.begin().error().kind, Kind::revoked);
}

TEST(AppleBroadcastMessageAuthorization, AChildLivesOnlyWhileItsParentDoes) {
  // Both windows run from 0 to the largest value, so time cannot end either token and the revoke
  // is the sole cause.
  auto parent = std::make_shared<Authorization>(nullptr, AppleBroadcastMessageClock::system(), 0,
                                                std::numeric_limits<std::uint64_t>::max());
  auto child = std::make_shared<Authorization>(parent, AppleBroadcastMessageClock::system(), 0,
                                               std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(child->valid());
  parent->revoke();
  EXPECT_FALSE(child->valid());
  EXPECT_EQ(child->begin().error().kind, Kind::revoked);
}

TEST(AppleBroadcastMessageAuthorization, ClaimedOnceAndCommittedOnlyWhenClaimed) {
  Authorization token(nullptr, AppleBroadcastMessageClock::system(), 0, std::numeric_limits<std::uint64_t>::max());
  auto unclaimed = token.commit([]() -> AppleBroadcastIPCResult<std::size_t> { return 1; });
  EXPECT_EQ(unclaimed.error().kind, Kind::revoked);
  EXPECT_TRUE(token.begin());
  EXPECT_EQ(token.begin().error().kind, Kind::revoked);
  EXPECT_EQ(token.commit([]() -> AppleBroadcastIPCResult<std::size_t> { return 7; }).value(), 7u);
}

TEST(AppleBroadcastMessageAuthorization, ACommitHoldingTheParentMakesAnotherBusy) {
  auto parent = std::make_shared<Authorization>(nullptr, AppleBroadcastMessageClock::system(), 0,
                                                std::numeric_limits<std::uint64_t>::max());
  Authorization first(parent, AppleBroadcastMessageClock::system(), 0, std::numeric_limits<std::uint64_t>::max());
  Authorization second(parent, AppleBroadcastMessageClock::system(), 0, std::numeric_limits<std::uint64_t>::max());
  // Both are claimed beforehand, so that the second's refusal below means busy and not unclaimed.
  ASSERT_TRUE(first.begin());
  ASSERT_TRUE(second.begin());
  // Shared with the commit, and let go however the test leaves: a failed assertion ends the
  // commit instead of leaving the futures below to wait for it forever.
  struct Hold {
    std::promise<void> inside;
    std::promise<void> leave;
    std::shared_future<void> left = leave.get_future().share();
  };
  auto hold = std::make_shared<Hold>();
  auto holding = std::async(std::launch::async, [&first, hold] {
    return first.commit([hold]() -> AppleBroadcastIPCResult<std::size_t> {
      hold->inside.set_value();
      // On a timeout the action returns 0, which the comparison with 1 further down tells apart
      // from a normal release.
      if (hold->left.wait_for(testing::kWaitLimit) != std::future_status::ready) return 0;
      return 1;
    });
  });
  // Declared after holding, so it is destroyed first on an early return. The future from
  // std::async waits for its task when destroyed, and the commit must be released before that wait
  // begins.
  struct LetGo {
    std::shared_ptr<Hold> hold;
    void operator()() {
      // Emptying the pointer makes a second call do nothing; setting the promise twice would
      // throw, and here from a destructor.
      if (hold) std::exchange(hold, nullptr)->leave.set_value();
    }
    ~LetGo() { (*this)(); }
  } letGo{hold};
  ASSERT_TRUE(testing::arrives(hold->inside.get_future()));
  // If commit waited for the parent instead of giving up, this thread would not reach letGo to
  // free it.
  EXPECT_EQ(second.commit([]() -> AppleBroadcastIPCResult<std::size_t> { return 1; }).error().kind, Kind::busy);
  // Revoking waits for the running commit, and nothing commits after it.
  auto revoking = std::async(std::launch::async, [&] { parent->revoke(); });
  EXPECT_FALSE(testing::arrives(revoking, std::chrono::milliseconds(50)));
  letGo();
  EXPECT_EQ(testing::within(holding).value_or(std::unexpected(AppleBroadcastIPCError::timedOut())).value_or(0), 1u);
  EXPECT_TRUE(testing::arrives(revoking));
  // The first token is still claimed and its parent is no longer held, so the revocation is what
  // stops this commit.
  EXPECT_EQ(first.commit([]() -> AppleBroadcastIPCResult<std::size_t> { return 1; }).error().kind, Kind::revoked);
}

TEST(AppleBroadcastMessageAuthorization, ALongChainIsReleasedWithoutDeepRecursion) {
  std::shared_ptr<Authorization> chain;
  // Each token owns the one before it, so plain member destruction would nest 200,000 destructor
  // calls and could exhaust the stack.
  for (int i = 0; i < 200'000; ++i)
    chain = std::make_shared<Authorization>(chain, AppleBroadcastMessageClock::system(), 0, 1);
  chain.reset();
  SUCCEED();
}

}  // namespace
}  // namespace velmora
