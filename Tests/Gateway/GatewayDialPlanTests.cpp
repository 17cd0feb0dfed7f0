#include <gtest/gtest.h>

#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/TestCertificates.hpp"

namespace velmora {
namespace {

using Protection = GatewayConnectionProtection;
using velmora::testing::errorOf;

// The default host comes from the installation settings; tests use their own.
class DefaultGatewayHost : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallationSettings settings;
    settings.defaultGatewayHost = "gw.example.test";
    KeloGatewayEndpoint::configure(settings);
  }
  void TearDown() override { KeloGatewayEndpoint::configure(InstallationSettings{}); }
};

TEST_F(DefaultGatewayHost, ProductionPlansFollowHostAndPort) {
  struct Case {
    std::string host;
    int port;
    std::optional<Protection> protection;  // nullopt: refused
    std::uint16_t dialled;
  };
  const Case cases[] = {
      {"gw.example.test", 17984, Protection::systemTLS, 17984},
      {"gw.example.test", 17885, Protection::systemTLS, 17984},
      {"gw.example.test", 17985, Protection::systemTLS, 17985},
      {"gw.example.test", 443, std::nullopt, 0},
      {"GW.example.test", 17984, std::nullopt, 0},  // exact text only
      {"gw.example.test", 0, std::nullopt, 0},
      {"192.168.1.20", 17984, Protection::legacyTCP, 17984},
      {"192.168.1.20", 4000, Protection::legacyTCP, 4000},
      {"192.169.1.20", 17984, std::nullopt, 0},
      {"192.168.1.20", 0, std::nullopt, 0},
      {"192.168.1.20", 65536, std::nullopt, 0},
      {"example.org", 17984, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    auto plan = GatewayDialPlan::production(c.host, c.port);
    if (!c.protection) {
      EXPECT_EQ(errorOf(plan), GatewayTransportError::invalidEndpoint);
      continue;
    }
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->protection, *c.protection);
    EXPECT_EQ(plan->port, c.dialled);
    EXPECT_EQ(plan->host, c.host);
    EXPECT_EQ(plan->connectTimeout, 8.0);
    EXPECT_FALSE(plan->anchor);
    if (*c.protection == Protection::systemTLS) {
      EXPECT_EQ(plan->serverName, c.host);
    } else {
      EXPECT_FALSE(plan->serverName);
    }
  }
}

TEST_F(DefaultGatewayHost, OfficialPredicatesNameTheRegistrationPorts) {
  EXPECT_TRUE(KeloGatewayEndpoint::isOfficial("gw.example.test", 17984));
  EXPECT_TRUE(KeloGatewayEndpoint::isOfficial("gw.example.test", 17885));
  EXPECT_FALSE(KeloGatewayEndpoint::isOfficial("gw.example.test", 17985));
  EXPECT_TRUE(KeloGatewayEndpoint::isManagedOfficial("gw.example.test", 17985));
  EXPECT_FALSE(KeloGatewayEndpoint::isManagedOfficial("gw.example.test", 17984));
  for (int port : {17984, 17985, 17885}) EXPECT_TRUE(KeloGatewayEndpoint::isProtectedOfficial("gw.example.test", port));
  EXPECT_FALSE(KeloGatewayEndpoint::isProtectedOfficial("gw.example.test", 443));
  EXPECT_FALSE(KeloGatewayEndpoint::isProtectedOfficial("gateway.velmora.invalid", 17984));
}

TEST(KeloGatewayEndpoint, DevelopmentHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},       {"LOCALHOST", false},        {"Localhost", false},
      {"127.0.0.1", true},       {"10.0.0.0", true},          {"10.255.255.255", true},
      {"172.16.0.1", true},      {"172.31.255.255", true},    {"172.15.0.1", false},
      {"172.32.0.1", false},     {"192.168.1.20", true},      {"192.169.1.20", false},
      {"10.0.0.01", false},      {"10.0.0", false},           {"10..0.1", false},
      {"10.0.0.256", false},     {"10.0.0.1.5", false},       {"10.0.0.1.", false},
      {".10.0.0.1", false},      {"10.0.0.-1", false},        {"10.0.0.+1", false},
      {"010.0.0.1", false},      {"8.8.8.8", false},          {"::1", false},
      {"gateway.local", false},  {"", false},                 {"10.0.0.1 ", false},
      {"10.0.0.1000", false},
  };
  for (const auto& [host, development] : cases) {
    EXPECT_EQ(KeloGatewayEndpoint::isDevelopmentLANHost(host), development) << '"' << host << '"';
  }
}

TEST(KeloGatewayEndpoint, AutomaticRegistration) {
  using Environment = std::map<std::string, std::string, std::less<>>;
  const Environment plain;
  const Environment harness{{"XCTestConfigurationFilePath", "/tmp/x"}};
  const Environment bundle{{"XCTestBundlePath", ""}};
  struct Case {
    std::vector<std::string> arguments;
    const Environment* environment;
    bool registers;
  };
  const Case cases[] = {
      {{"app"}, &plain, true},
      {{"app"}, &harness, false},
      {{"app"}, &bundle, false},
      {{"app", "--qa-live-registration-approved"}, &harness, true},
      {{"app", "--qa-no-auto-registration"}, &plain, false},
      {{"app", "--qa-live-registration-approved", "--qa-no-auto-registration"}, &plain, false},
      {{"app", "--qa-no-auto-registration=1"}, &plain, true},  // whole texts only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeloGatewayEndpoint::shouldAutoRegister(c.arguments, *c.environment), c.registers)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(GatewayDialPlan, ParametersRefuseIncompleteTLSPlans) {
  velmora::testing::TestCertificateAuthority authority;
  auto plan = [](Protection protection, std::optional<std::string> serverName, std::optional<Bytes> anchor) {
    return GatewayDialPlan{"127.0.0.1", 4000, protection, 8.0, std::move(serverName), std::move(anchor)};
  };
  auto der = authority.certificateDER();
  auto trailing = der;
  trailing.push_back(0);

  EXPECT_TRUE(plan(Protection::legacyTCP, std::nullopt, std::nullopt).parameters());
  EXPECT_TRUE(plan(Protection::systemTLS, "gateway.test", std::nullopt).parameters());
  EXPECT_TRUE(plan(Protection::pinnedTLS, "gateway.test", der).parameters());

  const GatewayDialPlan refused[] = {
      plan(Protection::systemTLS, std::nullopt, std::nullopt),
      plan(Protection::systemTLS, "", std::nullopt),
      plan(Protection::pinnedTLS, std::nullopt, der),
      plan(Protection::pinnedTLS, "gateway.test", std::nullopt),
      plan(Protection::pinnedTLS, "gateway.test", Bytes{}),
      plan(Protection::pinnedTLS, "gateway.test", toBytes("not a certificate")),
      plan(Protection::pinnedTLS, "gateway.test", trailing),
  };
  for (const auto& p : refused) EXPECT_EQ(errorOf(p.parameters()), GatewayTransportError::invalidEndpoint);
}

TEST(GatewayConnectionEvidence, DescribesProtectionAndHidesTheConnection) {
  GatewayConnectionEvidence evidence(Protection::systemTLS);
  EXPECT_EQ(evidence.description(), "GatewayConnectionEvidence(protection: systemTLS, connection: <opaque>)");
  EXPECT_TRUE(evidence.certificateVerifiedTLS());
  evidence.deactivate();
  EXPECT_FALSE(evidence.valid());
  EXPECT_FALSE(evidence.certificateVerifiedTLS());
  EXPECT_FALSE(GatewayConnectionEvidence(Protection::pinnedTLS).certificateVerifiedTLS());
}

TEST(GatewayConnectionProtection, RawValuesRoundTrip) {
  for (auto protection : {Protection::legacyTCP, Protection::systemTLS, Protection::pinnedTLS}) {
    EXPECT_EQ(gatewayConnectionProtection(rawValue(protection)), protection);
  }
  EXPECT_FALSE(gatewayConnectionProtection("systemtls"));
}

}  // namespace
}  // namespace velmora
