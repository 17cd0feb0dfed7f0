/*
 * Drives a KeloIncomingHost over a real gateway connection and checks what it answers, publishes
 * and releases. A test's deliver() makes the gateway relay a viewer's message; the transport hands
 * it to the host's queue, where receive() admits, refuses or prompts. Admitted requests go to the
 * fixture's prepare() or preparePunch(), which return scripted resources, and replies travel back
 * through insertAnswer() to the gateway, where answer() reads them by position. Callbacks record
 * states, diagnostics and resources under one mutex for the test thread to inspect. Timing values
 * are fixed by start(), so tests change them before it. Lockouts, request memory and startup
 * deadlines follow the manual clock, while approval and preparation deadlines run in real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "KeloMacCore/Admission/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Gateway/GatewayTransport.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "Support/FakeIncomingContinuation.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ManualClock.hpp"
#include "Support/ScriptedHostResource.hpp"
#include "Support/ScriptedIncomingViewer.hpp"
#include "Support/TestGateway.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Object = JSONValue::Object;
using Case = KeloIncomingState::Case;
using velmora::testing::TestGateway;

constexpr std::uint32_t kHost = 444555666;
constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kOther = 222333444;
constexpr std::uint64_t kEpoch = 3;

// Both are accepted by the policy in start() and searched for in the log by TearDown(). They must
// stay distinctive strings, since a common word could turn up in an ordinary log line and fail
// every test.
const std::string kOneTime = "k3x9q2";
const std::string kFixed = "fixed password";

// Returns -1 both for a missing key and for a value that is no integer, so a comparison with a
// session id or code fails with a readable number instead of throwing.
std::int64_t integer(const Object& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? -1 : it->second.asInteger().value_or(-1);
}
// A missing or non-string field reads as "<absent>", which keeps it apart from a field that is
// present but empty. The direct acknowledgement's relayRoomId, for example, must be there and
// equal to "".
std::string text(const Object& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it != fields.end() && it->second.asString() ? *it->second.asString() : std::string("<absent>");
}

// A punch resource as the host transport would hand it over: candidates, ticket and readiness set
// by the test; it keeps the viewer's candidates and the send it was given.
class FakePunchResource final : public KeloIncomingPunchHostResource {
 public:
  // Candidates and ticket are fixed here and not changed afterwards, which is why their getters
  // read them without the lock.
  FakePunchResource(std::vector<TCPPunchCandidate> candidates, JSONValue ticket)
      : candidates_(std::move(candidates)), ticket_(std::move(ticket)) {}

  void setOnActivity(ActivityHandler handler) override {
    std::lock_guard guard(lock_);
    onActivity_ = std::move(handler);
  }
  // The end handler is dropped, so a punch resource cannot end its session from this side. Tests
  // that need an end fired by the resource use ScriptedHostResource on the other routes.
  void setOnEnd(EndHandler) override {}
  void stop() override { stopped = true; }
  std::vector<TCPPunchCandidate> punchCandidates() const override { return candidates_; }
  JSONValue tcpAuthentication() const override { return ticket_; }
  bool readyForAcknowledgement() const override { return ready; }
  // Keeps each list separately, so a test can count the deliveries as well as compare their
  // contents. The latest send replaces the earlier one and is what answer() uses.
  void receiveCandidates(const std::vector<TCPPunchCandidate>& candidates, KeloGatewaySend send) override {
    std::lock_guard guard(lock_);
    received.push_back(candidates);
    send_ = std::move(send);
  }

  // Answers the viewer through the host, as the punch route does; the completion's error.
  std::error_code answer(GatewayEvent event) {
    // The send is copied under the lock and called outside it, so a callback that comes back into
    // this resource cannot deadlock on the non-recursive mutex. receiveCandidates() must have run
    // first, because send_ is empty until then. A completion that does not come in time is
    // reported as timed_out rather than hanging the test.
    KeloGatewaySend send;
    {
      std::lock_guard guard(lock_);
      send = send_;
    }
    testing::Waiter<std::error_code> done;
    send(std::move(event), done.callback());
    return done.get().value_or(make_error_code(std::errc::timed_out));
  }
  void fireActivity(const KeloIncomingActivity& activity) {
    // Copies the handler out before calling it, for the same reason as in answer(). Without a
    // registered handler the activity is dropped.
    ActivityHandler handler;
    {
      std::lock_guard guard(lock_);
      handler = onActivity_;
    }
    if (handler) handler(activity);
  }
  std::vector<std::vector<TCPPunchCandidate>> receivedCandidates() {
    std::lock_guard guard(lock_);
    return received;
  }

  // Atomic because the host's side and the test thread touch them without the lock. A test that
  // wants an unready resource clears ready before handing the resource over.
  std::atomic<bool> stopped = false;
  std::atomic<bool> ready = true;

 private:
  std::vector<TCPPunchCandidate> candidates_;
  JSONValue ticket_;
  std::mutex lock_;
  ActivityHandler onActivity_;
  KeloGatewaySend send_;
  std::vector<std::vector<TCPPunchCandidate>> received;
};

// The host of one device on a real gateway connection to the test gateway; the test plays the
// viewer by making the gateway relay the viewer's messages down that connection.
class IncomingHostTest : public ::testing::Test {
 protected:
  TestGateway gateway;
  // Declared ahead of the store and the viewers because they are constructed with it. It moves
  // only through advance(), so a test can stand exactly on a boundary such as 59 s against 60 s.
  ManualClock clock;
  SessionE2EStore hostStore{SessionE2EStore::Limits{}, clock};
  test::ScriptedIncomingViewer viewer{kViewer, kHost, clock};
  test::ScriptedIncomingViewer stranger{kOther, kHost, clock};
  DispatchQueue queue{"velmora.apple.viewer.session"};
  std::shared_ptr<test::FakeIncomingContinuation> continuation = std::make_shared<test::FakeIncomingContinuation>();
  // Read on the host's queue when a message is handled, not when it is delivered. A test that
  // changes it must first wait for the answer to the earlier request.
  std::atomic<bool> viewerBusy = false;
  std::atomic<bool> inputTrusted = true;
  // When false, prepare() stores the completion in heldPreparations instead of answering, so that
  // a test can let a deadline or a reset happen first and answer afterwards. Set it before
  // delivering the request it is meant for.
  bool prepareAnswers = true;
  // A lost connection waits only briefly for the viewer's end here.
  KeloIncomingHost::Timing timing = [] {
    KeloIncomingHost::Timing shortened;
    shortened.peerEndGrace = 100ms;
    return shortened;
  }();
  LogCapture log;

  // Guards what the callbacks append to while the test thread looks on. It is not recursive: a
  // helper holding it must not call another that takes it, which is why awaitingPrompt() calls
  // waitForState() before locking.
  std::mutex mutex;
  std::vector<KeloIncomingState> states;
  std::vector<KeloControlDiagnostic> diagnostics;
  // What receive() returned for each relayed message, in delivery order. Entry 0 belongs to the
  // first message of the test, and the requests sent by answersAfterSync() add entries too.
  std::vector<bool> consumed;
  std::vector<std::shared_ptr<test::ScriptedHostResource>> resources;
  std::vector<std::function<void(KeloIncomingHostOptions::PrepareResult)>> heldPreparations;
  // Left empty, each resource gets a fresh ticket that matches its request. Set, this value is
  // used as it is, even when it is JSON null or names another session.
  std::optional<JSONValue> ticketOverride;

  // Route DP: the observation service the engine offers (none: no hole punching) and the punch
  // factory's script.
  std::optional<TCPPunchObservationEndpoint> observer;
  bool punchAnswers = true;
  // Looked at only while punchAnswers is true, since a held request returns before this check.
  std::optional<KeloIncomingFailure> punchFailure;
  std::vector<TCPPunchCandidate> hostCandidates{*TCPPunchCandidate::make("203.0.113.9", 41000),
                                                *TCPPunchCandidate::make("198.51.100.3", 41001)};
  std::vector<std::shared_ptr<FakePunchResource>> punchResources;
  std::vector<std::function<void(KeloIncomingHostOptions::PunchResult)>> heldPunches;
  std::vector<TCPPunchObservationEndpoint> observersAsked;
  // Makes just the authorized sends fail. Ordinary sends keep working, so a refusal that follows a
  // failed acknowledgement can still reach the gateway.
  std::atomic<bool> failAuthorizedSends = false;
  // Another host's request waiting for approval, as the engine's dispatch hands it over.
  KeloEngineDirectHost::MakeWay othersWaiting;

  std::unique_ptr<GatewayTransport> transport;
  std::shared_ptr<TestGateway::Session> session;
  std::shared_ptr<KeloIncomingHost> host;
  // Session ids for the probes of answersAfterSync(), counted down from the top of the range so
  // that they stay clear of the small ids the tests use.
  std::uint32_t sentinel = 4'000'000'000U;

  // Builds the host first, then the transport whose events call it, and registers the code last,
  // once the gateway session exists. The timing is copied into the configuration here, so later
  // changes to the field have no effect. The ASSERTs leave only this method; the test body carries
  // on after a failure.
  void start() {
    // The policy calls these functions when it needs the values. The folder is given as a file
    // URL, while the resulting grant is expected to name the plain path /home/user.
    KeloIncomingPolicy policy([] { return std::vector<std::string>{KeloPasswordProof::pskHex(kOneTime),
                                                                    KeloPasswordProof::pskHex(kFixed)}; },
                              [this] { return inputTrusted.load(); },
                              [] { return std::optional<std::string>("file:///home/user"); });
    KeloIncomingHostOptions options{
        std::move(policy), [this](auto permit, auto completion) { prepare(permit, completion); },
        [this](auto permit, auto endpoint, auto completion) { preparePunch(permit, endpoint, completion); }};
    host = KeloIncomingHost::make(KeloIncomingHost::Configuration{
        .queue = queue,
        .options = std::move(options),
        .onState = [this](const KeloIncomingState& state) {
          std::lock_guard guard(mutex);
          states.push_back(state);
        },
        .send = [this](GatewayEvent event, KeloGatewaySendCompletion completion) {
          // The end-to-end answer has to be put in before the event leaves. If the store cannot
          // produce one, the completion gets protocol_error and nothing reaches the gateway.
          if (!insertAnswer(event)) return completion(std::make_error_code(std::errc::protocol_error));
          transport->send(std::move(event), std::move(completion));
        },
        .diagnostic = [this](const KeloControlDiagnostic& record) {
          std::lock_guard guard(mutex);
          diagnostics.push_back(record);
        },
        .continuation = continuation,
        .authorizedSend = [this](GatewayEvent event, std::function<bool()> check, KeloGatewaySendCompletion completion) {
          if (failAuthorizedSends || !insertAnswer(event))
            return completion(std::make_error_code(std::errc::protocol_error));
          // The check travels with the event, so the transport and not this callback decides
          // whether the send is still permitted.
          transport->send(std::move(event), std::move(check), false, std::move(completion));
        },
        .punchContext = [this] {
          // Evaluated whenever the host asks rather than once at start, so setObserver() can
          // withdraw the service between a prompt and its approval.
          std::lock_guard guard(mutex);
          return observer;
        },
        .defaultApprovalPassword = "default approval",
        .timing = timing,
        .clock = &clock,
        .e2e = &hostStore,
    });
    transport = std::make_unique<GatewayTransport>(GatewayTransport::Callbacks{
        .onState = {},
        .onEvent = [this](GatewayEvent event) {
          // Moves from the transport's callback to the host's queue, where the tests also make
          // their direct calls to the host, so that the host is used from one queue.
          queue.async([this, event = std::move(event)] {
            KeloEngineDirectHost::MakeWay waiting;
            {
              std::lock_guard guard(mutex);
              // Copied so that the mutex is free again before receive() runs. receive() can lead
              // to onState or diagnostic, which take the same mutex, and holding it here would
              // deadlock.
              waiting = othersWaiting;
            }
            const bool taken = host->receive(event, viewerBusy, waiting);
            std::lock_guard guard(mutex);
            consumed.push_back(taken);
          });
        },
        .onDiagnostic = {},
        .onConnection = {},
    });
    ASSERT_TRUE(transport->start(GatewayDialPlan{"127.0.0.1", gateway.port(), GatewayConnectionProtection::legacyTCP,
                                                 8.0, std::nullopt, std::nullopt}));
    // The host's side of the connection as the gateway sees it. deliver() sends through it, so
    // nothing can be delivered before start() has returned.
    session = gateway.waitForSession();
    ASSERT_TRUE(session);
    EXPECT_TRUE(velmora::testing::onQueue(queue, [this] { host->registerCode(kHost, kEpoch); }));
  }

  void TearDown() override {
    // The host is reset on its own queue before the log is searched, so lines written while
    // closing are covered as well. The check for null matters when start() failed before making a
    // host.
    if (host) {
      EXPECT_TRUE(velmora::testing::onQueue(queue, [this] { host->reset(false); }));
    }
    // No password, PSK or proof ever reaches a log line.
    for (const std::string& secret : {kOneTime, kFixed, KeloPasswordProof::pskHex(kOneTime),
                                      KeloPasswordProof::pskHex(kFixed), KeloPasswordProof::pskHex("default approval")}) {
      EXPECT_FALSE(log.contains(secret)) << "a secret was logged";
    }
    // Ticket keys differ from run to run, so they are collected from the acknowledgements that
    // reached the gateway and then looked for in the log.
    for (const auto& event : gateway.received()) {
      if (const auto* ticket = event.data.findObject("tcp_auth")) {
        EXPECT_FALSE(log.contains(*JSONValue(*ticket).findString("keyHex")));
      }
    }
  }

  // What the gateway client does to every outgoing relay object.
  bool insertAnswer(GatewayEvent& event) {
    // Passes the fields by reference to the store that holds the offers it accepted. An event
    // whose data is no object needs no answer and passes unchanged; false means the event must not
    // be sent.
    auto* fields = event.data.asObject();
    return !fields || hostStore.ack(*fields).has_value();
  }

  void prepare(const std::shared_ptr<KeloIncomingAuthorization>& permit,
               std::function<void(KeloIncomingHostOptions::PrepareResult)> completion) {
    // The mutex stays held while the completion runs below. That works only as long as the host
    // does not publish a state from inside the completion, because onState locks the same mutex.
    std::lock_guard guard(mutex);
    if (!prepareAnswers) {
      heldPreparations.push_back(std::move(completion));
      return;
    }
    const auto& prompt = permit->prompt();
    auto ticket = ticketOverride;
    if (!ticket) {
      // Made from the prompt, so session, viewer and host in the ticket match the request. The
      // refusal tests replace it to break exactly one of these.
      auto auth = PSCSocketHostAuth::create(prompt.sessionID, prompt.viewerCode, prompt.hostCode, 30s);
      ticket = *auth->acknowledgement();
    }
    // The values are distinct per route so a test can tell from an acknowledgement which branch
    // served it: port 5555 for direct, port 4433 and room 123456 for relay.
    auto endpoint = permit->route() == SessionRouteMode::relay
                        ? *KeloIncomingEndpoint::relay("123456", "relay.example", 4433, "10.0.0.2", false)
                        : *KeloIncomingEndpoint::direct("192.168.1.20", "", 5555, true);
    auto resource = std::make_shared<test::ScriptedHostResource>(endpoint, ticket);
    resources.push_back(resource);
    completion(std::shared_ptr<KeloIncomingHostResource>(resource));
  }

  void preparePunch(const std::shared_ptr<KeloIncomingAuthorization>& permit, const TCPPunchObservationEndpoint& endpoint,
                    std::function<void(KeloIncomingHostOptions::PunchResult)> completion) {
    std::lock_guard guard(mutex);
    // Recorded before any branch, so an empty observersAsked proves that the factory was not
    // called at all, not merely that it failed.
    observersAsked.push_back(endpoint);
    if (!punchAnswers) {
      heldPunches.push_back(std::move(completion));
      return;
    }
    if (punchFailure) return completion(std::unexpected(*punchFailure));
    completion(std::shared_ptr<KeloIncomingPunchHostResource>(punchResource(permit->prompt())));
  }
  std::shared_ptr<FakePunchResource> punchResource(const KeloIncomingPrompt& prompt) {
    // Takes no lock, because preparePunch() calls it with the mutex held and locking again would
    // deadlock. Tests call it directly to build a resource with a valid ticket for a request whose
    // completion is being held.
    auto ticket = ticketOverride;
    if (!ticket) {
      auto auth = PSCSocketHostAuth::create(prompt.sessionID, prompt.viewerCode, prompt.hostCode, 30s);
      ticket = *auth->acknowledgement();
    }
    auto resource = std::make_shared<FakePunchResource>(hostCandidates, *ticket);
    punchResources.push_back(resource);
    return resource;
  }
  void setObserver(std::optional<TCPPunchObservationEndpoint> endpoint) {
    std::lock_guard guard(mutex);
    observer = std::move(endpoint);
  }

  // Returns as soon as the message is handed to the gateway session. The host handles it later on
  // its own queue, so a test has to wait for an answer or a state before checking effects.
  void deliver(const GatewayEvent& event) { session->send(event); }

  // The host's relayed messages, in order.
  std::vector<Object> answers() const {
    // Holds everything the host relayed to any viewer since the test began: acknowledgements,
    // refusals and session ends alike. Indices therefore keep growing and are not reset by
    // host->reset().
    std::vector<Object> out;
    for (const auto& event : gateway.received())
      if (event.event == "relay" && event.data.isObject()) out.push_back(*event.data.asObject());
    return out;
  }
  // The index counts from the start of the test. On timeout the test is marked failed and an empty
  // object comes back, so later text() and integer() calls yield their fallback values instead of
  // crashing.
  Object answer(std::size_t index) {
    EXPECT_TRUE(gateway.waitUntil([&] { return answers().size() > index; })) << "no answer " << index;
    const auto all = answers();
    return all.size() > index ? all[index] : Object{};
  }
  // Delivers a request that is always refused (its route is unknown) and waits for that refusal:
  // whatever the host sent before it has arrived by then. After a burst the host's gateway queue
  // may be full and drop the refusal, so an unanswered one is followed by another.
  std::vector<Object> answersAfterSync() {
    // Remembers the first probe id so that exactly this call's refusals are removed at the end. If
    // it was 4000000000 and one probe sufficed, sentinel is now 3999999999 and just id 4000000000
    // is erased. Refusals of earlier calls stay in the result, and answers() keeps all of them, so
    // tests that use indices must count each one.
    const std::uint32_t first = sentinel;
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
      const std::uint32_t sid = sentinel--;
      deliver(stranger.message("session.init", sid, Object{{"route", "none"}, {"transport", "tcp"}}));
      // Looks at the last answer only: once the probe's refusal stands there, the replies sent
      // before it are already in the list. Each try waits up to a second before another probe goes
      // out.
      answered = gateway.waitUntil([&] {
        const auto all = answers();
        return !all.empty() && integer(all.back(), "sessionId") == sid;
      }, 1s);
    }
    EXPECT_TRUE(answered) << "no refusal came back";
    auto all = answers();
    std::erase_if(all, [&](const Object& answer) {
      const auto sid = integer(answer, "sessionId");
      return sid > sentinel && sid <= first;
    });
    return all;
  }
  bool waitForState(Case kind, std::size_t occurrence = 1) {
    // Counts every such state published since the test began, not the current one. After a second
    // admission a test must ask for occurrence 2, or the first one satisfies the wait at once.
    // Gives up after 2000 rounds of about a millisecond.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard guard(mutex);
        if (std::ranges::count_if(states, [&](const auto& s) { return s.kind == kind; }) >= static_cast<long>(occurrence))
          return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::vector<Case> kinds() {
    std::lock_guard guard(mutex);
    std::vector<Case> out;
    for (const auto& state : states) out.push_back(state.kind);
    return out;
  }
  // Before anything is published this reads as idle, so a test can compare states without checking
  // for an empty list.
  KeloIncomingState lastState() {
    std::lock_guard guard(mutex);
    return states.empty() ? KeloIncomingState::idle() : states.back();
  }
  // The nth prompt the host asked the user about (from 1).
  KeloIncomingPrompt awaitingPrompt(std::size_t nth = 1) {
    // First waits until nth awaitingApproval states exist, then counts down over the states that
    // carry a prompt(). The two counts agree as long as prompt() is set for awaitingApproval
    // states alone. On failure a default prompt is returned, whose id should match no request.
    EXPECT_TRUE(waitForState(Case::awaitingApproval, nth));
    std::lock_guard guard(mutex);
    for (const auto& state : states)
      if (state.prompt() && --nth == 0) return *state.prompt();
    return {};
  }
  // Runs on the host's queue and returns once the host has taken the decision. The acknowledgement
  // comes later, after the resource was prepared, so callers still wait for it.
  void approve(const KeloIncomingPrompt& prompt, bool input = false) {
    EXPECT_TRUE(velmora::testing::onQueue(
        queue, [&] { host->approve(prompt.id, input, std::nullopt, std::nullopt, false); }));
  }
  // Waits for work already queued on the host's queue. It says nothing about messages still on
  // their way through the gateway; answersAfterSync() covers those.
  void sync() { EXPECT_TRUE(velmora::testing::drained(queue)); }
};

TEST_F(IncomingHostTest, ValidPasswordsAdmitAtOnceWithTheFullAcknowledgement) {
  start();
  std::uint32_t sid = 70;
  for (const std::string& password : {kOneTime, kFixed}) {
    // The index is taken anew in each round, because the second password's acknowledgement comes
    // after whatever the first round left in the list.
    ++sid;
    // Counted before delivering: a quick host may answer before the count is taken.
    const std::size_t answered = answers().size();
    deliver(viewer.init(sid, password));
    const Object ack = answer(answered);
    EXPECT_EQ(text(ack, "kind"), "session.init.ack");
    // Source and destination are swapped against the request: the host answers under its own code
    // and addresses the viewer.
    EXPECT_EQ(integer(ack, "srcUniqueId"), kHost);
    EXPECT_EQ(integer(ack, "destUniqueId"), kViewer);
    EXPECT_EQ(integer(ack, "sessionId"), sid);
    EXPECT_EQ(text(ack, "transport"), "tcp");
    EXPECT_EQ(text(ack, "relayRoomId"), "");
    EXPECT_EQ(text(ack, "text_input_mode"), "commit-v1");
    EXPECT_FALSE(ack.contains("relayIP"));
    EXPECT_FALSE(ack.contains("startupRoute"));
    // Compared as a whole object, so an additional field fails the test as surely as a wrong
    // value. The address and port are those prepare() gave the direct endpoint.
    EXPECT_EQ(ack.at("host_endpoint"), JSONValue(Object{{"inside_ip", "192.168.1.20"},
                                                        {"public_ip", ""},
                                                        {"port", 5555},
                                                        {"android_text_commit", true},
                                                        {"enable_tcp_punch", false}}));
    const auto& ticket = ack.at("tcp_auth");
    EXPECT_EQ(ticket.findInteger("sid"), sid);
    EXPECT_EQ(ticket.findInteger("viewer"), kViewer);
    EXPECT_EQ(ticket.findInteger("host"), kHost);
    EXPECT_EQ(ack.at("approval_resume").findInteger("previousSessionId"), sid);
    // The viewer verifies the host's end-to-end answer and both sides hold the same root.
    ASSERT_TRUE(viewer.finish(ack)) << password;
    EXPECT_EQ(viewer.store().secret(sid, false), hostStore.secret(sid, true));

    // States accumulate over both rounds: session 71 waits for the first listening state and
    // session 72 for the second.
    EXPECT_TRUE(waitForState(Case::listening, sid - 70));
    EXPECT_EQ(std::ranges::count(kinds(), Case::awaitingApproval), 0);
    std::shared_ptr<KeloIncomingAuthorization> permit;
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { permit = host->authorization(); }));
    ASSERT_TRUE(permit);
    EXPECT_TRUE(permit->inputRequested());
    ASSERT_TRUE(permit->fileGrant());
    EXPECT_EQ(permit->fileGrant()->folder(), "/home/user");
    EXPECT_TRUE(permit->fileGrant()->writable());
    EXPECT_FALSE(permit->clipboardGrant());
    // The media key comes from the password that was actually used. Both are valid at the same
    // time, so a host that simply took the first of its list would fail in the second round.
    EXPECT_EQ(permit->withMediaPSK([](std::string_view psk) { return std::string(psk); }),
              KeloPasswordProof::pskHex(password));
    // Frees the host for the next password, which would otherwise be refused as busy.
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
    viewerBusy = false;
  }
}

TEST_F(IncomingHostTest, WrongPasswordIsRefusedWithItsReason) {
  start();
  deliver(viewer.init(5, "guess"));
  const Object nack = answer(0);
  EXPECT_EQ(text(nack, "kind"), "session.init.nack");
  EXPECT_EQ(text(nack, "reason"), "auth_failed");
  EXPECT_EQ(integer(nack, "destUniqueId"), kViewer);
  EXPECT_EQ(integer(nack, "sessionId"), 5);
  sync();
  // A refused proof must not show up as a session. Registering the code may have published idle,
  // so both an empty list and a single idle are accepted.
  EXPECT_TRUE(kinds().empty() || kinds() == std::vector<Case>{Case::idle});
  std::lock_guard guard(mutex);
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics.back().phase, KeloControlDiagnostic::Phase::incomingRejected);
  EXPECT_EQ(diagnostics.back().reason, KeloControlDiagnostic::Reason::auth_failed);
  EXPECT_FALSE(diagnostics.back().route);
}

// Five wrong proofs in a minute lock that viewer out for a minute: meanwhile even the right
// password is refused the same way, while another viewer still gets in.
TEST_F(IncomingHostTest, RepeatedWrongPasswordsLockTheViewerOut) {
  start();
  std::uint32_t sid = 80;
  std::size_t index = 0;
  const auto reasonFor = [&](const GatewayEvent& request) {
    deliver(request);
    const Object answered = answer(index++);
    return text(answered, "kind") == "session.init.ack" ? std::string("admitted") : text(answered, "reason");
  };
  // Uses sessions 81 to 85, five failures at the same clock time. The right password in session 86
  // then gets auth_failed too, so the guesser cannot tell from the answer that this one was
  // correct.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reasonFor(viewer.init(++sid, "guess " + std::to_string(i))), "auth_failed");
  EXPECT_EQ(reasonFor(viewer.init(++sid, kOneTime)), "auth_failed");
  // The refused request must not leave keys in the host's store, although its proof was valid.
  EXPECT_TRUE(hostStore.secret(sid, true).empty());
  EXPECT_EQ(reasonFor(stranger.init(++sid, kOneTime)), "admitted");
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
  // At 59 s the lock still holds and one second later it is gone. The attempts made while locked
  // out did not prolong it, or the last request would still be refused.
  clock.advance(59s);
  EXPECT_EQ(reasonFor(viewer.init(++sid, kOneTime)), "auth_failed");
  clock.advance(1s);
  EXPECT_EQ(reasonFor(viewer.init(++sid, kOneTime)), "admitted");
}

// Anyone who knows the host's code can fail on purpose: twenty wrong proofs from four codes pause
// password logins instead of locking the right password out. While paused a proof is not checked
// and its request asks the local user like one without a password: approved, the right password
// gets its session, a wrong one still fails. The pause counts in the control log and ends when
// the failures age out.
TEST_F(IncomingHostTest, FailuresOfOthersPausePasswordLoginsAndTheUserDecides) {
  start();
  // Four codes with five guesses each reach the total of twenty without any single viewer making a
  // sixth attempt, so it is the pause over all viewers that is tested, not the lockout of one.
  std::vector<std::unique_ptr<test::ScriptedIncomingViewer>> guessers;
  for (std::uint32_t code : {300000001u, 300000002u, 300000003u, 300000004u})
    guessers.push_back(std::make_unique<test::ScriptedIncomingViewer>(code, kHost, clock));
  std::uint32_t sid = 200;
  std::size_t answered = 0;
  const auto reasonFor = [&](const GatewayEvent& request) {
    deliver(request);
    const Object reply = answer(answered++);
    return text(reply, "kind") == "session.init.ack" ? std::string("admitted") : text(reply, "reason");
  };
  const auto guesses = [&](int each) {
    for (auto& guesser : guessers)
      for (int i = 0; i < each; ++i) EXPECT_EQ(reasonFor(guesser->init(++sid, "guess " + std::to_string(i))), "auth_failed");
  };
  std::size_t prompts = 0;
  // Delivers a request that must wait for the user, unanswered, marked as paused.
  const auto paused = [&](test::ScriptedIncomingViewer& from, const std::string& password) {
    // Leaves the request undecided and returns its prompt. The probe inside answersAfterSync()
    // adds a refusal to answers(): after 20 guesses the list is 20 long, the probe takes index 20,
    // and the decision will arrive at index 21, hence the extra increment.
    deliver(from.init(++sid, password));
    EXPECT_TRUE(waitForState(Case::awaitingApproval, ++prompts));
    EXPECT_TRUE(lastState().passwordsPaused);
    EXPECT_EQ(answersAfterSync().size(), answered) << "no answer before the user decides";
    ++answered;  // the sync's own refusal
    return awaitingPrompt(prompts);
  };
  const auto approveAndAnswer = [&](const KeloIncomingPrompt& prompt) {
    approve(prompt);
    return answer(answered++);
  };

  guesses(5);
  // The right password reaches the user, who lets it in: a session under its password's keys with
  // what an approval grants, not what a password admission grants.
  Object ack = approveAndAnswer(paused(viewer, kOneTime));
  ASSERT_EQ(text(ack, "kind"), "session.init.ack");
  ASSERT_TRUE(viewer.finish(ack));
  EXPECT_EQ(viewer.store().secret(sid, false), hostStore.secret(sid, true));
  EXPECT_TRUE(waitForState(Case::listening));
  std::shared_ptr<KeloIncomingAuthorization> permit;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { permit = host->authorization(); }));
  ASSERT_TRUE(permit);
  EXPECT_EQ(permit->withMediaPSK([](std::string_view psk) { return std::string(psk); }), KeloPasswordProof::pskHex(kOneTime));
  EXPECT_FALSE(permit->fileGrant()) << "the user's approval grants, not the password's";
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));

  // A wrong password the user lets in cannot agree keys: refused as a wrong password.
  test::ScriptedIncomingViewer fifth{300000005u, kHost, clock};
  ack = approveAndAnswer(paused(fifth, "guess again"));
  EXPECT_EQ(text(ack, "kind"), "session.init.nack");
  EXPECT_EQ(text(ack, "reason"), "auth_failed");
  // Approval alone must not leave a session key behind when the proof did not match a password.
  EXPECT_TRUE(hostStore.secret(sid, true).empty());
  {
    std::lock_guard guard(mutex);
    const auto pausedRecords = std::ranges::count_if(diagnostics, [](const KeloControlDiagnostic& d) {
      return d.phase == KeloControlDiagnostic::Phase::incomingAwaitingApproval &&
             d.reason == KeloControlDiagnostic::Reason::password_logins_paused;
    });
    // One record for the viewer with the right password and one for the fifth viewer, both made
    // when their prompts were shown.
    EXPECT_EQ(pausedRecords, 2);
    const auto failures = std::ranges::count_if(diagnostics, [](const KeloControlDiagnostic& d) {
      return d.phase == KeloControlDiagnostic::Phase::incomingRejected &&
             d.reason == KeloControlDiagnostic::Reason::auth_failed;
    });
    // The twenty guesses and the approved wrong password. The probes of answersAfterSync() are
    // refused for their route and do not count here.
    EXPECT_EQ(failures, 21);
  }

  // Once the failures aged out the right password admits at once again, even halfway through a
  // second burst, and after the burst it again reaches the user rather than a refusal.
  clock.advance(61s);
  // Two more guesses from each of four viewers make eight fresh failures, too few to pause. The
  // three each that follow add twelve and bring the total back to twenty.
  guesses(2);
  EXPECT_EQ(reasonFor(viewer.init(++sid, kOneTime)), "admitted");
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
  guesses(3);
  ack = approveAndAnswer(paused(viewer, kOneTime));
  EXPECT_EQ(text(ack, "kind"), "session.init.ack");
  EXPECT_TRUE(viewer.finish(ack));
}

TEST_F(IncomingHostTest, NoPasswordAsksTheUserAndApprovalAdmits) {
  start();
  deliver(viewer.init(6, ""));
  const auto prompt = awaitingPrompt();
  EXPECT_EQ(prompt.sessionID, 6u);
  EXPECT_EQ(prompt.viewerCode, kViewer);
  EXPECT_EQ(prompt.route, SessionRouteMode::direct);
  // Approved without input. The user's decision replaces the missing proof, so the acknowledgement
  // is the first answer of the test.
  approve(prompt);
  const Object ack = answer(0);
  EXPECT_EQ(text(ack, "kind"), "session.init.ack");
  ASSERT_TRUE(viewer.finish(ack));
  EXPECT_TRUE(waitForState(Case::listening));
  std::shared_ptr<KeloIncomingAuthorization> permit;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { permit = host->authorization(); }));
  // Without a password the media keys come from the default approval password.
  EXPECT_EQ(permit->withMediaPSK([](std::string_view psk) { return std::string(psk); }),
            KeloPasswordProof::pskHex("default approval"));
  EXPECT_FALSE(permit->fileGrant());
}

TEST_F(IncomingHostTest, UnansweredPromptTimesOut) {
  // Set before start(), which copies the timing. The deadline passes in real time; the manual
  // clock is not moved here.
  timing.approval = 30ms;
  start();
  deliver(viewer.init(7, ""));
  awaitingPrompt();
  const Object nack = answer(0);
  EXPECT_EQ(text(nack, "reason"), "approval_timeout");
  EXPECT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(lastState(), KeloIncomingState::ended(KeloIncomingFailure::approvalTimeout));
}

TEST_F(IncomingHostTest, BusyHostRefusesOthersAndIgnoresCopiesDuringThePrompt) {
  start();
  const GatewayEvent request = viewer.init(8, "");
  deliver(request);
  awaitingPrompt();
  // Kept for comparison further down: a stranger using the same session id must not replace the
  // keys of the request that is waiting.
  const SecretBytes root = hostStore.secret(8, true);
  ASSERT_FALSE(root.empty());
  deliver(request);  // a copy: ignored while the prompt is shown
  EXPECT_TRUE(answersAfterSync().empty());

  // Another viewer with the same session id and no password, or a wrong one, is refused, and the
  // refusal leaves the waiting request's keys as they were.
  deliver(stranger.init(8, ""));
  // Index 0 went to the probe of answersAfterSync(), so the stranger's refusal is at index 1.
  const Object busy = answer(1);
  EXPECT_EQ(text(busy, "reason"), "busy");
  EXPECT_EQ(integer(busy, "destUniqueId"), kOther);
  // The wrong proof is reported as auth_failed and not as busy, which shows that the password is
  // looked at before the waiting prompt is considered.
  deliver(stranger.init(8, "wrong"));
  EXPECT_EQ(text(answer(2), "reason"), "auth_failed");
  EXPECT_EQ(hostStore.secret(8, true), root);
  EXPECT_EQ(lastState().kind, Case::awaitingApproval);

  // Once the request is approved it is a session: even a valid password is then refused.
  approve(awaitingPrompt());
  EXPECT_EQ(text(answer(3), "kind"), "session.init.ack");
  deliver(stranger.init(9, kOneTime));
  EXPECT_EQ(text(answer(4), "reason"), "busy");
  EXPECT_TRUE(hostStore.secret(9, true).empty());
}

TEST_F(IncomingHostTest, ViewerSideBusyAndMalformedIdentifiers) {
  start();
  viewerBusy = true;
  deliver(viewer.init(9, kOneTime));
  EXPECT_EQ(text(answer(0), "reason"), "busy");
  viewerBusy = false;

  // A session id stored as a floating-point number is not accepted as an integer, even when its
  // value is whole.
  GatewayEvent fractional = viewer.init(10, kOneTime);
  (*fractional.data.asObject())["sessionId"] = 1.0;
  deliver(fractional);
  GatewayEvent ownCode = viewer.init(11, kOneTime);
  (*ownCode.data.asObject())["srcUniqueId"] = kHost;
  deliver(ownCode);
  // Only the busy refusal went out. The two malformed requests get no answer, and their consumed
  // entries are false, which leaves them to other receivers.
  EXPECT_EQ(answersAfterSync().size(), 1u);
  std::lock_guard guard(mutex);
  ASSERT_GE(consumed.size(), 3u);
  EXPECT_FALSE(consumed[1]);
  EXPECT_FALSE(consumed[2]);
}

TEST_F(IncomingHostTest, RequestChecksComeInOrder) {
  start();
  struct Case {
    const char* name;
    std::function<GatewayEvent()> event;
    const char* reason;
  } cases[] = {
      {"65 fields",
       [&] {
         // The normal request has 8 fields, so 57 extra ones make 65, one above the limit of 64.
         // The size is asserted before sending, so a change to the normal request cannot quietly
         // move this case off the boundary.
         Object extra;
         for (int i = 0; i < 57; ++i) extra["x" + std::to_string(i)] = i;
         return viewer.init(20, kOneTime, extra);
       },
       "unsupported_transport"},
      {"unknown route", [&] { return viewer.init(21, kOneTime, {}, "sideways"); }, "unsupported_transport"},
      {"unknown transport", [&] { return viewer.init(22, kOneTime, {}, "direct", "udp"); }, "unsupported_transport"},
      {"punch without context", [&] { return viewer.init(23, kOneTime, {}, "direct", "dt"); },
       "unsupported_transport"},
      {"no offer",
       [&] {
         // Everything else in the request is valid, the password included. Without an offer no
         // keys can be agreed, so the host refuses instead of falling back to an unencrypted
         // session.
         auto e = viewer.init(24, kOneTime);
         e.data.asObject()->erase("e2e");
         return e;
       },
       "encryption_required"},
  };
  std::size_t index = 0;
  for (auto& c : cases) {
    GatewayEvent event = c.event();
    if (std::string(c.name) == "65 fields") {
      ASSERT_EQ(event.data.asObject()->size(), 65u);
    }
    deliver(event);
    EXPECT_EQ(text(answer(index++), "reason"), c.reason) << c.name;
  }
  std::lock_guard guard(mutex);
  EXPECT_EQ(diagnostics.back().reason, KeloControlDiagnostic::Reason::other);  // encryption_required
}

TEST_F(IncomingHostTest, PasswordArrivingDuringThePromptAdmitsWithoutTheUser) {
  start();
  deliver(viewer.init(12, ""));
  awaitingPrompt();
  // Same viewer and same session id as the waiting request, now with a proof. It replaces the
  // decision of the user, and the first and only answer needed is the acknowledgement.
  deliver(viewer.init(12, kOneTime));
  const Object ack = answer(0);
  EXPECT_EQ(text(ack, "kind"), "session.init.ack");
  ASSERT_TRUE(viewer.finish(ack));
  EXPECT_TRUE(waitForState(Case::listening));
}

TEST_F(IncomingHostTest, RelayRouteAcknowledgement) {
  start();
  deliver(viewer.init(13, kOneTime, {}, "relay", "tcp"));
  const Object ack = answer(0);
  // The relay's address goes into relayIP and relayPort, while public_ip stays empty. The endpoint
  // was made without text commit, so text_input_mode is left out altogether.
  EXPECT_EQ(text(ack, "relayRoomId"), "123456");
  EXPECT_EQ(text(ack, "relayIP"), "relay.example");
  EXPECT_EQ(integer(ack, "relayPort"), 4433);
  EXPECT_EQ(ack.at("host_endpoint").findInteger("port"), 4433);
  EXPECT_EQ(*ack.at("host_endpoint").findString("public_ip"), "");
  EXPECT_FALSE(ack.contains("text_input_mode"));
}

TEST_F(IncomingHostTest, MalformedTicketsAreRefused) {
  auto ticket = [](std::int64_t version, std::int64_t sid, std::string key) {
    return JSONValue(Object{{"version", version}, {"sid", sid}, {"viewer", kViewer}, {"host", kHost}, {"keyHex", key}});
  };
  // Four ways a ticket can be wrong: an upper-case digit in the key, another version, a session id
  // of 31 where the request has 30, and no fields at all. The password is right throughout, so
  // each refusal is due to the ticket.
  std::string upper(64, 'a');
  upper[10] = 'A';
  const JSONValue cases[] = {ticket(1, 30, upper), ticket(2, 30, std::string(64, 'a')),
                             ticket(1, 31, std::string(64, 'a')), JSONValue(Object{})};
  start();
  std::size_t index = 0;
  for (const auto& bad : cases) {
    ticketOverride = bad;
    deliver(viewer.init(30, kOneTime));
    EXPECT_EQ(text(answer(index), "reason"), "auth_failed") << index;
    // All cases reuse session 30. The reset clears the host, and moving the clock on below makes
    // it forget the ended request, which would otherwise be refused before its ticket was looked
    // at.
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
    clock.advance(61s);  // past the retired-request memory
    ++index;
  }
}

TEST_F(IncomingHostTest, StartupRoutePromotion) {
  start();
  const Object binding{{"requestId", "req-1"}, {"deviceId", "dev-1"}};
  deliver(viewer.init(40, kOneTime, Object{{"startupRoute", binding}}));
  const Object first = answer(0);
  ASSERT_TRUE(first.contains("startupRoute"));
  EXPECT_EQ(first.at("startupRoute"),
            JSONValue(Object{{"version", 1}, {"requestId", "req-1"}, {"deviceId", "dev-1"}, {"route", "D"}, {"ttlMs", 10000}}));
  ASSERT_TRUE(waitForState(Case::listening));
  const auto promptID = lastState().promptValue->id;

  // The time to live counts down from the first acknowledgement: 10000 ms less 3500 ms leaves 6500
  // ms. A repeated request is answered again but does not restart the deadline.
  clock.advance(3500ms);
  deliver(viewer.init(40, kOneTime, Object{{"startupRoute", binding}}));  // retransmission
  EXPECT_EQ(answer(1).at("startupRoute").findInteger("ttlMs"), 6500);

  // No observer is set in this test, so there is no punch route to move to. The host reports the
  // failed route and keeps the direct session, which the next steps go on using.
  deliver(viewer.message("session.route", 40, Object{{"nextRoute", "DP"}, {"startupRoute", binding}}));
  const Object failed = answer(2);
  EXPECT_EQ(text(failed, "kind"), "session.route.failed");
  EXPECT_EQ(text(failed, "route"), "DP");
  EXPECT_TRUE(log.contains("Velmora host: session.route next=DP sid=40"));

  // One differing id in the binding is enough for a refusal, and the running session is not
  // disturbed by it.
  deliver(viewer.message("session.route", 40,
                         Object{{"nextRoute", "R"}, {"startupRoute", Object{{"requestId", "req-1"}, {"deviceId", "x"}}}}));
  EXPECT_EQ(text(answer(3), "reason"), "rejected");
  EXPECT_EQ(lastState().kind, Case::listening);

  // Held on to before the switch, to show that the direct resource is stopped once the relay has
  // taken over.
  const auto oldResource = resources.front();
  deliver(viewer.message("session.route", 40, Object{{"nextRoute", "R"}, {"startupRoute", binding}}));
  const Object relayAck = answer(4);
  EXPECT_EQ(text(relayAck, "relayRoomId"), "123456");
  EXPECT_EQ(*relayAck.at("startupRoute").findString("route"), "R");
  EXPECT_TRUE(oldResource->stopped);
  EXPECT_TRUE(waitForState(Case::listening, 2));
  // The switch keeps the prompt's id and changes only its route, so the user is not asked again
  // for the same session.
  EXPECT_EQ(lastState().promptValue->id, promptID);
  EXPECT_EQ(lastState().promptValue->route, SessionRouteMode::relay);

  // Together with the earlier 3.5 s this makes 10.5 s, past the 10 s given in the first
  // acknowledgement. The same route request that was accepted before is now rejected.
  clock.advance(7s);  // past the startup deadline
  deliver(viewer.message("session.route", 40, Object{{"nextRoute", "R"}, {"startupRoute", binding}}));
  EXPECT_EQ(text(answer(5), "reason"), "rejected");
}

TEST_F(IncomingHostTest, PeerMessagesReachOnlyTheExactSession) {
  start();
  deliver(viewer.init(50, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  // Each of the three messages misses in one respect: the session id, the sender, or the kind, as
  // candidates mean nothing to a session that is not punching. Their consumed entries are 1 to 3,
  // since entry 0 is the initial request.
  deliver(viewer.message("session.end", 51));
  deliver(stranger.message("session.end", 50));
  deliver(viewer.message("session.tcp_candidates", 50,
                         Object{{"tcp_cands", JSONValue::Array{Object{{"ip", "127.0.0.1"}, {"port", 4000}}}}}));
  answersAfterSync();
  EXPECT_EQ(lastState().kind, Case::listening);
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(std::vector<bool>(consumed.begin() + 1, consumed.begin() + 4), (std::vector<bool>{false, false, false}));
  }
  // Taken before the end arrives, so the test can still ask about the lease after the session is
  // over.
  const auto lease = continuation->lease;
  ASSERT_TRUE(lease);
  deliver(viewer.message("session.end", 50, Object{{"reason", "viewer_reconnecting"}}));
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(lastState(), KeloIncomingState::ended());
  EXPECT_TRUE(lease->active());  // the approved viewer may come back
  EXPECT_TRUE(resources.front()->stopped);
}

TEST_F(IncomingHostTest, EndedRequestsAreRememberedForAMinute) {
  start();
  deliver(viewer.init(60, kOneTime));
  answer(0);
  deliver(viewer.message("session.end", 60, Object{{"reason", "viewer_closed"}}));
  ASSERT_TRUE(waitForState(Case::ended));
  // A late copy of the request must not reopen a session its viewer has closed, even with a valid
  // password. Exactly 60 s later the same id is accepted again.
  deliver(viewer.init(60, kOneTime));
  EXPECT_EQ(text(answer(1), "reason"), "rejected");
  clock.advance(60s);
  deliver(viewer.init(60, kOneTime));
  EXPECT_EQ(text(answer(2), "kind"), "session.init.ack");
}

// Requests anyone who knows only the host's code can send never keep the right password out: a
// prompt waiting for the user makes way for it, requests that end before their media connection
// leave no keys behind, and other viewers' ended requests do not make it busy.
class HostAvailabilityTest : public IncomingHostTest {
 protected:
  // The host's answer to this viewer's session, once it came.
  Object replyTo(std::uint32_t code, std::uint32_t sid) {
    // Looks answers up by viewer and session instead of by index, because bursts make the number
    // and order of replies unpredictable. If several match, the latest is returned.
    Object found;
    EXPECT_TRUE(gateway.waitUntil([&] {
      for (const auto& answered : answers())
        if (integer(answered, "destUniqueId") == code && integer(answered, "sessionId") == sid) found = answered;
      return !found.empty();
    })) << "no answer to " << code << " for " << sid;
    return found;
  }
  static std::string outcome(const Object& reply) {
    return text(reply, "kind") == "session.init.ack" ? std::string("admitted") : text(reply, "reason");
  }
  // A request from `from`, its offer's keys let go of at once so that a long burst never fills
  // the requester's own store.
  GatewayEvent request(test::ScriptedIncomingViewer& from, std::uint32_t sid, const std::string& password) {
    // Since the keys are dropped right away, a reply to this request cannot be checked with
    // finish(). Tests that want to do so deliver from.init() directly.
    GatewayEvent event = from.init(sid, password);
    from.store().forget(sid, false);
    return event;
  }
  // `count` requests of `from` that reach the host's user and are ended by their viewer at once,
  // all sent without waiting for any answer.
  void endedAtOnce(test::ScriptedIncomingViewer& from, std::uint32_t& sid, int count, const std::string& password = "") {
    // The session id is advanced in the caller's variable, so ids stay unique across successive
    // bursts. The closing answersAfterSync() makes sure the host has worked through the whole
    // burst before the test continues.
    for (int i = 0; i < count; ++i) {
      deliver(request(from, ++sid, password));
      deliver(from.message("session.end", sid, Object{{"reason", "viewer_closed"}}));
    }
    sync();
    answersAfterSync();
  }
  // Wrong proofs of four viewers until password logins pause.
  void pausePasswordLogins(std::uint32_t& sid) {
    // Five guesses from each of four codes, twenty in all. Each refusal is awaited before the next
    // guess, so the pause is certain to be in force on return.
    for (std::uint32_t code : {300000001u, 300000002u, 300000003u, 300000004u}) {
      test::ScriptedIncomingViewer guesser{code, kHost, clock};
      for (int i = 0; i < 5; ++i) {
        deliver(request(guesser, ++sid, "guess"));
        EXPECT_EQ(outcome(replyTo(code, sid)), "auth_failed");
      }
    }
  }
  // Taken before a request is sent, so that awaitingPrompt(asked + 1) waits for the new prompt and
  // is not satisfied by an older one.
  std::size_t promptsSoFar() {
    std::lock_guard guard(mutex);
    return static_cast<std::size_t>(std::ranges::count_if(states, [](const auto& s) { return s.kind == Case::awaitingApproval; }));
  }
};

// One ordinary client keeps a request without a password waiting for approval: the right password
// is admitted at its first try every time, the waiting request ends as refused and gives its keys
// back; approval of the ended prompt does nothing.
TEST_F(HostAvailabilityTest, AWaitingPromptMakesWayForTheRightPassword) {
  start();
  std::uint32_t sid = 100;
  for (int round = 0; round < 3; ++round) {
    const std::size_t asked = promptsSoFar();
    deliver(request(stranger, ++sid, ""));
    const std::uint32_t waiting = sid;
    const KeloIncomingPrompt prompt = awaitingPrompt(asked + 1);
    ASSERT_FALSE(hostStore.secret(waiting, true).empty());

    deliver(viewer.init(++sid, kOneTime));
    const Object ack = replyTo(kViewer, sid);
    ASSERT_EQ(outcome(ack), "admitted") << "round " << round;
    EXPECT_TRUE(viewer.finish(ack));
    // The displaced viewer is told, and its keys are dropped. Otherwise repeated prompts could
    // slowly fill the host's store.
    EXPECT_EQ(outcome(replyTo(kOther, waiting)), "rejected");
    EXPECT_TRUE(hostStore.secret(waiting, true).empty());
    EXPECT_TRUE(waitForState(Case::listening, round + 1));
    // The prompt's id belongs to an ended request, so the approval finds nothing to act on and the
    // admitted session stays as it is.
    approve(prompt);  // the closed window's late click
    sync();
    EXPECT_EQ(lastState().kind, Case::listening);
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
  }
  // A request without a password still waits its turn behind another, and nothing bypasses a
  // running session.
  deliver(request(stranger, ++sid, ""));
  // The three rounds above showed one prompt each, so this is the fourth. The third viewer's
  // request advances sid afterwards, which is why the approved session is looked up as sid - 1.
  awaitingPrompt(4);
  test::ScriptedIncomingViewer third{333444555u, kHost, clock};
  deliver(request(third, ++sid, ""));
  EXPECT_EQ(outcome(replyTo(third.code(), sid)), "busy");
  approve(awaitingPrompt(4));
  EXPECT_EQ(outcome(replyTo(kOther, sid - 1)), "admitted");
  deliver(viewer.init(++sid, kOneTime));
  EXPECT_EQ(outcome(replyTo(kViewer, sid)), "busy");
}

// Another host's request waiting for approval (a browser's, a managed relay's) makes way for the
// right password too, and still holds up a request without one.
TEST_F(HostAvailabilityTest, AnotherHostsWaitingRequestMakesWayForTheRightPassword) {
  start();
  std::atomic<int> madeWay = 0;
  {
    std::lock_guard guard(mutex);
    // A function being set is what tells receive() that another host's request is waiting. The
    // host calls it only for the request it admits: the counter is still 0 after the busy refusal
    // and 1 after the right password.
    othersWaiting = [&] { ++madeWay; };
  }
  deliver(request(stranger, 401, ""));
  EXPECT_EQ(outcome(replyTo(kOther, 401)), "busy");
  EXPECT_EQ(madeWay, 0);
  deliver(viewer.init(402, kOneTime));
  EXPECT_EQ(outcome(replyTo(kViewer, 402)), "admitted");
  EXPECT_EQ(madeWay, 1);
}

// Every way a request ends before its media connection gives its keys back at once: seventy
// requests ended at once by their viewer do not lock the right password out, and neither do
// refused, timed-out or superseded ones.
TEST_F(HostAvailabilityTest, RequestsEndedBeforeMediaLeaveNoKeysBehind) {
  timing.approval = 200ms;
  start();
  std::uint32_t sid = 1000;
  endedAtOnce(stranger, sid, 70);

  const auto ends = [&](const char* how, const std::function<void(std::uint32_t, const KeloIncomingPrompt&)>& end) {
    const std::size_t asked = promptsSoFar();
    // A new viewer code for each case, so that the limit on ended requests per viewer cannot turn
    // a later case into a busy refusal.
    test::ScriptedIncomingViewer asker{340000000u + sid, kHost, clock};
    deliver(request(asker, ++sid, ""));
    const auto prompt = awaitingPrompt(asked + 1);
    ASSERT_FALSE(hostStore.secret(sid, true).empty()) << how;
    end(sid, prompt);
    // The reply shows that the request has ended, and draining the queue lets the host finish that
    // step before the store is checked.
    replyTo(asker.code(), sid);
    sync();
    EXPECT_TRUE(hostStore.secret(sid, true).empty()) << how;
  };
  ends("refused by the user", [&](std::uint32_t, const KeloIncomingPrompt& prompt) {
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reject(prompt.id, KeloIncomingFailure::rejected); }));
  });
  // Does nothing on purpose: the approval time of 200 ms runs out while replyTo() waits for the
  // refusal.
  ends("timed out", [&](std::uint32_t, const KeloIncomingPrompt&) {});

  deliver(viewer.init(++sid, kOneTime));
  const Object ack = replyTo(kViewer, sid);
  ASSERT_EQ(outcome(ack), "admitted");
  EXPECT_TRUE(viewer.finish(ack));
  EXPECT_EQ(viewer.store().secret(sid, false), hostStore.secret(sid, true));
}

// Other viewers' ended requests, however many, never make the right password busy: each viewer's
// own flood makes that viewer busy, and their total refuses only requests without a verified
// password.
TEST_F(HostAvailabilityTest, OtherViewersEndedRequestsNeverMakeTheRightPasswordBusy) {
  start();
  std::uint32_t sid = 2000;
  std::vector<std::unique_ptr<test::ScriptedIncomingViewer>> flooders;
  for (std::uint32_t i = 0; i < 9; ++i) {
    flooders.push_back(std::make_unique<test::ScriptedIncomingViewer>(350000000u + i, kHost, clock));
    // Nine viewers with 40 requests each make 360 ended requests within the same minute of the
    // manual clock, enough to reach both the limit per viewer and the total.
    endedAtOnce(*flooders.back(), sid, 40);
  }
  deliver(request(*flooders.front(), ++sid, ""));
  EXPECT_EQ(outcome(replyTo(flooders.front()->code(), sid)), "busy") << "a flooder's own limit";
  // This viewer has not sent anything before, so its refusal can only come from the total over all
  // viewers. The request with the right password, sent next, is not held to that total.
  test::ScriptedIncomingViewer newcomer{360000000u, kHost, clock};
  deliver(request(newcomer, ++sid, ""));
  EXPECT_EQ(outcome(replyTo(newcomer.code(), sid)), "busy") << "the total, for requests without a password";
  deliver(viewer.init(++sid, kOneTime));
  EXPECT_EQ(outcome(replyTo(kViewer, sid)), "admitted");
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));

  // A minute later they are forgotten.
  clock.advance(60s);
  const std::size_t asked = promptsSoFar();
  deliver(request(newcomer, ++sid, ""));
  awaitingPrompt(asked + 1);
}

// Wrong proofs of four viewers pause password logins; then one more viewer ends requests with
// unchecked proofs as fast as it can, another keeps a prompt without a password waiting, and a
// third fills the store with requests ended at once. The right password is never refused: it
// goes to the user, and the user's approval admits it under its own keys. A wrong password the user
// approves is still refused.
TEST_F(HostAvailabilityTest, AllAttacksAtOnceWhilePasswordLoginsArePaused) {
  start();
  std::uint32_t sid = 3000;
  pausePasswordLogins(sid);
  test::ScriptedIncomingViewer pauser{370000000u, kHost, clock};
  // Passwords are already paused, so these proofs are not checked and do not count as wrong ones.
  // Each request would have to wait for the user and is ended by its viewer first.
  endedAtOnce(pauser, sid, 256, "guess");
  test::ScriptedIncomingViewer filler{370000001u, kHost, clock};
  endedAtOnce(filler, sid, 70);

  const std::size_t asked = promptsSoFar();
  deliver(request(stranger, ++sid, ""));
  const std::uint32_t waiting = sid;
  awaitingPrompt(asked + 1);

  deliver(viewer.init(++sid, kOneTime));
  // The second new prompt: the first was the stranger's, which has no password and is displaced by
  // this one.
  const auto prompt = awaitingPrompt(asked + 2);
  EXPECT_EQ(prompt.viewerCode, kViewer);
  EXPECT_TRUE(lastState().passwordsPaused);
  EXPECT_EQ(outcome(replyTo(kOther, waiting)), "rejected");
  // Another unchecked proof waits its turn.
  test::ScriptedIncomingViewer second{370000002u, kHost, clock};
  deliver(request(second, ++sid, "guess"));
  EXPECT_EQ(outcome(replyTo(second.code(), sid)), "busy");

  approve(prompt);
  // The second viewer's request has advanced sid since, so the approved session is sid - 1.
  const Object ack = replyTo(kViewer, sid - 1);
  ASSERT_EQ(outcome(ack), "admitted");
  EXPECT_TRUE(viewer.finish(ack));
  EXPECT_EQ(viewer.store().secret(sid - 1, false), hostStore.secret(sid - 1, true));
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));

  test::ScriptedIncomingViewer wrong{370000003u, kHost, clock};
  deliver(request(wrong, ++sid, "guess again"));
  // The third new prompt and not the fourth, because the second viewer was refused as busy without
  // being shown to the user.
  approve(awaitingPrompt(asked + 3));
  EXPECT_EQ(outcome(replyTo(wrong.code(), sid)), "auth_failed");
}

TEST_F(IncomingHostTest, ResetTellsTheViewerByPhase) {
  prepareAnswers = false;
  start();
  deliver(viewer.init(70, kOneTime));
  ASSERT_TRUE(waitForState(Case::preparing));
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(true); }));
  // Before an acknowledgement the viewer is still waiting for a reply to its request, so a reset
  // refuses it. Once the session is listening, as below, a reset sends session.end instead.
  EXPECT_EQ(text(answer(0), "reason"), "rejected");
  // The factory answering late finds nothing to serve: its resource is stopped.
  auto late = std::make_shared<test::ScriptedHostResource>(*KeloIncomingEndpoint::direct("10.0.0.1", "", 1, false));
  heldPreparations.front()(std::shared_ptr<KeloIncomingHostResource>(late));
  sync();
  EXPECT_TRUE(late->stopped);

  prepareAnswers = true;
  deliver(viewer.init(71, kOneTime));
  answer(1);
  ASSERT_TRUE(waitForState(Case::listening));
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(true); }));
  const Object end = answer(2);
  EXPECT_EQ(text(end, "kind"), "session.end");
  EXPECT_EQ(text(end, "reason"), "host_session_closed");
}

TEST_F(IncomingHostTest, PreparationDeadline) {
  prepareAnswers = false;
  timing.preparationDirect = 20ms;
  start();
  deliver(viewer.init(80, kOneTime));
  EXPECT_EQ(text(answer(0), "reason"), "listener_failed");
  EXPECT_TRUE(log.contains("Velmora host: prepare timeout route=D"));
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(lastState(), KeloIncomingState::ended(KeloIncomingFailure::listenerFailed));
}

TEST_F(IncomingHostTest, ResourceActivityAndEnd) {
  start();
  deliver(viewer.init(90, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  const auto resource = resources.front();
  // Fired twice below. The repeated activity publishes nothing new, so exactly one active state is
  // expected in the end.
  const auto frame = KeloIncomingActivity::sending({1920, 1080, 0, 1, true, false});
  resource->fireActivity(KeloIncomingActivity::sending({15, 1080, 0, 1, true, false}));  // invalid: dropped
  resource->fireActivity(frame);
  resource->fireActivity(frame);
  ASSERT_TRUE(waitForState(Case::active));
  sync();
  EXPECT_EQ(std::ranges::count(kinds(), Case::active), 1);

  // An end reported by the resource is passed on to the viewer with its reason, and the same
  // failure is kept in the published state.
  resource->fireEnd(KeloIncomingFailure::authorizationClosed);
  const Object end = answer(1);
  EXPECT_EQ(text(end, "kind"), "session.end");
  EXPECT_EQ(text(end, "reason"), "authorization_closed");
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(lastState(), KeloIncomingState::ended(KeloIncomingFailure::authorizationClosed));
}

TEST_F(IncomingHostTest, LostConnectionThatMayResumeSendsNoEnd) {
  start();
  continuation->resumeOnLoss = true;
  deliver(viewer.init(91, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  const auto lease = continuation->lease;
  // The continuation says this loss may be resumed, so the viewer gets no session.end: the
  // acknowledgement stays the one answer, and the lease remains active for its return.
  resources.front()->fireEnd(KeloIncomingFailure::connectionLost);
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(answersAfterSync().size(), 1u);
  EXPECT_TRUE(lease->active());
}

TEST_F(IncomingHostTest, WithdrawingTheFolderDuringASession) {
  start();
  deliver(viewer.init(95, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  std::shared_ptr<KeloIncomingAuthorization> permit;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] {
    // The permit is fetched in the same queue step as the revocation, so it is certainly the one
    // the running session uses. Only the file grant becomes invalid; the session itself goes on.
    permit = host->authorization();
    host->revokeFiles();
  }));
  EXPECT_FALSE(permit->fileGrant()->valid());
  EXPECT_TRUE(permit->valid());
  EXPECT_FALSE(continuation->lease);  // no resume for this prompt any more
}

TEST_F(IncomingHostTest, RegistrationChanges) {
  start();
  deliver(viewer.init(97, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  // The same registration again.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->registerCode(kHost, kEpoch); }));
  EXPECT_EQ(lastState().kind, Case::listening);
  // Another code under the same epoch counts as a new registration: the running session is dropped
  // and its resource stopped.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->registerCode(99'999'999, kEpoch); }));
  EXPECT_EQ(lastState(), KeloIncomingState::idle());
  EXPECT_TRUE(resources.front()->stopped);
}

// ---------------------------------------------------------------- route DP

const TCPPunchObservationEndpoint kObserver{"198.51.100.1", 34783};

Object viewerCandidates(JSONValue::Array list) { return Object{{"tcp_cands", JSONValue(std::move(list))}}; }
// Ports run upwards from 50000, so all entries differ and none is lost as a duplicate. A count of
// 65 therefore really is one above 64.
JSONValue::Array publicCandidates(int count) {
  JSONValue::Array list;
  for (int i = 0; i < count; ++i) list.push_back(TCPPunchCandidate{"192.0.2.44", static_cast<std::uint16_t>(50000 + i)}.json());
  return list;
}

TEST_F(IncomingHostTest, PunchRequestIsAcknowledgedWithTheHostsCandidates) {
  observer = kObserver;
  hostCandidates.push_back(hostCandidates.front());  // a repeated entry goes out once
  start();
  deliver(viewer.init(100, kOneTime, {}, "direct", "dt"));
  const Object ack = answer(0);
  EXPECT_EQ(text(ack, "kind"), "session.init.ack");
  EXPECT_EQ(integer(ack, "srcUniqueId"), kHost);
  EXPECT_EQ(integer(ack, "destUniqueId"), kViewer);
  EXPECT_EQ(integer(ack, "sessionId"), 100);
  EXPECT_EQ(text(ack, "route"), "direct");
  EXPECT_EQ(text(ack, "transport"), "dt");
  EXPECT_EQ(text(ack, "relayRoomId"), "");
  for (const char* absent : {"relayIP", "relayPort", "text_input_mode", "startupRoute"})
    EXPECT_FALSE(ack.contains(absent)) << absent;
  // Three candidates were offered and two go out, in their original order. The first one also
  // supplies public_ip and port.
  const JSONValue::Array sent{Object{{"ip", "203.0.113.9"}, {"port", 41000}},
                              Object{{"ip", "198.51.100.3"}, {"port", 41001}}};
  EXPECT_EQ(ack.at("host_endpoint"), JSONValue(Object{{"inside_ip", ""},
                                                      {"public_ip", "203.0.113.9"},
                                                      {"port", 41000},
                                                      {"enable_tcp_punch", true},
                                                      {"android_text_commit", true},
                                                      {"host_tcp_cands", sent}}));
  EXPECT_EQ(ack.at("tcp_auth").findInteger("sid"), 100);
  EXPECT_EQ(ack.at("approval_resume").findInteger("previousSessionId"), 100);
  ASSERT_TRUE(viewer.finish(ack));
  ASSERT_TRUE(waitForState(Case::punchWaiting));
  // Registration may publish idle at the start, so idle is removed before the order of the
  // remaining states is compared.
  auto published = kinds();
  std::erase(published, Case::idle);
  EXPECT_EQ(published, (std::vector<Case>{Case::preparing, Case::punchWaiting}));
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(observersAsked, std::vector<TCPPunchObservationEndpoint>{kObserver});
  }
  // The same request again while waiting: the same acknowledgement again.
  deliver(viewer.init(100, kOneTime, {}, "direct", "dt"));
  Object again = answer(1);
  EXPECT_EQ(again.at("host_endpoint"), ack.at("host_endpoint"));
  EXPECT_EQ(text(again, "kind"), "session.init.ack");

  // The viewer's candidates move the host to punching and reach the resource.
  const auto resource = punchResources.front();
  deliver(viewer.message("session.tcp_candidates", 100, viewerCandidates(publicCandidates(2))));
  ASSERT_TRUE(waitForState(Case::punching));
  ASSERT_EQ(resource->receivedCandidates().size(), 1u);
  EXPECT_EQ(resource->receivedCandidates().front(),
            (std::vector<TCPPunchCandidate>{*TCPPunchCandidate::make("192.0.2.44", 50000),
                                            *TCPPunchCandidate::make("192.0.2.44", 50001)}));
  // The resource answers the viewer through the host.
  const auto hostSession = *TCPPunchSession::make(100, kViewer, kHost, TCPPunchRole::host,
                                                  TCPPunchSession::PasswordPSK{KeloPasswordProof::pskHex(kOneTime)});
  // A false error code means the send succeeded. The acknowledgement is built for the same
  // session, viewer, host and password as the request.
  EXPECT_FALSE(resource->answer(TCPPunchCandidateExchange::acknowledgement(hostSession)));
  const Object candidatesAck = answer(2);
  EXPECT_EQ(text(candidatesAck, "kind"), "session.tcp_candidates_ack");
  EXPECT_EQ(integer(candidatesAck, "raceStartDelayMs"), 300);

  // Later copies of the request or of the candidates are answered with nothing.
  deliver(viewer.init(100, kOneTime, {}, "direct", "dt"));
  deliver(viewer.message("session.tcp_candidates", 100, viewerCandidates(publicCandidates(1))));
  // The three are the acknowledgement, its repetition, and the candidates' acknowledgement. Once
  // punching has begun, copies add nothing and do not reach the resource again.
  EXPECT_EQ(answersAfterSync().size(), 3u);
  EXPECT_EQ(resource->receivedCandidates().size(), 1u);

  resource->fireActivity(KeloIncomingActivity::sending({1920, 1080, 0, 1, true, false}));
  ASSERT_TRUE(waitForState(Case::active));

  // After the request ends, the resource's answers go nowhere.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
  EXPECT_TRUE(resource->stopped);
  EXPECT_EQ(resource->answer(TCPPunchCandidateExchange::acknowledgement(hostSession)),
            make_error_code(KeloIncomingFailureError::revoked));
}

TEST_F(IncomingHostTest, PunchTextCommitFollowsTheInputGrant) {
  observer = kObserver;
  start();
  deliver(viewer.init(101, "", {}, "direct", "dt"));
  // Approved without input, so text commit is off. A password admission, as in the test above,
  // grants input and turns it on.
  approve(awaitingPrompt(), false);
  EXPECT_EQ(answer(0).at("host_endpoint").findBool("android_text_commit"), false);
}

TEST_F(IncomingHostTest, PunchPreparationRefusals) {
  std::vector<TCPPunchCandidate> many;
  // One more than the 64 candidates the host accepts.
  for (int i = 0; i < 65; ++i) many.push_back(*TCPPunchCandidate::make("203.0.113.9", 42000 + i));
  struct Step {
    const char* name;
    // The steps build on each other: each one undoes what the previous step broke before breaking
    // something else, so their order matters.
    std::function<void()> arrange;
    const char* reason;
  } steps[] = {
      {"factory failure", [&] { punchFailure = KeloIncomingFailure::permissionDenied; }, "permission_denied"},
      {"65 candidates",
       [&] {
         punchFailure.reset();
         hostCandidates = many;
       },
       "auth_failed"},
      {"no candidates", [&] { hostCandidates.clear(); }, "auth_failed"},
      {"ticket null",
       [&] {
         hostCandidates = {*TCPPunchCandidate::make("203.0.113.9", 41000)};
         ticketOverride = JSONValue();
       },
       "auth_failed"},
      {"ticket of another session",
       [&] {
         ticketOverride = JSONValue(Object{
             {"version", 1}, {"sid", 1}, {"viewer", kViewer}, {"host", kHost}, {"keyHex", std::string(64, 'a')}});
       },
       "auth_failed"},
  };
  observer = kObserver;
  start();
  std::uint32_t sid = 110;
  for (auto& step : steps) {
    step.arrange();
    const std::size_t answered = answers().size();
    deliver(viewer.init(sid, kOneTime, {}, "direct", "dt"));
    const Object refusal = answer(answered);
    EXPECT_EQ(text(refusal, "kind"), "session.init.nack") << step.name;
    EXPECT_EQ(text(refusal, "reason"), step.reason) << step.name;
    // Sessions start at 110, and each refusal adds one ended state: session 110 waits for the
    // first and session 114 for the fifth.
    ASSERT_TRUE(waitForState(Case::ended, sid - 109)) << step.name;
    for (const auto& resource : punchResources) EXPECT_TRUE(resource->stopped) << step.name;
    ++sid;
  }
}

TEST_F(IncomingHostTest, PunchResourceThatIsNotReadyIsStopped) {
  observer = kObserver;
  punchAnswers = false;
  start();
  deliver(viewer.init(120, kOneTime, {}, "direct", "dt"));
  ASSERT_TRUE(waitForState(Case::preparing));
  // The preparing state alone does not show that the factory was called. After the queue has
  // drained, its completion is in heldPunches.
  sync();
  KeloIncomingPrompt prompt;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { prompt = host->authorization()->prompt(); }));
  // Built from the request's own prompt, so the ticket is valid and the missing readiness is the
  // one thing left to refuse.
  const auto resource = punchResource(prompt);
  resource->ready = false;
  heldPunches.front()(std::shared_ptr<KeloIncomingPunchHostResource>(resource));
  EXPECT_EQ(text(answer(0), "reason"), "listener_failed");
  EXPECT_TRUE(resource->stopped);
}

TEST_F(IncomingHostTest, PunchWithoutObservationServiceAtApproval) {
  observer = kObserver;
  start();
  deliver(viewer.init(130, "", {}, "direct", "dt"));
  const auto prompt = awaitingPrompt();
  // The service was there when the request came in and is gone when the user approves. The host
  // asks again at that point and refuses without calling the factory.
  setObserver(std::nullopt);
  approve(prompt, true);
  EXPECT_EQ(text(answer(0), "reason"), "unsupported_transport");
  EXPECT_EQ(lastState(), KeloIncomingState::ended(KeloIncomingFailure::unsupportedTransport));
  std::lock_guard guard(mutex);
  EXPECT_TRUE(observersAsked.empty());
}

TEST_F(IncomingHostTest, PunchIsNeverAcknowledgedWithoutAResumeObject) {
  observer = kObserver;
  punchAnswers = false;
  start();
  deliver(viewer.init(180, kOneTime, {}, "direct", "dt"));
  ASSERT_TRUE(waitForState(Case::preparing));
  sync();
  KeloIncomingPrompt prompt;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] {
    prompt = host->authorization()->prompt();
    continuation->clear();  // the continuation can no longer issue one
  }));
  // The resource and its ticket are good. The refusal comes from the missing resume object, and
  // the resource must still be stopped because it will not be used.
  heldPunches.front()(std::shared_ptr<KeloIncomingPunchHostResource>(punchResource(prompt)));
  EXPECT_EQ(text(answer(0), "reason"), "auth_failed");
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_TRUE(punchResources.front()->stopped);
}

TEST_F(IncomingHostTest, PunchPreparationDeadlineAndLateResources) {
  observer = kObserver;
  punchAnswers = false;
  timing.preparationPunch = 20ms;
  start();
  deliver(viewer.init(140, kOneTime, {}, "direct", "dt"));
  EXPECT_EQ(text(answer(0), "reason"), "listener_failed");
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(lastState(), KeloIncomingState::ended(KeloIncomingFailure::listenerFailed));
  const auto late = std::make_shared<FakePunchResource>(hostCandidates, JSONValue());
  // The completion is called after the request has already been refused. The resource must be
  // stopped and no second answer sent.
  heldPunches.at(0)(std::shared_ptr<KeloIncomingPunchHostResource>(late));
  sync();
  EXPECT_TRUE(late->stopped);
  EXPECT_EQ(answersAfterSync().size(), 1u);
}

TEST_F(IncomingHostTest, PunchResourceArrivingAfterAResetIsStopped) {
  observer = kObserver;
  punchAnswers = false;
  start();
  deliver(viewer.init(141, kOneTime, {}, "direct", "dt"));
  ASSERT_TRUE(waitForState(Case::preparing));
  sync();
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(true); }));
  EXPECT_EQ(text(answer(0), "reason"), "rejected");
  const auto afterReset = std::make_shared<FakePunchResource>(hostCandidates, JSONValue());
  // Shows that the factory was reached before the reset, so the completion below truly belongs to
  // a request that is over.
  ASSERT_EQ(heldPunches.size(), 1u);
  heldPunches.front()(std::shared_ptr<KeloIncomingPunchHostResource>(afterReset));
  sync();
  EXPECT_TRUE(afterReset->stopped);
  EXPECT_EQ(answersAfterSync().size(), 1u);
  EXPECT_EQ(std::ranges::count(kinds(), Case::punchWaiting), 0);
}

TEST_F(IncomingHostTest, FailedPunchAcknowledgementSendEndsTheRequest) {
  observer = kObserver;
  // The punch acknowledgement goes out as an authorized send and fails. The refusal uses the
  // ordinary send and so still arrives, as the first answer.
  failAuthorizedSends = true;
  start();
  deliver(viewer.init(150, kOneTime, {}, "direct", "dt"));
  const Object refusal = answer(0);
  EXPECT_EQ(text(refusal, "reason"), "transport_failed");
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_EQ(lastState(), KeloIncomingState::ended(KeloIncomingFailure::transportFailed));
  EXPECT_TRUE(punchResources.front()->stopped);
}

TEST_F(IncomingHostTest, ViewerCandidatesThatAreIgnored) {
  observer = kObserver;
  start();
  deliver(viewer.init(160, kOneTime, {}, "direct", "dt"));
  answer(0);
  ASSERT_TRUE(waitForState(Case::punchWaiting));
  Object padded = viewerCandidates(publicCandidates(1));
  // Together with the candidate list these are 61 fields, and the message's own fields carry the
  // total over the limit.
  for (int i = 0; i < 60; ++i) padded["x" + std::to_string(i)] = i;
  const Object cases[] = {
      viewerCandidates(publicCandidates(65)),
      viewerCandidates({}),
      viewerCandidates(JSONValue::Array{Object{{"ip", "192.0.2.44"}, {"port", 0}}}),
      Object{{"tcp_candidates", JSONValue(publicCandidates(1))}},  // not this message's key
      padded,                                                      // over 64 fields
  };
  for (const auto& fields : cases) deliver(viewer.message("session.tcp_candidates", 160, fields));
  EXPECT_EQ(answersAfterSync().size(), 1u);
  EXPECT_EQ(lastState().kind, Case::punchWaiting);
  EXPECT_TRUE(punchResources.front()->receivedCandidates().empty());
  std::lock_guard guard(mutex);
  // Consumed: they belong to the running punch session.
  EXPECT_EQ(std::count(consumed.end() - 6, consumed.end() - 1, true), 5);
}

}  // namespace
}  // namespace velmora
