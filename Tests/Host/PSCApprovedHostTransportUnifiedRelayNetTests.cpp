#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "Host/HostTransportHarness.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/ScriptedHostViewer.hpp"
#include "Support/TestCertificates.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Failure = KeloIncomingFailure;
using Result = std::expected<void, Failure>;
using Pairing = testing::FakeRelay::Options::Pairing;

const std::string kBoot = "0123456789abcdef0123456789abcdef";
const std::string kRoom = "kelo-" + kBoot;
const std::string kToken = std::string(32, 'c') + std::string(32, '4');

// The host transport on route R with a grant: the channel joins the granted room on a unified node
// over verified TLS, and the viewer the node pairs in runs the end-to-end handshake at once.
class HostUnifiedRelayTest : public HostTransportHarness {
 protected:
  void SetUp() override {
    HostTransportHarness::SetUp();
    timing.tick = 10ms;
    timing.relayChannel.tick = 10ms;
    root = negotiateRoot();
    viewerListener = testing::listenOnLoopback(viewerPort);
  }

  void TearDown() override {
    HostTransportHarness::TearDown();
    relay.reset();
    ::close(viewerListener);
  }

  // A unified node on this machine whose certificate the test authority issued; a host that joins
  // meets the stand-in viewer the test accepts on `viewerPort`.
  Transport::Configuration managed(testing::FakeRelay::Options options, bool withViewer = true) {
    options.protocol = RelayJoinProtocol::unifiedKeloTLS;
    options.tls = authority.issue({"localhost"});
    if (withViewer) options.viewerPort = viewerPort;
    relay = std::make_unique<testing::FakeRelay>(std::move(options));
    admission = *UnifiedRelayHostAdmission::make(UnifiedKeloRelayNode::relay78, kBoot, kRoom, kToken, kHostCode,
                                                 kViewerCode, sessionID, clock->now() + 20s, *clock);
    auto made = configuration();
    made.permit.route = SessionRouteMode::relay;
    made.unifiedRelay = Transport::UnifiedRelay{
        admission, {"localhost", relay->port(), [anchor = authority.certificateDER()](const std::string& name) {
                      return TLSClientContext::pinned(name, anchor).value_or(nullptr);
                    }}};
    return made;
  }

  std::optional<Result> startRelay() {
    return awaitRoute<Result>([&](auto done) { transport->startRelay(std::move(done)); });
  }

  // The stand-in viewer the node dialled.
  std::optional<ScriptedHostViewer> acceptViewer() { return ScriptedHostViewer::accept(viewerListener); }

  void clearEnds() {
    std::lock_guard lock(events.mutex);
    events.ends.clear();
  }

  testing::TestCertificateAuthority authority{"Velmora Relay Test Root"};
  std::unique_ptr<testing::FakeRelay> relay;
  std::shared_ptr<UnifiedRelayHostAdmission> admission;
  int viewerListener = -1;
  std::uint16_t viewerPort = 0;
  std::string root;
};

TEST_F(HostUnifiedRelayTest, AViewerPairedInTheRoomRunsTheSessionWithoutSocketAuthentication) {
  create(managed({}));
  auto started = startRelay();
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->has_value()) << "answered at the join";
  ASSERT_TRUE(relay->waitForJoins(1));
  const auto join = relay->joins()[0];
  EXPECT_EQ(std::string(asText(join.registration)),
            R"({"type":"join","roomId":")" + kRoom + R"(","role":"host","token":")" + kToken + R"(","channel":0})" + "\n");
  EXPECT_EQ(join.serverName, "localhost");
  EXPECT_TRUE(admission->joined());

  auto viewer = acceptViewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->write(asBytes("QVMUX1|viewer\n")));
  auto answer = viewer->read(12);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(asText(*answer)), "QVMUX1|host\n");
  // The end-to-end handshake's first message follows at once: no challenge.
  ASSERT_TRUE(viewer->runE2E(root));
  EXPECT_TRUE(eventually([&] { return events.read([&] { return events.authenticated; }) == 1; }));
  ASSERT_TRUE(viewer->sendHello(kViewerCode, sessionID));
  auto welcome = viewer->receive();
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(PSCTCPWire::welcome(*welcome).has_value());
  EXPECT_FALSE(events.end().has_value());

  // Stopping ends the room: the admission is spent and the viewer's side closes.
  stopTransport();
  EXPECT_FALSE(admission->active());
  EXPECT_TRUE(viewer->closedByHost());
}

// How a session on the unified relay ends when the node or the room misbehaves.
TEST_F(HostUnifiedRelayTest, WhatTheNodeDoesBeforeTheViewerIsPaired) {
  const std::string otherRoom = "kelo-" + std::string(32, 'e');
  struct Row {
    const char* name;
    testing::FakeRelay::Options relay;
    bool viewer;             // a stand-in viewer meets the host
    std::string viewerSays;  // what it writes first
    bool revoke;             // the admission is revoked meanwhile
    std::optional<bool> joined;  // the completion hears of the join (none: a closing node may beat it)
    Failure end;
  };
  testing::FakeRelay::Options wrongRoom;
  wrongRoom.hostJoinReply = R"({"type":"joined","ok":true,"roomId":")" + otherRoom +
                            R"(","role":"host","channel":0})" + "\n";
  testing::FakeRelay::Options wrongChannel;
  wrongChannel.hostJoinReply = R"({"type":"joined","ok":true,"roomId":")" + kRoom + R"(","role":"host","channel":1})" + "\n";
  testing::FakeRelay::Options refused;
  refused.admit = [](const std::string&, const std::string&, const std::string&) { return false; };
  testing::FakeRelay::Options drop, reset, stall;
  drop.pairing = Pairing::drop;
  reset.pairing = Pairing::reset;
  stall.pairing = Pairing::stall;
  const std::vector<Row> rows{
      {"the node pairs another room", wrongRoom, false, "", false, false, Failure::transportFailed},
      {"the node names channel 1", wrongChannel, false, "", false, false, Failure::transportFailed},
      {"the node refuses the join", refused, false, "", false, false, Failure::transportFailed},
      {"the node drops the pairing", drop, true, "", false, std::nullopt, Failure::connectionLost},
      {"the node resets the pairing", reset, true, "", false, std::nullopt, Failure::connectionLost},
      {"the node stalls the pairing", stall, true, "QVMUX1|viewer\n", false, true, Failure::transportFailed},
      {"the viewer's line ends in a carriage return", {}, true, "QVMUX1|viewer\r\n", false, true,
       Failure::transportFailed},
      {"the admission is revoked while the room waits", {}, false, "", true, true, Failure::transportFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (transport) stopTransport();
    clearEnds();
    timing.relayPair = 400ms;
    create(managed(row.relay, row.viewer));
    auto started = startRelay();
    ASSERT_TRUE(started);
    if (row.joined) {
      EXPECT_EQ(started->has_value(), *row.joined);
    }
    std::optional<ScriptedHostViewer> viewer;
    if (row.viewer) {
      viewer = acceptViewer();
      ASSERT_TRUE(viewer);
      if (!row.viewerSays.empty()) viewer->write(asBytes(row.viewerSays));
    }
    if (row.revoke) admission->revoke();
    EXPECT_TRUE(endedWith(row.end)) << (events.end() ? static_cast<int>(*events.end()) : -1);
    EXPECT_EQ(events.read([&] { return events.authenticated; }), 0);
    EXPECT_FALSE(admission->active()) << "every end spends the admission";
  }
}

TEST_F(HostUnifiedRelayTest, RefusalsBeforeTheChannel) {
  // A relay permit without a grant's room.
  auto plain = configuration();
  plain.permit.route = SessionRouteMode::relay;
  create(std::move(plain));
  auto denied = startRelay();
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, std::unexpected(Failure::permissionDenied));
  stopTransport();

  // The admission is claimed by the first transport; a second cannot be made over it.
  auto first = managed({});
  create(first);
  auto second = Transport::make(std::move(first), callbacks(), timing, *clock);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(std::get<Failure>(second.error()), Failure::permissionDenied);

  // Started twice: the second start is refused and the first goes on.
  ASSERT_TRUE(startRelay());
  auto again = startRelay();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::unexpected(Failure::permissionDenied));
  EXPECT_FALSE(events.end().has_value());
}

}  // namespace
}  // namespace velmora::test
