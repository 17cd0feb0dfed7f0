/*
 * Drives the whole viewer transport against a scripted host and follows an attempt from connecting
 * through authentication and the welcome to streaming, failure or stop. Deadlines and spacings run
 * on a clock the tests advance by hand, so they can be checked to the millisecond; the transport
 * looks at it on its ticks, so a check that nothing happened first waits for ticks to pass.
 * States, permissions and messages are read back through the recorder, and what the viewer sent
 * through the host. Once stream() has returned, the first four messages are the hello, ready, a
 * keyframe request and a ping, so later ones count from index 4.
 */
#include "Media/ViewerTransportFixture.hpp"
#include "Support/NetTestSupport.hpp"

namespace velmora::viewer_transport_test {
namespace {

TEST_F(ViewerTransportTest, AuthenticatesEncryptsAndStreams) {
  ASSERT_NO_FATAL_FAILURE(stream(script()));
  // authenticating appears twice because the ticket and the encryption handshake report one step
  // each.
  EXPECT_EQ(recorder->kinds(), (std::vector<Kind>{Kind::connecting, Kind::authenticating, Kind::authenticating,
                                                  Kind::awaitingWelcome, Kind::streaming}));
  EXPECT_EQ(recorder->last()->welcome.sessionID, script().sessionID);
  const auto sent = host->received();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].type, PSCMessageType::hello);
  EXPECT_EQ(sent[0].body.size(), PSCViewerWire::helloSize);
  EXPECT_EQ(sent[1].type, PSCMessageType::ready);
  EXPECT_EQ(sent[2].type, PSCMessageType::keyframeRequest);
  EXPECT_EQ(sent[2].body, Bytes(4, 0));
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].sequence, i);
}

TEST_F(ViewerTransportTest, PingsEveryTwoSecondsAndTimesOutEightSecondsAfterTheLastBytes) {
  ASSERT_NO_FATAL_FAILURE(stream(script()));
  // The first ping follows the welcome at the next tick, the next one 2 s later.
  EXPECT_EQ(host->received()[3].type, PSCMessageType::probe);
  EXPECT_EQ(host->received()[3].body.size(), 8u);
  // 1999 ms after the first ping nothing new may go out; one more millisecond makes 2 s, and the
  // fifth message is due.
  clock.advance(1999ms);
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(host->received().size(), 4u);
  clock.advance(1ms);
  ASSERT_TRUE(host->waitForMessages(5));
  EXPECT_EQ(host->received()[4].type, PSCMessageType::probe);

  // Received bytes move the deadline: 8 s from the last chunk (the answer shows they were read).
  ASSERT_TRUE(pingAnswered(6));
  // Exactly 8 s is still within the deadline; the failure comes at 8001 ms.
  clock.advance(8s);
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(recorder->lastKind(), Kind::streaming);
  clock.advance(1ms);
  EXPECT_EQ(recorder->failure(), "media_timeout");
}

TEST_F(ViewerTransportTest, HostMessagesByTypeChannelAndPermission) {
  ASSERT_NO_FATAL_FAILURE(stream(script(false)));
  // Audio, clipboard and files before the first permissions are dropped.
  host->send(PSCMessageType::audio, PSCChannel::audio, Bytes{1, 2, 3});
  host->send(PSCMessageType::clipboard, PSCChannel::control, Bytes{1});
  host->send(PSCMessageType::file, PSCChannel::control, Bytes{1});
  // Revision 0 is accepted as the first one. The repeat below would withdraw audio if it were
  // applied, and then {4} would not arrive.
  permit(0, PSCViewerWire::audioPermission);
  ASSERT_TRUE(eventually([&] { return !recorder->permissionsSoFar().empty(); }));
  permit(0, 0);  // same revision: ignored
  host->send(PSCMessageType::audio, PSCChannel::audio, Bytes{4});
  // The host's messages arrive in the order sent, so a single message with the body {4} shows that
  // {1, 2, 3} was dropped and is not merely late.
  ASSERT_TRUE(eventually([&] { return recorder->messageCount() == 1; }));
  EXPECT_EQ(recorder->messagesSoFar()[0].body, Bytes{4});
  EXPECT_EQ(recorder->permissionsSoFar(), std::vector<std::uint32_t>{PSCViewerWire::audioPermission});

  // A ping is echoed unchanged.
  const Bytes stamp{1, 2, 3, 4, 5, 6, 7, 8};
  host->send(PSCMessageType::probe, PSCChannel::control, stamp);
  ASSERT_TRUE(host->waitForMessages(5));
  EXPECT_EQ(host->received()[4].type, PSCMessageType::probeAnswer);
  EXPECT_EQ(host->received()[4].body, stamp);

  // While streaming, a disconnect ends the session with a reason of its own; as the first message
  // after the hello it is a protocol error, as FirstMessageMustBeAWelcome shows.
  host->send(PSCMessageType::disconnect, PSCChannel::control, {});
  EXPECT_EQ(recorder->failure(), "peer_ended_session");
}

TEST_F(ViewerTransportTest, ProtocolViolationsEndTheAttempt) {
  struct Case {
    std::uint8_t type;
    std::uint8_t channel;
    Bytes body;
    std::string reason;
  };
  const Case cases[] = {
      {PSCMessageType::audio, PSCChannel::control, {1}, "protocol: invalidMessage"},
      {PSCMessageType::clipboard, PSCChannel::audio, {1}, "protocol: malformed"},
      {PSCMessageType::probe, PSCChannel::control, Bytes(7, 0), "protocol: invalidMessage"},
  };
  // One transport serves the three cases in turn. The recorder is emptied so that the previous
  // failure is not taken for this one's, and the clock moves a full ping interval so that the new
  // attempt's first ping is due.
  for (const auto& c : cases) {
    { std::lock_guard lock(recorder->mutex); recorder->states.clear(); }
    clock.advance(2s);  // the ping spacing carries over from the previous attempt
    ASSERT_NO_FATAL_FAILURE(stream(script(false, "")));
    host->send(c.type, c.channel, c.body);
    EXPECT_EQ(recorder->failure(), c.reason);
  }
}

TEST_F(ViewerTransportTest, FirstMessageMustBeAWelcome) {
  auto s = script(false, "");
  // With the scripted answer off, the test itself sends the first message, once the hello has
  // arrived.
  s.answerHello = false;
  host = std::make_unique<ScriptedPSCHost>(s);
  ASSERT_TRUE(transport->start("127.0.0.1", host->port(), s.viewer, s.sessionID, options, 1280, 720, std::nullopt,
                               s.host, nullptr, std::nullopt, 8.0));
  ASSERT_TRUE(host->waitForMessages(1));
  host->send(PSCMessageType::disconnect, PSCChannel::control, {});
  EXPECT_EQ(recorder->failure(), "protocol: invalidWelcome");
}

TEST_F(ViewerTransportTest, ABadHandshakeFailsAuthentication) {
  auto s = script(false);
  s.silent = true;
  host = std::make_unique<ScriptedPSCHost>(s);
  ASSERT_TRUE(transport->start("127.0.0.1", host->port(), s.viewer, s.sessionID, options, 1280, 720, std::nullopt,
                               s.host, nullptr, rootFor(kRoot), 8.0));
  ASSERT_TRUE(recorder->reached(Kind::authenticating));
  // The viewer reporting authenticating does not mean that the host has taken the connection yet,
  // and sendRaw() needs one to write to.
  ASSERT_TRUE(eventually([&] { return host->connections() == 1; }));
  host->sendRaw(Bytes(40, 0));  // not the handshake's magic
  EXPECT_EQ(recorder->failure(), "tcp_auth_failed");
}

TEST_F(ViewerTransportTest, RefusedConnectEndsAtTheStartupDeadline) {
  const auto port = testing::unusedLoopbackPort();
  ASSERT_TRUE(transport->start("127.0.0.1", port, 123'456'789, 7, options, 1280, 720, std::nullopt, std::nullopt,
                               nullptr, std::nullopt, 2.5));
  ASSERT_TRUE(recorder->reached(Kind::connecting));
  // start() was given 2.5 s. The refused connection does not end the attempt early: at 2500 ms it
  // is still connecting, and at 2501 ms it fails.
  clock.advance(2500ms);
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(recorder->lastKind(), Kind::connecting);  // still waiting, not "tcp: ..."
  clock.advance(1ms);
  EXPECT_EQ(recorder->failure(), "media_timeout");
}

TEST_F(ViewerTransportTest, SilentHostTimesOutAtTheStartupDeadline) {
  auto s = script(true);
  s.silent = true;
  host = std::make_unique<ScriptedPSCHost>(s);
  ASSERT_TRUE(transport->start("127.0.0.1", host->port(), s.viewer, s.sessionID, options, 1280, 720, std::nullopt,
                               s.host, ticketFor(*host, s), rootFor(kRoot), 8.0));
  ASSERT_TRUE(recorder->reached(Kind::authenticating));
  // One millisecond past the 8.0 s given to start(), with the host still silent.
  clock.advance(8001ms);
  EXPECT_EQ(recorder->failure(), "media_timeout");
  transport->stop();
  EXPECT_TRUE(recorder->reached(Kind::stopped));
}

TEST_F(ViewerTransportTest, RefusedStartsQueueNothing) {
  const auto start = [&](std::string host, std::uint16_t port, double timeout, std::optional<RelayConnection> relay) {
    return transport->start(std::move(host), port, 123'456'789, 7, options, 1280, 720, std::move(relay), std::nullopt,
                            nullptr, std::nullopt, timeout);
  };
  const auto endpoint = [](const auto& result) {
    return !result && std::get<PSCViewerTransportError>(result.error()) == PSCViewerTransportError::invalidEndpoint;
  };
  // The timeout is bounded on both sides: 0.99 and 8.01 are refused, while 2.5 and 8 are accepted
  // in these tests. An empty host and port 0 are refused as well.
  EXPECT_TRUE(endpoint(start("127.0.0.1", 1, 0.99, std::nullopt)));
  EXPECT_TRUE(endpoint(start("127.0.0.1", 1, 8.01, std::nullopt)));
  EXPECT_TRUE(endpoint(start("", 1, 8, std::nullopt)));
  EXPECT_TRUE(endpoint(start("127.0.0.1", 0, 8, std::nullopt)));
  std::optional<RelayConnection> relay = *RelayConnection::make("127.0.0.2", 1, "room");
  EXPECT_TRUE(endpoint(start("127.0.0.1", 1, 8, relay)));
  // A start that goes ahead reports after anything the refused ones might have reported.
  EXPECT_TRUE(start("127.0.0.1", testing::unusedLoopbackPort(), 8, std::nullopt));
  ASSERT_TRUE(recorder->reached(Kind::connecting));
  EXPECT_EQ(recorder->kinds(), std::vector<Kind>{Kind::connecting});
}

TEST_F(ViewerTransportTest, SendsNeedTheWelcomeAndTheirRights) {
  // Content is checked before state: these three get invalidInput although nothing is streaming,
  // while the well-formed key below gets notStreaming.
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(Bytes{6, 0}, done); }), PSCViewerTransportError::invalidInput);
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(Bytes(8196, 5), done); }),
            PSCViewerTransportError::invalidInput);
  EXPECT_EQ(waitFor([&](auto done) { transport->requestHostAction(6, 0, done); }),
            PSCViewerTransportError::invalidInput);
  const Bytes key = *PSCViewerWire::key(4, true, 0);
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(key, done); }), PSCViewerTransportError::notStreaming);

  ASSERT_NO_FATAL_FAILURE(stream(script(false)));
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(key, done); }), PSCViewerTransportError::inputDenied);
  permit(1, PSCViewerWire::inputPermission);
  ASSERT_TRUE(eventually([&] { return !recorder->permissionsSoFar().empty(); }));
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(key, done); }), std::error_code());
  ASSERT_TRUE(host->waitForMessages(5));
  const auto input = host->received()[4];
  EXPECT_EQ(input.type, PSCMessageType::input);
  EXPECT_EQ(input.channel, PSCChannel::input);
  // The input channel has a count of its own: it starts at 0 although four messages have already
  // gone out.
  EXPECT_EQ(input.sequence, 0u);
  EXPECT_EQ(input.body, key);

  EXPECT_EQ(waitFor([&](auto done) { transport->sendClipboard(PSCClipboardWire::Content::text("x"), done); }),
            pscErrorCode(PSCDataError::denied));
  EXPECT_EQ(waitFor([&](auto done) { transport->selectDisplay(0, done); }), PSCViewerTransportError::notStreaming);
}

TEST_F(ViewerTransportTest, KeyframeRequestsKeepHalfASecondApart) {
  ASSERT_NO_FATAL_FAILURE(stream(script(false)));
  // Measured from the welcome's request, the calls at 0 and 400 ms are dropped and the one at 600
  // ms goes out. Dropped calls use up no sequence number: the ping's answer has 4 and the next
  // request 5.
  transport->requestKeyframe();  // within 500 ms of the welcome's request
  clock.advance(400ms);
  transport->requestKeyframe();
  ASSERT_TRUE(pingAnswered(5));  // nothing went out before the answer
  EXPECT_EQ(host->received()[4].sequence, 4u);
  clock.advance(200ms);
  transport->requestKeyframe();
  ASSERT_TRUE(host->waitForMessages(6));
  EXPECT_EQ(host->received()[5].type, PSCMessageType::keyframeRequest);
  EXPECT_EQ(host->received()[5].sequence, 5u);
}

TEST_F(ViewerTransportTest, AWithdrawnOwnerEndsTheAttemptAtTheNextTick) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  PSCViewerTransport::Callbacks callbacks;
  callbacks.onState = [r = recorder](const PSCViewerTransportState& state) {
    std::lock_guard lock(r->mutex);
    r->states.push_back(state);
  };
  callbacks.authorization = [allowed] { return allowed->load(); };
  PSCViewerTransport::Timing timing;
  timing.tick = 5ms;
  timing.clock = &clock;
  // Replaces the fixture's transport, since callbacks and timing are given at make(). The
  // callbacks share ownership of the recorder and the flag.
  transport = PSCViewerTransport::make(std::move(callbacks), timing);
  ASSERT_NO_FATAL_FAILURE(stream(script(false, "")));
  // Neither the clock nor the host moves after this, so the transport's own tick has to ask for
  // authorization again and end the attempt.
  allowed->store(false);
  EXPECT_EQ(recorder->failure(), "relay_scope_revoked");
}

}  // namespace
}  // namespace velmora::viewer_transport_test
