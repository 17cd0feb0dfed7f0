#include <algorithm>

#include "Media/ViewerTransportFixture.hpp"
#include "Support/NetTestSupport.hpp"

// The transport as the composition of its stages: each stage's end reaches the report with its
// own reason, and a new attempt leaves nothing of the last one running.
namespace velmora::viewer_transport_test {
namespace {

TEST_F(ViewerTransportTest, EachStagesFailureIsTheAttemptsReason) {
  struct Case {
    const char* what;
    bool authorized;
    std::string root;
    std::vector<Kind> before;  // reported before the failure
    std::string reason;
  };
  const Case cases[] = {
      {"the route, out of scope at once", false, "", {}, "relay_scope_revoked"},
      {"the handshake, with a root that is not one", true, "not-a-root", {Kind::connecting}, "e2e_root_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder = std::make_shared<Recorder>();
    PSCViewerTransport::Callbacks callbacks;
    callbacks.onState = [r = recorder](const PSCViewerTransportState& state) {
      std::lock_guard lock(r->mutex);
      r->states.push_back(state);
    };
    callbacks.authorization = [authorized = c.authorized] { return authorized; };
    PSCViewerTransport::Timing timing;
    timing.tick = 5ms;
    timing.clock = &clock;
    transport = PSCViewerTransport::make(std::move(callbacks), timing);
    auto s = script(false, "");
    host = std::make_unique<ScriptedPSCHost>(s);
    ASSERT_TRUE(transport->start("127.0.0.1", host->port(), s.viewer, s.sessionID, options, 1280, 720, std::nullopt,
                                 s.host, nullptr, rootFor(c.root), 8.0));
    EXPECT_EQ(recorder->failure(), c.reason);
    auto kinds = recorder->kinds();
    kinds.pop_back();
    EXPECT_EQ(kinds, c.before);
  }
}

TEST_F(ViewerTransportTest, ANewAttemptLeavesTheLastOnesStagesBehind) {
  // The first host never speaks: the attempt waits in its handshake.
  auto quiet = script(true);
  quiet.silent = true;
  auto first = std::make_unique<ScriptedPSCHost>(quiet);
  ASSERT_TRUE(transport->start("127.0.0.1", first->port(), quiet.viewer, quiet.sessionID, options, 1280, 720,
                               std::nullopt, quiet.host, ticketFor(*first, quiet), rootFor(kRoot), 8.0));
  ASSERT_TRUE(recorder->reached(Kind::authenticating));
  ASSERT_TRUE(eventually([&] { return first->connections() == 1; }));

  // The next attempt streams from another host; the first one's stream is closed.
  { std::lock_guard lock(recorder->mutex); recorder->states.clear(); }
  ASSERT_NO_FATAL_FAILURE(stream(script()));
  EXPECT_TRUE(first->waitUntilClosed(1));
  EXPECT_EQ(recorder->kinds(), (std::vector<Kind>{Kind::connecting, Kind::authenticating, Kind::authenticating,
                                                  Kind::awaitingWelcome, Kind::streaming}));
  // Past the first attempt's startup deadline, the second one streams on: the host's ping
  // (answered, so read) keeps it from idling out.
  clock.advance(7s);
  ASSERT_TRUE(host->send(PSCMessageType::probe, PSCChannel::control, Bytes(PSCViewerWire::pingSize, 9)));
  ASSERT_TRUE(eventually([&] {
    const auto received = host->received();
    return std::any_of(received.begin(), received.end(),
                       [](const PSCTCPMessage& m) { return m.type == PSCMessageType::probeAnswer; });
  }));
  clock.advance(2s);
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(recorder->lastKind(), Kind::streaming);
}

}  // namespace
}  // namespace velmora::viewer_transport_test
