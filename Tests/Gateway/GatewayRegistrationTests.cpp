#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KeloMacCore/Gateway/GatewayConnectionFailure.hpp"
#include "KeloMacCore/Gateway/GatewayHeartbeat.hpp"
#include "KeloMacCore/Gateway/GatewayReconnectPolicy.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"

namespace velmora {
namespace {

using Error = GatewayRegistrationError;
using Action = GatewayHeartbeat::Action;

constexpr std::uint64_t sec = 1'000'000'000ULL;

LegacyDeviceRegistration record() {
  return {"apple-1b4e28ba-2fa1-11d2-883f-0016d3cca427", std::string(64, 'a'), "", "apple-1.2.3",
          KeloAppleDeviceKind::macOS, "", 0, ""};
}

TEST(GatewayRegistration, MessageHasExactlyTheNineKeys) {
  auto event = record().event();
  ASSERT_TRUE(event);
  auto line = GatewayWire::encode(*event);
  ASSERT_TRUE(line);
  EXPECT_EQ(asText(*line),
            "{\"data\":{\"deviceId\":\"apple-1b4e28ba-2fa1-11d2-883f-0016d3cca427\",\"deviceSeed\":\"" +
                std::string(64, 'a') +
                "\",\"insideip\":\"\",\"mac\":\"\",\"os\":\"macos\",\"platform\":\"macos\",\"port\":0,"
                "\"responseIds\":\"\",\"version\":\"apple-1.2.3\"},\"event\":\"uniqueId\"}\n");

  for (auto clear : {&LegacyDeviceRegistration::deviceID, &LegacyDeviceRegistration::deviceSeed,
                     &LegacyDeviceRegistration::version}) {
    auto broken = record();
    broken.*clear = "";
    EXPECT_EQ(broken.event().error(), Error::invalidIdentity());
  }
}

TEST(GatewayRegistration, AccessCodeRule) {
  for (const char* good : {"123456789", "900000000"}) EXPECT_TRUE(isValidAccessCode(good)) << good;
  for (const char* bad : {"012345678", "12345678", "12345678a", "1234567890", "", "12345678\xd9\xa1"}) {
    EXPECT_FALSE(isValidAccessCode(bad)) << bad;
  }
  EXPECT_EQ(accessCodeNumber("123456789"), 123456789u);
  EXPECT_EQ(accessCodeNumber("4294967296"), std::nullopt);
  EXPECT_EQ(accessCodeNumber("+12"), std::nullopt);
}

struct MachineCase {
  const char* what;
  std::vector<GatewayEvent> events;
  GatewayRegistrationState expected;
  std::optional<Error> error;  // of the last event
};

GatewayRegistrationState online(std::string code, std::optional<std::string> address = std::nullopt) {
  return {GatewayRegistrationState::Online{std::move(code), std::move(address)}};
}
GatewayRegistrationState failed(std::string reason) { return {GatewayRegistrationState::Failed{std::move(reason)}}; }
const GatewayRegistrationState registering{GatewayRegistrationState::Registering{}};

TEST(GatewayRegistration, MachineReadsTheGatewaysAnswers) {
  const MachineCase cases[] = {
      {"valid code", {{"uniqueId", "123456789"}}, online("123456789"), std::nullopt},
      {"leading zero", {{"uniqueId", "012345678"}}, failed("invalid_access_code"), Error::invalidAccessCode()},
      {"eight digits", {{"uniqueId", "12345678"}}, failed("invalid_access_code"), Error::invalidAccessCode()},
      {"letter", {{"uniqueId", "12345678a"}}, failed("invalid_access_code"), Error::invalidAccessCode()},
      {"ten digits", {{"uniqueId", "1234567890"}}, failed("invalid_access_code"), Error::invalidAccessCode()},
      {"integer code ignored", {{"uniqueId", 123456789}}, registering, std::nullopt},
      {"address first", {{"publicip", "203.0.113.9"}, {"uniqueId", "123456789"}}, online("123456789", "203.0.113.9"),
       std::nullopt},
      {"address as object", {{"uniqueId", "123456789"}, {"publicip", JSONValue::Object{{"publicip", "198.51.100.2"}}}},
       online("123456789", "198.51.100.2"), std::nullopt},
      {"object without the key", {{"uniqueId", "123456789"}, {"publicip", JSONValue::Object{{"ip", "1.2.3.4"}}}},
       online("123456789"), std::nullopt},
      {"empty address clears", {{"publicip", "203.0.113.9"}, {"uniqueId", "123456789"}, {"publicip", ""}},
       online("123456789"), std::nullopt},
      {"error while online ignored", {{"uniqueId", "123456789"}, {"error", "busy"}}, online("123456789"),
       std::nullopt},
      {"empty error text", {{"error", ""}}, failed(""), Error::rejected("")},
      {"error without text", {{"error", JSONValue::Object{}}}, failed("gateway_rejected"),
       Error::rejected("gateway_rejected")},
      {"connect ok before a code", {{"message", "connect ok"}}, registering, std::nullopt},
      {"another code ends the registration", {{"uniqueId", "123456789"}, {"uniqueId", "987654321"}},
       failed("registration_code_changed"), std::nullopt},
      {"the same code again stays online", {{"uniqueId", "123456789"}, {"publicip", "203.0.113.9"}, {"uniqueId", "123456789"}},
       online("123456789", "203.0.113.9"), std::nullopt},
      {"invalid second code fails", {{"uniqueId", "123456789"}, {"uniqueId", "0"}}, failed("invalid_access_code"),
       Error::invalidAccessCode()},
      {"unknown message", {{"relay", JSONValue::Object{}}}, registering, std::nullopt},
  };
  for (const auto& c : cases) {
    GatewayRegistrationMachine machine;
    machine.begin();
    std::expected<GatewayRegistrationState, Error> last = machine.state();
    for (const auto& event : c.events) last = machine.receive(event);
    EXPECT_EQ(machine.state(), c.expected) << c.what;
    if (c.error) {
      ASSERT_FALSE(last.has_value()) << c.what;
      EXPECT_EQ(last.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(last.has_value()) << c.what;
    }
  }
}

TEST(GatewayRegistration, IdleAndFailedIgnoreEverything) {
  GatewayRegistrationMachine machine;
  EXPECT_TRUE(machine.receive({"uniqueId", "123456789"}));
  EXPECT_TRUE(machine.state().isIdle());
  machine.begin();
  EXPECT_FALSE(machine.receive({"error", "no"}));
  EXPECT_EQ(machine.receive({"uniqueId", "123456789"}).value(), failed("no"));
  machine.begin();
  EXPECT_TRUE(machine.state().isRegistering());
  EXPECT_EQ(machine.accessCode(), std::nullopt);
}

TEST(GatewayHeartbeat, PolicyBounds) {
  EXPECT_TRUE(GatewayHeartbeatPolicy::make(0.05, 0.1));
  EXPECT_TRUE(GatewayHeartbeatPolicy::make(60, 180));
  for (auto [interval, grace] : std::vector<std::pair<double, double>>{
           {60, 119.9}, {0.04, 1}, {10, 181}, {std::nan(""), 30}, {10, std::numeric_limits<double>::infinity()}}) {
    auto policy = GatewayHeartbeatPolicy::make(interval, grace);
    ASSERT_FALSE(policy) << interval << " " << grace;
    EXPECT_EQ(policy.error(), GatewayTransportError::invalidEndpoint);
  }
  EXPECT_EQ(GatewayHeartbeatPolicy::standard(), GatewayHeartbeatPolicy::make(10, 30).value());
}

TEST(GatewayHeartbeat, PingsEveryIntervalAndExpiresAtTheGrace) {
  GatewayHeartbeat beat(GatewayHeartbeatPolicy::standard(), 0);
  EXPECT_EQ(beat.tick(9 * sec), Action::wait);
  EXPECT_EQ(beat.tick(10 * sec), Action::sendPing);
  EXPECT_EQ(beat.responseDeadline(), 30 * sec);
  EXPECT_EQ(beat.tick(20 * sec), Action::sendPing);
  EXPECT_EQ(beat.responseDeadline(), 30 * sec);
  EXPECT_EQ(beat.tick(30 * sec), Action::expire);
  EXPECT_EQ(beat.tick(31 * sec), Action::expire);
  EXPECT_FALSE(beat.pong(29 * sec, 31 * sec));
}

TEST(GatewayHeartbeat, AcceptsOnlyAFreshAnswerToTheOutstandingPing) {
  GatewayHeartbeat beat(GatewayHeartbeatPolicy::standard(), 0);
  EXPECT_FALSE(beat.pong(5 * sec, 5 * sec));  // nothing outstanding
  ASSERT_EQ(beat.tick(10 * sec), Action::sendPing);
  EXPECT_FALSE(beat.pong(9 * sec, 12 * sec));   // before the ping
  EXPECT_FALSE(beat.pong(12 * sec, 11 * sec));  // judged before it arrived
  EXPECT_TRUE(beat.pong(12 * sec, 12 * sec));
  EXPECT_FALSE(beat.pong(12 * sec, 12 * sec));  // the same pong again
  auto timing = beat.timing(13 * sec);
  EXPECT_EQ(timing, (GatewayHeartbeat::Timing{3000, 1000, false, true}));
  // The next deadline counts from the accepted pong.
  ASSERT_EQ(beat.tick(20 * sec), Action::sendPing);
  EXPECT_EQ(beat.responseDeadline(), 42 * sec);
}

TEST(GatewayHeartbeat, ClockGoingBackwardsExpires) {
  GatewayHeartbeat beat(GatewayHeartbeatPolicy::standard(), 5 * sec);
  EXPECT_EQ(beat.tick(6 * sec), Action::wait);
  EXPECT_EQ(beat.tick(4 * sec), Action::expire);
  EXPECT_EQ(beat.tick(7 * sec), Action::expire);
}

TEST(GatewayHeartbeat, ValidPongBodies) {
  EXPECT_TRUE(GatewayHeartbeat::validPong(nullptr));
  EXPECT_TRUE(GatewayHeartbeat::validPong(JSONValue::Object{}));
  EXPECT_FALSE(GatewayHeartbeat::validPong(JSONValue::Object{{"x", 1}}));
  EXPECT_FALSE(GatewayHeartbeat::validPong("pong"));
  EXPECT_FALSE(GatewayHeartbeat::validPong(JSONValue::Array{}));
}

TEST(GatewayConnectionFailure, RawValuesTransienceAndSessionReasons) {
  std::size_t transient = 0;
  for (auto failure : allGatewayConnectionFailures) {
    EXPECT_EQ(gatewayConnectionFailure(rawValue(failure)), failure);
    transient += isTransient(failure) ? 1 : 0;
  }
  EXPECT_EQ(transient, 8u);
  EXPECT_FALSE(isTransient(GatewayConnectionFailure::registration_rejected));
  EXPECT_TRUE(isTransient(GatewayConnectionFailure::registration_code_changed));
  EXPECT_EQ(gatewayFailureFromSessionReason("gateway_closed"), GatewayConnectionFailure::gateway_closed);
  EXPECT_EQ(gatewayFailureFromSessionReason("gateway: heartbeat_timeout"), GatewayConnectionFailure::heartbeat_timeout);
  EXPECT_EQ(gatewayFailureFromSessionReason("gateway:heartbeat_timeout"), std::nullopt);
  EXPECT_EQ(gatewayFailureFromSessionReason("gateway: nonsense"), std::nullopt);
}

TEST(GatewayReconnectPolicy, BacksOffSixTimesAndNeverAfterARefusal) {
  GatewayReconnectPolicy policy;
  std::vector<std::int64_t> delays;
  while (auto delay = policy.nextDelay(GatewayConnectionFailure::transport_failed, 0)) delays.push_back(delay->count());
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30}));

  GatewayReconnectPolicy fresh;
  ASSERT_TRUE(fresh.nextDelay(GatewayConnectionFailure::gateway_closed, 0));
  ASSERT_TRUE(fresh.nextDelay(GatewayConnectionFailure::registration_code_changed, 0));
  for (auto refusal : {GatewayConnectionFailure::registration_rejected,
                       GatewayConnectionFailure::managed_registration_rejected,
                       GatewayConnectionFailure::registration_invalid, GatewayConnectionFailure::invalid_endpoint}) {
    EXPECT_EQ(fresh.nextDelay(refusal, 0), std::nullopt);
    EXPECT_EQ(fresh.attempts(), 2u);
  }
}

TEST(GatewayReconnectPolicy, HealthyResponseAfterThirtySecondsResets) {
  GatewayReconnectPolicy policy;
  policy.nextDelay(GatewayConnectionFailure::heartbeat_timeout, 0);
  policy.nextDelay(GatewayConnectionFailure::heartbeat_timeout, 0);
  EXPECT_FALSE(policy.healthyResponse(40 * sec, 41 * sec));  // never registered
  policy.registered(0);
  policy.registered(5 * sec);  // the first readiness counts
  EXPECT_EQ(policy.readyAt(), 0u);
  EXPECT_FALSE(policy.healthyResponse(29'900'000'000ULL, 30 * sec));
  EXPECT_FALSE(policy.healthyResponse(40 * sec, 70 * sec));  // stale
  EXPECT_EQ(policy.attempts(), 2u);
  EXPECT_TRUE(policy.healthyResponse(30 * sec, 45 * sec));
  EXPECT_EQ(policy.attempts(), 0u);
  EXPECT_EQ(policy.nextDelay(GatewayConnectionFailure::transport_failed, 0), std::chrono::seconds(1));
  EXPECT_EQ(policy.readyAt(), std::nullopt);
}

}  // namespace
}  // namespace velmora
