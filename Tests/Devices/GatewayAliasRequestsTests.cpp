/*
 * Runs alias look-ups and changes with a recording sender in the gateway's place and answers them
 * by hand. A request is submitted and the queue drained, so that its message is recorded or its
 * refusal delivered; answer() then copies the request id and alias of the last message into a
 * reply. Look-ups and changes share one rule, that a single request may be pending. Changes have a
 * further one: once a change was sent and its result is unknown, later changes are refused as
 * uncertain.
 */
#include <gtest/gtest.h>

#include "Devices/DeviceRequestsHarness.hpp"
#include "KeloMacCore/Devices/GatewayAliasRequests.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Outcome;
using Result = GatewayAliasRequests::Result;
using Operation = GatewayAliasRequests::Operation;

// The host's own access code. The reply to a change must carry it; another code makes the reply
// invalid.
constexpr std::string_view kOwn = "123456789";

class GatewayAliasRequestsTest : public ::testing::Test {
 public:
  void SetUp() override { make(8s); }

  // Builds a new object, which also forgets earlier changes and any uncertainty. The sender and
  // the verdicts are kept, so recorded messages add up across calls.
  void make(DispatchDuration timeout) {
    GatewayAliasRequests::Settings settings;
    settings.hardwareID = "device-1";
    settings.passwordPrefix = "kelo-alias-1";
    settings.lookupTimeout = timeout;
    settings.changeTimeout = timeout;
    // Decides whether a reply is late. The timers run apart from it: the timer tests get their
    // timeout without moving this clock.
    settings.clock = &clock;
    settings.lookupFailed = [this] { ++lookupFailures; };
    // The verdicts are read at the time of each request, so a test can change them after make().
    aliases = GatewayAliasRequests::make(
        queue, [this](Operation operation) { return operation == Operation::lookup ? lookupVerdict : changeVerdict; },
        [] { return std::string(kOwn); }, sender.send(), settings);
  }

  // Drains before returning, so a caller can check at once whether a message went out or the
  // request was refused.
  Outcome<Result> resolve(std::string alias, UUID id = UUID()) {
    Outcome<Result> outcome;
    aliases->resolve(std::move(alias), id, outcome.completion());
    test::drain(queue);
    return outcome;
  }

  Outcome<Result> change(std::string alias, GatewayAliasMutation operation = GatewayAliasMutation::set,
                         UUID id = UUID()) {
    Outcome<Result> outcome;
    aliases->change(alias, "secret", operation, id, outcome.completion());
    test::drain(queue);
    return outcome;
  }

  // The gateway's reply to the last message, with these members.
  void answer(JSONValue::Object data) {
    // Needs a message already sent. The reply takes its event, request id and alias from that
    // message, overwriting those members if the caller passed them.
    auto sent = sender.last();
    data["requestId"] = *sent.data.findString("requestId");
    data["alias"] = *sent.data.findString("alias");
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { aliases->receive({sent.event, data}); }));
  }

  std::optional<Result> changed(std::string alias, GatewayAliasMutation operation = GatewayAliasMutation::set) {
    auto outcome = change(std::move(alias), operation);
    // A change refused at once is already complete. Answering then would reply to an older
    // message, or find none at all.
    if (!outcome.ready(0ms)) answer({{"ok", true}, {"accessCode", std::string(kOwn)}});
    EXPECT_TRUE(outcome.ready());
    return outcome.get();
  }

  void loseGateway() {
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { aliases->fail(GatewayAliasError::unavailable); }));
  }

  bool uncertain() {
    // Read on the queue, in turn with the work that sets it.
    bool value = false;
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { value = aliases->uncertain(); }));
    return value;
  }

  DispatchQueue queue{"test.alias"};
  ManualClock clock;
  test::RecordingSender sender;
  // An empty verdict lets the request through; a value is the error it is refused with.
  std::optional<GatewayAliasError> lookupVerdict;
  std::optional<GatewayAliasError> changeVerdict;
  int lookupFailures = 0;
  std::shared_ptr<GatewayAliasRequests> aliases;
};

TEST_F(GatewayAliasRequestsTest, LookupSendsAndMatchesItsReply) {
  // The surrounding spaces are removed before sending: the message carries "Office".
  auto outcome = resolve("  Office ");
  ASSERT_EQ(sender.count(), 1u);
  auto sent = sender.last();
  EXPECT_EQ(sent.event, "alias.resolve");
  EXPECT_EQ(*sent.data.findString("alias"), "Office");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sent.data.findString("requestId")->rfind("apple-alias-", 0), 0u);
  // Another look-up's reply changes nothing.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] {
    aliases->receive({"alias.resolve", JSONValue::Object{{"requestId", "apple-alias-other"}, {"ok", true}}});
  }));
  EXPECT_FALSE(outcome.ready(0ms));
  // The code arrives as a number here and is delivered as text.
  answer({{"ok", true}, {"online", true}, {"accessCode", 223456789}});
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), Result("223456789"));
}

TEST_F(GatewayAliasRequestsTest, LookupRefusals) {
  EXPECT_EQ(resolve("123-456-789").get(), std::unexpected(GatewayAliasError::invalidAlias));
  lookupVerdict = GatewayAliasError::unavailable;
  EXPECT_EQ(resolve("Office").get(), std::unexpected(GatewayAliasError::unavailable));
  lookupVerdict.reset();
  auto first = resolve("Office");
  // A pending look-up blocks both a second look-up and a change, and is itself left undisturbed.
  EXPECT_EQ(resolve("Home").get(), std::unexpected(GatewayAliasError::busy));
  EXPECT_EQ(change("Home").get(), std::unexpected(GatewayAliasError::busy));
  EXPECT_FALSE(first.ready(0ms));
  // Only the first accepted look-up was sent; the refusals cost no message.
  EXPECT_EQ(sender.count(), 1u);
}

TEST_F(GatewayAliasRequestsTest, LookupEndsWithoutReply) {
  struct Case {
    const char* name;
    std::function<void(GatewayAliasRequestsTest&, UUID)> act;
    GatewayAliasError error;
  };
  const Case cases[] = {
      {"cancel", [](auto& t, UUID id) { t.aliases->cancelLookup(id); }, GatewayAliasError::cancelled},
      {"send failed", [](auto& t, UUID) { t.sender.failLast(); }, GatewayAliasError::unavailable},
      {"gateway lost", [](auto& t, UUID) { t.loseGateway(); },
       GatewayAliasError::unavailable},
      {"reply after the deadline",
       [](auto& t, UUID) {
         // Exactly the timeout of 8 s, so a reply at the deadline is already late. Its contents
         // are otherwise valid, which leaves the time as the only reason to fail.
         t.clock.advance(8s);
         t.answer({{"ok", true}, {"online", true}, {"accessCode", 223456789}});
       },
       GatewayAliasError::timeout},
  };
  for (const auto& c : cases) {
    make(8s);
    lookupFailures = 0;
    auto id = *UUID::random();
    auto outcome = resolve("Office", id);
    aliases->cancelLookup(*UUID::random());  // another id: nothing
    test::drain(queue);
    EXPECT_FALSE(outcome.ready(0ms)) << c.name;
    c.act(*this, id);
    ASSERT_TRUE(outcome.ready()) << c.name;
    EXPECT_EQ(outcome.get(), std::unexpected(c.error)) << c.name;
    // The failure callback may run after the completion, so the queue is emptied before the count
    // is read.
    test::drain(queue);
    EXPECT_EQ(lookupFailures, 1) << c.name;
  }
}

TEST_F(GatewayAliasRequestsTest, LookupTimerFires) {
  // A real 20 ms wait: nothing is answered and the manual clock stays put, so only the timer can
  // end the look-up.
  make(20ms);
  auto outcome = resolve("Office");
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), std::unexpected(GatewayAliasError::timeout));
}

TEST_F(GatewayAliasRequestsTest, ChangeCarriesHashesAndCompletesWithTheAlias) {
  auto outcome = change(" Office ");
  ASSERT_EQ(sender.count(), 1u);
  auto sent = sender.last();
  EXPECT_EQ(sent.event, "alias.set");
  EXPECT_EQ(*sent.data.findString("operatorKeyHash"),
            "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  // The hash covers the configured prefix followed directly by the password.
  EXPECT_EQ(*sent.data.findString("passwordHash"), GatewayAliasMutationRules::hash("kelo-alias-1secret"));
  EXPECT_EQ(*sent.data.findString("hardwareId"), "device-1");
  EXPECT_EQ(sent.data.findString("requestId")->rfind("apple-alias-manage-", 0), 0u);
  answer({{"ok", true}, {"accessCode", 123456789}});
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), Result("Office"));
  EXPECT_EQ(changed("Office", GatewayAliasMutation::delete_), Result(""));
  EXPECT_FALSE(uncertain());
}

TEST_F(GatewayAliasRequestsTest, ChangeRefusalsBeforeSending) {
  EXPECT_EQ(change("a").get(), std::unexpected(GatewayAliasError::invalidAlias));
  Outcome<Result> badPassword;
  // Called directly and not through change(), which would drain the queue. Being ready with no
  // wait shows that the refusal came on the caller's thread.
  aliases->change("Office", "two\nlines", GatewayAliasMutation::set, UUID(), badPassword.completion());
  ASSERT_TRUE(badPassword.ready(0ms));
  EXPECT_EQ(badPassword.get(), std::unexpected(GatewayAliasError::invalidPassword));
  changeVerdict = GatewayAliasError::unprotectedConnection;
  EXPECT_EQ(change("Office").get(), std::unexpected(GatewayAliasError::unprotectedConnection));
  changeVerdict.reset();
  auto first = change("Office");
  // The change budget holds one: refused on the caller's thread.
  Outcome<Result> second;
  aliases->change("Home", "secret", GatewayAliasMutation::set, UUID(), second.completion());
  ASSERT_TRUE(second.ready(0ms));
  EXPECT_EQ(second.get(), std::unexpected(GatewayAliasError::busy));
  EXPECT_EQ(resolve("Home").get(), std::unexpected(GatewayAliasError::busy));
  EXPECT_EQ(sender.count(), 1u);
  // Nothing refused here reached the gateway, and the first change is merely pending, so no
  // outcome is unknown yet.
  EXPECT_FALSE(uncertain());
}

TEST_F(GatewayAliasRequestsTest, TheSameChangeIsSentOnlyOnce) {
  EXPECT_EQ(changed("Office"), Result("Office"));
  // Changes are compared without regard to letter case, so both spellings count as the one already
  // made, even though that one succeeded.
  EXPECT_EQ(change("OFFICE").get(), std::unexpected(GatewayAliasError::uncertain));
  EXPECT_EQ(change("office").get(), std::unexpected(GatewayAliasError::uncertain));
  EXPECT_EQ(sender.count(), 1u);
  // The other operation on the same alias is another change.
  EXPECT_EQ(changed("office", GatewayAliasMutation::delete_), Result(""));
  EXPECT_EQ(sender.count(), 2u);
}

TEST_F(GatewayAliasRequestsTest, SixteenDistinctChangesThenUncertain) {
  // Each alias is new, so the rule against repeating a change plays no part; the seventeenth is
  // refused for the number alone, and without a message.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(changed("alias" + std::to_string(i)), Result("alias" + std::to_string(i)));
  EXPECT_EQ(change("alias16").get(), std::unexpected(GatewayAliasError::uncertain));
  EXPECT_EQ(sender.count(), 16u);
}

TEST_F(GatewayAliasRequestsTest, AnUnknownOutcomeMakesEveryLaterChangeUncertain) {
  struct Case {
    const char* name;
    std::function<void(GatewayAliasRequestsTest&, UUID)> act;
    GatewayAliasError error;
  };
  // In each case the message has already gone out, so the gateway may have made the change. The
  // malformed reply says ok but names a code other than the host's own.
  const Case cases[] = {
      {"cancel", [](auto& t, UUID id) { t.aliases->cancelChange(id); }, GatewayAliasError::cancelled},
      {"send failed", [](auto& t, UUID) { t.sender.failLast(); }, GatewayAliasError::unavailable},
      {"malformed reply", [](auto& t, UUID) { t.answer({{"ok", true}, {"accessCode", 223456789}}); },
       GatewayAliasError::invalidReply},
      {"reply after the deadline",
       [](auto& t, UUID) {
         t.clock.advance(8s);
         t.answer({{"ok", true}, {"accessCode", 123456789}});
       },
       GatewayAliasError::timeout},
      {"gateway lost", [](auto& t, UUID) { t.loseGateway(); },
       GatewayAliasError::unavailable},
  };
  for (const auto& c : cases) {
    // Uncertainty lasts as long as the object, so each case needs a new one.
    make(8s);
    auto id = *UUID::random();
    auto outcome = change("Office", GatewayAliasMutation::set, id);
    c.act(*this, id);
    ASSERT_TRUE(outcome.ready()) << c.name;
    EXPECT_EQ(outcome.get(), std::unexpected(c.error)) << c.name;
    EXPECT_TRUE(uncertain()) << c.name;
    // The sender still holds the messages of earlier cases, so the count is compared with its
    // value here and not with a fixed number.
    const auto before = sender.count();
    EXPECT_EQ(change("Home").get(), std::unexpected(GatewayAliasError::uncertain)) << c.name;
    EXPECT_EQ(sender.count(), before) << c.name;
    // A look-up is still possible.
    resolve("Home");
    EXPECT_EQ(sender.count(), before + 1) << c.name;
  }
}

TEST_F(GatewayAliasRequestsTest, ARefusalByTheGatewayIsCertain) {
  auto outcome = change("Office");
  // A clear refusal means that nothing was changed, so the next change is allowed.
  answer({{"ok", false}, {"reason", "alias-in-use"}});
  EXPECT_EQ(outcome.get(), std::unexpected(GatewayAliasError::aliasInUse));
  EXPECT_FALSE(uncertain());
  EXPECT_EQ(changed("Home"), Result("Home"));
}

TEST_F(GatewayAliasRequestsTest, ChangeTimerFires) {
  make(20ms);
  auto outcome = change("Office");
  ASSERT_TRUE(outcome.ready());
  EXPECT_EQ(outcome.get(), std::unexpected(GatewayAliasError::timeout));
  // Running out of time after sending leaves the result unknown, just as a late reply does.
  EXPECT_TRUE(uncertain());
}

}  // namespace
}  // namespace velmora
