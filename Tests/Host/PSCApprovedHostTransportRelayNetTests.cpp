/*
 * Runs a host transport over a line relay on loopback and checks pairing, logging and the way each
 * failure ends the session. The transport connects, registers its room and reports its endpoint;
 * once the relay passes on the viewer's multiplex line, the host answers it and goes on to socket
 * authentication and the end-to-end handshake. Some tests use a relay that pairs two joins, others
 * a raw peer that reads and writes exact bytes. Tests that loop over rows share one event record,
 * so they stop the old transport and clear its ends before building the next.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Host/HostTransportHarness.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/LogCapture.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/ScriptedHostViewer.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Failure = KeloIncomingFailure;
using Result = std::expected<PSCApprovedHostTransport::Ready, Failure>;

// The host transport on route R over a line relay: the room registered, the viewer's multiplex
// line answered, and the paired stream authenticated like a listener's socket.
class HostLineRelayTest : public HostTransportHarness {
 protected:
  // The short tick keeps the transport's periodic checks quick, and the root negotiated here is
  // what the scripted viewer later needs for the end-to-end handshake.
  void SetUp() override {
    HostTransportHarness::SetUp();
    timing.tick = 10ms;
    root = negotiateRoot();
  }

  // With nullopt the route is still relay but no endpoint is set, which the refusal test relies
  // on.
  Transport::Configuration relayed(std::optional<std::uint16_t> relayPort) {
    auto made = configuration();
    made.permit.route = SessionRouteMode::relay;
    if (relayPort) made.legacyRelay = HostLineRelayEndpoint{"127.0.0.1", *relayPort};
    return made;
  }

  // The outer optional tells whether the start was answered and the inner result whether it
  // succeeded, so tests check both before using the endpoint.
  std::optional<Result> startRelay() {
    return awaitRoute<Result>([&](auto done) { transport->startLegacyRelay(std::move(done)); });
  }

  // Joins the decimal digits of the host code and the session ID with nothing between them: 12 and
  // 345 would give "12345".
  std::string room() const { return std::to_string(kHostCode) + std::to_string(sessionID); }

  std::string root;
};

TEST_F(HostLineRelayTest, AViewerPairedThroughTheRelayAuthenticatesAndIsWelcomed) {
  testing::FakeRelay::Options relayOptions;
  relayOptions.protocol = testing::FakeRelay::Protocol::quellan;
  testing::FakeRelay relay(relayOptions);
  create(relayed(relay.port()));
  auto started = startRelay();
  ASSERT_TRUE(started && *started);
  const auto& endpoint = (*started)->endpoint;
  EXPECT_EQ(endpoint.relayRoomID, room());
  EXPECT_EQ(endpoint.relayHost, "127.0.0.1");
  EXPECT_EQ(endpoint.relayPort, relay.port());
  EXPECT_EQ(endpoint.insideIP, "127.0.0.1");
  EXPECT_EQ(endpoint.publicIP, "");
  // The start may be answered before the relay has recorded the join, so wait before reading the
  // first entry.
  ASSERT_TRUE(relay.waitForJoins(1));
  const auto line = "Q2023N|QV_" + room() + "|0|0|F|S";
  // Compared in full, so the registration must carry no line feed, unlike the multiplex lines that
  // follow it.
  EXPECT_EQ(std::string(asText(relay.joins()[0].registration)), line);
  EXPECT_EQ(relay.joins()[0].role, "host");

  auto viewer = ScriptedHostViewer::connect(relay.port());
  ASSERT_TRUE(viewer);
  // The same room as the host's registration; only the last field differs, C here and S for the
  // host.
  ASSERT_TRUE(viewer->write(asBytes("Q2023N|QV_" + room() + "|0|0|F|C")));
  // The multiplex line is written only after the relay has taken the registration as a join of its
  // own.
  ASSERT_TRUE(relay.waitForJoins(2));
  ASSERT_TRUE(viewer->write(asBytes("QVMUX1|viewer\n")));
  // "QVMUX1|host" is 11 bytes and the line feed makes 12. Reading no further leaves the
  // authentication challenge in the stream for the next step.
  auto answer = viewer->read(12);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(asText(*answer)), "QVMUX1|host\n");
  ASSERT_TRUE(viewer->authenticate((*started)->socketAuthentication, sessionID, kViewerCode, kHostCode));
  ASSERT_TRUE(viewer->runE2E(root));
  EXPECT_TRUE(eventually([&] { return events.read([&] { return events.authenticated; }) == 1; }));
  ASSERT_TRUE(viewer->sendHello(kViewerCode, sessionID));
  auto welcome = viewer->receive();
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(PSCTCPWire::welcome(*welcome).has_value());
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostLineRelayTest, WhatTheRelaySaysBeforeThePairing) {
  struct Row {
    const char* name;
    std::string said;
    bool close;
    std::optional<Failure> end;  // none: answered
  };
  // The limit is 64 bytes without the line feed. The mark "QVMUX1|viewer" has 13, so 51 filler
  // bytes give 64 and pass, while 52 give 65 and fail. The mark may stand anywhere in the line,
  // but a complete line without it is a transport failure, and a close before the line feed is a
  // lost connection.
  const std::vector<Row> rows{
      {"the mark alone", "QVMUX1|viewer\n", false, std::nullopt},
      {"the mark among other text", "x QVMUX1|viewer y\n", false, std::nullopt},
      {"64 bytes before the line feed", std::string(51, 'x') + "QVMUX1|viewer\n", false, std::nullopt},
      {"65 bytes before the line feed", std::string(52, 'x') + "QVMUX1|viewer\n", false, Failure::transportFailed},
      {"an empty line", "\n", false, Failure::transportFailed},
      {"another line", "QVMUX1|host\n", false, Failure::transportFailed},
      {"closed mid-line", "QVMUX1|vie", true, Failure::connectionLost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stopping comes before clearing, so that an end caused by the previous row's relay going away
    // is not counted for this row.
    if (transport) stopTransport();
    {
      std::lock_guard lock(events.mutex);
      events.ends.clear();
    }
    velmora::testing::RawLoopbackPeer relay;
    create(relayed(relay.port()));
    // The start is answered before the relay has said anything, so a bad line shows up as an end
    // of the session and not as a failed start.
    auto started = startRelay();
    ASSERT_TRUE(started && *started);
    ASSERT_TRUE(relay.accept());
    // Takes exactly the registration's bytes, so the next read begins with the host's answer.
    EXPECT_EQ(relay.read(("Q2023N|QV_" + room() + "|0|0|F|S").size()), "Q2023N|QV_" + room() + "|0|0|F|S");
    relay.write(row.said);
    if (row.close) relay.close();
    if (row.end) {
      EXPECT_TRUE(endedWith(*row.end));
    } else {
      EXPECT_EQ(relay.read(12), "QVMUX1|host\n");
      // The socket authentication's challenge follows at once.
      EXPECT_EQ(relay.read(52).size(), 52u);
    }
  }
}

// The relay socket's states and the viewer's multiplex line go to the host log. The line is the
// relay's text: whatever it holds is escaped onto the one log line, so it cannot forge another.
TEST_F(HostLineRelayTest, TheSocketStatesAndTheRelayLineAreLoggedTheLineEscaped) {
  using namespace std::string_literals;
  // Capturing starts before the transport is created, so the first socket state is not missed.
  LogCapture log;
  velmora::testing::RawLoopbackPeer relay;
  create(relayed(relay.port()));
  auto started = startRelay();
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(relay.accept());
  const std::string registration = "Q2023N|QV_" + room() + "|0|0|F|S";
  EXPECT_EQ(relay.read(registration.size()), registration);
  // The s suffix keeps the bytes after the embedded NUL, where a plain literal would be cut off.
  // Only the final line feed ends the line, which is 14 + 31 + 4 + 4 = 53 bytes long and so within
  // the limit of 64.
  relay.write("QVMUX1|viewer\rVelmora host: relay line forged\x1b[2K\0\x7f\xff\\\n"s);
  EXPECT_EQ(relay.read(12), "QVMUX1|host\n") << "the mark is still found";

  std::vector<std::string> lines;
  // If the carriage return split the message into two records, the forged half would match this
  // prefix too and show up as an extra entry.
  for (const auto& record : log.records())
    if (record.category == "host" && record.message.starts_with("Velmora host: relay ")) lines.push_back(record.message);
  // The backslash itself becomes \x5c, so an escape written by the logger cannot be confused with
  // the same characters sent by the relay. Comparing the whole list also fixes the order of the
  // states.
  const std::vector<std::string> expected{
      "Velmora host: relay socket state preparing",
      "Velmora host: relay socket state ready",
      "Velmora host: relay line QVMUX1|viewer\\x0dVelmora host: relay line forged\\x1b[2K\\x00\\x7f\\xff\\x5c",
  };
  EXPECT_EQ(lines, expected);
}

// A relay that takes the room but never pairs a viewer: the session ends once the ticket's lease
// passes without an owner.
TEST_F(HostLineRelayTest, ARelayThatNeverPairsEndsTheSessionAtTheLease) {
  velmora::testing::RawLoopbackPeer relay;
  auto made = relayed(relay.port());
  // Shortened before create() so that the test waits 300 milliseconds for the lease to pass.
  made.lease = std::chrono::milliseconds(300);
  create(std::move(made));
  auto started = startRelay();
  // Registering the room is enough for the start to succeed; the lease then limits how long the
  // session may wait for a viewer.
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(relay.accept());
  const std::string registration = "Q2023N|QV_" + room() + "|0|0|F|S";
  EXPECT_EQ(relay.read(registration.size()), registration);
  EXPECT_TRUE(endedWith(Failure::approvalTimeout));
  EXPECT_TRUE(relay.seesEnd()) << "the relay socket is closed with the session";
}

// A relay that drops, resets or stalls the pairing when the viewer joins ends the session: the lost
// connection at once, the stall once the lease passes without an owner.
TEST_F(HostLineRelayTest, ARelayThatFailsThePairing) {
  using Pairing = testing::FakeRelay::Options::Pairing;
  struct Row {
    const char* name;
    Pairing pairing;
    Failure end;
  };
  // A dropped and a reset connection must end the session the same way. A stalled one gives the
  // host nothing to react to, so only the lease ends it.
  const Row rows[] = {
      {"drop", Pairing::drop, Failure::connectionLost},
      {"reset", Pairing::reset, Failure::connectionLost},
      {"stall", Pairing::stall, Failure::approvalTimeout},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (transport) stopTransport();
    {
      std::lock_guard lock(events.mutex);
      events.ends.clear();
    }
    testing::FakeRelay::Options relayOptions;
    relayOptions.protocol = testing::FakeRelay::Protocol::quellan;
    relayOptions.pairing = row.pairing;
    testing::FakeRelay relay(relayOptions);
    auto made = relayed(relay.port());
    // Long enough for the viewer to join first. In the drop and reset rows the lost connection has
    // to be noticed before this runs out, or the failure would be approvalTimeout.
    made.lease = std::chrono::milliseconds(500);
    create(std::move(made));
    auto started = startRelay();
    ASSERT_TRUE(started && *started);
    ASSERT_TRUE(relay.waitForJoins(1));
    auto viewer = ScriptedHostViewer::connect(relay.port());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(viewer->write(asBytes("Q2023N|QV_" + room() + "|0|0|F|C")));
    // The second join is what sets off the relay's drop, reset or stall.
    ASSERT_TRUE(relay.waitForJoins(2));
    EXPECT_TRUE(endedWith(row.end));
    EXPECT_EQ(events.read([&] { return events.authenticated; }), 0);
  }
}

TEST_F(HostLineRelayTest, RefusalsBeforeAnySocketAndAnUnreachableRelay) {
  // No line relay configured.
  create(relayed(std::nullopt));
  auto refused = startRelay();
  ASSERT_TRUE(refused);
  // Comparing with std::unexpected holds only if the result is an error with this value, so a
  // successful start fails here too.
  EXPECT_EQ(*refused, std::unexpected(Failure::unsupportedTransport));
  stopTransport();

  // Another route's permit.
  auto direct = configuration();
  // A relay endpoint is set on purpose, so that the refusal can only come from the permit's route.
  direct.legacyRelay = HostLineRelayEndpoint{"127.0.0.1", 9};
  create(std::move(direct));
  auto denied = startRelay();
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, std::unexpected(Failure::permissionDenied));
  stopTransport();

  // Nothing listens where the relay should be: the completion hears it once, the transport ends,
  // and the log says why.
  LogCapture log;
  create(relayed(velmora::testing::unusedLoopbackPort()));
  auto unreachable = startRelay();
  ASSERT_TRUE(unreachable);
  // The caller and the session hear different failures for the same event: listenerFailed goes to
  // the completion, connectionLost to the session's end.
  EXPECT_EQ(*unreachable, std::unexpected(Failure::listenerFailed));
  EXPECT_TRUE(endedWith(Failure::connectionLost));
  // Matches up to the opening parenthesis, so the reason given by the system is left unchecked.
  EXPECT_TRUE(log.contains("Velmora host: relay socket state failed("));
}

}  // namespace
}  // namespace velmora::test
