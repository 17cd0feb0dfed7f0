// A hosting engine registered on the test gateway, fed lines a hostile gateway (or a peer whose
// text a gateway passes on) could send: repeated keys, a code changed under the device, and
// session messages that name a source code the engine has never met.

#include <gtest/gtest.h>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionFailure.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "Engine/SessionEngineTestSupport.hpp"
#include "Support/ScriptedHostResource.hpp"
#include "Support/ScriptedIncomingViewer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Case = KeloDirectViewerState::Case;
using Object = JSONValue::Object;
using testing::TestGateway;

constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kStranger = 222333444;
constexpr std::uint32_t kVictim = 333444555;

// A request every host refuses at once, whatever it holds: its route is unknown.
Object unroutable(std::uint32_t source, std::uint32_t host, std::uint32_t sid) {
  return Object{{"kind", "session.init"}, {"srcUniqueId", source}, {"destUniqueId", host},
                {"sessionId", sid},       {"route", "none"},        {"transport", "tcp"}};
}

// The object's text with one more "key": value member at the end: a repeated key, which no
// JSONValue can hold.
std::string withRepeatedMember(const Object& fields, const std::string& key, const JSONValue& value) {
  std::string text = *JSONValue(fields).serialize();
  text.pop_back();
  return text + ",\"" + key + "\":" + *value.serialize() + "}";
}

class HostileGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = testing::engineConfiguration("hostile-gateway-host", recorded);
    config.callbacks.onIncomingState = [incoming = incoming](const KeloIncomingState& state) { incoming->add(state); };
    KeloIncomingPolicy policy([] { return std::vector<std::string>{KeloPasswordProof::pskHex("password")}; },
                              [] { return false; }, [] { return std::optional<std::string>(); });
    config.incomingHost = KeloIncomingHostOptions{
        std::move(policy),
        [](std::shared_ptr<KeloIncomingAuthorization>, std::function<void(KeloIncomingHostOptions::PrepareResult)> done) {
          done(std::make_shared<test::ScriptedHostResource>(
              *KeloIncomingEndpoint::direct("127.0.0.1", "", 40000, false)));
        },
        {}};
    engine = KeloDirectViewerSession::make(std::move(config));
    ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
    const auto ready = recorder.waitFor(Case::ready);
    ASSERT_TRUE(ready);
    code = ready->text;
    self = static_cast<std::uint32_t>(std::stoul(code));
    device = gateway.waitForDevice(code);
    ASSERT_TRUE(device);
  }
  void TearDown() override {
    if (engine) testing::quiesce(*engine);
  }

  // The engine's relayed answers for this session id so far.
  std::vector<Object> answersFor(std::uint32_t sid) const {
    std::vector<Object> found;
    for (const auto& event : gateway.received())
      if (event.event == "relay" && event.data.isObject() && event.data.findInteger("sessionId") == sid)
        found.push_back(*event.data.asObject());
    return found;
  }
  // Sends a request the engine refuses at once and waits for that refusal: whatever the engine
  // answered to what came before has reached the gateway by then.
  void sync(std::uint32_t sid) {
    device->send({"relay", unroutable(kViewer, self, sid)});
    ASSERT_TRUE(gateway.waitUntil([&] { return !answersFor(sid).empty(); })) << "no answer to " << sid;
  }
  std::size_t diagnosticsOf(KeloControlDiagnostic::Phase phase) const {
    const auto all = recorder.diagnostics();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const KeloControlDiagnostic& record) { return record.phase == phase; }));
  }

  TestGateway gateway{testing::registryOptions()};
  std::shared_ptr<testing::EngineRecorder> recorded = std::make_shared<testing::EngineRecorder>();
  testing::EngineRecorder& recorder = *recorded;
  std::shared_ptr<testing::IncomingStates> incoming = std::make_shared<testing::IncomingStates>();
  std::shared_ptr<KeloDirectViewerSession> engine;
  std::shared_ptr<TestGateway::Session> device;
  std::string code;
  std::uint32_t self = 0;
};

// The gateway's own envelope naming "event" twice is not read one way or the other: the line fails
// and the connection ends, as any undecodable line does.
TEST_F(HostileGatewayTest, AnEnvelopeRepeatingAKeyEndsTheConnection) {
  const std::string body = *JSONValue(unroutable(kViewer, self, 61)).serialize();
  device->sendRaw("{\"data\":" + body + ",\"event\":\"ping\",\"event\":\"relay\"}\n");
  EXPECT_TRUE(recorder.failed("gateway: transport_failed")) << recorder.trace();
  EXPECT_TRUE(gateway.waitUntil([&] { return device->isClosed(); }));
  EXPECT_TRUE(answersFor(61).empty()) << "the line was taken";
}

// A body repeating a key may come from the peer whose text the gateway passes on: only that
// message is dropped, and the connection goes on.
TEST_F(HostileGatewayTest, ARelayedBodyRepeatingAKeyIsDroppedAndTheConnectionStays) {
  struct Row {
    const char* name;
    bool asText;
  };
  std::uint32_t sid = 70;
  for (const Row& row : {Row{"object body", false}, Row{"body as JSON text", true}}) {
    SCOPED_TRACE(row.name);
    const std::uint32_t dropped = ++sid;
    // Read last-wins, the refusal would go to the victim.
    const std::string inner = withRepeatedMember(unroutable(kViewer, self, dropped), "srcUniqueId", JSONValue(kVictim));
    const std::string data = row.asText ? *JSONValue(inner).serialize() : inner;
    device->sendRaw("{\"data\":" + data + ",\"event\":\"relay\"}\n");
    sync(++sid);
    EXPECT_TRUE(answersFor(dropped).empty()) << "the message was taken";
  }
  EXPECT_FALSE(device->isClosed());
  EXPECT_FALSE(recorder.waitFor(Case::failed, 0ms)) << recorder.trace();
}

// A code announced once must keep reaching this device: the gateway naming the same code again is
// fine, another one ends the registration with a reason the application retries.
TEST_F(HostileGatewayTest, ACodeChangedAfterRegistrationEndsTheRegistration) {
  using Phase = KeloControlDiagnostic::Phase;
  const auto accepted = diagnosticsOf(Phase::registrationAccepted);
  device->send({"uniqueId", code});
  ASSERT_TRUE(gateway.waitUntil([&] { return diagnosticsOf(Phase::registrationAccepted) > accepted; }));
  EXPECT_FALSE(recorder.waitFor(Case::failed, 0ms)) << recorder.trace();

  const std::string other = code == "987654321" ? "987654322" : "987654321";
  device->send({"uniqueId", other});
  EXPECT_TRUE(recorder.failed("gateway: registration_code_changed")) << recorder.trace();
  EXPECT_TRUE(gateway.waitUntil([&] { return device->isClosed(); }));
  EXPECT_FALSE(recorder.waitFor([&](const KeloDirectViewerState& s) { return s.kind == Case::ready && s.text == other; },
                                0ms))
      << "the new code was taken";
  const auto failure = gatewayFailureFromSessionReason("gateway: registration_code_changed");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(isTransient(*failure));
}

// "session.route" names its viewer itself: the host answers only a viewer it holds a request of,
// so a message naming any other code is never reflected to that code.
TEST_F(HostileGatewayTest, RouteRequestsFromAViewerWithoutASessionGetNoAnswer) {
  test::ScriptedIncomingViewer viewer(kViewer, self, SystemClock::shared());
  test::ScriptedIncomingViewer stranger(kStranger, self, SystemClock::shared());
  const Object promote{{"nextRoute", "R"}, {"startupRoute", Object{{"requestId", "r"}, {"deviceId", "d"}}}};

  // No session at all.
  device->send(stranger.message("session.route", 80, promote));
  sync(81);
  EXPECT_TRUE(answersFor(80).empty());

  // A session waits for the user: only its own viewer is answered, even for another session id.
  device->send(viewer.init(82, ""));
  ASSERT_TRUE(incoming->waitFor(KeloIncomingState::Case::awaitingApproval));
  device->send(stranger.message("session.route", 82, promote));
  device->send(viewer.message("session.route", 83, promote));
  ASSERT_TRUE(gateway.waitUntil([&] { return !answersFor(83).empty(); }));
  const Object refusal = answersFor(83).front();
  EXPECT_EQ(refusal.at("kind"), JSONValue("session.init.nack"));
  EXPECT_EQ(refusal.at("destUniqueId"), JSONValue(kViewer));
  EXPECT_EQ(refusal.at("reason"), JSONValue("rejected"));
  for (const auto& answer : answersFor(82))
    EXPECT_NE(JSONValue(answer).findInteger("destUniqueId"), std::optional<std::int64_t>(kStranger));
}

}  // namespace
}  // namespace velmora
