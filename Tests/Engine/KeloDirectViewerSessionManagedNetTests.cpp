#include <gtest/gtest.h>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "Engine/SessionEngineTestSupport.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TestGateway;
using Case = KeloDirectViewerState::Case;
using States = testing::EngineRecorder;
using testing::AliasResult;
using testing::change;
using testing::resolve;
using testing::wake;

// Engines registered with the managed relay switched on, on the protected port of the default
// gateway: a loopback address of the test's own made the default gateway host, served over TLS
// with a certificate from a test authority that SSL_CERT_FILE trusts. The managed relay is then
// mandatory: an engine is ready only once the gateway confirmed its managed registration.
class ManagedEngineTest : public testing::DefaultGatewayTest {
 protected:
  void SetUp() override {
    TestGateway::Registry registry;
    registry.protectedPort = true;
    registry.managed = TestGateway::ManagedRelay{"relay-78", "relay-78.velmora.invalid", 20, false};
    listenAsDefaultGateway(KeloDirectViewerSession::protectedRegistrationPort, registry);
  }

  std::shared_ptr<KeloDirectViewerSession> start(const std::string& deviceID, const std::string& code,
                                                 std::shared_ptr<States> states) {
    gateway->pinCode(deviceID, code);
    auto config = testing::engineConfiguration(deviceID, std::move(states));
    config.enableManagedRelay = true;
    config.timing.wakeCooldown = 0ms;
    auto engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    EXPECT_TRUE(engine->startGateway(address, KeloDirectViewerSession::protectedRegistrationPort, code));
    return engine;
  }
};

TEST_F(ManagedEngineTest, ReadyOnceConfirmedThenAliasesAndWakeWork) {
  auto recorded = std::make_shared<States>();
  auto proxyRecorded = std::make_shared<States>();
  States& states = *recorded;
  auto engine = start("managed-viewer", "345345345", recorded);
  auto proxy = start("managed-proxy", "456456456", proxyRecorded);

  ASSERT_TRUE(gateway->waitForDevice("345345345"))
      << states.trace() << " handshakes failed: " << gateway->failedHandshakes() << " received: " << gateway->received().size()
      << " sessions: " << gateway->sessionCount();
  ASSERT_TRUE(states.waitFor(Case::registering));
  EXPECT_FALSE(states.waitFor(Case::ready, 0ms)) << "not ready before the managed registration is confirmed";
  ASSERT_TRUE(gateway->confirmManagedRegistration("345345345", 7));
  const auto ready = states.waitFor(Case::ready);
  ASSERT_TRUE(ready) << states.trace();
  EXPECT_EQ(ready->text, "345345345");
  ASSERT_TRUE(gateway->waitForDevice("456456456"));
  ASSERT_TRUE(gateway->confirmManagedRegistration("456456456", 8));
  ASSERT_TRUE(proxyRecorded->waitFor(Case::ready));

  EXPECT_EQ(change(*engine, "Managed"), AliasResult("Managed"));
  EXPECT_EQ(resolve(*engine, "managed"), AliasResult("345345345"));
  EXPECT_EQ(wake(*engine, "444555666"), GatewayWakeResult(1));

  // The gateway says the managed session is not ready: the registration needs renewing, and wake
  // requests wait for it.
  auto session = gateway->waitForDevice("345345345");
  ASSERT_TRUE(session);
  session->send({"managedRelay.error", JSONValue::Object{{"error", "managed_session_not_ready"}}});
  ASSERT_TRUE(states.failed("managed_session_unavailable_reconnect")) << states.trace();
  EXPECT_EQ(wake(*engine, "444555666"), std::unexpected(GatewayWakeError::unavailable));

  // A new epoch renews it.
  states.clear();
  ASSERT_TRUE(gateway->confirmManagedRegistration("345345345", 9));
  ASSERT_TRUE(states.waitFor(Case::ready)) << states.trace();
  EXPECT_EQ(wake(*engine, "444555666"), GatewayWakeResult(1));
  engine->stop();
  proxy->stop();
}

}  // namespace
}  // namespace velmora
