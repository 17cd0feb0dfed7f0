#include <gtest/gtest.h>

#include <mutex>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"
#include "KeloMacCore/Host/KeloWebIncomingHost.hpp"
#include "Support/FakeWebViewer.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::FakeWebViewer;
using velmora::testing::onQueue;
using velmora::testing::webPSK;
using Case = KeloIncomingState::Case;
using Proof = FakeWebViewer::Proof;

// Nine digits, so it lies within 100,000,000 to 999,999,999, the range whose two ends
// CodesAcceptedAsIntegersOrDecimalText shows to be valid.
constexpr std::uint32_t kHost = 444'555'666;
const std::string kGateway = "gateway.example.test";

// Counts stops rather than noting one, so a test can tell a single stop from a repeated one.
class FakeMedia final : public AppleWebHostResource {
 public:
  void stop() override { ++stops; }
  int stops = 0;
};

// A browser host on a queue of its own whose gateway is a recorder: an authorized send whose
// permit no longer holds is refused, as the gateway client refuses it.
class KeloWebIncomingHostTest : public ::testing::Test {
 public:
  void SetUp() override { build(); }
  // The test's reference is dropped on the queue where the host does its work, while the queue,
  // the mutex and the lists its callbacks write to still exist.
  void TearDown() override {
    EXPECT_TRUE(onQueue(queue, [&] { host.reset(); }));
  }

  // Replaces the host with a new one. The limiter is not replaced, so wrong proofs counted against
  // an earlier host still count against the next one within the same test.
  void build(KeloIncomingPolicy made = {}, DispatchDuration timeout = 30s) {
    // A policy with neither candidates nor a demand for a password stands for "the usual one": it
    // is swapped for a policy whose single password is "pw". Passing a default-constructed policy
    // therefore does not test a host without passwords.
    if (made.candidates().empty() && !made.requirePassword())
      made = KeloIncomingPolicy([] { return std::vector<std::string>{webPSK("pw")}; }, {}, {});
    KeloWebIncomingHost::Configuration c{.queue = queue, .policy = std::move(made)};
    c.onState = [this](const KeloIncomingState& state) {
      std::lock_guard guard(mutex);
      states.push_back(state);
    };
    // The permit is asked at the moment of sending. A refused or failed send is not recorded, so
    // sentNames() lists just what the gateway would have carried, and the host learns of the
    // refusal through the completion's error.
    c.send = [this](GatewayEvent event, std::function<bool()> allowed, KeloGatewaySendCompletion completion) {
      const bool sent = allowed() && !failSends;
      {
        // The lock ends before the completion runs. The completion is host code that may send
        // again or publish a state, and both take this same non-recursive mutex.
        std::lock_guard guard(mutex);
        if (sent) sends.push_back(event);
      }
      completion(sent ? std::error_code() : make_error_code(std::errc::not_connected));
    };
    // Keeps the request and both callbacks so that a test can later report activity or failure as
    // the media would. Every start makes a new FakeMedia, which begins with a stop count of zero.
    c.prepare = [this](AppleWebMediaRequest request, std::function<void(KeloIncomingActivity)> activity,
                       std::function<void(KeloIncomingFailure)> failure) {
      media = std::make_shared<FakeMedia>();
      prepared = std::move(request);
      onActivity = std::move(activity);
      onFailure = std::move(failure);
      return media;
    };
    c.timeout = timeout;
    c.gatewayHost = [] { return kGateway; };
    c.proofFailures = limiter;
    // Fixed bytes make the session token predictable: 24 bytes of 0xAB read as "ab" repeated 24
    // times in hex. With randomFails set, the host has to cope with getting no token at all.
    c.random = [this](std::size_t count) -> std::expected<Bytes, CryptoError> {
      if (randomFails) return std::unexpected(CryptoError::randomUnavailable);
      return Bytes(count, 0xAB);
    };
    ASSERT_TRUE(onQueue(queue, [&] { host = KeloWebIncomingHost::make(std::move(c)); }));
  }

  // Delivers on the host's queue; what receive() answered.
  bool deliver(const GatewayEvent& event, bool trusted = true, std::optional<std::uint32_t> code = kHost,
               bool otherBusy = false) {
    // Capturing this local by reference works because onQueue waits for the job. When deliver
    // returns, whatever the host did directly within receive() is already in the lists.
    bool consumed = false;
    EXPECT_TRUE(onQueue(queue, [&] { consumed = host->receive(event, code, trusted, otherBusy); }));
    return consumed;
  }
  void onHost(std::function<void(KeloWebIncomingHost&)> work) {
    EXPECT_TRUE(onQueue(queue, [&] { work(*host); }));
  }

  // Returns a copy made under the lock, so a test can walk the events while the host goes on
  // sending.
  std::vector<GatewayEvent> sent() {
    std::lock_guard guard(mutex);
    return sends;
  }
  std::vector<std::string> sentNames() {
    std::vector<std::string> names;
    for (const auto& e : sent()) names.push_back(e.event);
    return names;
  }
  std::vector<KeloIncomingState> published() {
    std::lock_guard guard(mutex);
    return states;
  }
  std::optional<GatewayEvent> last(const std::string& name) {
    auto all = sent();
    // Searches from the newest event backwards, since one test may provoke the same event several
    // times and wants the reply to its latest request.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->event == name) return *it;
    return std::nullopt;
  }
  // Gives "(none)" both when no such event was sent and when it carried no reason, so a failed
  // comparison prints something readable instead of dereferencing null.
  std::string lastReason(const std::string& name) {
    auto event = last(name);
    const std::string* reason = event ? event->data.findString("reason") : nullptr;
    return reason ? *reason : "(none)";
  }
  // Finds the first request for approval in the list, not the latest. Tests that run several rows
  // clear the states between them, or they would approve with the id of an earlier row.
  std::optional<KeloIncomingPrompt> prompt() {
    for (const auto& s : published())
      if (s.kind == Case::awaitingApproval) return s.promptValue;
    return std::nullopt;
  }

  // An empty psk means the user gave no password; with the usual policy such a request waits for
  // approval.
  FakeWebViewer viewer(Proof proof, std::string psk = "", std::string request = "req-1") {
    return FakeWebViewer({.host = kHost, .requestID = std::move(request), .psk = std::move(psk), .proof = proof});
  }

  DispatchQueue queue{"test.web.host"};
  // Has to be declared before the limiter, whose initializer uses it. Time in the limiter moves
  // only when a test advances this clock, whereas the host's own timeout is given separately to
  // build().
  ManualClock clock;
  std::shared_ptr<KeloProofFailureLimiter> limiter = std::make_shared<KeloProofFailureLimiter>(clock);
  std::shared_ptr<KeloWebIncomingHost> host;
  std::mutex mutex;
  std::vector<GatewayEvent> sends;
  std::vector<KeloIncomingState> states;
  std::shared_ptr<FakeMedia> media;
  std::optional<AppleWebMediaRequest> prepared;
  std::function<void(KeloIncomingActivity)> onActivity;
  std::function<void(KeloIncomingFailure)> onFailure;
  bool randomFails = false;
  bool failSends = false;
};

// Follows one session from request to close: pending, approval by the user, the media offer,
// streaming, and the browser leaving. No password is given, so nothing beyond the pending notice
// may go out until approve() is called.
TEST_F(KeloWebIncomingHostTest, SealedRequestWaitsForTheUserThenStartsMedia) {
  auto browser = viewer(Proof::sealed);
  ASSERT_TRUE(deliver(browser.connectRequest()));
  EXPECT_EQ(sentNames(), std::vector<std::string>{"web.session.pending"});
  const auto pending = last("web.session.pending")->data;
  EXPECT_EQ(*pending.findString("stage"), "waiting_host_approval");
  EXPECT_EQ(pending.findInteger("srcUniqueId"), kHost);
  EXPECT_EQ(pending.findInteger("destUniqueId"), 700'800'900);
  const auto asked = prompt();
  ASSERT_TRUE(asked);
  // A browser session has no numeric session id, so the prompt carries zero and is identified by
  // its own id, which owns() and approve() take.
  EXPECT_EQ(asked->sessionID, 0u);
  EXPECT_EQ(asked->viewerCode, 700'800'900u);
  EXPECT_EQ(asked->route, SessionRouteMode::relay);
  ASSERT_TRUE(published().front().browser);
  EXPECT_TRUE(published().front().browser->sealed);
  EXPECT_EQ(published().front().browser->verificationCode.size(), 6u);

  onHost([&](auto& h) {
    EXPECT_TRUE(h.owns(asked->id));
    h.approve(asked->id);
  });
  EXPECT_EQ(sentNames(), (std::vector<std::string>{"web.session.pending", "web.session.approved", "web.permissions"}));
  const auto approved = last("web.session.approved")->data;
  // The expected token is the hex form of 24 random bytes, each 0xAB here: 48 characters, the same
  // length the media request is checked for further down.
  std::string token;
  for (int i = 0; i < 24; ++i) token += "ab";
  EXPECT_EQ(*approved.findString("sessionToken"), token);
  EXPECT_EQ(*approved.findString("sessionId"), "web-req-1");
  EXPECT_EQ(approved.findInteger("tokenTtlSec"), 120);
  EXPECT_EQ(approved.findInteger("webOpaqueE2e"), 1);
  EXPECT_EQ(*approved.find("mediaBridge")->findString("host"), kGateway);
  EXPECT_EQ(approved.find("mediaBridge")->findInteger("port"), 17992);
  EXPECT_EQ(*approved.find("webAudio")->findString("reason"), "apple_host_view_only");
  // A mask of zero grants nothing: the browser may watch but not control, which agrees with the
  // permit's inputRequested() being false below.
  EXPECT_EQ(last("web.permissions")->data.findInteger("mask"), 0);
  ASSERT_TRUE(browser.accept(approved));
  // Both ends derive the code on their own, the host at the request and the browser from the
  // approval. Equal codes are what lets two people compare them.
  EXPECT_EQ(browser.verificationCode(), published().front().browser->verificationCode);

  ASSERT_TRUE(deliver(browser.mediaOffer(kGateway)));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->token.size(), 48u);
  EXPECT_EQ(prepared->bridgeHost, kGateway);
  EXPECT_EQ(prepared->requestID, "req-1");
  EXPECT_TRUE(prepared->cipher);
  EXPECT_FALSE(prepared->permit->inputRequested());
  EXPECT_EQ(sentNames().back(), "web.rtc.pending");
  // A second offer is not another start.
  const auto before = sent().size();
  ASSERT_TRUE(deliver(browser.mediaOffer(kGateway)));
  EXPECT_EQ(sent().size(), before);

  KeloIncomingActivity::Sending sending{1280, 720, 0, 1, false, false};
  onActivity(KeloIncomingActivity::sending(sending));
  // The callback was called from the test's thread and the host handles it on its queue. An empty
  // job queued behind it returns only after that work has run.
  ASSERT_TRUE(onQueue(queue, [] {}));
  EXPECT_EQ(published().back().kind, Case::active);
  EXPECT_TRUE(published().back().browser);

  // The browser leaves: no reply, the media stops.
  ASSERT_TRUE(deliver(browser.event("web.session.close")));
  EXPECT_EQ(sent().size(), before);
  EXPECT_EQ(published().back(), KeloIncomingState::ended());
  EXPECT_EQ(media->stops, 1);
  // Ending the session must also invalidate the permit the media holds, so that anything still
  // checking it stops being allowed to send.
  EXPECT_FALSE(prepared->permit->valid());
}

// How each kind of request is admitted: a matching password admits at once, no password waits
// for the user unless one is demanded.
TEST_F(KeloWebIncomingHostTest, AdmissionByProof) {
  // The two flags differ in who insists on a password: demand is set by the browser in its
  // request, requirePassword by the host's policy. The replies are the complete list of events
  // expected, in order.
  struct Row {
    const char* name;
    Proof proof;
    std::string psk;
    bool demand;
    bool requirePassword;
    std::vector<std::string> replies;
    std::string reason;  // of the refusal
  };
  const std::string pending = "web.session.pending", approved = "web.session.approved",
                    permissions = "web.permissions", rejected = "web.session.rejected";
  // The refusal reason depends on the kind of proof: a wrong sealed proof gives
  // web_e2e_auth_failed, a wrong or unreadable hash gives auth_failed. An empty hash counts as no
  // password and waits for the user rather than being refused.
  const std::vector<Row> rows = {
      {"sealed, password", Proof::sealed, webPSK("pw"), false, false, {pending, approved, permissions}, ""},
      {"unsealed, password", Proof::unsealed, webPSK("pw"), false, false, {pending, approved, permissions}, ""},
      {"hash, password", Proof::passwordHash, webPSK("pw"), false, false, {pending, approved, permissions}, ""},
      {"sealed, no password", Proof::sealed, "", false, false, {pending}, ""},
      {"hash, empty", Proof::passwordHash, "", false, false, {pending}, ""},
      {"nothing", Proof::none, "", false, false, {pending}, ""},
      {"sealed, wrong password", Proof::sealed, webPSK("guess"), false, false, {rejected}, "web_e2e_auth_failed"},
      {"hash, wrong password", Proof::passwordHash, webPSK("guess"), false, false, {rejected}, "auth_failed"},
      {"hash, not hex", Proof::passwordHash, "pw", false, false, {rejected}, "auth_failed"},
      {"demanded, none given", Proof::sealed, "", true, false, {rejected}, "password_required"},
      {"demanded, hash given", Proof::passwordHash, webPSK("pw"), true, false, {pending, approved, permissions}, ""},
      {"policy requires one", Proof::none, "", false, true, {rejected}, "password_required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard guard(mutex);
      sends.clear();
      states.clear();
    }
    build(row.requirePassword ? KeloIncomingPolicy::requiredPasswords([] { return std::vector<std::string>{webPSK("pw")}; })
                              : KeloIncomingPolicy{});
    auto browser = FakeWebViewer({.host = kHost, .psk = row.psk, .proof = row.proof, .demandPassword = row.demand});
    ASSERT_TRUE(deliver(browser.connectRequest()));
    EXPECT_EQ(sentNames(), row.replies);
    if (!row.reason.empty()) {
      EXPECT_EQ(lastReason(rejected), row.reason);
      EXPECT_TRUE(published().empty());  // refused before anything was held
    }
    if (auto approval = last(approved)) {
      // Key material for end-to-end encryption is in the approval only if the browser took part in
      // the key exchange, as the sealed and unsealed proofs do. A bare password hash gets an
      // approval without it, and no verification code either.
      EXPECT_EQ(approval->data.find("webE2e") != nullptr, row.proof == Proof::sealed || row.proof == Proof::unsealed);
      if (row.proof == Proof::unsealed) {
        EXPECT_EQ(approval->data.findInteger("webOpaqueE2e"), 0);
      }
      ASSERT_FALSE(published().empty());
      ASSERT_TRUE(published().front().browser);
      EXPECT_EQ(published().front().browser->sealed, row.proof == Proof::sealed);
      EXPECT_EQ(published().front().browser->verificationCode.empty(),
                row.proof == Proof::passwordHash || row.proof == Proof::none);
    }
    // Ends whatever the row left open before its host is replaced. Any state this publishes is
    // cleared at the top of the next row.
    onHost([](auto& h) { h.reset(false); });
  }
}

// Guessing is limited: after five wrong proofs from one bridge even the right one is refused.
TEST_F(KeloWebIncomingHostTest, WrongProofsAreLimited) {
  // Hash and sealed proofs alternate: i = 0, 2, 4 send a hash and i = 1, 3 a sealed proof. Neither
  // kind reaches five alone, so the refusals below show that both feed one count.
  for (int i = 0; i < 5; ++i) {
    auto guess = FakeWebViewer({.host = kHost, .psk = webPSK("guess" + std::to_string(i)),
                                .proof = i % 2 ? Proof::sealed : Proof::passwordHash});
    deliver(guess.connectRequest());
  }
  auto right = viewer(Proof::passwordHash, webPSK("pw"));
  deliver(right.connectRequest());
  EXPECT_EQ(sentNames().back(), "web.session.rejected");
  EXPECT_EQ(lastReason("web.session.rejected"), "auth_failed");
  auto sealed = viewer(Proof::sealed, webPSK("pw"));
  deliver(sealed.connectRequest());
  EXPECT_EQ(lastReason("web.session.rejected"), "web_e2e_auth_failed");
  // Moves only the manual clock, so the test does not wait. The same right password, refused a
  // moment ago, is then admitted without the user.
  clock.advance(121s);
  deliver(right.connectRequest());
  EXPECT_EQ(sentNames().back(), "web.permissions");
}

// Anyone's failures together pause password logins rather than refusing the right password: a
// browser's password is then not checked, its request waits for the user, and only the user's
// approval has it checked: the right one gets its session, a wrong one is refused.
TEST_F(KeloWebIncomingHostTest, FailuresOfOthersPausePasswordLoginsAndTheUserDecides) {
  // Twenty different sources fail once each, and none is the browser's own 700,800,900. No single
  // source comes near the limit of five, so only a count shared by all of them can cause the
  // pause.
  for (std::uint32_t i = 0; i < 20; ++i) limiter->failed(300'000'000 + i);
  const std::string pending = "web.session.pending", approved = "web.session.approved",
                    permissions = "web.permissions", rejected = "web.session.rejected";
  struct Row {
    const char* name;
    Proof proof;
    std::string psk;
    std::vector<std::string> afterApproval;
    std::string reason;  // of the refusal
  };
  // Either password leads to the same pending notice first, so nothing sent before approval tells
  // a right guess from a wrong one. The difference appears only after approve().
  const std::vector<Row> rows = {
      {"sealed, right password", Proof::sealed, webPSK("pw"), {pending, approved, permissions}, ""},
      {"hash, right password", Proof::passwordHash, webPSK("pw"), {pending, approved, permissions}, ""},
      {"sealed, wrong password", Proof::sealed, webPSK("guess"), {pending, rejected}, "web_e2e_auth_failed"},
      {"hash, wrong password", Proof::passwordHash, webPSK("guess"), {pending, rejected}, "auth_failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard guard(mutex);
      sends.clear();
      states.clear();
    }
    auto browser = viewer(row.proof, row.psk);
    ASSERT_TRUE(deliver(browser.connectRequest()));
    EXPECT_EQ(sentNames(), std::vector<std::string>{pending}) << "the user decides first";
    ASSERT_FALSE(published().empty());
    EXPECT_TRUE(published().back().passwordsPaused);
    const auto asked = prompt();
    ASSERT_TRUE(asked);
    onHost([&](auto& h) { h.approve(asked->id); });
    EXPECT_EQ(sentNames(), row.afterApproval);
    if (!row.reason.empty()) {
      EXPECT_EQ(lastReason(rejected), row.reason);
    } else if (row.proof == Proof::sealed) {
      ASSERT_TRUE(last(approved));
      EXPECT_TRUE(last(approved)->data.find("webE2e"));
      EXPECT_FALSE(published().back().browser->verificationCode.empty());
    }
    // All rows share the host made in SetUp, which holds one request at a time. Without this reset
    // the next row would be answered with busy.
    onHost([](auto& h) { h.reset(false); });
  }
}

// Events that are not for this host, or not well formed, are taken and dropped without a word.
TEST_F(KeloWebIncomingHostTest, MalformedEventsAreDroppedSilently) {
  auto browser = viewer(Proof::none);
  struct Row {
    const char* name;
    std::function<void(JSONValue::Object&)> change;
  };
  // Several rows sit right at an edge: 99,999,999 and 1,000,000,000 are the direct neighbours of
  // the lowest and highest nine-digit codes. Others have the right digits in the wrong form, such
  // as a float or a negative number.
  const std::vector<Row> rows = {
      {"request id of 201 bytes", [](auto& f) { f["requestId"] = std::string(201, 'r'); }},
      {"request id with a dot", [](auto& f) { f["requestId"] = "req.1"; }},
      {"request id empty", [](auto& f) { f["requestId"] = ""; }},
      {"request id a number", [](auto& f) { f["requestId"] = 7; }},
      {"viewer id of 101 bytes", [](auto& f) { f["webViewerId"] = std::string(101, 'v'); }},
      {"viewer id with a space", [](auto& f) { f["webViewerId"] = "a b"; }},
      {"no viewer id", [](auto& f) { f.erase("webViewerId"); }},
      {"no source", [](auto& f) { f.erase("srcUniqueId"); }},
      {"source of 8 digits", [](auto& f) { f["srcUniqueId"] = 99'999'999; }},
      {"source of 10 digits", [](auto& f) { f["srcUniqueId"] = 1'000'000'000; }},
      {"source negative", [](auto& f) { f["srcUniqueId"] = -700'800'900; }},
      {"source as float", [](auto& f) { f["srcUniqueId"] = 700'800'900.0; }},
      {"source with letters", [](auto& f) { f["srcUniqueId"] = "70080090x"; }},
      {"source is this host", [](auto& f) { f["srcUniqueId"] = kHost; }},
      {"another destination", [](auto& f) { f["destUniqueId"] = 111'222'333; }},
      {"destination not a code", [](auto& f) { f["destUniqueId"] = "host"; }},
      {"65 members",
       [](auto& f) {
         // The loop stops on the object's size, not on i, so the event ends with exactly 65
         // members however many the request had to begin with.
         for (int i = 0; f.size() < 65; ++i) f["x" + std::to_string(i)] = i;
       }},
      {"longer than a line may be", [](auto& f) { f["padding"] = std::string(16'400, 'p'); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GatewayEvent event = browser.connectRequest();
    row.change(*event.data.asObject());
    // True means the event was taken, not that it was accepted: the host claims events of its own
    // kind even when it drops them. The checks after the loop show that nothing was sent or
    // published for them.
    EXPECT_TRUE(deliver(event));
  }
  EXPECT_TRUE(deliver(GatewayEvent{"web.viewer.connectRequest", JSONValue("text")}));
  EXPECT_TRUE(deliver(browser.connectRequest(), false));                 // untrusted gateway
  EXPECT_TRUE(deliver(browser.connectRequest(), true, std::nullopt));    // not registered
  // An event of another name is the one case here that receive() leaves to someone else, even
  // though its contents would make a valid request.
  EXPECT_FALSE(deliver(GatewayEvent{"relay", browser.connectRequest().data}));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(published().empty());

  // The edges that pass: a "+" before the digits, a destination as text, 64 members.
  GatewayEvent accepted = browser.connectRequest();
  // Sent to the same host as the dropped events, so its pending reply also shows that none of
  // those left a request behind that would make the host busy.
  auto& fields = *accepted.data.asObject();
  fields["srcUniqueId"] = "+700800900";
  fields["destUniqueId"] = std::to_string(kHost);
  for (int i = 0; fields.size() < 64; ++i) fields["x" + std::to_string(i)] = i;
  EXPECT_TRUE(deliver(accepted));
  EXPECT_EQ(sentNames(), std::vector<std::string>{"web.session.pending"});
}

TEST_F(KeloWebIncomingHostTest, CodesAcceptedAsIntegersOrDecimalText) {
  // The value 4,294,967,296 is two to the power of 32 and would become 0 if cut to 32 bits. The
  // eleven-digit text does not fit either, so the range has to be checked before narrowing.
  const std::vector<std::pair<JSONValue, std::optional<std::uint32_t>>> rows = {
      {JSONValue(100'000'000), 100'000'000}, {JSONValue(999'999'999), 999'999'999},
      {JSONValue("+123456789"), 123'456'789}, {JSONValue("123456789"), 123'456'789},
      {JSONValue("++123456789"), std::nullopt}, {JSONValue("-123456789"), std::nullopt},
      {JSONValue("99999999999"), std::nullopt}, {JSONValue(""), std::nullopt},
      {JSONValue(4'294'967'296LL), std::nullopt}, {JSONValue(true), std::nullopt},
  };
  for (const auto& [value, expected] : rows) EXPECT_EQ(KeloWebIncomingHost::code(&value), expected);
  EXPECT_EQ(KeloWebIncomingHost::code(nullptr), std::nullopt);
}

TEST_F(KeloWebIncomingHostTest, OneRequestAtATime) {
  auto first = viewer(Proof::none);
  deliver(first.connectRequest());
  deliver(first.connectRequest());  // a repeat: ignored
  EXPECT_EQ(sentNames(), std::vector<std::string>{"web.session.pending"});
  // This request has the right password, which would normally admit it at once. It is still
  // refused, since the request already waiting keeps its place.
  auto second = viewer(Proof::passwordHash, webPSK("pw"), "req-2");
  deliver(second.connectRequest());
  EXPECT_EQ(sentNames().back(), "web.session.rejected");
  EXPECT_EQ(lastReason("web.session.rejected"), "busy");
  EXPECT_EQ(*last("web.session.rejected")->data.findString("requestId"), "req-2");
  onHost([](auto& h) { h.reset(false); });
  deliver(second.connectRequest(), true, kHost, true);  // the engine is busy elsewhere
  EXPECT_EQ(lastReason("web.session.rejected"), "busy");
  // The busy refusal published nothing, so the last state is still the end that reset() caused.
  EXPECT_TRUE(published().back() == KeloIncomingState::ended());
}

// What the browser is told when the host ends a request, before and after approval.
TEST_F(KeloWebIncomingHostTest, EndingsCarryTheirReasons) {
  // The end function brings the session to its close, and the remaining fields say what the
  // browser and the user's side then see. An empty failure means an ordinary stop, which is
  // published as ended without a cause.
  struct Row {
    const char* name;
    bool approve;
    std::function<void(KeloWebIncomingHostTest&, FakeWebViewer&, const KeloIncomingPrompt&)> end;
    std::string event;
    std::string reason;
    std::optional<KeloIncomingFailure> failure;
  };
  using Self = KeloWebIncomingHostTest;
  // The event depends on how far the request came: web.session.rejected before approval,
  // web.session.close after it, even for the same reason. An offer naming another host, or giving
  // the port as text, ends the session instead of starting media.
  const std::vector<Row> rows = {
      {"refused", false, [](Self& t, auto&, auto& p) { t.onHost([&](auto& h) { h.reject(p.id); }); },
       "web.session.rejected", "rejected", KeloIncomingFailure::rejected},
      {"refused after approval", true, [](Self& t, auto&, auto& p) { t.onHost([&](auto& h) { h.reject(p.id); }); },
       "web.session.close", "rejected", KeloIncomingFailure::rejected},
      {"stopped before approval", false, [](Self& t, auto&, auto&) { t.onHost([](auto& h) { h.reset(true); }); },
       "web.session.rejected", "host_closed", std::nullopt},
      {"stopped after approval", true, [](Self& t, auto&, auto&) { t.onHost([](auto& h) { h.reset(true); }); },
       "web.session.close", "host_closed", std::nullopt},
      {"bridge port as text", true,
       [](Self& t, FakeWebViewer& b, auto&) { t.deliver(b.mediaOffer(kGateway, JSONValue("17992"))); },
       "web.session.close", "encrypted_bridge_required", KeloIncomingFailure::unsupportedTransport},
      {"bridge elsewhere", true,
       [](Self& t, FakeWebViewer& b, auto&) { t.deliver(b.mediaOffer("gateway.velmora.invalid")); },
       "web.session.close", "encrypted_bridge_required", KeloIncomingFailure::unsupportedTransport},
      {"media failed", true,
       [](Self& t, FakeWebViewer& b, auto&) {
         t.deliver(b.mediaOffer(kGateway));
         t.onFailure(KeloIncomingFailure::connectionLost);
         ASSERT_TRUE(onQueue(t.queue, [] {}));
       },
       "web.session.close", "connection_lost", KeloIncomingFailure::connectionLost},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    build();
    {
      std::lock_guard guard(mutex);
      sends.clear();
      states.clear();
    }
    auto browser = viewer(Proof::sealed);
    deliver(browser.connectRequest());
    const auto asked = prompt();
    ASSERT_TRUE(asked);
    if (row.approve) onHost([&](auto& h) { h.approve(asked->id); });
    row.end(*this, browser, *asked);
    EXPECT_EQ(sentNames().back(), row.event);
    EXPECT_EQ(lastReason(row.event), row.reason);
    EXPECT_EQ(published().back(), KeloIncomingState::ended(row.failure));
    onHost([&](auto& h) { EXPECT_FALSE(h.busy()); });
    // Media exists only in the row that got as far as a valid offer. The pointer outlives build(),
    // so it is cleared after the row, or the next one would check the stop count of old media.
    if (media) {
      EXPECT_EQ(media->stops, 1);
    }
    media.reset();
  }
}

TEST_F(KeloWebIncomingHostTest, WaitsRunOut) {
  // One short timeout covers both waits tried here: the user's answer to a request, and the
  // browser's offer after an approval.
  build({}, 50ms);
  auto waiting = viewer(Proof::none);
  deliver(waiting.connectRequest());
  ASSERT_TRUE(velmora::test::eventually([&] { return !published().empty() && published().back().kind == Case::ended; }));
  EXPECT_EQ(lastReason("web.session.rejected"), "approval_timeout");

  // Approved, but the browser never offers its media.
  auto silent = viewer(Proof::passwordHash, webPSK("pw"), "req-2");
  deliver(silent.connectRequest());
  // The close goes out before the end is published: wait for both.
  ASSERT_TRUE(velmora::test::eventually([&] {
    return last("web.session.close").has_value() &&
           published().back() == KeloIncomingState::ended(KeloIncomingFailure::transportFailed);
  }));
  EXPECT_EQ(lastReason("web.session.close"), "transport_failed");
}

TEST_F(KeloWebIncomingHostTest, FailuresAtApproval) {
  // Without random bytes there is no session token, so a request with the right password is
  // refused even though its proof was good.
  randomFails = true;
  auto browser = viewer(Proof::passwordHash, webPSK("pw"));
  deliver(browser.connectRequest());
  EXPECT_EQ(sentNames().back(), "web.session.rejected");
  EXPECT_EQ(lastReason("web.session.rejected"), "transport_failed");
  EXPECT_EQ(published().back(), KeloIncomingState::ended(KeloIncomingFailure::transportFailed));

  // The approval itself cannot be sent.
  randomFails = false;
  failSends = true;
  // The same request id is taken again because the first attempt has ended. Every send now fails,
  // so the outcome can be read only from the published states.
  deliver(browser.connectRequest());
  ASSERT_TRUE(onQueue(queue, [] {}));
  EXPECT_EQ(published().back(), KeloIncomingState::ended(KeloIncomingFailure::transportFailed));
  onHost([](auto& h) { EXPECT_FALSE(h.busy()); });
}

}  // namespace
}  // namespace velmora
