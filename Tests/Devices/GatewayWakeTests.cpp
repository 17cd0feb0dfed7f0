/*
 * Checks wake requests at two levels: the rules that build a message and judge its reply, and the
 * request object that tracks one pending wake at a time. The fixture replaces the network with a
 * recording sender and lets tests set the engine's verdict, the device's own code and the clock. A
 * test starts a request, inspects what was sent, and then answers, cancels or lets it expire. Work
 * on the request object runs on the fixture's queue, so helpers drain that queue or run on it
 * before results are checked.
 */
#include <gtest/gtest.h>

#include "Devices/DeviceRequestsHarness.hpp"
#include "KeloMacCore/Devices/GatewayWake.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {

// Declared outside the unnamed namespace so that GoogleTest can find it and print error names.
void PrintTo(GatewayWakeError error, std::ostream* out) { *out << name(error); }

namespace {

using namespace std::chrono_literals;
using test::Outcome;

constexpr std::string_view kTarget = "223456789";
constexpr std::string_view kOwn = "123456789";

// The target code goes out under two keys, id and targetUniqueId, and both are expected.
TEST(GatewayWakeRules, Request) {
  auto event = GatewayWakeRules::request(kTarget, kOwn, "apple-wol-x");
  EXPECT_EQ(event.event, "wakeOnLan");
  EXPECT_EQ(event.data, (JSONValue::Object{{"id", kTarget},
                                           {"targetUniqueId", kTarget},
                                           {"srcUniqueId", kOwn},
                                           {"requestId", "apple-wol-x"}}));
}

TEST(GatewayWakeRules, Replies) {
  const std::string id = "apple-wol-1";
  // Builds a successful reply that lacks just the proxy count; a case can add fields or replace
  // them, such as ok.
  auto reply = [&](JSONValue::Object extra) {
    JSONValue::Object data{{"requestId", id}, {"targetUniqueId", kTarget}, {"ok", true}};
    for (auto& [key, value] : extra) data[key] = value;
    return GatewayEvent{"wakeOnLan", data};
  };
  // Adds nothing but the request ID, for cases where the target or ok has to be missing.
  auto bare = [&](JSONValue::Object data) {
    data["requestId"] = id;
    return GatewayEvent{"wakeOnLan", data};
  };
  struct Case {
    const char* name;
    GatewayEvent event;
    std::optional<GatewayWakeResult> result;
  };
  // The count must be a number from 0 to 256. 0 is well formed but means noProxy, while -1 and 257
  // are invalid. The target may also come as targetId or id, and as an integer. A missing or
  // unreadable target makes the reply invalid, but a readable one for another device means the
  // event is ignored.
  const Case cases[] = {
      {"one", reply({{"proxyCandidates", 1}}), GatewayWakeResult(1)},
      {"256", reply({{"proxyCandidates", 256}}), GatewayWakeResult(256)},
      {"0", reply({{"proxyCandidates", 0}}), std::unexpected(GatewayWakeError::noProxy)},
      {"257", reply({{"proxyCandidates", 257}}), std::unexpected(GatewayWakeError::invalidReply)},
      {"-1", reply({{"proxyCandidates", -1}}), std::unexpected(GatewayWakeError::invalidReply)},
      {"text count", reply({{"proxyCandidates", "3"}}), std::unexpected(GatewayWakeError::invalidReply)},
      {"no count", reply({}), std::unexpected(GatewayWakeError::invalidReply)},
      {"refused", reply({{"ok", false}}), std::unexpected(GatewayWakeError::rejected)},
      {"ok missing", bare({{"targetUniqueId", kTarget}}), std::unexpected(GatewayWakeError::invalidReply)},
      {"only targetId", bare({{"targetId", kTarget}, {"ok", true}, {"proxyCandidates", 2}}), GatewayWakeResult(2)},
      {"integer target", bare({{"id", 223456789}, {"ok", true}, {"proxyCandidates", 2}}), GatewayWakeResult(2)},
      {"no target", bare({{"ok", true}, {"proxyCandidates", 2}}), std::unexpected(GatewayWakeError::invalidReply)},
      {"target of another kind", bare({{"targetId", true}, {"ok", true}}),
       std::unexpected(GatewayWakeError::invalidReply)},
      {"other target", bare({{"targetUniqueId", "323456789"}, {"ok", true}, {"proxyCandidates", 2}}), std::nullopt},
      {"other request id", GatewayEvent{"wakeOnLan", JSONValue::Object{{"requestId", "apple-wol-2"}, {"ok", true}}},
       std::nullopt},
      {"other event", GatewayEvent{"alias.set", JSONValue::Object{{"requestId", id}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayWakeRules::reply(c.event, kTarget, id), c.result) << c.name;
}

class GatewayWakeRequestsTest : public ::testing::Test {
 public:
  void SetUp() override { make(GatewayWakeRequests::replyTimeout); }

  // Replaces the request object, which also discards its cooldown and send count.
  void make(DispatchDuration timeout) {
    GatewayWakeRequests::Timing timing;
    timing.timeout = timeout;
    timing.clock = &clock;
    // The verdict and own code are read through this on each call, so a test can change them after
    // the object is made.
    wake = GatewayWakeRequests::make(
        queue, [this](const std::string&) { return verdict; }, [this] { return own; }, sender.send(), timing);
  }

  // Draining the queue means that a message has been recorded, or the request refused, by the time
  // this returns.
  Outcome<GatewayWakeResult> request(std::string target = std::string(kTarget), UUID id = UUID()) {
    Outcome<GatewayWakeResult> outcome;
    wake->request(std::move(target), id, outcome.completion());
    test::drain(queue);
    return outcome;
  }

  // Copies the request ID and target from the last message sent, so the reply matches it. At least
  // one message must have been recorded before.
  void answer(JSONValue::Object data) {
    auto sent = sender.last();
    data["requestId"] = *sent.data.findString("requestId");
    data["targetUniqueId"] = *sent.data.findString("targetUniqueId");
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { wake->receive({"wakeOnLan", data}); }));
  }

  // Each call uses up one send of the connection's limit and starts a new cooldown.
  std::optional<GatewayWakeResult> sendAndAnswer(std::int64_t proxies = 2) {
    auto outcome = request();
    answer({{"ok", true}, {"proxyCandidates", proxies}});
    EXPECT_TRUE(outcome.ready());
    return outcome.get();
  }

  DispatchQueue queue{"test.wake"};
  ManualClock clock;
  test::RecordingSender sender;
  std::optional<GatewayWakeError> verdict;
  std::string own{kOwn};
  std::shared_ptr<GatewayWakeRequests> wake;
};

TEST_F(GatewayWakeRequestsTest, SendsThePlainCodeAndCountsProxies) {
  // Spaces are removed wherever they stand, so the message carries the nine bare digits.
  auto outcome = request(" 223 456  789 ");
  ASSERT_EQ(sender.count(), 1u);
  auto sent = sender.last();
  EXPECT_EQ(sent.event, "wakeOnLan");
  EXPECT_EQ(*sent.data.findString("targetUniqueId"), kTarget);
  EXPECT_EQ(*sent.data.findString("srcUniqueId"), kOwn);
  const std::string wireID = *sent.data.findString("requestId");
  // 10 characters of prefix and 36 of UUID text.
  EXPECT_EQ(wireID.size(), 46u);
  EXPECT_EQ(wireID.rfind("apple-wol-", 0), 0u);
  EXPECT_FALSE(outcome.ready(0ms));
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { EXPECT_TRUE(wake->pending()); }));
  answer({{"ok", true}, {"proxyCandidates", 3}});
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), 3);
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { EXPECT_FALSE(wake->pending()); }));
}

TEST_F(GatewayWakeRequestsTest, RefusesTargetsThatAreNotPlainCodes) {
  // Stricter than the alias rules, which accept hyphens between digits. The device's own code is
  // refused as well, since it can't wake itself.
  const std::string targets[] = {"223-456-789", "Office", "023456789", std::string(33, ' ') + "1", std::string(kOwn)};
  for (const auto& target : targets) {
    auto outcome = request(target);
    ASSERT_TRUE(outcome.ready()) << target;
    EXPECT_EQ(outcome.get(), std::unexpected(GatewayWakeError::invalidTarget)) << target;
  }
  EXPECT_EQ(sender.count(), 0u);
}

TEST_F(GatewayWakeRequestsTest, EngineVerdictAndOwnCode) {
  verdict = GatewayWakeError::unprotectedConnection;
  EXPECT_EQ(request().get(), std::unexpected(GatewayWakeError::unprotectedConnection));
  verdict.reset();
  // Without an own code there is no source to name in the message, so the request ends before
  // anything is sent.
  own = "";
  EXPECT_EQ(request().get(), std::unexpected(GatewayWakeError::invalidTarget));
  EXPECT_EQ(sender.count(), 0u);
}

TEST_F(GatewayWakeRequestsTest, SecondRequestWhilePendingIsBusy) {
  auto first = request();
  // Uses a different target to show that one pending request blocks others whatever they aim at,
  // and leaves the first one waiting.
  auto second = request("323456789");
  ASSERT_TRUE(second.ready(0ms));
  EXPECT_EQ(second.get(), std::unexpected(GatewayWakeError::busy));
  EXPECT_FALSE(first.ready(0ms));
  answer({{"ok", true}, {"proxyCandidates", 1}});
  EXPECT_EQ(first.get(), 1);
}

TEST_F(GatewayWakeRequestsTest, SpacingAndCountPerConnection) {
  EXPECT_EQ(sendAndAnswer(), 2);
  // 4.9 s is short of the 5 s spacing. The refused attempt does not restart the wait, because
  // another 100 ms is enough for the next send.
  clock.advance(4900ms);
  EXPECT_EQ(request().get(), std::unexpected(GatewayWakeError::limit));
  clock.advance(100ms);  // exactly 5 s after the previous send
  EXPECT_EQ(sendAndAnswer(), 2);
  // Two sends are already counted, so the loop makes numbers 3 to 16 and reaches the limit
  // exactly.
  for (int i = 3; i <= GatewayWakeRequests::connectionLimit; ++i) {
    clock.advance(5s);
    EXPECT_EQ(sendAndAnswer(), 2) << i;
  }
  // The spacing is satisfied again, so the refusal that follows can come just from the count.
  clock.advance(5s);
  EXPECT_EQ(request().get(), std::unexpected(GatewayWakeError::limit));
  EXPECT_EQ(sender.count(), 16u);
  // A reset stands for a new connection and clears the count, so sending works again.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { wake->reset(); }));
  EXPECT_EQ(sendAndAnswer(), 2);
}

TEST_F(GatewayWakeRequestsTest, CancelOnlyTheMatchingRequest) {
  auto id = *UUID::random();
  auto outcome = request(std::string(kTarget), id);
  // An ID that matches nothing must leave the pending request alone. The drain gives the cancel
  // time to run before that is checked.
  wake->cancel(*UUID::random());
  test::drain(queue);
  EXPECT_FALSE(outcome.ready(0ms));
  wake->cancel(id);
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), std::unexpected(GatewayWakeError::cancelled));
  // A late reply changes nothing.
  answer({{"ok", true}, {"proxyCandidates", 1}});
}

TEST_F(GatewayWakeRequestsTest, EndsWithoutReply) {
  struct Case {
    const char* name;
    std::function<void(GatewayWakeRequestsTest&)> act;
    GatewayWakeError error;
  };
  const Case cases[] = {
      {"reset", [](auto& t) { EXPECT_TRUE(velmora::testing::onQueue(t.queue, [&] { t.wake->reset(); })); },
       GatewayWakeError::unavailable},
      {"abandon", [](auto& t) { EXPECT_TRUE(velmora::testing::onQueue(t.queue, [&] { t.wake->abandon(); })); },
       GatewayWakeError::unavailable},
      {"send failed", [](auto& t) { t.sender.failLast(); }, GatewayWakeError::unavailable},
      {"reply after the deadline",
       [](auto& t) {
         // Moves the clock exactly to the deadline, so a reply at that moment already counts as
         // late.
         t.clock.advance(GatewayWakeRequests::replyTimeout);
         t.answer({{"ok", true}, {"proxyCandidates", 1}});
       },
       GatewayWakeError::timeout},
      {"malformed reply", [](auto& t) { t.answer({{"ok", "yes"}}); }, GatewayWakeError::invalidReply},
  };
  for (const auto& c : cases) {
    // A new object for each case: the clock barely moves in this loop, so the cooldown of the
    // previous send would otherwise refuse the request.
    make(GatewayWakeRequests::replyTimeout);
    auto outcome = request();
    c.act(*this);
    ASSERT_TRUE(outcome.ready()) << c.name;
    EXPECT_EQ(outcome.get(), std::unexpected(c.error)) << c.name;
  }
}

TEST_F(GatewayWakeRequestsTest, DeadlineTimerFires) {
  // The manual clock is not advanced here, so the timeout has to come from a timer that runs in
  // real time.
  make(20ms);
  auto outcome = request();
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), std::unexpected(GatewayWakeError::timeout));
}

TEST_F(GatewayWakeRequestsTest, GoingAwayCompletesThePendingRequest) {
  auto outcome = request();
  // Lets queued work finish before the fixture gives up its reference, so the completion comes
  // from the object going away.
  EXPECT_TRUE(velmora::testing::drained(queue));
  wake.reset();
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), std::unexpected(GatewayWakeError::unavailable));
}

}  // namespace
}  // namespace velmora
