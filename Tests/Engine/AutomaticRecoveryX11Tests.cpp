// An automatic session between two engines on loopback that loses its connection on every route:
// the host engine shares a private X display through its real screen resources, the viewer engine
// recovers each loss on the next route with the host's resume proof until no route is left.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Host/HostLineRelay.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/Gate.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/FaultProxy.hpp"
#include "Support/PunchNATs.hpp"
#include "Support/PunchSplicer.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FaultProxy;
using testing::TestGateway;
using Case = KeloDirectViewerState::Case;
using Incoming = KeloIncomingState::Case;
using Object = JSONValue::Object;

constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
constexpr const char* kApprovalPassword = "velmora-default-approval";

// The gateway relays between the two devices as a registry does, except that the host's answer on
// route D names a proxy in front of its listener, so the test can cut that connection.
struct DirectCut {
  std::mutex lock;
  std::unique_ptr<FaultProxy> proxy;

  void relayThrough(TestGateway& gateway, const std::shared_ptr<DirectCut>& self) {
    gateway.on("relay", [&gateway, self](TestGateway::Session&, const GatewayEvent& event) {
      GatewayEvent relayed = event;
      self->redirect(relayed);
      std::string destination;
      if (auto number = event.data.findInteger("destUniqueId")) destination = std::to_string(*number);
      if (const std::string* text = event.data.findString("destUniqueId")) destination = *text;
      if (auto target = gateway.waitForDevice(destination, 2s)) target->send(relayed);
    });
  }

  void redirect(GatewayEvent& event) {
    const std::string* kind = event.data.findString("kind");
    const std::string* room = event.data.findString("relayRoomId");
    const JSONValue* host = event.data.find("host_endpoint");
    if (!kind || *kind != "session.init.ack" || (room && !room->empty()) || !host || host->find("host_tcp_cands"))
      return;
    const auto port = host->findInteger("port");
    if (!port) return;
    std::lock_guard guard(lock);
    if (proxy) return;
    proxy = std::make_unique<FaultProxy>(static_cast<std::uint16_t>(*port));
    (*(*event.data.asObject())["host_endpoint"].asObject())["port"] = proxy->port();
  }

  bool cut() {
    std::lock_guard guard(lock);
    if (!proxy || proxy->acceptedCount() == 0) return false;
    proxy->resetAll();
    return true;
  }
};

// Whether the viewer streamed again after its `recoveries`-th recovery began.
bool streamsAfter(testing::EngineRecorder& states, std::size_t recoveries) {
  return test::eventually(
      [&] {
        std::size_t seen = 0;
        for (const auto& state : states.states()) {
          if (state.kind == Case::recovering) ++seen;
          if (state.kind == Case::streaming && seen == recoveries) return true;
        }
        return false;
      },
      30s);
}

// Decoded pictures per session, from the viewer's decode queue.
struct Pictures {
  std::mutex lock;
  std::map<std::uint32_t, int> bySession;

  bool arrive(std::uint32_t sid) {
    return test::eventually(
        [&] {
          std::lock_guard guard(lock);
          return bySession[sid] > 0;
        },
        30s);
  }
};

class AutomaticRecoveryTest : public testing::DefaultGatewayTest {
 protected:
  void SetUp() override {
    std::string error;
    display = testing::XvfbServer::start(&error);
    ASSERT_NE(display, nullptr) << error;
    painter = testing::X11TestClient::connect(display->display());
    ASSERT_NE(painter, nullptr);
    painter->fillQuadrants(0, 0, 1920, 1080, kQuadrants);
    listenAsDefaultGateway(KeloGatewayEndpoint::port, TestGateway::Registry{});
  }

  std::unique_ptr<testing::XvfbServer> display;
  std::unique_ptr<testing::X11TestClient> painter;
};

// A session approved once survives the loss of route D on DP, the loss of DP on R, each time with
// the host's resume proof and no new prompt; the third loss ends it.
TEST_F(AutomaticRecoveryTest, ASessionLostOnEveryRouteResumesOnTheNextUntilNoneIsLeft) {
  // The punched connection: the viewer's dials reach the host's mapping through a proxy, whose
  // reset the viewer meets as a lost connection (a punched stream closed in order reads as
  // cancelled, which is no loss).
  testing::PunchSplicer splicer;
  FaultProxy punchCut(splicer.secondPort());
  testing::FakeObservationService viewerNAT{testing::PunchNATs::seenAs(splicer.firstPort())};
  testing::FakeObservationService hostNAT{testing::PunchNATs::seenAs(punchCut.port())};
  // The line relay, which the host reaches through a proxy.
  testing::FakeRelay relay(testing::FakeRelay::Options{});
  FaultProxy relayCut(relay.port());
  auto directCut = std::make_shared<DirectCut>();
  directCut->relayThrough(*gateway, directCut);

  // The host: approval without a password, its own screen on every route.
  auto hostStates = std::make_shared<testing::EngineRecorder>();
  auto incoming = std::make_shared<testing::IncomingStates>();
  auto hostConfig = testing::engineConfiguration("recovery-host", hostStates, 'h');
  hostConfig.callbacks.onIncomingState = [incoming](const KeloIncomingState& s) { incoming->add(s); };
  MacIncomingScreenResource::Options screen;
  screen.display = display->display();
  screen.listenAddress = "127.0.0.1";
  screen.legacyRelay = HostLineRelayEndpoint{"127.0.0.1", relayCut.port()};
  auto punch = MacIncomingScreenResource::preparePunchHook(screen);
  hostConfig.incomingHost = KeloIncomingHostOptions{
      KeloIncomingPolicy{}, MacIncomingScreenResource::prepareHook(screen),
      // The official observation service stands in for the host's NAT.
      [punch, observer = hostNAT.endpoint()](std::shared_ptr<KeloIncomingAuthorization> permit,
                                             TCPPunchObservationEndpoint,
                                             std::function<void(KeloIncomingHostOptions::PunchResult)> completion) {
        punch(std::move(permit), observer, std::move(completion));
      }};
  hostConfig.natObservationHost = "observe.velmora.test";
  hostConfig.defaultApprovalPassword = kApprovalPassword;
  auto host = KeloDirectViewerSession::make(std::move(hostConfig));
  started.push_back(host);
  ASSERT_TRUE(host->startGateway(address, KeloGatewayEndpoint::port));
  const auto registered = hostStates->waitFor(Case::ready);
  ASSERT_TRUE(registered) << hostStates->trace();
  const std::string hostCode = registered->text;

  // The viewer answers every recovery with yes.
  auto states = std::make_shared<testing::EngineRecorder>();
  auto viewerConfig = testing::engineConfiguration("recovery-viewer", states, 'v');
  viewerConfig.callbacks.onRecovery = [](const KeloViewerRecovery&, std::function<void(bool)> reply) { reply(true); };
  auto pictures = std::make_shared<Pictures>();
  viewerConfig.callbacks.onSessionFrame = [pictures](std::uint32_t sid, const AppleDecodedVideoFrame&) {
    std::lock_guard guard(pictures->lock);
    ++pictures->bySession[sid];
  };
  viewerConfig.punchObserver = viewerNAT.candidate();
  viewerConfig.defaultApprovalPassword = kApprovalPassword;
  auto viewer = KeloDirectViewerSession::make(std::move(viewerConfig));
  started.push_back(viewer);
  ASSERT_TRUE(viewer->startGateway(address, KeloGatewayEndpoint::port));
  ASSERT_TRUE(states->waitFor(Case::ready)) << states->trace();

  const auto connected = testing::callEngine([&](KeloDirectViewerSession::Completion done) {
    viewer->connect(hostCode, "", 0x5D01, std::nullopt, SessionRouteMode::direct, true, *UUID::random(), std::nullopt,
                    std::move(done));
  });
  ASSERT_FALSE(connected) << connected.message();
  const auto prompt = incoming->waitFor(Incoming::awaitingApproval);
  ASSERT_TRUE(prompt && prompt->promptValue) << states->trace();
  host->approveIncoming(prompt->promptValue->id, true, std::nullopt, std::nullopt);

  // Route D streams, then its connection goes.
  ASSERT_TRUE(states->waitFor(Case::streaming)) << states->trace();
  ASSERT_TRUE(pictures->arrive(0x5D01)) << "no picture on route D";
  ASSERT_TRUE(directCut->cut()) << "the viewer never dialled the direct route";

  struct Leg {
    const char* name;
    SessionRouteMode mode;
    FaultProxy* cut;
  };
  const Leg legs[] = {{"punched", SessionRouteMode::tcpPunch, &punchCut},
                      {"relayed", SessionRouteMode::relay, &relayCut}};
  std::uint32_t previous = 0x5D01;
  std::size_t recoveries = 0;
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.name);
    ++recoveries;
    const auto recovering = states->waitForCount(Case::recovering, recoveries);
    ASSERT_EQ(recovering.size(), recoveries) << states->trace();
    const KeloViewerRecovery& announced = *recovering.back().recovery;
    EXPECT_EQ(announced.previousSessionID, previous);
    EXPECT_EQ(announced.mode, leg.mode);
    // The new request carries the proof for the lost session.
    std::optional<Object> request;
    ASSERT_TRUE(gateway->waitUntil([&] {
      for (const auto& event : gateway->received()) {
        const std::string* kind = event.data.findString("kind");
        if (event.event == "relay" && kind && *kind == "session.init" &&
            event.data.findInteger("sessionId") == static_cast<std::int64_t>(announced.sessionID))
          return (request = *event.data.asObject()), true;
      }
      return false;
    })) << states->trace();
    const JSONValue& proof = request->at("approval_resume");
    EXPECT_EQ(proof.findInteger("previousSessionId"), static_cast<std::int64_t>(previous));
    EXPECT_TRUE(proof.findString("token"));

    ASSERT_TRUE(streamsAfter(*states, recoveries)) << states->trace();
    ASSERT_TRUE(pictures->arrive(announced.sessionID)) << "no picture after the recovery";
    EXPECT_GE(leg.cut->acceptedCount(), 1u) << "the route went around the proxy";
    leg.cut->resetAll();
    previous = announced.sessionID;
  }

  // The third loss has no route left: the session ends as lost.
  const auto end = states->waitFor([](const KeloDirectViewerState& s) { return s.kind == Case::failed; });
  ASSERT_TRUE(end) << states->trace();
  EXPECT_TRUE(end->text == "media: peer_closed" || end->text.starts_with("media: tcp: ") ||
              end->text.starts_with("media: receive: ") || end->text.starts_with("media: send: "))
      << end->text;
  EXPECT_EQ(states->waitForCount(Case::recovering, 3, 0ms).size(), 2u);
  EXPECT_EQ(incoming->count(Incoming::awaitingApproval), 1u) << "no second prompt";
  EXPECT_TRUE(relay.waitForJoins(2));
}

}  // namespace
}  // namespace velmora
