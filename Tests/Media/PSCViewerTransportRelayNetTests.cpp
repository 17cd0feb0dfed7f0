/*
 * Runs a viewer transport through an in-process relay and checks the lines exchanged before the
 * session starts, and the session itself. The scripted host usually comes first, then a relay
 * pointed at its port, then a connection to that relay, and last the transport's start. In the
 * last test the host joins by a connection of its own instead. Results are read from the recorder
 * on the viewer's side and from what the relay and host received.
 */
#include <cstddef>  // before asio, which reads the standard library's configuration
#include <asio.hpp>

#include "Media/ViewerTransportFixture.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/NetTestSupport.hpp"

namespace velmora::viewer_transport_test {
namespace {

using testing::FakeRelay;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kBoot = "0123456789abcdef0123456789abcdef";
const std::string kToken = std::string(32, 'c') + std::string(32, '4');
const std::string kManagedRoom = "kelo-" + kBoot;  // 37 bytes

// The relay and admission are members because tests look at them again after the transport has
// used them. Each call of unified() or line() replaces the previous relay.
class ViewerRelayTest : public ViewerTransportTest {
 protected:
  std::unique_ptr<FakeRelay> relay;
  std::shared_ptr<UnifiedRelayViewerAdmission> admission;
  InstallationSettings settings;

  // The unified node "relay-78" is this machine; its certificate comes from the test authority.
  std::optional<RelayConnection> unified(const ScriptedPSCHost::Script& s, FakeRelay::Options options) {
    // Options arrive by value, so the protocol and certificate set here stay out of the caller's
    // copy. A test that builds a second relay from its own options has to set both again.
    options.protocol = RelayJoinProtocol::unifiedKeloTLS;
    options.tls = authority.issue({"localhost"});
    relay = std::make_unique<FakeRelay>(std::move(options));
    // This has to be in place before fromAdmission reads the settings, and it has to be the name
    // in the certificate, or verifying the relay would fail.
    settings.relay78Host = "localhost";
    // The admission is bound to this script's viewer, host and session and runs on the test clock,
    // so a test can let it lapse by advancing that clock instead of waiting.
    admission = *UnifiedRelayViewerAdmission::make(UnifiedKeloRelayNode::relay78, kBoot, kManagedRoom, kToken,
                                                   s.viewer, s.host, s.sessionID, 20, clock);
    auto connection = RelayConnection::fromAdmission(admission, settings);
    connection.port = relay->port();  // the node's own port cannot be bound in a test
    return connection;
  }

  std::optional<RelayConnection> line(RelayJoinProtocol wire, std::string room, FakeRelay::Options options) {
    options.protocol = wire;
    relay = std::make_unique<FakeRelay>(std::move(options));
    return *RelayConnection::make("127.0.0.1", relay->port(), std::move(room), wire);
  }

  // Makes the scripted host the relay's stand-in host of every room.
  FakeRelay::Options hostBehindTheRelay(const ScriptedPSCHost::Script& s) {
    host = std::make_unique<ScriptedPSCHost>(s);
    FakeRelay::Options options;
    options.hostPort = host->port();
    return options;
  }

  // Starts through the relay against `host` (made before).
  void startThrough(const std::optional<RelayConnection>& connection, const ScriptedPSCHost::Script& s) {
    // Without authentication the ticket stays null. The ASSERT below returns from this helper
    // only, so a caller goes on to its own checks after a refused start.
    auto ticket = s.authenticate ? ticketFor(*host, s) : nullptr;
    auto root = rootFor(s.root);
    ASSERT_TRUE(transport->start(connection->host, connection->port, s.viewer, s.sessionID, options, 1280, 720,
                                 connection, s.host, ticket, root, 8.0));
  }

  void expectStreamingThroughTheRelay() {
    ASSERT_TRUE(recorder->reached(Kind::streaming)) << recorder->failure();
    const auto kinds = recorder->kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::pairingRelay), 1);
    // The relay's lines take no sequence numbers: the session starts at 0 as on route D.
    ASSERT_TRUE(host->waitForMessages(3));
    const auto sent = host->received();
    EXPECT_EQ(sent[0].type, PSCMessageType::hello);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].sequence, i);
  }
};

TEST_F(ViewerRelayTest, UnifiedRelayJoinsOverVerifiedTLSAndCarriesTheSession) {
  const auto s = script();
  FakeRelay::Options options = hostBehindTheRelay(s);
  const auto connection = unified(s, options);
  startThrough(connection, s);
  expectStreamingThroughTheRelay();

  ASSERT_TRUE(relay->waitForJoins(1, true));
  const auto join = relay->joins().at(0);
  EXPECT_EQ(join.serverName, "localhost");
  EXPECT_EQ(text(join.registration), R"({"type":"join","roomId":")" + kManagedRoom +
                                         R"(","role":"viewer","token":")" + kToken + R"(","channel":0})" + "\n");
  // 67 bytes of fixed text and newline, 37 of room and 64 of token make 168.
  EXPECT_EQ(join.registration.size(), 168u);
  // The single use is spent.
  EXPECT_EQ(admission->takeRegistration(s.viewer, s.sessionID, s.host).error(),
            UnifiedRelayAdmissionError::alreadyUsed);
}

TEST_F(ViewerRelayTest, AnUntrustedRelayCertificateEndsTheAttempt) {
  const auto s = script(false, "");
  FakeRelay::Options options = hostBehindTheRelay(s);
  auto connection = unified(s, options);
  // Same name, another authority.
  testing::TestCertificateAuthority stranger("Unrelated Root");
  FakeRelay::Options impostor = options;
  impostor.protocol = RelayJoinProtocol::unifiedKeloTLS;
  impostor.tls = stranger.issue({"localhost"});
  // The new relay is built before the old one is destroyed, so it gets a different port, and the
  // connection made by unified() must be pointed at it.
  relay = std::make_unique<FakeRelay>(impostor);
  connection->port = relay->port();
  startThrough(connection, s);
  // Only the prefix is compared, since the rest is not fixed by this test. The stranger's
  // certificate names localhost correctly, so its issuer is the one thing left to reject.
  EXPECT_TRUE(recorder->failure().starts_with("tcp: ")) << recorder->failure();
  EXPECT_TRUE(relay->joins().empty());
}

TEST_F(ViewerRelayTest, LineRelaysRegisterThenConfirm) {
  struct Case {
    RelayJoinProtocol wire;
    std::string room;
    std::string registration;
  };
  const Case cases[] = {
      {RelayJoinProtocol::keloAll, "room-1.a_b",
       R"({"type":"join","roomId":"QV_room-1.a_b","role":"viewer","token":"","channel":0})"
       "\n"},
      {RelayJoinProtocol::quellan, "ab", "Q2023N|QV_ab|0|0|F|C"},
  };
  // Long enough to tell the quellan confirmation's own delay from an immediate one.
  constexpr auto quellanDelay = 200ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.wire)));
    makeTransport(quellanDelay);
    const auto s = script();
    FakeRelay::Options options = hostBehindTheRelay(s);
    const auto connection = line(c.wire, c.room, options);
    startThrough(connection, s);
    expectStreamingThroughTheRelay();

    ASSERT_TRUE(relay->waitForJoins(1, true));
    const auto join = relay->joins().at(0);
    EXPECT_EQ(text(join.registration), c.registration);
    EXPECT_EQ(join.room, "QV_" + c.room);
    if (c.wire == RelayJoinProtocol::keloAll) {
      // The fixed part is the same 67 bytes as on the unified node, plus 3 for QV_ and none for
      // the empty token: room-1.a_b has 10 characters, so its line is 80 bytes.
      EXPECT_EQ(join.registration.size(), 70 + c.room.size());
    } else {
      // No join reply to wait for: the confirmation follows on its own, after its delay.
      EXPECT_EQ(join.registration.size(), 20u);
      // Half the delay, 100 ms, leaves room for timing differences between the two ends while
      // still ruling out an immediate confirmation.
      EXPECT_GE(*join.confirmed - join.registered, quellanDelay / 2);
    }
    // The transport goes first so that it does not see its peers disappear. A fresh recorder keeps
    // the next case from passing on this case's streaming event.
    transport.reset();
    host.reset();
    relay.reset();
    recorder = std::make_shared<Recorder>();
  }
}

TEST_F(ViewerRelayTest, PairingRepliesDecideTheAttempt) {
  struct Case {
    const char* what;
    RelayJoinProtocol wire;
    std::optional<std::string> joinReply;
    std::string hostLine;
    std::string outcome;  // "streaming" or the failure reason
  };
  const std::string ok = "QVMUX1|host\n";
  const std::string fullReply = R"({"type":"joined","ok":true,"roomId":")" + kManagedRoom +
                                R"(","role":"viewer","channel":0,"extra":[1]})" + "\n";
  // On the keloAll wire, role, channel and roomId may be missing but must match when present; the
  // room here is QV_room, so QV_other is rejected. The unified wire also requires roomId. Text
  // that is not JSON gives malformedReply, while readable replies with wrong values give rejected.
  const Case cases[] = {
      {"the minimal line reply", RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true})" "\n", ok, "streaming"},
      {"ok false", RelayJoinProtocol::keloAll, R"({"type":"joined","ok":false})" "\n", ok, "protocol: rejected"},
      {"the host's role", RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"role":"host"})" "\n", ok,
       "protocol: rejected"},
      {"channel 1", RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"channel":1})" "\n", ok,
       "protocol: rejected"},
      {"another room", RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"roomId":"QV_other"})" "\n", ok,
       "protocol: rejected"},
      {"not JSON", RelayJoinProtocol::keloAll, "joined\n", ok, "protocol: malformedReply"},
      {"a host line with a carriage return", RelayJoinProtocol::keloAll, std::nullopt, "QVMUX1|host\r\n",
       "protocol: rejected"},
      {"the unified reply with every key", RelayJoinProtocol::unifiedKeloTLS, fullReply, ok, "streaming"},
      {"the unified reply without its room", RelayJoinProtocol::unifiedKeloTLS,
       R"({"type":"joined","ok":true,"role":"viewer","channel":0})" "\n", ok, "protocol: rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    makeTransport(5ms);
    const auto s = script(false, "");
    FakeRelay::Options options = hostBehindTheRelay(s);
    // nullopt leaves the join reply unscripted, so the carriage-return case gets past joining and
    // fails on the host's line.
    options.viewerJoinReply = c.joinReply;
    options.hostLine = c.hostLine;
    const auto connection = c.wire == RelayJoinProtocol::unifiedKeloTLS ? unified(s, options)
                                                                         : line(c.wire, "room", options);
    startThrough(connection, s);
    if (c.outcome == "streaming") {
      EXPECT_TRUE(recorder->reached(Kind::streaming)) << recorder->failure();
    } else {
      EXPECT_EQ(recorder->failure(), c.outcome);
    }
    transport.reset();
    host.reset();
    relay.reset();
    recorder = std::make_shared<Recorder>();
  }
}

TEST_F(ViewerRelayTest, TheAdmissionIsCheckedAtTheStartAndWhenTheJoinLineIsTaken) {
  const auto s = script(false, "");
  FakeRelay::Options options = hostBehindTheRelay(s);
  auto connection = unified(s, options);

  // Another viewer's attempt is refused before anything is queued.
  auto refused = transport->start(connection->host, connection->port, s.viewer + 1, s.sessionID, this->options, 1280,
                                  720, connection, s.host, nullptr, std::nullopt, 8.0);
  // The refusal comes back from start itself, and it must not spend the admission, because the
  // same connection is started again below.
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<UnifiedRelayAdmissionError>(refused.error()), UnifiedRelayAdmissionError::wrongSession);

  // Expired by the time the socket is ready: the join line is never written.
  {
    // While the queue is blocked, start can check the still valid admission but nothing queued can
    // run. The clock moves before the block ends, so the later check, at the join line, finds the
    // admission expired.
    testing::QueueBlocker blocker(transport->queue());
    startThrough(connection, s);
    clock.advance(20s);
  }
  EXPECT_EQ(recorder->failure(), "relay_admission_invalid");
  // A join line written before the transport let the connection go would have been read first.
  ASSERT_TRUE(relay->waitForClosed(1));
  EXPECT_TRUE(relay->joins().empty());
}

TEST_F(ViewerRelayTest, AHostJoinedByConnectionIsPairedWithTheViewer) {
  // No stand-in: the relay only carries bytes once both sides of the room joined.
  FakeRelay::Options options;
  const auto connection = line(RelayJoinProtocol::keloAll, "room", options);
  ASSERT_TRUE(transport->start(connection->host, connection->port, 123'456'789, 7, this->options, 1280, 720,
                               connection, std::nullopt, nullptr, std::nullopt, 8.0));
  ASSERT_TRUE(relay->waitForJoins(1));

  // The host's side, written by hand: its join line, the relay's answer, the viewer's
  // confirmation carried through, the host's line and the welcome behind it in one write.
  asio::io_context io;
  asio::ip::tcp::socket hostSide(io);
  hostSide.connect({asio::ip::address_v4::loopback(), relay->port()});
  const std::string join = R"({"type":"join","roomId":"QV_room","role":"host","token":"","channel":0})" "\n";
  asio::write(hostSide, asio::buffer(join));
  asio::streambuf in;
  // read_until may take in more than the delimiter; comparing the whole buffer makes stray bytes
  // between or after the two lines a failure.
  asio::read_until(hostSide, in, "QVMUX1|viewer\n");
  std::string received(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  EXPECT_EQ(received, R"({"type":"joined","ok":true,"roomId":"QV_room","role":"host","channel":0})"
                      "\nQVMUX1|viewer\n");
  Bytes answer{'Q', 'V', 'M', 'U', 'X', '1', '|', 'h', 'o', 's', 't', '\n'};
  auto welcome = PSCTCPWire::encode({PSCMessageType::welcome, PSCChannel::control, 0, 0,
                                     testing::welcomeBody(7, 1280, 720, 0)});
  // Because the welcome shares a write with the host line, the transport must keep the bytes that
  // follow the newline and read them as the first message. The welcome names session 7, the one
  // passed to start.
  answer.insert(answer.end(), welcome->begin(), welcome->end());
  asio::write(hostSide, asio::buffer(answer));
  EXPECT_TRUE(recorder->reached(Kind::streaming)) << recorder->failure();
}

}  // namespace
}  // namespace velmora::viewer_transport_test
