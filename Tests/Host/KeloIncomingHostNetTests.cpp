#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "KeloMacCore/Gateway/GatewayTransport.hpp"
#include "KeloMacCore/Gateway/KeloPasswordProof.hpp"
#include "KeloMacCore/Host/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Host/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "Support/FakeIncomingContinuation.hpp"
#include "Support/ScriptedHostResource.hpp"
#include "Support/ScriptedIncomingViewer.hpp"
#include "Support/TestGateway.hpp"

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

const std::string kOneTime = "k3x9q2";
const std::string kFixed = "fixed password";

std::int64_t integer(const Object& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it == fields.end() ? -1 : it->second.asInteger().value_or(-1);
}
std::string text(const Object& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it != fields.end() && it->second.asString() ? *it->second.asString() : std::string("<absent>");
}

// The host of one device on a real gateway connection to the test gateway; the test plays the
// viewer by making the gateway relay the viewer's messages down that connection.
class IncomingHostTest : public ::testing::Test {
 protected:
  TestGateway gateway;
  ManualClock clock;
  SessionE2EStore hostStore{SessionE2EStore::Limits{}, clock};
  test::ScriptedIncomingViewer viewer{kViewer, kHost, clock};
  test::ScriptedIncomingViewer stranger{kOther, kHost, clock};
  DispatchQueue queue{"velmora.apple.viewer.session"};
  std::shared_ptr<test::FakeIncomingContinuation> continuation = std::make_shared<test::FakeIncomingContinuation>();
  std::atomic<bool> viewerBusy = false;
  std::atomic<bool> inputTrusted = true;
  bool prepareAnswers = true;
  bool punchFixture = false;
  KeloIncomingHost::Timing timing;
  LogCapture log;

  std::mutex mutex;
  std::vector<KeloIncomingState> states;
  std::vector<KeloControlDiagnostic> diagnostics;
  std::vector<bool> consumed;
  std::vector<std::shared_ptr<test::ScriptedHostResource>> resources;
  std::vector<std::function<void(KeloIncomingHostOptions::PrepareResult)>> heldPreparations;
  std::optional<JSONValue> ticketOverride;

  std::unique_ptr<GatewayTransport> transport;
  std::shared_ptr<TestGateway::Session> session;
  std::shared_ptr<KeloIncomingHost> host;
  std::uint32_t sentinel = 4'000'000'000U;

  void start() {
    KeloIncomingPolicy policy([] { return std::vector<std::string>{KeloPasswordProof::pskHex(kOneTime),
                                                                    KeloPasswordProof::pskHex(kFixed)}; },
                              [this] { return inputTrusted.load(); },
                              [] { return std::optional<std::string>("file:///home/user"); });
    KeloIncomingHostOptions options{std::move(policy), [this](auto permit, auto completion) { prepare(permit, completion); },
                                    {}};
    host = KeloIncomingHost::make(KeloIncomingHost::Configuration{
        .queue = queue,
        .options = std::move(options),
        .onState = [this](const KeloIncomingState& state) {
          std::lock_guard guard(mutex);
          states.push_back(state);
        },
        .send = [this](GatewayEvent event, KeloGatewaySendCompletion completion) {
          if (!insertAnswer(event)) return completion(std::make_error_code(std::errc::protocol_error));
          transport->send(std::move(event), std::move(completion));
        },
        .diagnostic = [this](const KeloControlDiagnostic& record) {
          std::lock_guard guard(mutex);
          diagnostics.push_back(record);
        },
        .continuation = continuation,
        .authorizedSend = [this](GatewayEvent event, std::function<bool()> check, KeloGatewaySendCompletion completion) {
          if (!insertAnswer(event)) return completion(std::make_error_code(std::errc::protocol_error));
          transport->send(std::move(event), std::move(check), false, std::move(completion));
        },
        .punchContext = {},
        .punchFixture = [this] { return punchFixture; },
        .defaultApprovalPassword = "default approval",
        .timing = timing,
        .clock = &clock,
        .e2e = &hostStore,
    });
    transport = std::make_unique<GatewayTransport>(GatewayTransport::Callbacks{
        .onState = {},
        .onEvent = [this](GatewayEvent event) {
          queue.async([this, event = std::move(event)] {
            const bool taken = host->receive(event, viewerBusy);
            std::lock_guard guard(mutex);
            consumed.push_back(taken);
          });
        },
        .onDiagnostic = {},
        .onConnection = {},
    });
    ASSERT_TRUE(transport->start(GatewayDialPlan{"127.0.0.1", gateway.port(), GatewayConnectionProtection::legacyTCP,
                                                 8.0, std::nullopt, std::nullopt}));
    session = gateway.waitForSession();
    ASSERT_TRUE(session);
    queue.sync([this] { host->registerCode(kHost, kEpoch); });
  }

  void TearDown() override {
    if (host) queue.sync([this] { host->reset(false); });
    // No password, PSK or proof ever reaches a log line.
    for (const std::string& secret : {kOneTime, kFixed, KeloPasswordProof::pskHex(kOneTime),
                                      KeloPasswordProof::pskHex(kFixed), KeloPasswordProof::pskHex("default approval")}) {
      EXPECT_FALSE(log.contains(secret)) << "a secret was logged";
    }
    for (const auto& event : gateway.received()) {
      if (const auto* ticket = event.data.findObject("tcp_auth")) {
        EXPECT_FALSE(log.contains(*JSONValue(*ticket).findString("keyHex")));
      }
    }
  }

  // What the gateway client does to every outgoing relay object.
  bool insertAnswer(GatewayEvent& event) {
    auto* fields = event.data.asObject();
    return !fields || hostStore.ack(*fields).has_value();
  }

  void prepare(const std::shared_ptr<KeloIncomingAuthorization>& permit,
               std::function<void(KeloIncomingHostOptions::PrepareResult)> completion) {
    std::lock_guard guard(mutex);
    if (!prepareAnswers) {
      heldPreparations.push_back(std::move(completion));
      return;
    }
    const auto& prompt = permit->prompt();
    auto ticket = ticketOverride;
    if (!ticket) {
      auto auth = PSCSocketHostAuth::create(prompt.sessionID, prompt.viewerCode, prompt.hostCode, 30s);
      ticket = *auth->acknowledgement();
    }
    auto endpoint = permit->route() == SessionRouteMode::relay
                        ? *KeloIncomingEndpoint::relay("123456", "relay.example", 4433, "10.0.0.2", false)
                        : *KeloIncomingEndpoint::direct("192.168.1.20", "", 5555, true);
    auto resource = std::make_shared<test::ScriptedHostResource>(endpoint, ticket);
    resources.push_back(resource);
    completion(std::shared_ptr<KeloIncomingHostResource>(resource));
  }

  void deliver(const GatewayEvent& event) { session->send(event); }

  // The host's relayed messages, in order.
  std::vector<Object> answers() const {
    std::vector<Object> out;
    for (const auto& event : gateway.received())
      if (event.event == "relay" && event.data.isObject()) out.push_back(*event.data.asObject());
    return out;
  }
  Object answer(std::size_t index) {
    EXPECT_TRUE(gateway.waitUntil([&] { return answers().size() > index; })) << "no answer " << index;
    const auto all = answers();
    return all.size() > index ? all[index] : Object{};
  }
  // Delivers a message that is always refused and waits for that refusal: whatever the host sent
  // before it has arrived by then.
  std::vector<Object> answersAfterSync() {
    const std::uint32_t sid = sentinel--;
    deliver(viewer.message("session.route", sid));
    EXPECT_TRUE(gateway.waitUntil([&] {
      const auto all = answers();
      return !all.empty() && integer(all.back(), "sessionId") == sid;
    }));
    auto all = answers();
    all.pop_back();
    return all;
  }
  bool waitForState(Case kind, std::size_t occurrence = 1) {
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
  KeloIncomingState lastState() {
    std::lock_guard guard(mutex);
    return states.empty() ? KeloIncomingState::idle() : states.back();
  }
  KeloIncomingPrompt awaitingPrompt() {
    EXPECT_TRUE(waitForState(Case::awaitingApproval));
    std::lock_guard guard(mutex);
    for (const auto& state : states)
      if (state.prompt()) return *state.prompt();
    return {};
  }
  void approve(const KeloIncomingPrompt& prompt, bool input = false) {
    queue.sync([&] { host->approve(prompt.id, input, std::nullopt, std::nullopt, false); });
  }
  void sync() { queue.sync([] {}); }
};

TEST_F(IncomingHostTest, ValidPasswordsAdmitAtOnceWithTheFullAcknowledgement) {
  start();
  std::uint32_t sid = 70;
  for (const std::string& password : {kOneTime, kFixed}) {
    ++sid;
    // Counted before delivering: a quick host may answer before the count is taken.
    const std::size_t answered = answers().size();
    deliver(viewer.init(sid, password));
    const Object ack = answer(answered);
    EXPECT_EQ(text(ack, "kind"), "session.init.ack");
    EXPECT_EQ(integer(ack, "srcUniqueId"), kHost);
    EXPECT_EQ(integer(ack, "destUniqueId"), kViewer);
    EXPECT_EQ(integer(ack, "sessionId"), sid);
    EXPECT_EQ(text(ack, "transport"), "tcp");
    EXPECT_EQ(text(ack, "relayRoomId"), "");
    EXPECT_EQ(text(ack, "text_input_mode"), "commit-v1");
    EXPECT_FALSE(ack.contains("relayIP"));
    EXPECT_FALSE(ack.contains("startupRoute"));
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

    EXPECT_TRUE(waitForState(Case::listening, sid - 70));
    EXPECT_EQ(std::ranges::count(kinds(), Case::awaitingApproval), 0);
    std::shared_ptr<KeloIncomingAuthorization> permit;
    queue.sync([&] { permit = host->authorization(); });
    ASSERT_TRUE(permit);
    EXPECT_TRUE(permit->inputRequested());
    ASSERT_TRUE(permit->fileGrant());
    EXPECT_EQ(permit->fileGrant()->folder(), "/home/user");
    EXPECT_TRUE(permit->fileGrant()->writable());
    EXPECT_FALSE(permit->clipboardGrant());
    EXPECT_EQ(permit->withMediaPSK([](std::string_view psk) { return std::string(psk); }),
              KeloPasswordProof::pskHex(password));
    queue.sync([&] { host->reset(false); });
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
  EXPECT_TRUE(kinds().empty() || kinds() == std::vector<Case>{Case::idle});
  std::lock_guard guard(mutex);
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics.back().phase, KeloControlDiagnostic::Phase::incomingRejected);
  EXPECT_EQ(diagnostics.back().reason, KeloControlDiagnostic::Reason::auth_failed);
  EXPECT_FALSE(diagnostics.back().route);
}

TEST_F(IncomingHostTest, NoPasswordAsksTheUserAndApprovalAdmits) {
  start();
  deliver(viewer.init(6, ""));
  const auto prompt = awaitingPrompt();
  EXPECT_EQ(prompt.sessionID, 6u);
  EXPECT_EQ(prompt.viewerCode, kViewer);
  EXPECT_EQ(prompt.route, SessionRouteMode::direct);
  approve(prompt);
  const Object ack = answer(0);
  EXPECT_EQ(text(ack, "kind"), "session.init.ack");
  ASSERT_TRUE(viewer.finish(ack));
  EXPECT_TRUE(waitForState(Case::listening));
  std::shared_ptr<KeloIncomingAuthorization> permit;
  queue.sync([&] { permit = host->authorization(); });
  // Without a password the media keys come from the default approval password.
  EXPECT_EQ(permit->withMediaPSK([](std::string_view psk) { return std::string(psk); }),
            KeloPasswordProof::pskHex("default approval"));
  EXPECT_FALSE(permit->fileGrant());
}

TEST_F(IncomingHostTest, UnansweredPromptTimesOut) {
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
  const std::string root = hostStore.secret(8, true);
  ASSERT_FALSE(root.empty());
  deliver(request);  // a copy: ignored while the prompt is shown
  EXPECT_TRUE(answersAfterSync().empty());

  // Another viewer with the same session id and a valid password is refused, and the refusal
  // leaves the running request's keys as they were.
  deliver(stranger.init(8, kOneTime));
  const Object busy = answer(1);
  EXPECT_EQ(text(busy, "reason"), "busy");
  EXPECT_EQ(integer(busy, "destUniqueId"), kOther);
  deliver(stranger.init(8, "wrong"));
  EXPECT_EQ(text(answer(2), "reason"), "auth_failed");
  EXPECT_EQ(hostStore.secret(8, true), root);
  EXPECT_EQ(lastState().kind, Case::awaitingApproval);
}

TEST_F(IncomingHostTest, ViewerSideBusyAndMalformedIdentifiers) {
  start();
  viewerBusy = true;
  deliver(viewer.init(9, kOneTime));
  EXPECT_EQ(text(answer(0), "reason"), "busy");
  viewerBusy = false;

  GatewayEvent fractional = viewer.init(10, kOneTime);
  (*fractional.data.asObject())["sessionId"] = 1.0;
  deliver(fractional);
  GatewayEvent ownCode = viewer.init(11, kOneTime);
  (*ownCode.data.asObject())["srcUniqueId"] = kHost;
  deliver(ownCode);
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
    queue.sync([&] { host->reset(false); });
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

  clock.advance(3500ms);
  deliver(viewer.init(40, kOneTime, Object{{"startupRoute", binding}}));  // retransmission
  EXPECT_EQ(answer(1).at("startupRoute").findInteger("ttlMs"), 6500);

  deliver(viewer.message("session.route", 40, Object{{"nextRoute", "DP"}, {"startupRoute", binding}}));
  const Object failed = answer(2);
  EXPECT_EQ(text(failed, "kind"), "session.route.failed");
  EXPECT_EQ(text(failed, "route"), "DP");
  EXPECT_TRUE(log.contains("Velmora host: session.route next=DP sid=40"));

  deliver(viewer.message("session.route", 40,
                         Object{{"nextRoute", "R"}, {"startupRoute", Object{{"requestId", "req-1"}, {"deviceId", "x"}}}}));
  EXPECT_EQ(text(answer(3), "reason"), "rejected");
  EXPECT_EQ(lastState().kind, Case::listening);

  const auto oldResource = resources.front();
  deliver(viewer.message("session.route", 40, Object{{"nextRoute", "R"}, {"startupRoute", binding}}));
  const Object relayAck = answer(4);
  EXPECT_EQ(text(relayAck, "relayRoomId"), "123456");
  EXPECT_EQ(*relayAck.at("startupRoute").findString("route"), "R");
  EXPECT_TRUE(oldResource->stopped);
  EXPECT_TRUE(waitForState(Case::listening, 2));
  EXPECT_EQ(lastState().promptValue->id, promptID);
  EXPECT_EQ(lastState().promptValue->route, SessionRouteMode::relay);

  clock.advance(7s);  // past the startup deadline
  deliver(viewer.message("session.route", 40, Object{{"nextRoute", "R"}, {"startupRoute", binding}}));
  EXPECT_EQ(text(answer(5), "reason"), "rejected");
}

TEST_F(IncomingHostTest, PeerMessagesReachOnlyTheExactSession) {
  start();
  deliver(viewer.init(50, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  deliver(viewer.message("session.end", 51));
  deliver(stranger.message("session.end", 50));
  deliver(viewer.message("session.tcp_candidates", 50,
                         Object{{"tcp_candidates", JSONValue::Array{Object{{"ip", "127.0.0.1"}, {"port", 4000}}}}}));
  answersAfterSync();
  EXPECT_EQ(lastState().kind, Case::listening);
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(std::vector<bool>(consumed.begin() + 1, consumed.begin() + 4), (std::vector<bool>{false, false, false}));
  }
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
  deliver(viewer.init(60, kOneTime));
  EXPECT_EQ(text(answer(1), "reason"), "rejected");
  clock.advance(60s);
  deliver(viewer.init(60, kOneTime));
  EXPECT_EQ(text(answer(2), "kind"), "session.init.ack");
}

TEST_F(IncomingHostTest, ResetTellsTheViewerByPhase) {
  prepareAnswers = false;
  start();
  deliver(viewer.init(70, kOneTime));
  ASSERT_TRUE(waitForState(Case::preparing));
  queue.sync([&] { host->reset(true); });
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
  queue.sync([&] { host->reset(true); });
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
  const auto frame = KeloIncomingActivity::sending({1920, 1080, 0, 1, true, false});
  resource->fireActivity(KeloIncomingActivity::sending({15, 1080, 0, 1, true, false}));  // invalid: dropped
  resource->fireActivity(frame);
  resource->fireActivity(frame);
  ASSERT_TRUE(waitForState(Case::active));
  sync();
  EXPECT_EQ(std::ranges::count(kinds(), Case::active), 1);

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
  resources.front()->fireEnd(KeloIncomingFailure::connectionLost);
  ASSERT_TRUE(waitForState(Case::ended));
  EXPECT_TRUE(answersAfterSync().size() == 1);
  EXPECT_TRUE(lease->active());
}

TEST_F(IncomingHostTest, WithdrawingTheFolderDuringASession) {
  start();
  deliver(viewer.init(95, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  std::shared_ptr<KeloIncomingAuthorization> permit;
  queue.sync([&] {
    permit = host->authorization();
    host->revokeFiles();
  });
  EXPECT_FALSE(permit->fileGrant()->valid());
  EXPECT_TRUE(permit->valid());
  EXPECT_FALSE(continuation->lease);  // no resume for this prompt any more
}

TEST_F(IncomingHostTest, RegistrationChanges) {
  start();
  deliver(viewer.init(97, kOneTime));
  answer(0);
  ASSERT_TRUE(waitForState(Case::listening));
  queue.sync([&] { host->registerCode(kHost, kEpoch); });  // the same registration again
  EXPECT_EQ(lastState().kind, Case::listening);
  queue.sync([&] { host->registerCode(99'999'999, kEpoch); });
  EXPECT_EQ(lastState(), KeloIncomingState::idle());
  EXPECT_TRUE(resources.front()->stopped);
}

}  // namespace
}  // namespace velmora
