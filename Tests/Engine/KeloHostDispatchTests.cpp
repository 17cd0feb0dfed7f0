/*
 * Checks how incoming requests, the user's decisions and gateway changes are shared out among the
 * direct, browser and managed hosts. The fixture builds a dispatch over fakes that write what they
 * are asked into one log and whose busy flags and prompts a test sets beforehand. An event is
 * offered to the browser host first and then to the direct one, while managed updates take their
 * own path. The last two tests use the state relay instead, one of them with the real direct host,
 * and check which states reach the application and how often.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Engine/KeloHostDispatch.hpp"
#include "KeloMacCore/Engine/KeloIncomingStateRelay.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "Support/FakeIncomingContinuation.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using Object = JSONValue::Object;

// The device's own code as text, the form in which a registration delivers it; the hosts get it as
// the number 444555666.
constexpr std::string_view kOwn = "444555666";

// Every host below writes what it was asked into one shared log, so a test can check both who
// was asked and in which order.
using Log = std::vector<std::string>;

// Addressed to this device's own code. The kind matters when no host exists: session.init is then
// answered, session.end is not.
GatewayEvent request(const char* kind = "session.init") {
  return GatewayEvent{"relay", JSONValue(Object{{"kind", kind},
                                                {"destUniqueId", std::stoll(std::string(kOwn))},
                                                {"srcUniqueId", 111222333},
                                                {"sessionId", 9}})};
}

class FakeDirect final : public KeloHostDispatch::DirectHost {
 public:
  explicit FakeDirect(Log& log) : log_(log) {}
  // Separate from busyNow, so a test can have an event taken without the host becoming engaged by
  // it.
  bool takes = false;       // receive() takes every event
  bool busyNow = false;
  // Empty until receive() is called, which is how a test sees that this host was not asked at all.
  std::optional<bool> viewerBusySeen;
  MakeWay waitingSeen;

  bool receive(const GatewayEvent&, bool viewerBusy, MakeWay waiting) override {
    viewerBusySeen = viewerBusy;
    // Kept so that a test can call the make-way later and see whose request it ends. It is empty
    // when the dispatch gave none.
    waitingSeen = std::move(waiting);
    return takes;
  }
  void registerCode(std::uint32_t code, std::uint64_t epoch) override {
    log_.push_back("direct.register " + std::to_string(code) + " " + std::to_string(epoch));
  }
  void unregister() override { log_.push_back("direct.unregister"); }
  void reset(bool notifyPeer) override { log_.push_back(std::string("direct.reset ") + (notifyPeer ? "told" : "silent")); }
  bool busy() const override { return busyNow; }
  void approve(const UUID&, bool inputRequested, std::optional<KeloIncomingFileSelection>,
               std::optional<KeloIncomingClipboardSelection>) override {
    log_.push_back(std::string("direct.approve") + (inputRequested ? " input" : ""));
  }
  void reject(const UUID&) override { log_.push_back("direct.reject"); }
  void revokeFiles() override { log_.push_back("direct.revokeFiles"); }
  void revokeClipboard() override { log_.push_back("direct.revokeClipboard"); }
  std::weak_ptr<const void> lifetime() const override { return self; }

  // The value does not matter; the pointer supplies an owner that lifetime() can refer to and that
  // the release can be compared with.
  std::shared_ptr<const void> self = std::make_shared<int>(0);

 private:
  Log& log_;
};

class FakeWeb final : public KeloEngineWebHost {
 public:
  explicit FakeWeb(Log& log) : log_(log) {}
  bool takes = false;
  bool busyNow = false;
  std::optional<UUID> prompt;
  std::optional<bool> otherBusySeen;
  std::optional<std::uint32_t> hostSeen;
  bool trustedSeen = false;

  bool receive(const GatewayEvent&, std::optional<std::uint32_t> host, bool trusted, bool otherBusy) override {
    hostSeen = host;
    trustedSeen = trusted;
    otherBusySeen = otherBusy;
    return takes;
  }
  // An unset prompt compares unequal to any id, so by default this host owns nothing.
  bool owns(const UUID& id) const override { return prompt == id; }
  void approve(const UUID&) override { log_.push_back("web.approve"); }
  void reject(const UUID&) override { log_.push_back("web.reject"); }
  void reset(bool notifyPeer) override { log_.push_back(std::string("web.reset ") + (notifyPeer ? "told" : "silent")); }
  void clearRequest() override {
    log_.push_back("web.clear");
    // After the drop the host counts as idle, so later steps of the dispatch no longer find a
    // request here.
    busyNow = false;
  }
  bool busy() const override { return busyNow; }
  std::optional<UUID> waitingPrompt() const override { return waiting; }
  // Set apart from `prompt`: this one says that a request waits for the user, the other which id a
  // decision belongs to.
  std::optional<UUID> waiting;

 private:
  Log& log_;
};

class FakeManaged final : public KeloEngineManagedHost {
 public:
  explicit FakeManaged(Log& log) : log_(log) {}
  bool busyNow = false;
  // Holding a ticket counts as engaged even while busyNow is false.
  bool ticket = false;
  std::optional<UUID> prompt;
  std::optional<bool> otherBusySeen;

  // Returns nothing, unlike the other two hosts, so the dispatch has to learn from busy() or
  // holdsTicket() whether the update engaged this host.
  void receive(const ManagedRelayUpdate&, bool otherBusy) override { otherBusySeen = otherBusy; }
  void finish(bool notifyPeer, bool) override {
    log_.push_back(std::string("managed.finish ") + (notifyPeer ? "told" : "silent"));
  }
  bool busy() const override { return busyNow; }
  bool holdsTicket() const override { return ticket; }
  bool owns(const UUID& id) const override { return prompt == id; }
  void approve(const UUID&, bool inputRequested, std::optional<KeloIncomingFileSelection>,
               std::optional<KeloIncomingClipboardSelection>) override {
    log_.push_back(std::string("managed.approve") + (inputRequested ? " input" : ""));
  }
  void reject(const UUID&) override { log_.push_back("managed.reject"); }
  void revokeFiles() override { log_.push_back("managed.revokeFiles"); }
  void revokeClipboard() override { log_.push_back("managed.revokeClipboard"); }
  std::optional<UUID> waitingPrompt() const override { return waiting; }
  std::optional<UUID> waiting;

 private:
  Log& log_;
};

class KeloHostDispatchTest : public ::testing::Test {
 public:
  // Which hosts this device has; the continuation is always there.
  void build(bool withDirect, bool withWeb, bool withManaged) {
    direct = withDirect ? std::make_shared<FakeDirect>(log) : nullptr;
    web = withWeb ? std::make_shared<FakeWeb>(log) : nullptr;
    managed = withManaged ? std::make_shared<FakeManaged>(log) : nullptr;
    dispatch = std::make_unique<KeloHostDispatch>(KeloHostDispatch::Configuration{
        .direct = direct,
        .web = web,
        .managed = managed,
        .continuation = continuation,
        .send = [this](GatewayEvent event) { sent.push_back(std::move(event)); },
        .onState = [this](const KeloIncomingState& state) { states.push_back(state); },
        .engaged = [this] { ++engaged; },
        .released = [this](std::weak_ptr<const void> owner) { released.push_back(std::move(owner)); }});
  }
  void SetUp() override { build(true, true, true); }

  // By default the viewer is idle and the gateway is trusted and has registered this device's own
  // code.
  bool receive(bool viewerHeld = false, std::optional<std::string> code = std::string(kOwn)) {
    return dispatch->receive(request(), viewerHeld, {std::move(code), true});
  }

  // Declared before the hosts, which hold a reference to it, and so destroyed after them.
  Log log;
  std::shared_ptr<test::FakeIncomingContinuation> continuation = std::make_shared<test::FakeIncomingContinuation>();
  std::shared_ptr<FakeDirect> direct;
  std::shared_ptr<FakeWeb> web;
  std::shared_ptr<FakeManaged> managed;
  std::unique_ptr<KeloHostDispatch> dispatch;
  std::vector<GatewayEvent> sent;
  std::vector<KeloIncomingState> states;
  // Weak references, so recording a release does not keep the released host alive.
  std::vector<std::weak_ptr<const void>> released;
  int engaged = 0;
};

// The browser and managed hosts are asked whether they own the id; an id neither owns goes to the
// direct host without such a question. The browser host's approve takes no input flag, which is
// why its line lacks "input".
TEST_F(KeloHostDispatchTest, TheUsersDecisionGoesOnlyToTheHostHoldingThePrompt) {
  const UUID browser = *UUID::random();
  const UUID relayed = *UUID::random();
  const UUID other = *UUID::random();
  web->prompt = browser;
  managed->prompt = relayed;
  struct Case {
    const char* name;
    UUID id;
    Log approved;
    Log rejected;
  };
  const Case cases[] = {
      {"browser viewer", browser, {"web.approve"}, {"web.reject"}},
      {"managed relay", relayed, {"managed.approve input"}, {"managed.reject"}},
      {"anyone else", other, {"direct.approve input"}, {"direct.reject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    dispatch->approve(c.id, true, std::nullopt, std::nullopt);
    EXPECT_EQ(log, c.approved);
    log.clear();
    dispatch->reject(c.id);
    EXPECT_EQ(log, c.rejected);
  }
}

// A host is told that others are busy when the viewer or another host is, but its own session does
// not count. With a direct session, for example, the browser and managed hosts see busy and the
// direct host does not.
TEST_F(KeloHostDispatchTest, EachHostAdmitsOnlyWhileTheViewerAndTheOtherHostsAreIdle) {
  struct Case {
    const char* name;
    bool viewerHeld, directBusy, webBusy, managedBusy;
    bool webSeesBusy, directSeesBusy, managedSeesBusy;
  };
  const Case cases[] = {
      {"all idle", false, false, false, false, false, false, false},
      {"viewer negotiating", true, false, false, false, true, true, true},
      {"direct session", false, true, false, false, true, false, true},
      {"browser session", false, false, true, false, false, true, true},
      {"managed session", false, false, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    direct->busyNow = c.directBusy;
    web->busyNow = c.webBusy;
    managed->busyNow = c.managedBusy;
    // No fake takes the event, so it passes the browser host and reaches the direct one, and both
    // record what they were told.
    EXPECT_FALSE(receive(c.viewerHeld));
    EXPECT_EQ(web->otherBusySeen, c.webSeesBusy);
    EXPECT_EQ(direct->viewerBusySeen, c.directSeesBusy);
    dispatch->receive(ManagedRelayUpdate{ManagedRelayUpdate::Ready{1}}, c.viewerHeld);
    EXPECT_EQ(managed->otherBusySeen, c.managedSeesBusy);
  }
  EXPECT_EQ(web->hostSeen, 444555666u);
  EXPECT_TRUE(web->trustedSeen);
}

// A browser's or managed request that only waits for the local user does not make the direct host
// busy: the direct host gets the means to end it, which it uses for a verified password.
TEST_F(KeloHostDispatchTest, AnotherHostsWaitingPromptIsLeftForTheDirectHostToEnd) {
  struct Case {
    const char* name;
    bool viewerHeld, webWaits, webSession, managedWaits;
    bool directSeesBusy;
    Log ended;  // what the direct host's make-way ends; empty: none was given
  };
  const Case cases[] = {
      {"a browser's request waits", false, true, false, false, false, {"web.reject"}},
      {"a managed request waits", false, false, false, true, false, {"managed.reject"}},
      {"a browser's session runs", false, false, true, false, true, {}},
      {"the viewer negotiates while a browser's request waits", true, true, false, false, true, {"web.reject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web->busyNow = c.webWaits || c.webSession;
    web->waiting = c.webWaits ? std::optional<UUID>(*UUID::random()) : std::nullopt;
    managed->busyNow = c.managedWaits;
    managed->waiting = c.managedWaits ? std::optional<UUID>(*UUID::random()) : std::nullopt;
    receive(c.viewerHeld);
    EXPECT_EQ(direct->viewerBusySeen, c.directSeesBusy);
    log.clear();
    // The waiting ids are not set as `prompt`, so neither fake would own them. The rejection must
    // therefore go straight to the host that waits; by ownership it would end up at the direct
    // host.
    if (direct->waitingSeen) direct->waitingSeen();
    EXPECT_EQ(log, c.ended);
  }
}

// Engagement needs two things from the browser and direct hosts: the event was taken and the host
// is busy afterwards. The count goes from 0 to 1 with a busy browser host, to 2 with a busy direct
// host, and to 3 with a managed ticket.
TEST_F(KeloHostDispatchTest, TheBrowserHostChoosesFirstAndAHostThatTakesARequestMakesAliasRequestsGiveWay) {
  web->takes = true;
  direct->takes = true;
  EXPECT_TRUE(receive());
  EXPECT_FALSE(direct->viewerBusySeen) << "the direct host never saw what the browser host took";
  EXPECT_EQ(engaged, 0) << "taken, but not engaged: an answer to a request already held";

  web->busyNow = true;
  EXPECT_TRUE(receive());
  EXPECT_EQ(engaged, 1);

  // Once the browser host declines, the same event goes on to the direct host.
  web->takes = false;
  web->busyNow = false;
  direct->busyNow = true;
  EXPECT_TRUE(receive());
  EXPECT_EQ(engaged, 2);

  managed->ticket = true;
  dispatch->receive(ManagedRelayUpdate{ManagedRelayUpdate::Ready{1}}, false);
  EXPECT_EQ(engaged, 3);
}

// The refusal is sent when there is neither a direct nor a managed host and the device has a
// registered code; receive() then returns true, since the event has been dealt with. With a
// managed host alone the event is left unanswered.
TEST_F(KeloHostDispatchTest, ADeviceThatDoesNotHostAnswersRequestsForItNotHosting) {
  struct Case {
    const char* name;
    bool direct, managed;
    std::optional<std::string> code;
    bool answered;
  };
  const Case cases[] = {
      {"no host, registered", false, false, std::string(kOwn), true},
      {"no host, not registered", false, false, std::nullopt, false},
      {"managed host only", false, true, std::string(kOwn), false},
      {"direct host", true, false, std::string(kOwn), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.direct, false, c.managed);
    sent.clear();
    EXPECT_EQ(receive(false, c.code), c.answered);
    // Stops the test on a wrong count, so that sent[0] below is not read from an empty vector.
    ASSERT_EQ(sent.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(*sent[0].data.findString("kind"), "session.init.nack");
    }
  }
  build(false, false, false);
  // A request to end a session gets no refusal even without any host, because there is nothing to
  // decline.
  EXPECT_FALSE(dispatch->receive(request("session.end"), false, {std::string(kOwn), true}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(KeloHostDispatchTest, RegistrationChangesReachEveryHostInTurn) {
  dispatch->registered(std::string(kOwn), 7);
  EXPECT_EQ(continuation->localCode, 444555666u);
  EXPECT_EQ(continuation->epochValue, 7u);
  EXPECT_EQ(log, Log{"direct.register 444555666 7"});

  log.clear();
  // The text has to be a number as a whole: "4445x5666" is dropped and not cut to 4445. Neither
  // call reaches the direct host or moves the continuation's epoch from 7 to 8.
  dispatch->registered(std::string("4445x5666"), 8);
  dispatch->registered(std::nullopt, 8);
  EXPECT_TRUE(log.empty()) << "no number, nothing registered";
  EXPECT_EQ(continuation->epochValue, 7u);

  // A lost gateway ends the managed session and the browser request quietly: their peers are
  // beyond this gateway; the model hears the browser request end.
  web->busyNow = true;
  managed->busyNow = true;
  dispatch->gatewayLost();
  EXPECT_EQ(log, (Log{"managed.finish silent", "web.clear", "direct.unregister"}));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], KeloIncomingState::ended(std::nullopt));

  log.clear();
  // Ending while telling the peers covers the browser and direct hosts. The managed host, still
  // marked busy here, gets its finish from endManaged().
  dispatch->endTellingPeers();
  dispatch->endManaged(true);
  EXPECT_EQ(log, (Log{"web.reset told", "direct.reset told", "direct.unregister", "managed.finish told"}));

  // Only a request in progress is dropped when the code changes.
  log.clear();
  web->busyNow = false;
  // The managed host is still busy at this point and is left alone too: a changed code does not
  // end its session.
  dispatch->codeChanged();
  EXPECT_TRUE(log.empty());
}

// The direct host gets a revocation whether busy or not, the managed host only while it is busy,
// and then before the direct one. Stopping goes through browser, managed and direct in this order,
// tells each peer, and clears the continuation.
TEST_F(KeloHostDispatchTest, StoppingEndsEveryHostAndRevocationsSkipAnIdleManagedHost) {
  managed->busyNow = false;
  dispatch->revokeFiles();
  dispatch->revokeClipboard();
  EXPECT_EQ(log, (Log{"direct.revokeFiles", "direct.revokeClipboard"}));

  log.clear();
  managed->busyNow = true;
  dispatch->revokeFiles();
  dispatch->stopAll();
  EXPECT_EQ(log, (Log{"managed.revokeFiles", "direct.revokeFiles", "web.reset told", "managed.finish told",
                      "direct.reset told"}));
  // Looks for the one call among others, since the continuation may have recorded more than this.
  EXPECT_NE(std::find(continuation->calls.begin(), continuation->calls.end(), "clear"), continuation->calls.end());
}

// The managed host is not ended by this call. The direct host's owner is released exactly once,
// and decisions that come afterwards find no host to go to.
TEST_F(KeloHostDispatchTest, ShutdownLetsGoOfTheDirectAndBrowserHostsWithoutTellingTheirPeers) {
  dispatch->shutdown();
  EXPECT_EQ(log, (Log{"web.reset silent", "direct.reset silent", "direct.unregister"}));
  ASSERT_EQ(released.size(), 1u);
  // Two pointers share an owner when neither is ordered before the other. This compares the weak
  // reference without locking it, so it does not depend on the host still being alive.
  EXPECT_FALSE(released[0].owner_before(direct->self) || direct->self.owner_before(released[0]));

  log.clear();
  dispatch->approve(*UUID::random(), false, std::nullopt, std::nullopt);
  dispatch->endTellingPeers();
  EXPECT_TRUE(log.empty()) << "nothing reaches a host once it was let go of";
  EXPECT_FALSE(dispatch->busy());
}

// The hosts and the dispatch report through one relay, as in the engine: whoever ended the last
// request, the real direct host's idle afterwards reaches the model even though that host itself
// was idle all along.
TEST(KeloHostDispatchStates, AnIdleAfterAnotherHostsEndReachesTheModel) {
  struct Case {
    const char* name;
    bool browserRequest;  // the browser host holds a request the dispatch can drop
    KeloIncomingState end;
    std::function<void(KeloHostDispatch&, KeloIncomingStateRelay&)> ending;
    std::function<void(KeloHostDispatch&)> idling;
  };
  const Case cases[] = {
      {"the dispatch drops a browser request", true, KeloIncomingState::ended(std::nullopt),
       [](KeloHostDispatch& dispatch, KeloIncomingStateRelay&) { dispatch.codeChanged(); },
       [](KeloHostDispatch& dispatch) { dispatch.stopAll(); }},
      {"the browser host ends its request", false, KeloIncomingState::ended(KeloIncomingFailure::rejected),
       [](KeloHostDispatch&, KeloIncomingStateRelay& relay) {
         // An end with a failure is not followed by an idle from the relay itself, as the next
         // test shows, so here the idle has to come from the direct host once the gateway is lost.
         relay.publish(KeloIncomingState::ended(KeloIncomingFailure::rejected));
       },
       [](KeloHostDispatch& dispatch) { dispatch.gatewayLost(); }},
      {"the managed host ends its session", false, KeloIncomingState::ended(std::nullopt),
       [](KeloHostDispatch&, KeloIncomingStateRelay& relay) { relay.publish(KeloIncomingState::ended(std::nullopt)); },
       [](KeloHostDispatch& dispatch) { dispatch.endTellingPeers(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchQueue queue{"velmora.test.dispatch.states"};
    Log log;
    std::vector<KeloIncomingState> states;
    auto relay = std::make_shared<KeloIncomingStateRelay>(
        [&states](const KeloIncomingState& state) { states.push_back(state); });
    auto onState = [relay](const KeloIncomingState& state) { relay->publish(state); };
    auto web = std::make_shared<FakeWeb>(log);
    web->busyNow = c.browserRequest;
    std::unique_ptr<KeloHostDispatch> dispatch;
    // Making the host, using it and shutting it down all happen in one block on its queue. The
    // states can be read without a lock once the block has returned.
    ASSERT_TRUE(velmora::testing::onQueue(queue, [&] {
      auto host = KeloIncomingHost::make({.queue = queue, .options = {}, .onState = onState});
      dispatch = std::make_unique<KeloHostDispatch>(KeloHostDispatch::Configuration{
          .direct = KeloHostDispatch::direct(host),
          .web = web,
          .managed = std::make_shared<FakeManaged>(log),
          .continuation = std::make_shared<test::FakeIncomingContinuation>(),
          .onState = onState});
      dispatch->registered(std::string(kOwn), 1);
      c.ending(*dispatch, *relay);
      c.idling(*dispatch);
      dispatch->shutdown();
    }));
    EXPECT_EQ(states, (std::vector<KeloIncomingState>{c.end, KeloIncomingState::idle()}));
  }
}

// A request the viewer ended, or a session that simply finished, leaves the host side waiting for
// the next one, as a stop on this side does; an end with a reason stays until something follows.
TEST(KeloHostDispatchStates, AnEndWithoutAFailureIsFollowedByIdle) {
  const auto request = KeloIncomingPrompt{.id = *UUID::random(), .sessionID = 9, .viewerCode = 111222333,
                                          .hostCode = 123456789};
  const auto active = KeloIncomingState::active(request, KeloIncomingActivity::sending({1280, 720, 0, 1, true, false}));
  struct Case {
    const char* name;
    KeloIncomingState end;
    std::vector<KeloIncomingState> passed;
  };
  const Case cases[] = {
      {"ended by the viewer", KeloIncomingState::ended(), {active, KeloIncomingState::ended(), KeloIncomingState::idle()}},
      {"lost", KeloIncomingState::ended(KeloIncomingFailure::connectionLost),
       {active, KeloIncomingState::ended(KeloIncomingFailure::connectionLost)}},
      {"refused", KeloIncomingState::ended(KeloIncomingFailure::rejected),
       {active, KeloIncomingState::ended(KeloIncomingFailure::rejected)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeloIncomingState> states;
    KeloIncomingStateRelay relay([&states](const KeloIncomingState& state) { states.push_back(state); });
    // No queue is involved: the relay calls back inside publish(), so the states can be compared
    // straight away.
    relay.publish(active);
    relay.publish(c.end);
    EXPECT_EQ(states, c.passed);
    // The host's own idle afterwards is told once.
    relay.publish(KeloIncomingState::idle());
    EXPECT_EQ(states.back(), KeloIncomingState::idle());
    // The count is one in each row for different reasons. After the viewer's end the relay has
    // already told idle and drops the repeat; after a failure this is the first idle and it
    // passes.
    EXPECT_EQ(std::count(states.begin(), states.end(), KeloIncomingState::idle()), 1);
  }
}

}  // namespace
}  // namespace velmora
