/*
 * Exercises the values and permits an incoming session depends on: activity and endpoint bounds,
 * relayed request parsing, the password policy, folder selections and the authorization that ties
 * grants to one prompt. The value tests go through factories and check what they refuse. The
 * authorization tests follow what binding, revoking or promoting does to grants and permits,
 * including ones obtained earlier. testPrompt supplies the prompt, and its session ID and route
 * matter: an acknowledgement or selection made for different ones is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "KeloMacCore/Admission/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Admission/HostTransportPermit.hpp"
#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Admission/MacHostPermit.hpp"
#include "KeloMacCore/Host/IncomingRequest.hpp"
#include "KeloMacCore/Host/KeloIncomingEndpoint.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

namespace velmora {
namespace {

// The fixed UUID makes two calls with the same route compare equal, as the state test needs.
// Session 77 is also the previousSessionId in the acknowledgement test, so the two numbers change
// together.
KeloIncomingPrompt testPrompt(SessionRouteMode route = SessionRouteMode::direct) {
  return KeloIncomingPrompt{UUID(UUID::Storage{1, 2, 3}), 77, 111222333, 444555666, route};
}

TEST(KeloIncomingActivityTest, SendingBounds) {
  using S = KeloIncomingActivity::Sending;
  // The refused rows each push one number past its bound: width 15 or 7681, height 4321, a display
  // count of 0 or 256. The display index counts from zero and must stay below the count, so
  // display 1 of 1 is refused, as is -1.
  struct Case {
    S sending;
    bool valid;
  } cases[] = {
      {{16, 4320, 0, 1}, true},   {{7680, 16, 0, 1}, true},   {{15, 4320, 0, 1}, false},
      {{16, 4321, 0, 1}, false},  {{16, 4320, 0, 0}, false},  {{16, 4320, 0, 256}, false},
      {{16, 4320, 1, 1}, false},  {{16, 4320, -1, 1}, false}, {{7681, 16, 0, 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeloIncomingActivity::sending(c.sending).valid(), c.valid)
        << c.sending.width << "x" << c.sending.height << " " << c.sending.display << "/" << c.sending.displays;
  }
  EXPECT_TRUE(KeloIncomingActivity::authenticated().valid());
  EXPECT_TRUE(KeloIncomingActivity::captureStarting().valid());
}

TEST(KeloIncomingEndpointTest, DirectAndRelayForms) {
  EXPECT_FALSE(KeloIncomingEndpoint::direct("0.0.0.0", "", 5000, false));
  EXPECT_FALSE(KeloIncomingEndpoint::direct("192.168.1.2", "", 0, false));
  EXPECT_FALSE(KeloIncomingEndpoint::direct("", "", 5000, false));
  EXPECT_FALSE(KeloIncomingEndpoint::direct("host.example", "", 5000, false));
  auto publicOnly = KeloIncomingEndpoint::direct("", "203.0.113.9", 5000, true);
  ASSERT_TRUE(publicOnly);
  EXPECT_FALSE(publicOnly->relayRoomID);

  // A room ID is made of digits, at most 120 of them: 12a and 121 ones fail, 120 sevens pass. The
  // relay host, its port and the last address are all required, and the calls after these blank
  // one at a time.
  EXPECT_FALSE(KeloIncomingEndpoint::relay("12a", "relay.example", 443, "10.0.0.2", false));
  EXPECT_FALSE(KeloIncomingEndpoint::relay(std::string(121, '1'), "relay.example", 443, "10.0.0.2", false));
  EXPECT_FALSE(KeloIncomingEndpoint::relay("123", "", 443, "10.0.0.2", false));
  EXPECT_FALSE(KeloIncomingEndpoint::relay("123", "relay.example", 0, "10.0.0.2", false));
  EXPECT_FALSE(KeloIncomingEndpoint::relay("123", "relay.example", 443, "", false));
  auto relay = KeloIncomingEndpoint::relay(std::string(120, '7'), "relay.example", 443, "10.0.0.2", false);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->port, 443);
  EXPECT_EQ(relay->publicIP, "");
  EXPECT_EQ(relay->relayPort, 443);
}

TEST(IncomingRequestTest, FieldsOfRelayedMessages) {
  EXPECT_FALSE(IncomingRequest::fields(GatewayEvent{"relay", JSONValue("[1,2]")}));
  EXPECT_FALSE(IncomingRequest::fields(GatewayEvent{"other", JSONValue(JSONValue::Object{{"a", 1}})}));
  auto parsed = IncomingRequest::fields(GatewayEvent{"relay", JSONValue(R"({"kind":"session.end"})")});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("kind"), JSONValue("session.end"));
  // Over-long text is refused before it is parsed: this one would parse.
  std::string padded = R"({"kind":")" + std::string(16'385 - 11, 'x') + R"("})";
  // The wrapper takes 11 characters, 9 before the filler and 2 after, so 16,374 x characters give
  // exactly 16,385. Asserting the size keeps a changed wrapper from quietly shortening the text
  // until it is no longer over-long.
  ASSERT_EQ(padded.size(), 16'385u);
  EXPECT_FALSE(IncomingRequest::fields(GatewayEvent{"relay", JSONValue(padded)}));
  EXPECT_EQ((IncomingRequest{111222333, 444555666, 7, SessionRouteMode::direct, ""}.key()), "111222333:444555666:7");
}

TEST(KeloIncomingStateTest, PromptOnlyWhileAwaitingApproval) {
  EXPECT_EQ(KeloIncomingState::awaitingApproval(testPrompt()).prompt(), testPrompt());
  EXPECT_FALSE(KeloIncomingState::preparing(testPrompt()).prompt());
  EXPECT_FALSE(KeloIncomingState::active(testPrompt(), KeloIncomingActivity::authenticated()).prompt());
}

// ------------------------------------------------------------------ policy

const std::string kPSK = KeloPasswordProof::pskHex("secret");

TEST(KeloIncomingPolicyTest, EmptyProofDependsOnConstruction) {
  // What an empty proof means depends on how the policy was built. With a fixed key or through
  // requiredPasswords it gives passwordRequired, even when the password list is empty; the
  // three-callback constructor lets it pass although a password exists.
  auto fixed = KeloIncomingPolicy::withPSK(kPSK);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->authenticate(""), KeloIncomingFailure::passwordRequired);
  KeloIncomingPolicy provided([] { return std::vector<std::string>{kPSK}; }, [] { return true; },
                              [] { return std::optional<std::string>("file:///home/user"); });
  EXPECT_EQ(provided.authenticate(""), std::nullopt);
  EXPECT_EQ(KeloIncomingPolicy::requiredPasswords([] { return std::vector<std::string>{}; }).authenticate(""),
            KeloIncomingFailure::passwordRequired);
  EXPECT_FALSE(KeloIncomingPolicy::withPSK(std::string(64, 'A')));
}

TEST(KeloIncomingPolicyTest, CandidatesAndProofs) {
  std::string upper = kPSK;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = KeloPasswordProof::pskHex("other");
  // One of the three entries survives: the uppercase copy fails on case, substr(1) leaves 63
  // characters instead of 64, and other is well formed. The lambda captures by reference, so these
  // strings must outlive the policy.
  KeloIncomingPolicy policy([&] { return std::vector<std::string>{upper, kPSK.substr(1), other}; }, {}, {});
  EXPECT_EQ(policy.candidates(), std::vector<std::string>{other});

  // Changing the last digit keeps the proof full-length lowercase hex, so authFailed comes from
  // the comparison and not from the format, and the comparison must reach the final character.
  std::string nearMiss = other;
  nearMiss.back() = nearMiss.back() == '0' ? '1' : '0';
  EXPECT_EQ(policy.authenticate(nearMiss), KeloIncomingFailure::authFailed);
  EXPECT_EQ(policy.authenticate(other), std::nullopt);
  EXPECT_TRUE(KeloIncomingPolicy::equal("", ""));
  EXPECT_FALSE(KeloIncomingPolicy::equal("ab", "abc"));
  EXPECT_EQ(policy.description().find(other), std::string::npos);
  EXPECT_NE(policy.description().find("passwordConfigured: true"), std::string::npos);
}

TEST(KeloIncomingPolicyTest, PasswordFolderMustBeAPlainFileURL) {
  const auto prompt = testPrompt();
  for (const char* url : {"file:///home/user", "file://localhost/home/user"}) {
    KeloIncomingPolicy policy({}, {}, [url] { return std::optional<std::string>(url); });
    const auto files = policy.passwordFiles(prompt);
    EXPECT_EQ(files.has_value(), std::string(url) == "file:///home/user") << url;
    if (files) {
      EXPECT_TRUE(files->writable());
    }
  }
}

TEST(KeloIncomingFileSelectionTest, AcceptsOnlyPlainFileURLs) {
  const auto prompt = testPrompt();
  // Each refused row breaks one rule: another scheme, a host, user information, a query, a
  // fragment, a missing scheme, an escape cut short, or %00, which decodes to a zero byte that
  // would end the path early in a C call.
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"file:///home/user/Shared", true}, {"file:/home/user", true},         {"FILE:///tmp/a%20b", true},
      {"http:///home/user", false},       {"file://server/share", false},    {"file://me@/home", false},
      {"file:///home?x=1", false},        {"file:///home#top", false},       {"/home/user", false},
      {"file:///bad%2", false},           {"file:///nul%00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeloIncomingFileSelection::make(prompt, c.url, true).has_value(), c.accepted) << c.url;
  }
  auto spaced = KeloIncomingFileSelection::make(prompt, "file:///tmp/a%20b", false);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->folder(), "/tmp/a b");
  EXPECT_EQ(spaced->description(), "KeloIncomingFileSelection(folder: <selected folder>, writable: false)");
  EXPECT_EQ(KeloIncomingFileSelection::make(prompt, "http://x/", true).error(), PSCDataError::invalidPath);
}

// ------------------------------------------------------------------ authorization

class AuthorizationTest : public ::testing::Test {
 protected:
  // The members below are built from prompt, and members initialize in declaration order, so
  // prompt must stay first.
  KeloIncomingPrompt prompt = testPrompt();
  std::shared_ptr<KeloIncomingAuthorization> permit = KeloIncomingAuthorization::approved(prompt, true, kPSK);
  KeloIncomingFileSelection selection = *KeloIncomingFileSelection::make(prompt, "file:///tmp", true);
};

TEST_F(AuthorizationTest, FilesBindOnceAndNotAfterWithdrawal) {
  // The first selection is final: binding an identical one again fails. A withdrawal made before
  // anything was bound is remembered too, so a selection that arrives later is refused.
  EXPECT_TRUE(permit->bindFiles(selection));
  EXPECT_FALSE(permit->bindFiles(selection));
  auto other = KeloIncomingAuthorization::approved(prompt, false, kPSK);
  other->revokeFiles();
  EXPECT_FALSE(other->bindFiles(selection));

  auto relayPrompt = prompt;
  relayPrompt.route = SessionRouteMode::relay;
  // Only the route differs here, direct in the authorization and relay in the selection, and that
  // alone is enough to refuse the binding.
  auto third = KeloIncomingAuthorization::approved(prompt, false, kPSK);
  EXPECT_FALSE(third->bindFiles(*KeloIncomingFileSelection::make(relayPrompt, "file:///tmp", true)));
}

TEST_F(AuthorizationTest, RevokePreservingContinuationKeepsTheLeaseButDropsIt) {
  auto lease = std::make_shared<AppleIncomingApprovalLease>();
  ASSERT_TRUE(permit->bindContinuation(lease));
  EXPECT_EQ(permit->bindContinuation(lease).error(), AppleApprovalResumeError::wrongScope);
  EXPECT_EQ(permit->withMediaPSK([](std::string_view psk) { return psk.size(); }), 64u);
  // The argument says whether the continuation survives. With true the lease stays active for its
  // other holder, here the test, while the authorization lets go of it; with false, as for second
  // below, the lease ends with the authorization.
  permit->revoke(true);
  EXPECT_TRUE(lease->active());
  EXPECT_FALSE(permit->holdsContinuation());
  EXPECT_EQ(permit->withMediaPSK([](std::string_view) {}).error(), KeloIncomingFailureError::revoked);

  auto second = KeloIncomingAuthorization::approved(prompt, true, kPSK);
  auto secondLease = std::make_shared<AppleIncomingApprovalLease>();
  ASSERT_TRUE(second->bindContinuation(secondLease));
  second->revoke(false);
  EXPECT_FALSE(secondLease->active());
}

TEST_F(AuthorizationTest, ContinuationACKNeedsALeaseAndTheRightSession) {
  const JSONValue ack(JSONValue::Object{{"version", 2}, {"previousSessionId", 77}, {"token", std::string(64, 'b')},
                                        {"ttlMs", 45000}});
  // The acknowledgement itself is well formed, so wrongScope comes from the missing lease. Once a
  // lease is bound, previousSessionId must equal the prompt's session 77, and 78 fails as invalid.
  EXPECT_EQ(permit->setContinuationACK(ack).error(), AppleApprovalResumeError::wrongScope);
  ASSERT_TRUE(permit->bindContinuation(std::make_shared<AppleIncomingApprovalLease>()));
  JSONValue foreign = ack;
  (*foreign.asObject())["previousSessionId"] = 78;
  EXPECT_EQ(permit->setContinuationACK(foreign).error(), AppleApprovalResumeError::invalid);
  ASSERT_TRUE(permit->setContinuationACK(ack));
  EXPECT_EQ(permit->continuationACK(), ack);
}

TEST_F(AuthorizationTest, PromotionRenewsOnlyGrantsTheUserKept) {
  ASSERT_TRUE(permit->bindFiles(selection));
  ASSERT_TRUE(permit->bindClipboard(KeloIncomingClipboardSelection(prompt, {})));
  // Files are withdrawn before the promotion and the clipboard is not, so promote treats the two
  // grants differently. fileGrant still returns the withdrawn grant, and promotion must leave that
  // same object in place: a fresh valid one would undo the user's withdrawal.
  permit->revokeFiles();
  const auto withdrawnFiles = permit->fileGrant();
  const auto oldClipboard = permit->clipboardGrant();
  ASSERT_TRUE(oldClipboard->claim(*permit));

  permit->promote(SessionRouteMode::relay);
  EXPECT_EQ(permit->route(), SessionRouteMode::relay);
  EXPECT_EQ(permit->fileGrant(), withdrawnFiles);
  EXPECT_FALSE(withdrawnFiles->valid());
  const auto renewed = permit->clipboardGrant();
  EXPECT_NE(renewed, oldClipboard);
  EXPECT_TRUE(renewed->claim(*permit));  // unclaimed, so the new route can claim it
}

TEST_F(AuthorizationTest, DescriptionHidesTheProof) {
  EXPECT_EQ(permit->description().find(kPSK), std::string::npos);
  EXPECT_NE(permit->description().find("<redacted>"), std::string::npos);
}

TEST_F(AuthorizationTest, HostPermitFollowsTheAuthorization) {
  const auto hostPermit = permit->hostPermit();
  EXPECT_TRUE(hostPermit.isValid());
  // Both bodies return true, so the false after the revocation comes from the permit and not from
  // the body.
  EXPECT_TRUE(hostPermit.performWithConsent([] { return true; }));
  permit->revoke(false);
  EXPECT_FALSE(hostPermit.isValid());
  EXPECT_FALSE(hostPermit.performWithConsent([] { return true; }));
}

TEST_F(AuthorizationTest, TransportPermitFollowsTheAuthorization) {
  // The scope callback reads this flag by reference, so it is declared before scoped and outlives
  // it. Flipping it changes what current() reports with no call on the authorization.
  std::atomic<bool> inScope = true;
  auto scoped = KeloIncomingAuthorization::scoped(prompt, true, kPSK, [&] { return inScope.load(); }, {});
  auto lease = std::make_shared<AppleIncomingApprovalLease>();
  ASSERT_TRUE(scoped->bindContinuation(lease));
  const auto transport = scoped->transportPermit();
  EXPECT_EQ(transport.sessionID, prompt.sessionID);
  EXPECT_TRUE(transport.inputRequested);
  EXPECT_EQ(transport.current(), HostTransportPermit::State::valid);
  inScope = false;
  EXPECT_EQ(transport.current(), HostTransportPermit::State::outOfScope);
  transport.endContinuation();
  EXPECT_FALSE(lease->active());
  // The flag is still false at this point, so the inactive result shows that a revocation outranks
  // being out of scope.
  transport.revoke(false);
  EXPECT_EQ(transport.current(), HostTransportPermit::State::inactive);
}

}  // namespace
}  // namespace velmora
