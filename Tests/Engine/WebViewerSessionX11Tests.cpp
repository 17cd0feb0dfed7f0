/*
 * Runs a hosting engine end to end against fakes: an X server painted in four colours, a TLS
 * gateway that carries the browser's requests, and a media bridge that collects the pictures. Each
 * test first calls host(), which registers the engine and yields the code that the browser's
 * request names. Requests then go to the engine through the gateway's device session, and replies
 * are picked out of the gateway's events by request id. What the local user would see arrives
 * separately, through the engine's callback into a shared recorder.
 */
#include <gtest/gtest.h>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Host/AppleWebMedia.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "Support/PixelColour.hpp"
#include "Support/FakeMediaBridge.hpp"
#include "Support/FakeWebViewer.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeMediaBridge;
using testing::TestGateway;
using testing::FakeWebViewer;
using Case = KeloIncomingState::Case;
using Proof = FakeWebViewer::Proof;
using velmora::testing::showsColour;

// fillQuadrants paints the screen from these in index order; the picture checks expect entry 0 at
// the top left and entry 3 at the bottom right.
constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};


// A hosting engine registered over verified TLS with a test gateway that plays the default
// gateway, on its own X server; the browser speaks through that gateway and its media bridge runs
// on the gateway's address.
class WebViewerSessionTest : public testing::DefaultGatewayTest {
 protected:
  void SetUp() override {
    std::string error;
    display = testing::XvfbServer::start(&error);
    ASSERT_NE(display, nullptr) << error;
    auto painter = testing::X11TestClient::connect(display->display());
    ASSERT_NE(painter, nullptr);
    painter->fillQuadrants(0, 0, 1920, 1080, kQuadrants);
    // The connection moves into a member so that it outlives SetUp: by default an X server frees
    // what a client created once that client disconnects.
    client = std::move(painter);
    listenAsDefaultGateway(KeloGatewayEndpoint::port, TestGateway::Registry{});
    // A skip or fatal failure inside a helper returns from that helper alone, so SetUp has to look
    // for it before building on the gateway's address.
    if (IsSkipped() || HasFatalFailure()) return;
    // The certificate is issued for the address the bridge listens on, the same one the approved
    // reply is expected to name as the bridge's host.
    bridge = std::make_unique<FakeMediaBridge>(
        FakeMediaBridge::Options{.tls = authority.issue({}, {address}), .listenAddress = address});
  }
  void TearDown() override {
    DefaultGatewayTest::TearDown();
    // The engine is let go before the bridge it sends to. The X server stays up until the members
    // are destroyed, and its client, declared after it, goes first.
    engine.reset();
    bridge.reset();
  }

  // Starts the engine and returns its access code.
  std::uint32_t host() {
    auto config = testing::engineConfiguration("web-host", states, 'w');
    // The callback captures its own shared pointer to the recorder instead of the fixture, so a
    // state reported late still has somewhere to go.
    config.callbacks.onIncomingState = [incoming = incoming](const KeloIncomingState& s) { incoming->add(s); };
    // The policy offers the key for "pw", which is what the second test proves knowledge of.
    KeloIncomingPolicy policy([] { return std::vector<std::string>{testing::webPSK("pw")}; }, {}, {});
    config.incomingHost = KeloIncomingHostOptions{std::move(policy), {}, {}};
    AppleWebMedia::Options media;
    media.display = display->display();
    media.port = bridge->port();
    media.tick = 50ms;
    config.webMedia = AppleWebMedia::prepareHook(media);
    engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(engine->startGateway(address, KeloGatewayEndpoint::port));
    const auto ready = states->waitFor(testing::EngineRecorder::Case::ready);
    // Without a ready state device stays null, which is why each test asserts device right after
    // calling host().
    if (!ready) return 0;
    device = gateway->waitForDevice(ready->text);
    // The ready text is the access code in decimal, and also the name under which the gateway
    // knows this device.
    return static_cast<std::uint32_t>(std::stoul(ready->text));
  }

  std::optional<GatewayEvent> reply(const std::string& name, const FakeWebViewer& viewer) {
    return FakeWebViewer::reply(*gateway, name, viewer.options().requestID);
  }
  // The names of the host's replies to this request, in order.
  std::vector<std::string> replies(const FakeWebViewer& viewer) {
    std::vector<std::string> names;
    for (const auto& event : gateway->received()) {
      // Events without a requestId give null here and are passed over before the comparison
      // dereferences it.
      const std::string* id = event.data.findString("requestId");
      if (event.event.starts_with("web.") && id && *id == viewer.options().requestID) names.push_back(event.event);
    }
    return names;
  }

  std::unique_ptr<testing::XvfbServer> display;
  std::unique_ptr<testing::X11TestClient> client;
  std::unique_ptr<FakeMediaBridge> bridge;
  std::shared_ptr<testing::EngineRecorder> states = std::make_shared<testing::EngineRecorder>();
  std::shared_ptr<testing::IncomingStates> incoming = std::make_shared<testing::IncomingStates>();
  std::shared_ptr<KeloDirectViewerSession> engine;
  std::shared_ptr<TestGateway::Session> device;
};

// The sealed path: a local user has to answer the prompt, and the pictures reach the bridge
// encrypted for the browser. The first request shows that a refusal leaves the engine able to take
// another.
TEST_F(WebViewerSessionTest, ApprovedSealedBrowserWatchesTheScreen) {
  const std::uint32_t code = host();
  ASSERT_TRUE(device) << "no registration over TLS";

  // The local user refuses a first request.
  FakeWebViewer refused({.host = code, .requestID = "refused-1", .proof = Proof::sealed});
  device->send(refused.connectRequest());
  auto asked = incoming->waitFor(Case::awaitingApproval);
  ASSERT_TRUE(asked);
  engine->rejectIncoming(asked->promptValue->id);
  auto rejection = reply("web.session.rejected", refused);
  ASSERT_TRUE(rejection);
  EXPECT_EQ(*rejection->data.findString("reason"), "rejected");

  // And approves the next one.
  FakeWebViewer browser({.host = code, .requestID = "watch-2", .proof = Proof::sealed});
  device->send(browser.connectRequest());
  ASSERT_TRUE(reply("web.session.pending", browser));
  // The recorder may still hold the refused request's prompt, so the wait asks for a prompt with a
  // different id.
  auto waiting = incoming->waitFor([&](const KeloIncomingState& s) {
    return s.kind == Case::awaitingApproval && s.promptValue->id != asked->promptValue->id;
  });
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->browser);
  engine->approveIncoming(waiting->promptValue->id, true, std::nullopt, std::nullopt);

  auto approved = reply("web.session.approved", browser);
  ASSERT_TRUE(approved);
  // The browser takes in the approval first; its verification code and the cipher handed to the
  // bridge are read after that.
  ASSERT_TRUE(browser.accept(approved->data));
  EXPECT_EQ(browser.verificationCode(), waiting->browser->verificationCode);
  const std::string* bridgeHost = approved->data.find("mediaBridge")->findString("host");
  ASSERT_TRUE(bridgeHost);
  EXPECT_EQ(*bridgeHost, address);
  // The bridge needs the cipher before the media offer starts the stream, or it could not open the
  // first pictures; the check for zero unopened pictures below depends on it.
  bridge->setCipher(browser.cipher());
  ASSERT_TRUE(reply("web.permissions", browser));

  device->send(browser.mediaOffer(*bridgeHost));
  ASSERT_TRUE(reply("web.rtc.pending", browser));
  EXPECT_EQ(replies(browser), (std::vector<std::string>{"web.session.pending", "web.session.approved",
                                                        "web.permissions", "web.rtc.pending"}));

  ASSERT_TRUE(bridge->waitUntil([](const FakeMediaBridge::Record& r) { return r.pictures >= 1; }))
      << "no picture reached the bridge";
  const auto record = bridge->record();
  EXPECT_EQ(*record.hello->findString("sessionToken"), *approved->data.findString("sessionToken"));
  EXPECT_EQ(record.hello->findInteger("webOpaqueE2e"), 1);
  EXPECT_EQ(record.unopened, 0u);
  ASSERT_TRUE(record.lastPicture);
  // Each quadrant of the 1920 by 1080 screen is 960 by 540, so (480, 270) is the centre of the
  // first and (960 + 480, 540 + 270) = (1440, 810) that of the last. Sampling centres keeps clear
  // of blurred edges.
  EXPECT_TRUE(showsColour(*record.lastPicture, 480, 270, kQuadrants[0]));
  EXPECT_TRUE(showsColour(*record.lastPicture, 1440, 810, kQuadrants[3]));
  const auto sending = incoming->waitFor([](const KeloIncomingState& s) {
    return s.kind == Case::active && s.activity &&
           std::holds_alternative<KeloIncomingActivity::Sending>(s.activity->value);
  });
  ASSERT_TRUE(sending);
  EXPECT_FALSE(std::get<KeloIncomingActivity::Sending>(sending->activity->value).inputEnabled);

  // Stopping on the host's side must reach both ends: the browser gets a close with a reason, and
  // the bridge sees its connection closed.
  engine->stopIncoming();
  auto closed = reply("web.session.close", browser);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed->data.findString("reason"), "host_closed");
  EXPECT_TRUE(bridge->waitUntil([](const FakeMediaBridge::Record& r) { return r.closed; }));
}

// The media bridge is the delivering gateway's, even once the default gateway is another host.
TEST_F(WebViewerSessionTest, MediaGoesToTheGatewayThatDeliveredTheRequest) {
  const std::uint32_t code = host();
  ASSERT_TRUE(device) << "no registration over TLS";
  // Changed after registration, so the engine is already connected to the test gateway. Names
  // under .invalid never resolve, so media that followed the default host could not arrive.
  KeloGatewayEndpoint::setHost("gateway.elsewhere.invalid");

  FakeWebViewer browser({.host = code, .psk = testing::webPSK("pw"), .proof = Proof::passwordHash});
  device->send(browser.connectRequest());
  auto approved = reply("web.session.approved", browser);
  ASSERT_TRUE(approved) << "a valid password hash admits without asking";
  // A password hash brings no end-to-end layer: the approval carries no webE2e, the bridge gets no
  // cipher, and its hello reports webOpaqueE2e as 0 where the sealed test expects 1.
  EXPECT_EQ(approved->data.find("webE2e"), nullptr);
  EXPECT_EQ(*approved->data.find("mediaBridge")->findString("host"), address);

  device->send(browser.mediaOffer(address));
  ASSERT_TRUE(reply("web.rtc.pending", browser));
  ASSERT_TRUE(bridge->waitUntil([](const FakeMediaBridge::Record& r) { return r.pictures >= 1; }));
  EXPECT_EQ(bridge->record().hello->findInteger("webOpaqueE2e"), 0);

  // Here the browser ends the session, and the engine must both close the bridge connection and
  // report the ended state.
  device->send(browser.event("web.session.close"));
  EXPECT_TRUE(bridge->waitUntil([](const FakeMediaBridge::Record& r) { return r.closed; }));
  EXPECT_TRUE(incoming->waitFor([](const KeloIncomingState& s) { return s == KeloIncomingState::ended(); }));
}

}  // namespace
}  // namespace velmora
