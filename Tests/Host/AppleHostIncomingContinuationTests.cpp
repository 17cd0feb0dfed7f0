/*
 * Checks how the host carries one manual approval over to a later session of the same viewer.
 * After setScope, manualApproval stores the approval, acknowledgement issues its token, activity
 * reports the running session, and lost or a reconnecting peerEnd makes it resumable. consume then
 * moves the approval to the new prompt, from which the cycle repeats. Calls out of this order, or
 * reports that do not fit the approval, leave nothing to resume.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using enum SessionRouteMode;
using Error = AppleApprovalResumeError;

constexpr std::uint32_t kHost = 987654321;
constexpr std::uint32_t kViewer = 123456789;
constexpr std::uint64_t kEpoch = 3;

// Each call draws a new UUID, so a test that means the same prompt again has to pass the same
// object.
KeloIncomingPrompt prompt(std::uint32_t session, SessionRouteMode route, std::uint32_t viewer = kViewer,
                          std::uint32_t host = kHost) {
  return {*UUID::random(), session, viewer, host, route};
}

// Only the two flags vary between tests; the activity check compares them with what was approved.
KeloIncomingActivity sending(bool inputEnabled, bool cleanupIncomplete = false) {
  return KeloIncomingActivity::sending({1280, 720, 0, 1, inputEnabled, cleanupIncomplete});
}

class ContinuationTest : public ::testing::Test {
 public:
  // Registration has to come first: without a scope an approval is not kept, as
  // NothingIsHeldBeforeRegistration shows.
  void SetUp() override { continuation.setScope(kHost, kEpoch); }

  // Approves the prompt, acknowledges it, reports a frame and the loss; returns its token.
  std::string approveAndLose(const KeloIncomingPrompt& approved, bool input = false) {
    // The input flag goes into both the approval and the activity. If they differed, the activity
    // would clear the approval and the loss would find nothing.
    continuation.manualApproval(approved, input);
    auto ack = continuation.acknowledgement(approved);
    EXPECT_TRUE(ack);
    continuation.activity(sending(input), approved);
    EXPECT_TRUE(continuation.lost(approved));
    // A fatal assertion cannot be used in a function that returns a value, so a failed
    // acknowledgement yields an empty token instead of being dereferenced.
    return ack ? *ack->findString("token") : std::string();
  }

  AppleHostResumeRequest resumeRequest(const KeloIncomingPrompt& next, std::uint32_t previous,
                                       const std::string& token) {
    AppleHostResumeRequest request{next, JSONValue::Object{}};
    // Refers to the object inside the request, so the members added below land in the request
    // itself.
    auto& proof = *request.proof->asObject();
    proof["version"] = 2;
    proof["previousSessionId"] = previous;
    proof["token"] = token;
    return request;
  }

  ManualClock clock;
  // The resume state is handed over to the continuation, so these tests reach it only through the
  // continuation's own calls.
  AppleHostIncomingContinuation continuation{std::make_unique<AppleHostApprovalResume>(clock)};
};

TEST_F(ContinuationTest, NothingIsHeldBeforeRegistration) {
  AppleHostIncomingContinuation unregistered;
  auto first = prompt(10, direct);
  // The call reports nothing; that the approval was not kept shows only in the checks that follow.
  unregistered.manualApproval(first, true);
  EXPECT_EQ(unregistered.acknowledgement(first), std::unexpected(Error::wrongScope));
  EXPECT_FALSE(unregistered.inputRequested(first));
  // The authorization can be built without a scope; it is bind that turns it down.
  auto authorization = KeloIncomingAuthorization::approved(first, true, "");
  EXPECT_EQ(unregistered.bind(*authorization), std::unexpected(Error::wrongScope));
}

TEST_F(ContinuationTest, ResumesTwiceOnLaterRoutes) {
  auto first = prompt(10, direct);
  auto token = approveAndLose(first, true);
  auto second = prompt(11, tcpPunch);
  ASSERT_TRUE(continuation.consume(resumeRequest(second, 10, token)));
  // The second prompt never had a manual approval. Its input permission came over from the first
  // one through consume, which is also why bind accepts it.
  EXPECT_TRUE(continuation.inputRequested(second));
  auto authorization = KeloIncomingAuthorization::approved(second, true, "");
  EXPECT_TRUE(continuation.bind(*authorization));

  auto secondToken = *continuation.acknowledgement(second)->findString("token");
  EXPECT_NE(secondToken, token);
  continuation.activity(sending(true), second);
  ASSERT_TRUE(continuation.lost(second));
  auto third = prompt(12, relay);
  // The proof names session 11, not 10: each resume is proved against the session directly before
  // it.
  ASSERT_TRUE(continuation.consume(resumeRequest(third, 11, secondToken)));

  auto thirdToken = *continuation.acknowledgement(third)->findString("token");
  continuation.activity(sending(true), third);
  ASSERT_TRUE(continuation.lost(third));
  // Session 12 already runs on relay, so there is no later route to move to, and both resumes are
  // spent.
  EXPECT_FALSE(continuation.consume(resumeRequest(prompt(13, relay), 12, thirdToken)));
}

TEST_F(ContinuationTest, RefusedResumes) {
  auto first = prompt(10, direct);
  continuation.manualApproval(first, false);
  const auto early = *continuation.acknowledgement(first)->findString("token");
  // Acknowledged but not reported lost.
  EXPECT_FALSE(continuation.consume(resumeRequest(prompt(11, tcpPunch), 10, early)));

  auto token = approveAndLose(first);
  // Apart from the last entry the token is correct, so each refusal comes from the prompt: its
  // viewer, host, session id or route.
  const AppleHostResumeRequest refused[] = {
      resumeRequest(prompt(11, tcpPunch, 111111111), 10, token),    // another viewer
      resumeRequest(prompt(11, tcpPunch, kViewer, 222222222), 10, token),  // another host
      resumeRequest(prompt(10, tcpPunch), 10, token),               // a session id already seen
      resumeRequest(prompt(11, direct), 10, token),                  // not a later route
      {prompt(11, tcpPunch), std::nullopt},                          // no proof
  };
  for (const auto& request : refused) EXPECT_FALSE(continuation.consume(request));
  // A correct request still follows within the deadline.
  EXPECT_TRUE(continuation.consume(resumeRequest(prompt(11, tcpPunch), 10, token)));
}

TEST_F(ContinuationTest, ViewerEnds) {
  auto first = prompt(10, direct);
  continuation.manualApproval(first, false);
  // Before the acknowledgement a reconnecting end still clears.
  EXPECT_TRUE(continuation.peerEnd(kViewer, 10, true));
  EXPECT_FALSE(continuation.inputRequested(first) || continuation.acknowledgement(first));

  continuation.manualApproval(first, false);
  auto token = *continuation.acknowledgement(first)->findString("token");
  continuation.activity(sending(false), first);
  EXPECT_FALSE(continuation.peerEnd(kViewer, 99, true));  // another session
  // Without the restart the proof would come 40 + 44 = 84 s after the acknowledgement, far beyond
  // the limit. No call to lost is needed, since the reconnecting end takes its place.
  clock.advance(40s);
  EXPECT_TRUE(continuation.peerEnd(kViewer, 10, true));
  clock.advance(44s);  // the 45 s restarted at the end
  EXPECT_TRUE(continuation.consume(resumeRequest(prompt(11, tcpPunch), 10, token)));

  auto other = prompt(20, direct);
  continuation.manualApproval(other, false);
  ASSERT_TRUE(continuation.acknowledgement(other));
  // An end without the reconnecting flag drops the approval even though it was acknowledged.
  EXPECT_TRUE(continuation.peerEnd(kViewer, 20, false));
  EXPECT_EQ(continuation.acknowledgement(other), std::unexpected(Error::wrongScope));
}

TEST_F(ContinuationTest, ActivityThatContradictsTheApprovalClears) {
  auto first = prompt(10, direct);
  continuation.manualApproval(first, true);
  ASSERT_TRUE(continuation.acknowledgement(first));
  // Input was approved but the session runs without it, so the approval is dropped and the loss
  // has nothing to keep.
  continuation.activity(sending(false), first);
  EXPECT_FALSE(continuation.lost(first));

  continuation.manualApproval(first, true);
  ASSERT_TRUE(continuation.acknowledgement(first));
  // Input matches this time; the unfinished cleanup alone is enough to clear.
  continuation.activity(sending(true, true), first);
  EXPECT_FALSE(continuation.lost(first));

  // Without input in the approval, a session without input is what was approved.
  continuation.manualApproval(first, false);
  ASSERT_TRUE(continuation.acknowledgement(first));
  continuation.activity(sending(false), first);
  EXPECT_TRUE(continuation.lost(first));
}

TEST_F(ContinuationTest, ANewScopeEndsTheApproval) {
  auto first = prompt(10, direct);
  auto token = approveAndLose(first);
  // Only the epoch changes. The same host, token and route would be accepted within the old scope.
  continuation.setScope(kHost, kEpoch + 1);
  EXPECT_FALSE(continuation.consume(resumeRequest(prompt(11, tcpPunch), 10, token)));
}

TEST(ContinuationACK, Validation) {
  const std::string token(64, 'a');
  // Lays the changes over a valid object, so each check below differs from an accepted one in a
  // single member.
  auto object = [&](JSONValue::Object changes) {
    JSONValue::Object value{{"version", 2}, {"previousSessionId", 10}, {"token", token}, {"ttlMs", 45000}};
    for (auto& [key, member] : changes) value[key] = member;
    return JSONValue(value);
  };
  EXPECT_TRUE(AppleIncomingContinuation::validACK(object({}), 10));
  // Together with the two refusals below this fixes the range of ttlMs at 1 to 45000, both ends
  // included.
  EXPECT_TRUE(AppleIncomingContinuation::validACK(object({{"ttlMs", 1}}), 10));
  EXPECT_FALSE(AppleIncomingContinuation::validACK(object({{"extra", 1}}), 10));
  EXPECT_FALSE(AppleIncomingContinuation::validACK(object({{"ttlMs", 0}}), 10));
  EXPECT_FALSE(AppleIncomingContinuation::validACK(object({{"ttlMs", 45001}}), 10));
  // The object is unchanged and names session 10; only the expected session differs.
  EXPECT_FALSE(AppleIncomingContinuation::validACK(object({}), 11));
  EXPECT_FALSE(AppleIncomingContinuation::validACK(object({{"token", std::string(64, 'A')}}), 10));
}

}  // namespace
}  // namespace velmora
