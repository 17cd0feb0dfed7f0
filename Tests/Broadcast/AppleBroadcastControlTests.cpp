/*
 * Tests the approval messages and the two objects that exchange them. The codec tests hold the
 * JSON to exact bytes and change one detail at a time to see it refused. The gate turns a request
 * into a presentation and a presentation into a decision that can be withdrawn, while the inbox
 * submits a request and takes one matching answer. Both fixtures run on a clock that the test
 * sets, so deadlines are reached without waiting, and both objects accept a limited number of
 * requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Broadcast/AppleBroadcastApprovalInbox.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastControl.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastForegroundApprovalGate.hpp"

namespace velmora {
namespace {

using Error = AppleBroadcastControlError;
using Request = AppleBroadcastApprovalRequest;
using Gate = AppleBroadcastForegroundApprovalGate;

constexpr std::uint64_t second = 1'000'000'000;
const UUID owner = *UUID::parse("0A1B2C3D-0000-4000-8000-00000000000A");
const UUID run = *UUID::parse("0A1B2C3D-0000-4000-8000-00000000000B");

// Gives recognisable ids that differ in the last byte: numbered(0xE1) reads
// c0000000-0000-0000-0000-0000000000e1.
UUID numbered(std::uint8_t n) {
  UUID::Storage bytes{};
  bytes[0] = 0xC0;
  bytes[15] = n;
  return UUID(bytes);
}

// Issued at 10 s with its deadline at 40 s, which is exactly the longest window allowed. The
// tests' usual time of 20 s lies inside it.
Request request(std::uint8_t n = 1) {
  return Request{owner, run, numbered(n), 123456789, 987654321, 42, 7, 9, 10 * second, 40 * second};
}

// Written by hand to match request(): alphabetical keys, no white space and lower-case UUIDs. A
// change to request() has to be made here as well.
const std::string canonicalRequest =
    R"({"deadline":40000000000,"host":123456789,"hostEpoch":7,"issued":10000000000,"kind":"approval.request",)"
    R"("owner":"0a1b2c3d-0000-4000-8000-00000000000a","request":"c0000000-0000-0000-0000-000000000001",)"
    R"("run":"0a1b2c3d-0000-4000-8000-00000000000b","schema":"velmora.broadcast.control.v1","sid":42,)"
    R"("viewer":987654321,"viewerEpoch":9})";

// Replaces the first occurrence only. If the text to replace is missing, the test fails, so a case
// cannot pass unnoticed on an unaltered message.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

AppleBroadcastControlResult<Request> readRequest(const std::string& text, std::uint64_t now = 20 * second,
                                                 const UUID& forRun = run) {
  return AppleBroadcastControl::request(asBytes(text), owner, forRun, now);
}

TEST(AppleBroadcastControl, MessagesAreByteExact) {
  EXPECT_EQ(asText(*AppleBroadcastControl::encode(request())), canonicalRequest);
  // The last field, the publication, is null, as it is in a decision read from bytes.
  AppleBroadcastApprovalDecision decision{request(), true, numbered(0xE0), numbered(0xE1), numbered(0xE2), nullptr};
  const std::string expected =
      R"({"allow":true,"deadline":40000000000,"decision":"c0000000-0000-0000-0000-0000000000e2",)"
      R"("foregroundEpoch":"c0000000-0000-0000-0000-0000000000e0","host":123456789,"hostEpoch":7,)"
      R"("issued":10000000000,"kind":"approval.decision","owner":"0a1b2c3d-0000-4000-8000-00000000000a",)"
      R"("presentation":"c0000000-0000-0000-0000-0000000000e1","request":"c0000000-0000-0000-0000-000000000001",)"
      R"("run":"0a1b2c3d-0000-4000-8000-00000000000b","schema":"velmora.broadcast.control.v1","sid":42,)"
      R"("viewer":987654321,"viewerEpoch":9})";
  EXPECT_EQ(asText(*AppleBroadcastControl::encode(decision)), expected);
  EXPECT_EQ(AppleBroadcastControl::requestKeys().size(), 12u);
  // A decision has the 12 request keys plus allow, decision, foregroundEpoch and presentation.
  EXPECT_EQ(AppleBroadcastControl::decisionKeys().size(), 16u);

  auto read = AppleBroadcastControl::decision(asBytes(expected), owner, run, 20 * second);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, decision);
  // The permission to send is not part of the message, so whoever reads a decision does not
  // receive it.
  EXPECT_FALSE(read->publication);
  EXPECT_EQ(readRequest(canonicalRequest), request());
}

TEST(AppleBroadcastControl, RequestReadingVectors) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Error> error;  // none: accepted
  };
  const std::string c = canonicalRequest;
  // The limits are 2^53 - 1 for epochs and 2^32 - 1 for the sid, each tested with the next value
  // too. Numbers have to be plain digits: 5.0 and 1e3 are refused although their values are whole.
  // Reordered keys, an added space or an escaped character are still valid JSON and are refused
  // because the bytes differ from the canonical form.
  const Case cases[] = {
      {"window of exactly 30 s", replaced(c, "40000000000", "40000000000"), std::nullopt},
      {"window 1 ns over 30 s", replaced(c, "40000000000", "40000000001"), Error::invalidMessage},
      {"deadline equal to issued", replaced(c, "40000000000", "10000000000"), Error::invalidMessage},
      {"largest epoch", replaced(c, "\"hostEpoch\":7", "\"hostEpoch\":9007199254740991"), std::nullopt},
      {"epoch 2^53", replaced(c, "\"hostEpoch\":7", "\"hostEpoch\":9007199254740992"), Error::invalidMessage},
      {"epoch 0", replaced(c, "\"viewerEpoch\":9", "\"viewerEpoch\":0"), Error::invalidMessage},
      {"sid 0", replaced(c, "\"sid\":42", "\"sid\":0"), Error::invalidMessage},
      {"largest sid", replaced(c, "\"sid\":42", "\"sid\":4294967295"), std::nullopt},
      {"sid over 32 bits", replaced(c, "\"sid\":42", "\"sid\":4294967296"), Error::invalidMessage},
      {"negative sid", replaced(c, "\"sid\":42", "\"sid\":-1"), Error::invalidMessage},
      {"sid as 5.0", replaced(c, "\"sid\":42", "\"sid\":5.0"), Error::invalidMessage},
      {"sid as 1e3", replaced(c, "\"sid\":42", "\"sid\":1e3"), Error::invalidMessage},
      {"sid as text", replaced(c, "\"sid\":42", "\"sid\":\"42\""), Error::invalidMessage},
      {"sid as true", replaced(c, "\"sid\":42", "\"sid\":true"), Error::invalidMessage},
      {"8-digit host", replaced(c, "\"host\":123456789", "\"host\":99999999"), Error::invalidMessage},
      {"host equal to viewer", replaced(c, "\"host\":123456789", "\"host\":987654321"), Error::invalidMessage},
      {"upper-case UUID", replaced(c, "0a1b2c3d-0000-4000-8000-00000000000a", "0A1B2C3D-0000-4000-8000-00000000000A"),
       Error::invalidMessage},
      {"key added", replaced(c, "\"viewerEpoch\":9}", "\"viewerEpoch\":9,\"x\":1}"), Error::invalidMessage},
      {"key missing", replaced(c, ",\"viewerEpoch\":9}", "}"), Error::invalidMessage},
      {"space after a colon", replaced(c, "\"sid\":42", "\"sid\": 42"), Error::invalidMessage},
      {"trailing line feed", c + "\n", Error::invalidMessage},
      {"keys out of order", replaced(replaced(c, "\"sid\":42,", ""), "\"run\":", "\"sid\":42,\"run\":"),
       Error::invalidMessage},
      {"duplicate key", replaced(c, "\"sid\":42", "\"sid\":41,\"sid\":42"), Error::invalidMessage},
      {"another schema", replaced(c, "control.v1", "control.v2"), Error::invalidMessage},
      {"a decision's kind", replaced(c, "approval.request", "approval.decision"), Error::invalidMessage},
      {"escaped character", replaced(c, "approval.request", "approval\\u002erequest"), Error::invalidMessage},
      {"not an object", "[]", Error::invalidMessage},
      {"empty", "", Error::invalidMessage},
      {"over 4096 bytes", c + std::string(4097 - c.size(), ' '), Error::invalidMessage},
  };
  for (const auto& k : cases) {
    const auto result = readRequest(k.text);
    if (k.error) {
      EXPECT_EQ(result, std::unexpected(*k.error)) << k.name;
    } else {
      EXPECT_TRUE(result) << k.name;
    }
  }
  // The message itself is well formed here, so scope and time have errors of their own. The time
  // range includes the issue time of 10 s and excludes the deadline of 40 s.
  EXPECT_EQ(readRequest(c, 20 * second, numbered(9)), std::unexpected(Error::wrongScope)) << "another run";
  EXPECT_EQ(readRequest(c, 40 * second), std::unexpected(Error::expired)) << "at the deadline";
  EXPECT_EQ(readRequest(c, 10 * second - 1), std::unexpected(Error::expired)) << "before issue";
  EXPECT_TRUE(readRequest(c, 10 * second)) << "at issue";
}

TEST(AppleBroadcastControl, DecisionReadingVectors) {
  AppleBroadcastApprovalDecision decision{request(), false, numbered(0xE0), numbered(0xE1), numbered(0xE2), nullptr};
  const std::string text(asText(*AppleBroadcastControl::encode(decision)));
  auto read = [&](const std::string& t) { return AppleBroadcastControl::decision(asBytes(t), owner, run, 20 * second); };
  EXPECT_EQ(read(text)->allow, false);
  // Only a JSON true or false counts as an answer; 1 and null are not converted.
  EXPECT_EQ(read(replaced(text, "\"allow\":false", "\"allow\":1")), std::unexpected(Error::invalidMessage));
  EXPECT_EQ(read(replaced(text, "\"allow\":false", "\"allow\":null")), std::unexpected(Error::invalidMessage));
  EXPECT_EQ(read(replaced(text, "-0000000000e1", "-0000000000E1")), std::unexpected(Error::invalidMessage));
  EXPECT_EQ(read(replaced(text, "\"allow\":false,", "")), std::unexpected(Error::invalidMessage));
  EXPECT_EQ(read(canonicalRequest), std::unexpected(Error::invalidMessage)) << "a request is no decision";
  // The expected owner differs while the message is intact, which gives wrongScope instead of
  // invalidMessage.
  EXPECT_EQ(AppleBroadcastControl::decision(asBytes(text), numbered(3), run, 20 * second),
            std::unexpected(Error::wrongScope));
}

// The gate on a clock the test moves, with a foreground switch.
struct GateFixture {
  GateFixture() {
    // The gate's own clock and the clock of its message permissions both read now, so moving one
    // value ages requests and decisions together.
    gate = *Gate::make(
        owner, run, [this] { return foreground.load(); }, [this] { return now.load(); },
        AppleBroadcastMessageClock::supplied([this] { return now.load(); }));
  }
  std::atomic<std::uint64_t> now{20 * second};
  std::atomic<bool> foreground{true};
  // Declared last and so destroyed first, because its callbacks read the two values above.
  std::unique_ptr<Gate> gate;
};

TEST(AppleBroadcastForegroundApprovalGate, ADecisionIsSendableUntilItsDeadline) {
  GateFixture f;
  auto shown = f.gate->present(request());
  ASSERT_TRUE(shown);
  auto decision = f.gate->decide(*shown, true);
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->allow);
  EXPECT_EQ(decision->foregroundEpoch, f.gate->epoch());
  EXPECT_EQ(decision->presentationID, shown->id);
  EXPECT_TRUE(decision->canPublish());
  EXPECT_TRUE(decision->messageAuthorization());
  // The message it carries reads back as the same decision.
  auto read = AppleBroadcastControl::decision(*AppleBroadcastControl::encode(*decision), owner, run, f.now);
  // The gate's decision carries a publication and the one read back does not, so equality covers
  // only the message's content.
  EXPECT_EQ(read, *decision);

  // The last nanosecond before the deadline still counts; the deadline itself does not.
  f.now = 40 * second - 1;
  EXPECT_TRUE(decision->canPublish());
  f.now = 40 * second;
  EXPECT_FALSE(decision->canPublish());
  // Turning the clock back to a valid time does not revive the permission, because the failed
  // check at 40 s has already ended it.
  f.now = 30 * second;
  EXPECT_FALSE(decision->canPublish()) << "an expired token stays expired";

  EXPECT_EQ(f.gate->decide(*shown, false), std::unexpected(Error::wrongScope)) << "already answered";
  // Answering uses up the request as well as the presentation, so it cannot be shown a second
  // time.
  EXPECT_EQ(f.gate->present(request()), std::unexpected(Error::alreadyUsed));
}

TEST(AppleBroadcastForegroundApprovalGate, ARepresentedRequestKeepsOnlyTheLatestPresentation) {
  GateFixture f;
  auto first = *f.gate->present(request());
  auto second = *f.gate->present(request());
  // Each presentation gets a new id even for an identical request, which is how the gate tells the
  // outdated one apart.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(f.gate->decide(first, true), std::unexpected(Error::wrongScope));
  auto forged = second;
  // The id is the current one but the viewer was changed, so the gate has to compare the request
  // too and not just the id.
  forged.request.viewer = 111111111;
  EXPECT_EQ(f.gate->decide(forged, true), std::unexpected(Error::wrongScope)) << "same id, other request";
  // The two refused attempts did not use up the valid presentation.
  auto decided = f.gate->decide(second, false);
  ASSERT_TRUE(decided);

  // The next presentation withdraws the decision still pending.
  ASSERT_TRUE(f.gate->present(request(2)));
  EXPECT_FALSE(decided->canPublish());
  EXPECT_FALSE(decided->messageAuthorization());
}

TEST(AppleBroadcastForegroundApprovalGate, LosingTheForegroundWithdrawsEverythingOfThatPeriod) {
  // Covers both ways a period can end: the gate finds the foreground gone when it is next used, or
  // it is told directly.
  for (bool noticedByTheGate : {false, true}) {
    GateFixture f;
    auto decided = *f.gate->decide(*f.gate->present(request(1)), true);
    auto shown = *f.gate->present(request(2));
    const auto pending = *f.gate->decide(shown, true);
    auto waiting = *f.gate->present(request(3));
    const UUID epoch = f.gate->epoch();
    if (noticedByTheGate) {
      f.foreground = false;
      // This call is what makes the gate notice. The flag is set back right after it, so the later
      // checks show that the loss lasts even though the foreground has returned.
      EXPECT_EQ(f.gate->present(request(4)), std::unexpected(Error::notForeground));
      f.foreground = true;
    } else {
      f.gate->invalidateForeground();
    }
    // A new epoch marks the new period, so presentations made under the old one no longer match.
    EXPECT_NE(f.gate->epoch(), epoch);
    EXPECT_FALSE(decided.canPublish()) << noticedByTheGate;
    EXPECT_FALSE(pending.canPublish()) << noticedByTheGate;
    // This request was shown but not answered. It is refused as wrongScope, not notForeground,
    // because the foreground is back by now.
    EXPECT_EQ(f.gate->decide(waiting, true), std::unexpected(Error::wrongScope)) << noticedByTheGate;
    // A new period decides new requests again.
    auto again = f.gate->decide(*f.gate->present(request(5)), true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->canPublish());
  }
}

TEST(AppleBroadcastForegroundApprovalGate, SixtyFourDecisionsThenExhaustedAndStopRetires) {
  GateFixture f;
  // Allowed and refused requests alternate, and both count towards the limit of 64.
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(f.gate->decide(*f.gate->present(request(i)), i % 2 == 0)) << i;
  EXPECT_EQ(f.gate->present(request(65)), std::unexpected(Error::exhausted));
  // Even when the gate is exhausted, a request that was already decided is reported as
  // alreadyUsed.
  EXPECT_EQ(f.gate->present(request(64)), std::unexpected(Error::alreadyUsed));

  GateFixture g;
  auto shown = *g.gate->present(request());
  Request other = request(2);
  other.run = numbered(7);
  EXPECT_EQ(g.gate->present(other), std::unexpected(Error::wrongScope));
  g.now = 40 * second;
  EXPECT_EQ(g.gate->present(request(3)), std::unexpected(Error::expired));
  // Back inside the window, so that the errors after stop come from the stop and not from the
  // deadline.
  g.now = 20 * second;
  g.gate->stop();
  EXPECT_EQ(g.gate->present(request(4)), std::unexpected(Error::retired));
  // A presentation made before the stop is no longer answered either.
  EXPECT_EQ(g.gate->decide(shown, true), std::unexpected(Error::retired));
}

TEST(AppleBroadcastForegroundApprovalGate, DiscardingTheGateWithdrawsItsDecision) {
  GateFixture f;
  auto decided = *f.gate->decide(*f.gate->present(request()), true);
  // The decision outlives its gate and can still be asked; it then answers that it may not be
  // published.
  f.gate.reset();
  EXPECT_FALSE(decided.canPublish());
}

struct InboxFixture {
  InboxFixture() {
    inbox = *AppleBroadcastApprovalInbox::make(
        owner, run, 123456789, [this] { return now.load(); },
        [this](const Request& r) {
          // Counts the calls, so a test can show that the inbox asks this question only after its
          // own checks of the request.
          ++asked;
          // Lets a test call the inbox again in the middle of receive, so the inbox has to allow
          // such a call while it waits for this answer.
          if (during) during();
          return current.load() && r.sessionID == 42;
        });
  }
  // Builds the answer bytes without a gate. The ids are made up, and the inbox accepts them
  // because it matches the request inside the decision.
  Bytes answer(const Request& r, bool allow = true) {
    return *AppleBroadcastControl::encode(
        AppleBroadcastApprovalDecision{r, allow, numbered(0xE0), numbered(0xE1), numbered(0xE2), nullptr});
  }
  std::atomic<std::uint64_t> now{20 * second};
  std::atomic<bool> current{true};
  std::atomic<int> asked{0};
  std::function<void()> during;
  std::unique_ptr<AppleBroadcastApprovalInbox> inbox;
};

TEST(AppleBroadcastApprovalInbox, TakesOneDecisionForTheRequestAsked) {
  InboxFixture f;
  auto sent = f.inbox->submit(request());
  ASSERT_TRUE(sent);
  EXPECT_EQ(asText(*sent), canonicalRequest);
  EXPECT_EQ(f.inbox->pending(), request());

  Request changed = request();
  // The request id stays the same and one other field changes, so the inbox has to compare the
  // whole request.
  changed.viewerEpoch = 10;
  EXPECT_EQ(f.inbox->receive(f.answer(changed)), std::unexpected(Error::wrongScope)) << "another request";
  EXPECT_EQ(f.inbox->receive(f.answer(request(2))), std::unexpected(Error::wrongScope)) << "not asked";
  EXPECT_EQ(f.asked, 0) << "current is asked only for the request asked";

  auto decision = f.inbox->receive(f.answer(request(), false));
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->allow);
  // A refusal settles the request just as an approval does: nothing stays pending, and neither a
  // second answer nor a new submission is accepted.
  EXPECT_FALSE(f.inbox->pending());
  EXPECT_EQ(f.inbox->receive(f.answer(request())), std::unexpected(Error::alreadyUsed));
  EXPECT_EQ(f.inbox->submit(request()), std::unexpected(Error::alreadyUsed));
}

TEST(AppleBroadcastApprovalInbox, RefusesStaleOrNoLongerCurrentDecisions) {
  InboxFixture f;
  ASSERT_TRUE(f.inbox->submit(request()));
  f.now = 40 * second;
  EXPECT_EQ(f.inbox->receive(f.answer(request())), std::unexpected(Error::expired));
  // Back in time and so no longer expired; the next refusal comes from the current check alone.
  f.now = 20 * second;
  f.current = false;
  EXPECT_EQ(f.inbox->receive(f.answer(request())), std::unexpected(Error::wrongScope));
  f.current = true;
  // Replaced while `current` was being asked.
  f.during = [&] {
    f.during = nullptr;
    ASSERT_TRUE(f.inbox->submit(request(2)));
  };
  // The callback ran, so the two refusals before it had left request 1 pending. It still answers
  // yes, but request 2 has taken the place meanwhile, so the inbox has to look at its pending
  // request again after asking.
  EXPECT_EQ(f.inbox->receive(f.answer(request())), std::unexpected(Error::wrongScope));
  EXPECT_EQ(f.inbox->pending(), request(2));
  f.inbox->cancel();
  EXPECT_EQ(f.inbox->receive(f.answer(request(2))), std::unexpected(Error::wrongScope));
  // Cancelling drops a request without using it up, so the same one may be submitted and answered
  // later.
  ASSERT_TRUE(f.inbox->submit(request(2)));
  EXPECT_TRUE(f.inbox->receive(f.answer(request(2))));
}

TEST(AppleBroadcastApprovalInbox, SubmissionLimits) {
  InboxFixture f;
  Request otherHost = request();
  otherHost.host = 111111111;
  EXPECT_EQ(f.inbox->submit(otherHost), std::unexpected(Error::wrongScope));
  Request otherOwner = request();
  otherOwner.owner = numbered(5);
  EXPECT_EQ(f.inbox->submit(otherOwner), std::unexpected(Error::wrongScope));
  // At 5 s the request, issued at 10 s, lies in the future, and that too is reported as expired.
  f.now = 5 * second;
  EXPECT_EQ(f.inbox->submit(request()), std::unexpected(Error::expired));
  f.now = 20 * second;
  // Each request is answered before the next is submitted, so the limit reached here is a total
  // over the inbox's life and not a number of requests waiting at once.
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(f.inbox->submit(request(i))) << i;
    ASSERT_TRUE(f.inbox->receive(f.answer(request(i)))) << i;
  }
  EXPECT_EQ(f.inbox->submit(request(65)), std::unexpected(Error::exhausted));
  f.inbox->stop();
  // After stop the inbox answers retired first: request 66 would otherwise be over the limit, and
  // request 1 was already answered.
  EXPECT_EQ(f.inbox->submit(request(66)), std::unexpected(Error::retired));
  EXPECT_EQ(f.inbox->receive(f.answer(request(1))), std::unexpected(Error::retired));
}

}  // namespace
}  // namespace velmora
