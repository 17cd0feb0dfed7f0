/*
 * Runs alias and wake requests from end to end against a test gateway on loopback. Each Device
 * registers over a real connection, sends through its client, and passes incoming events on to the
 * request objects on its own queue. The test thread starts a request and blocks until its
 * completion runs. Reply waits use real time, while the request objects take their time from a
 * shared manual clock. The gateway and that clock have to outlive the devices, which hold on to
 * them by port and by pointer.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Devices/DeviceRequestsHarness.hpp"
#include "KeloMacCore/Devices/GatewayAliasRequests.hpp"
#include "KeloMacCore/Devices/GatewayWake.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "Support/ManualClock.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Outcome;
using velmora::testing::TestGateway;
using AliasResult = GatewayAliasRequests::Result;

// One registered device with the alias and wake requests of its engine, on loopback.
class Device {
 public:
  // Returns once the gateway has assigned an access code, so tests can use code() straight away.
  // The callbacks capture this, so the object has to stay at one address.
  Device(TestGateway& gateway, std::string id, const Clock& clock) : id_(std::move(id)) {
    RegisteredGatewayClient::Callbacks callbacks;
    // The constructor sleeps on changed_ while this runs elsewhere, so the code is written under
    // lock_. States other than online leave the last code in place.
    callbacks.onState = [this](const RegisteredGatewayClientState& state) {
      if (!state.isOnline()) return;
      std::lock_guard guard(lock_);
      code_ = state.isOnline()->accessCode;
      changed_.notify_all();
    };
    // Replies reach the request objects on the engine's queue, as the engine routes them.
    callbacks.onEvent = [this](const GatewayEvent& event) {
      // The event is captured by value because the block runs after this callback may have
      // returned.
      queue_.async([this, event] {
        aliases_->receive(event);
        if (event.event == GatewayWakeRules::eventName) wake_->receive(event);
      });
    };
    callbacks.onDiagnostic = [](const KeloControlDiagnostic&) {};
    callbacks.onConnection = [](std::shared_ptr<GatewayConnectionEvidence>) {};
    callbacks.onManaged = [](const ManagedRelayUpdate&) {};
    client_ = std::make_unique<RegisteredGatewayClient>(
        LegacyDeviceRegistration{id_, std::string(64, 'b'), "", "apple-1.2.3", KeloAppleDeviceKind::macOS, "", 0, ""},
        callbacks);

    auto send = [this](GatewayEvent event, std::function<void(std::error_code)> written) {
      client_->send(std::move(event), [] { return true; }, false, std::move(written));
    };
    // Takes lock_, which is not recursive, so it must not be called by code that already holds it.
    auto ownCode = [this] {
      std::lock_guard guard(lock_);
      return code_;
    };
    GatewayAliasRequests::Settings settings;
    settings.hardwareID = id_;
    settings.passwordPrefix = InstallationSettings{}.aliasPasswordPrefix;
    settings.clock = &clock;
    // The check that returns an empty optional raises no objection, so an operation is never
    // refused on account of the connection state here.
    aliases_ = GatewayAliasRequests::make(
        queue_, [](GatewayAliasRequests::Operation) { return std::optional<GatewayAliasError>(); }, ownCode, send,
        settings);
    GatewayWakeRequests::Timing timing;
    timing.clock = &clock;
    wake_ = GatewayWakeRequests::make(
        queue_, [](const std::string&) { return std::optional<GatewayWakeError>(); }, ownCode, send, timing);

    // Starting comes last because an incoming event uses aliases_ and wake_, which must exist by
    // then.
    EXPECT_TRUE(client_->start(GatewayDialPlan{"127.0.0.1", gateway.port(), GatewayConnectionProtection::legacyTCP,
                                               8.0, std::nullopt, std::nullopt}));
    // The predicate covers a code that arrived before the wait began, whose notification would
    // otherwise be missed.
    std::unique_lock guard(lock_);
    EXPECT_TRUE(changed_.wait_for(guard, 10s, [&] { return !code_.empty(); }));
  }

  // The client goes first so that it stops delivering events. The request objects are then
  // released on the queue where their receive calls run.
  ~Device() {
    client_.reset();
    EXPECT_TRUE(velmora::testing::onQueue(queue_, [this] {
      aliases_.reset();
      wake_.reset();
    }));
  }

  std::string code() {
    std::lock_guard guard(lock_);
    return code_;
  }

  std::optional<AliasResult> resolve(std::string alias) {
    Outcome<AliasResult> outcome;
    aliases_->resolve(std::move(alias), *UUID::random(), outcome.completion());
    EXPECT_TRUE(outcome.ready(10s));
    return outcome.get();
  }

  // The default password matches the one behind the hash that the first test expects from the
  // gateway.
  std::optional<AliasResult> change(std::string alias, GatewayAliasMutation operation,
                                    std::string password = "secret") {
    Outcome<AliasResult> outcome;
    aliases_->change(alias, password, operation, *UUID::random(), outcome.completion());
    EXPECT_TRUE(outcome.ready(10s));
    return outcome.get();
  }

  std::optional<GatewayWakeResult> wake(std::string target) {
    Outcome<GatewayWakeResult> outcome;
    wake_->request(std::move(target), *UUID::random(), outcome.completion());
    EXPECT_TRUE(outcome.ready(10s));
    return outcome.get();
  }

 private:
  const std::string id_;
  DispatchQueue queue_{"velmora.apple.viewer.session"};
  std::mutex lock_;
  std::condition_variable changed_;
  std::string code_;
  std::unique_ptr<RegisteredGatewayClient> client_;
  std::shared_ptr<GatewayAliasRequests> aliases_;
  std::shared_ptr<GatewayWakeRequests> wake_;
};

std::size_t countReceived(const TestGateway& gateway, std::string_view name) {
  std::size_t count = 0;
  for (const auto& event : gateway.received()) count += event.event == name ? 1 : 0;
  return count;
}

class AliasWakeGatewayTest : public ::testing::Test {
 protected:
  // Built anew for each test, so aliases and message counts do not carry over.
  TestGateway gateway{TestGateway::Options{std::nullopt, TestGateway::Registry{}}};
  ManualClock clock;
};

TEST_F(AliasWakeGatewayTest, RegisterResolveAndReleaseAnAlias) {
  Device office(gateway, "device-office", clock);
  Device laptop(gateway, "device-laptop", clock);

  EXPECT_EQ(laptop.resolve("Office"), std::unexpected(GatewayAliasError::notFound));
  EXPECT_EQ(office.change(" Office ", GatewayAliasMutation::set), AliasResult("Office"));
  // Found under "office" although it was registered as "Office": the gateway ignores letter case
  // in names.
  EXPECT_EQ(gateway.aliasOwner("office"), office.code());
  // This is the hash of the bare password, without the prefix, as it reached the gateway.
  EXPECT_EQ(gateway.aliasOperatorKeyHash("Office"),
            "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");

  EXPECT_EQ(laptop.resolve("OFFICE"), AliasResult(office.code()));
  EXPECT_EQ(laptop.change("office", GatewayAliasMutation::set), std::unexpected(GatewayAliasError::aliasInUse));
  EXPECT_EQ(laptop.change("Office", GatewayAliasMutation::delete_), std::unexpected(GatewayAliasError::notOwner));
  EXPECT_EQ(office.change("Other", GatewayAliasMutation::delete_), std::unexpected(GatewayAliasError::notFound));

  // The same change again, in any letter case, is refused without a second message.
  EXPECT_EQ(office.change("OFFICE", GatewayAliasMutation::set), std::unexpected(GatewayAliasError::uncertain));
  EXPECT_EQ(countReceived(gateway, "alias.set"), 2u);  // office's and laptop's

  // The earlier refusal of a repeated set does not block a delete of the same alias.
  EXPECT_EQ(office.change("Office", GatewayAliasMutation::delete_), AliasResult(""));
  EXPECT_EQ(laptop.resolve("Office"), std::unexpected(GatewayAliasError::notFound));
}

// The inner scope ends the first device's connection but leaves its alias registered, so the
// lookup has to report offline and not notFound.
TEST_F(AliasWakeGatewayTest, ALookupOfAnOfflineDevice) {
  std::string code;
  {
    Device office(gateway, "device-office", clock);
    code = office.code();
    ASSERT_EQ(office.change("Office", GatewayAliasMutation::set), AliasResult("Office"));
  }
  Device laptop(gateway, "device-laptop", clock);
  // The gateway notices a closed connection with some delay. Without this wait the lookup could
  // still find the device online.
  ASSERT_TRUE(gateway.waitUntil([&] { return !gateway.waitForDevice(code, 0ms); }));
  EXPECT_EQ(laptop.resolve("Office"), std::unexpected(GatewayAliasError::offline));
}

TEST_F(AliasWakeGatewayTest, WakeThroughTheGateway) {
  Device target(gateway, "device-target", clock);
  Device viewer(gateway, "device-viewer", clock);
  // With just the viewer and the target registered there is no candidate, so neither of them
  // counts as a proxy.
  EXPECT_EQ(viewer.wake(target.code()), std::unexpected(GatewayWakeError::noProxy));
  Device proxy(gateway, "device-proxy", clock);
  // The first request failed but was still sent, so it started the cooldown.
  clock.advance(GatewayWakeRequests::cooldownInterval);
  EXPECT_EQ(viewer.wake(target.code()), 1);
  // Within 5 s of the previous send.
  EXPECT_EQ(viewer.wake(target.code()), std::unexpected(GatewayWakeError::limit));
  // Three requests were made, but the one refused by the limit never left the viewer.
  EXPECT_EQ(countReceived(gateway, "wakeOnLan"), 2u);
  auto sent = gateway.received();
  for (const auto& event : sent) {
    if (event.event != "wakeOnLan") continue;
    EXPECT_EQ(*event.data.findString("srcUniqueId"), viewer.code());
    EXPECT_EQ(*event.data.findString("id"), target.code());
  }
}

}  // namespace
}  // namespace velmora
