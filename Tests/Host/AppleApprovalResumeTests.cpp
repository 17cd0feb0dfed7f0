/*
 * Exercises the exchange that lets a session continue under a new id after a loss: the host issues
 * a token with its approval, and the viewer sends it back once as proof on a later route. The host
 * and viewer sides are first driven alone with hand-built messages, then joined in a round trip,
 * and last driven through automatic recovery. On the host the usual order is approved, presented,
 * disconnected, consume; on the viewer it is receiveAcknowledgement, presented, disconnected,
 * takeRecovery. Time comes from a ManualClock, so a deadline passes only when a test advances it.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Engine/AppleAutomaticRecovery.hpp"
#include "KeloMacCore/Host/AppleApprovalResume.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Error = AppleApprovalResumeError;
using enum SessionRouteMode;

// Peer ids have nine digits; InvalidApprovalsKeepTheEarlierToken shows that ids with eight or ten
// digits are refused.
constexpr std::uint32_t kViewer = 123456789;
constexpr std::uint32_t kHost = 987654321;
constexpr std::uint64_t kGeneration = 7;

// Distinct well-formed tokens: "000...01", "000...02", ...
AppleResumeTokenSource countingTokens() {
  // The counter is held by a shared pointer so that it outlives this function and copies of the
  // lambda continue one sequence. Each source made here starts again at 1.
  auto next = std::make_shared<int>(0);
  return [next]() -> std::expected<std::string, Error> {
    std::string token(64, '0');
    auto digits = std::to_string(++*next);
    // Overwrites the tail, so the length stays 64: for 12 it replaces two characters from position
    // 62.
    token.replace(64 - digits.size(), digits.size(), digits);
    return token;
  };
}

// Builds a proof with exactly the three accepted keys. The lifetime belongs to the acknowledgement
// alone; RefusedProofs adds ttlMs here and expects a refusal.
JSONValue proofFor(std::uint32_t previous, const std::string& token) {
  return JSONValue::Object{{"version", 2}, {"previousSessionId", previous}, {"token", token}};
}

class HostResumeTest : public ::testing::Test {
 protected:
  // Approves session 10 on D and returns its token.
  std::string approve(SessionRouteMode route = direct) {
    auto ack = host.approved(kViewer, 10, kGeneration, route);
    EXPECT_TRUE(ack);
    return *ack->findString("token");
  }
  // Keeps refusal and error apart: a refused proof is a false value, while an error fails the test
  // at once and is not mistaken for a refusal.
  bool consume(std::uint32_t previous, std::uint32_t next, SessionRouteMode route, const JSONValue& proof) {
    auto result = host.consume(kViewer, previous, next, kGeneration, route, proof);
    EXPECT_TRUE(result);
    return result.value_or(false);
  }

  // Must stay above the host, which is constructed from it and has to see later advances.
  ManualClock clock;
  AppleHostApprovalResume host{clock, countingTokens()};
};

TEST_F(HostResumeTest, AcknowledgementObject) {
  auto ack = host.approved(kViewer, 10, kGeneration, direct);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(AppleApprovalResume::wellFormedToken(*ack->findString("token")));
  EXPECT_EQ(ack->findInteger("version"), 2);
  EXPECT_EQ(ack->findInteger("previousSessionId"), 10);
  EXPECT_EQ(ack->findInteger("ttlMs"), 45000);
  EXPECT_EQ(ack->asObject()->size(), 4u);

  // Approving the same session again hands out the same token with the time that is left, 45000 -
  // 1000 = 44000 ms. A different session id gets a new token.
  clock.advance(1s);
  auto again = host.approved(kViewer, 10, kGeneration, direct);
  EXPECT_EQ(*again->findString("token"), *ack->findString("token"));
  EXPECT_EQ(again->findInteger("ttlMs"), 44000);
  auto other = host.approved(kViewer, 11, kGeneration, direct);
  EXPECT_NE(*other->findString("token"), *ack->findString("token"));
}

TEST_F(HostResumeTest, InvalidApprovalsKeepTheEarlierToken) {
  const auto token = approve();
  struct Case {
    std::uint32_t peer, session;
    std::uint64_t generation;
  };
  // Each case breaks one argument: a peer id too short, one too long, session zero, generation
  // zero.
  for (const auto& c : {Case{99999999, 10, kGeneration}, Case{1000000000, 10, kGeneration}, Case{kViewer, 0, kGeneration},
                        Case{kViewer, 10, 0}}) {
    EXPECT_EQ(host.approved(c.peer, c.session, c.generation, direct), std::unexpected(Error::invalid));
  }
  // The refused calls returned errors, so only a successful resume with the first token shows that
  // it survived them.
  host.presented();
  host.disconnected();
  EXPECT_TRUE(consume(10, 11, tcpPunch, proofFor(10, token)));
}

TEST_F(HostResumeTest, TwoResumesOnStrictlyLaterRoutes) {
  auto token = approve();
  host.presented();
  host.disconnected();
  // Routes advance from direct to tcpPunch to relay, and a resume must move forward. This refusal
  // leaves the token usable, as the next line shows.
  EXPECT_FALSE(consume(10, 11, direct, proofFor(10, token)));  // same route
  EXPECT_TRUE(consume(10, 11, tcpPunch, proofFor(10, token)));
  EXPECT_FALSE(consume(10, 12, relay, proofFor(10, token)));  // single use

  // Session 11 needs its own acknowledgement to get a token for the next hop. It is never
  // presented here, so it can be resumed without a call to disconnected; a presented session could
  // not.
  auto ack = host.approved(kViewer, 11, kGeneration, tcpPunch);
  auto second = *ack->findString("token");
  EXPECT_NE(second, token);
  EXPECT_FALSE(consume(11, 12, tcpPunch, proofFor(11, second)));  // DP after DP
  EXPECT_TRUE(consume(11, 12, relay, proofFor(11, second)));

  auto third = *host.approved(kViewer, 12, kGeneration, relay)->findString("token");
  // One hop for each consumed proof: 10 to 11, then 11 to 12. The refused attempts in between are
  // not counted.
  EXPECT_EQ(host.hops(), 2);
  // Even a route after R would be the third resume.
  EXPECT_FALSE(host.canResume(kViewer, 12, 13, kGeneration, relay, proofFor(12, third)));
}

TEST_F(HostResumeTest, WindowCountsFromTheLoss) {
  struct Case {
    std::chrono::milliseconds after;
    bool accepted;
  };
  // The clock is shared by both rounds and never goes back, so each round builds its own host and
  // measures from its own approval.
  for (auto c : {Case{44s, true}, Case{45s, false}}) {
    AppleHostApprovalResume fresh{clock, countingTokens()};
    auto token = *fresh.approved(kViewer, 10, kGeneration, direct)->findString("token");
    // Half a minute passes before the loss. In the first round the proof is then used 30 + 44 = 74
    // s after the approval and still accepted, so the 45 s cannot be running from the approval.
    clock.advance(30s);
    fresh.presented();
    EXPECT_FALSE(fresh.canResume(kViewer, 10, 11, kGeneration, tcpPunch, proofFor(10, token)));  // still live
    fresh.disconnected();
    clock.advance(c.after);
    // Exactly 45 s is already too late. Comparing the whole result also makes an error fail the
    // second round, where a plain refusal is expected.
    EXPECT_EQ(fresh.consume(kViewer, 10, 11, kGeneration, tcpPunch, proofFor(10, token)), c.accepted)
        << c.after.count();
    if (c.accepted) {
      // The resume does not extend the deadline.
      EXPECT_EQ(fresh.remainingMilliseconds(), 1000u);
    }
  }
}

TEST_F(HostResumeTest, RefusedProofs) {
  auto token = approve();
  host.presented();
  host.disconnected();
  // The counting token starts with zeros, so changing its first character gives a string of the
  // right length whose only flaw is the capital letter.
  std::string upper = token;
  upper[0] = 'A';
  // A proof that is right in every member but carries one more; the set of keys has to match
  // exactly.
  JSONValue extraKey = proofFor(10, token);
  (*extraKey.asObject())["ttlMs"] = 1000;
  const JSONValue proofs[] = {
      extraKey,
      JSONValue::Object{{"version", 1}, {"previousSessionId", 10}, {"token", token}},
      proofFor(9, token),
      proofFor(10, upper),
      proofFor(10, token.substr(1)),
      proofFor(10, std::string(64, 'f')),
      JSONValue("token"),
  };
  // All of these run against the same armed token, so a refusal that spent or cleared it would
  // show up in the last line of the test.
  for (const auto& proof : proofs) EXPECT_FALSE(consume(10, 11, tcpPunch, proof));
  // Now the proof is correct and the surroundings are wrong: another viewer, another generation,
  // and a new session id equal to the old one.
  EXPECT_FALSE(host.consume(111111111, 10, 11, kGeneration, tcpPunch, proofFor(10, token)).value());
  EXPECT_FALSE(host.consume(kViewer, 10, 11, kGeneration + 1, tcpPunch, proofFor(10, token)).value());
  EXPECT_FALSE(consume(10, 10, tcpPunch, proofFor(10, token)));
  // After ten refusals the untouched proof still works, so a bad attempt cannot use up the resume
  // of the real viewer.
  EXPECT_TRUE(consume(10, 11, tcpPunch, proofFor(10, token)));
}

TEST(HostResume, FailedReplacementClearsTheToken) {
  ManualClock clock;
  int calls = 0;
  // The first token succeeds and the second call fails. That second call comes from consume, which
  // draws the replacement token itself and reports the failure instead of accepting the proof.
  AppleHostApprovalResume host{clock, [&]() -> std::expected<std::string, Error> {
                                 if (++calls == 1) return std::string(64, 'a');
                                 return std::unexpected(Error::randomFailed);
                               }};
  ASSERT_TRUE(host.approved(kViewer, 10, kGeneration, direct));
  host.presented();
  host.disconnected();
  EXPECT_EQ(host.consume(kViewer, 10, 11, kGeneration, tcpPunch, proofFor(10, std::string(64, 'a'))),
            std::unexpected(Error::randomFailed));
  // The old token is dropped too, so a failed draw ends resuming rather than leaving a proof that
  // could be presented again.
  EXPECT_FALSE(host.holdsToken());

  // A generator that repeats itself is unfit.
  AppleHostApprovalResume repeating{clock, [] { return std::expected<std::string, Error>(std::string(64, 'b')); }};
  ASSERT_TRUE(repeating.approved(kViewer, 10, kGeneration, direct));
  // Session 11 needs a new token, but the source returns the one already held. Accepting it would
  // revive an old proof, so this counts as a random failure and clears the state.
  EXPECT_EQ(repeating.approved(kViewer, 11, kGeneration, direct), std::unexpected(Error::randomFailed));
  EXPECT_FALSE(repeating.holdsToken());
}

TEST(ApprovalResumeTokens, ConstantTimeEqualityAndHex) {
  EXPECT_TRUE(KeloIncomingPolicy::equal("", ""));
  EXPECT_FALSE(KeloIncomingPolicy::equal("abc", "abcd"));
  EXPECT_FALSE(KeloIncomingPolicy::equal("abc", "abd"));
  // Only the digits are judged here, and 16 of them pass; a token must also have the full length,
  // which is why RefusedProofs turns down 63 digits.
  EXPECT_TRUE(AppleApprovalResume::lowerHex("0123456789abcdef"));
  EXPECT_FALSE(AppleApprovalResume::lowerHex("0A"));
  auto token = AppleApprovalResume::randomToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(AppleApprovalResume::wellFormedToken(*token));
}

// The viewer side, with a host that issues the tokens.
class ViewerResumeTest : public ::testing::Test {
 protected:
  SessionInitRequest request(std::uint32_t session, SessionRouteMode mode) {
    return *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), session, mode, "");
  }
  // Source and destination are swapped against request, since the answer travels from host to
  // viewer. Without a resume object the key is left out altogether, not set to null.
  GatewayEvent ack(std::uint32_t session, std::optional<JSONValue> resume) {
    JSONValue::Object data{{"kind", "session.init.ack"},
                           {"sessionId", session},
                           {"srcUniqueId", kHost},
                           {"destUniqueId", kViewer}};
    if (resume) data["approval_resume"] = *resume;
    return {"relay", data};
  }
  JSONValue resumeObject(std::uint32_t session, std::int64_t ttl, std::string token) {
    return JSONValue::Object{{"version", 2}, {"previousSessionId", session}, {"token", token}, {"ttlMs", ttl}};
  }
  std::uint64_t now() const { return AppleApprovalResume::milliseconds(clock); }

  // Tests also call this midway to get a fresh viewer state. The clock and the owner belong to the
  // fixture and carry over, so messages built earlier still match.
  void SetUp() override { viewer = *AppleViewerApprovalResume::make(owner, request(10, direct), kGeneration, clock); }

  ManualClock clock;
  UUID owner = *UUID::random();
  std::unique_ptr<AppleViewerApprovalResume> viewer;
};

TEST_F(ViewerResumeTest, InvalidAcknowledgementsEndTheState) {
  const std::string token(64, 'c');
  struct Case {
    const char* name;
    JSONValue resume;
    Error error;
  };
  // A valid lifetime and token are used wherever they are not the point, so each case has a single
  // defect.
  JSONValue fifthKey = resumeObject(10, 1000, token);
  (*fifthKey.asObject())["extra"] = 1;
  const Case cases[] = {
      {"ttl 0", resumeObject(10, 0, token), Error::invalid},
      {"ttl 45001", resumeObject(10, 45001, token), Error::invalid},
      {"fifth key", fifthKey, Error::invalid},
      {"other session", resumeObject(9, 1000, token), Error::invalid},
      {"upper case", resumeObject(10, 1000, std::string(64, 'C')), Error::invalid},
  };
  for (const auto& c : cases) {
    // A refused acknowledgement ends the state for good, so each case needs a new viewer;
    // otherwise later cases would meet one that had already ended.
    SetUp();
    EXPECT_EQ(viewer->receiveAcknowledgement(ack(10, c.resume), owner, kGeneration, now()),
              std::unexpected(c.error))
        << c.name;
    EXPECT_TRUE(viewer->ended()) << c.name;
  }
  SetUp();
  // Received 1 s ago with 1 s to live: already expired.
  clock.advance(1s);
  // The lifetime runs from the receipt time passed in, not from this call. now() - 1000 plus 1000
  // ms is the present moment, and a deadline just reached counts as expired.
  EXPECT_EQ(viewer->receiveAcknowledgement(ack(10, resumeObject(10, 1000, token)), owner, kGeneration, now() - 1000),
            std::unexpected(Error::expired));
}

TEST_F(ViewerResumeTest, ForeignAcknowledgementsChangeNothing) {
  const auto good = ack(10, resumeObject(10, 45000, std::string(64, 'c')));
  // The outer sessionId decides whether a message concerns this viewer. A message for session 11
  // is ignored with false, whereas one for session 10 whose resume object names session 9 is an
  // error in the test above.
  EXPECT_EQ(viewer->receiveAcknowledgement(ack(11, resumeObject(11, 45000, std::string(64, 'c'))), owner,
                                           kGeneration, now()),
            false);
  EXPECT_EQ(viewer->receiveAcknowledgement(good, *UUID::random(), kGeneration, now()), false);
  EXPECT_EQ(viewer->receiveAcknowledgement(good, owner, kGeneration + 1, now()), false);
  EXPECT_FALSE(viewer->ended());
  EXPECT_EQ(viewer->receiveAcknowledgement(good, owner, kGeneration, now()), true);
  // No token: the state ends quietly.
  SetUp();
  // The result is false as for a foreign message; only ended() tells the two apart.
  EXPECT_EQ(viewer->receiveAcknowledgement(ack(10, std::nullopt), owner, kGeneration, now()), false);
  EXPECT_TRUE(viewer->ended());
}

TEST_F(ViewerResumeTest, ProofIsTakenOnceAndDiesWithTheNextAcknowledgement) {
  ASSERT_EQ(viewer->receiveAcknowledgement(ack(10, resumeObject(10, 45000, std::string(64, 'c'))), owner,
                                           kGeneration, now()),
            true);
  viewer->presented(10);
  viewer->disconnected(10);
  // Asking for the same route again is refused without spending anything, so the request for
  // tcpPunch that follows succeeds.
  EXPECT_EQ(viewer->takeRecovery(owner, kGeneration, 11, direct), std::unexpected(Error::wrongScope));
  auto proof = viewer->takeRecovery(owner, kGeneration, 11, tcpPunch);
  ASSERT_TRUE(proof);
  EXPECT_TRUE((*proof)->scopeValid());
  auto wire = (*proof)->takeWireValue();
  ASSERT_TRUE(wire);
  // The wire value carries the old session id, 10, and leaves out ttlMs.
  EXPECT_EQ(*wire, proofFor(10, std::string(64, 'c')));
  EXPECT_EQ((*proof)->takeWireValue(), std::unexpected(Error::consumed));

  auto second = viewer->takeRecovery(owner, kGeneration, 12, relay);
  EXPECT_EQ(second, std::unexpected(Error::wrongScope));  // still awaiting the acknowledgement
  // The host repeats the spent token: refused.
  SetUp();
  viewer->receiveAcknowledgement(ack(10, resumeObject(10, 45000, std::string(64, 'c'))), owner, kGeneration, now());
  auto again = *viewer->takeRecovery(owner, kGeneration, 11, tcpPunch);
  // The recovery moved the viewer on to session 11, so this message is addressed correctly; its
  // only fault is the token already used for session 10.
  EXPECT_EQ(viewer->receiveAcknowledgement(ack(11, resumeObject(11, 45000, std::string(64, 'c'))), owner,
                                           kGeneration, now()),
            std::unexpected(Error::invalid));
  // This proof was never sent, yet it is void. The error is wrongScope and not consumed, because
  // the state behind it has ended.
  EXPECT_EQ(again->takeWireValue(), std::unexpected(Error::wrongScope));
}

// A host and a viewer through two losses: D, then DP, then R, and no third resume.
TEST(ApprovalResumeRoundTrip, RecoveryAcrossTwoLosses) {
  ManualClock clock;
  AppleHostApprovalResume host{clock};
  const UUID owner = *UUID::random();
  auto first = *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), 10, direct, "");
  auto recovery = *AppleAutomaticRecovery::make(owner, first, kGeneration, SessionRoutePolicy::automatic, clock);
  auto now = [&] { return AppleApprovalResume::milliseconds(clock); };
  // Passes the host's own approval object to the viewer side unchanged, so both ends have to agree
  // on its format. The host here draws random tokens.
  auto acknowledge = [&](std::uint32_t session, SessionRouteMode route) {
    JSONValue::Object data{{"kind", "session.init.ack"},
                           {"sessionId", session},
                           {"srcUniqueId", kHost},
                           {"destUniqueId", kViewer},
                           {"approval_resume", *host.approved(kViewer, session, kGeneration, route)}};
    return recovery->receiveAcknowledgement({"relay", data}, now());
  };

  ASSERT_EQ(acknowledge(10, direct), true);
  std::uint32_t session = 10;
  for (auto [next, route] : {std::pair{11u, tcpPunch}, std::pair{12u, relay}}) {
    recovery->presented(session);
    host.presented();
    clock.advance(5s);
    host.disconnected();
    // Only the host was told of the loss through disconnected; this side learns of it from the
    // failure passed here. The result can be an error, no plan, or a plan, hence the double check
    // below.
    auto plan = recovery->recover(AppleAutomaticRecoveryFailure::transportLost, session, next);
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->mode(), route);
    auto request = *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), next, route, "");
    // The plan adds the proof to the request's message, and it has to be the request for the
    // session and route that were planned.
    auto event = (*plan)->takeEvent(request, owner, kGeneration);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "relay");
    const JSONValue* proof = event->data.find("approval_resume");
    ASSERT_NE(proof, nullptr);
    EXPECT_EQ(host.consume(kViewer, session, next, kGeneration, route, *proof), true);
    // The new acknowledgement gives both sides the token for the next loss. Without it the viewer
    // would still be waiting and the second round could not start.
    ASSERT_EQ(acknowledge(next, route), true);
    session = next;
  }
  recovery->presented(session);
  // Two resumes are used up and relay is the last route. That is an ordinary end, so the answer is
  // no plan rather than an error.
  EXPECT_EQ(recovery->recover(AppleAutomaticRecoveryFailure::transportLost, session, 13), std::nullopt);
  EXPECT_FALSE(recovery->active());
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(SessionRoutePolicy::automatic, direct); }
  // Replaces the recovery with one that holds a real acknowledgement for session 10. With present
  // false it stays in the state before the first frame, where the deadline is already running.
  void start(SessionRoutePolicy policy, SessionRouteMode mode, bool present = true) {
    auto request = *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), 10, mode, "");
    recovery = *AppleAutomaticRecovery::make(owner, request, kGeneration, policy, clock);
    JSONValue::Object data{{"kind", "session.init.ack"},
                           {"sessionId", 10},
                           {"srcUniqueId", kHost},
                           {"destUniqueId", kViewer},
                           {"approval_resume", *host.approved(kViewer, 10, kGeneration, mode)}};
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(recovery->receiveAcknowledgement({"relay", data}, AppleApprovalResume::milliseconds(clock)), true);
    if (present) recovery->presented(10);
  }
  SessionInitRequest request(std::uint32_t session, SessionRouteMode mode) {
    return *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), session, mode, "");
  }

  ManualClock clock;
  AppleHostApprovalResume host{clock};
  UUID owner = *UUID::random();
  std::unique_ptr<AppleAutomaticRecovery> recovery;
};

TEST_F(RecoveryTest, FailuresWithoutRetry) {
  using enum AppleAutomaticRecoveryFailure;
  // A failure of a foreign session is ignored, while peerRejected for the own session ends the
  // recovery. After that even transportLost, which could otherwise be retried, yields nothing.
  EXPECT_EQ(recovery->recover(transportLost, 99, 11), std::nullopt);  // another session
  EXPECT_TRUE(recovery->active());
  EXPECT_EQ(recovery->recover(peerRejected, 10, 11), std::nullopt);
  EXPECT_FALSE(recovery->active());
  EXPECT_EQ(recovery->recover(transportLost, 10, 11), std::nullopt);

  // A policy fixed to one route has nowhere later to go, so the first loss ends it.
  start(SessionRoutePolicy::tcpPunch, tcpPunch);
  EXPECT_EQ(recovery->recover(transportLost, 10, 11), std::nullopt);
  EXPECT_FALSE(recovery->active());

  // The automatic policy has the same outcome once the session already runs on relay.
  start(SessionRoutePolicy::automatic, relay);
  EXPECT_EQ(recovery->recover(connectionTimeout, 10, 11), std::nullopt);
  EXPECT_FALSE(recovery->active());
}

TEST_F(RecoveryTest, LateRecoveryExpires) {
  // A session that never reached the screen keeps the acknowledgement's 45 s.
  start(SessionRoutePolicy::automatic, direct, false);
  clock.advance(45s);
  // Being too late is reported as an error, unlike the cases above where no retry was due, and it
  // ends the recovery as well.
  EXPECT_EQ(recovery->recover(AppleAutomaticRecoveryFailure::transportLost, 10, 11),
            std::unexpected(Error::expired));
  EXPECT_FALSE(recovery->active());
}

TEST_F(RecoveryTest, PlanRefusesAMismatchedRequestWithoutSpendingTheProof) {
  auto plan = recovery->recover(AppleAutomaticRecoveryFailure::transportLost, 10, 11);
  ASSERT_TRUE(plan && *plan);
  EXPECT_TRUE((*plan)->scopeValid());
  // The plan is bound to session 11, tcpPunch and the owner. Each of these three requests differs
  // in one of them and fails before the proof is touched, so the matching request still succeeds,
  // once.
  EXPECT_EQ((*plan)->takeEvent(request(12, tcpPunch), owner, kGeneration), std::unexpected(Error::wrongScope));
  EXPECT_EQ((*plan)->takeEvent(request(11, relay), owner, kGeneration), std::unexpected(Error::wrongScope));
  EXPECT_EQ((*plan)->takeEvent(request(11, tcpPunch), *UUID::random(), kGeneration),
            std::unexpected(Error::wrongScope));
  EXPECT_TRUE((*plan)->takeEvent(request(11, tcpPunch), owner, kGeneration));
  EXPECT_EQ((*plan)->takeEvent(request(11, tcpPunch), owner, kGeneration), std::unexpected(Error::consumed));
}

}  // namespace
}  // namespace velmora
