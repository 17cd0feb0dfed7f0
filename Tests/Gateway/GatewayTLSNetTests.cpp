/*
 * Dials a local TLS gateway through the real transport and checks which server certificates are
 * accepted, under a pinned anchor and under the system's trust store. Each case issues a
 * certificate from a throwaway authority, starts a TestGateway with it and passes a plan to dial,
 * which waits for ready or failed and copies the outcome into an Attempt. The tests then compare
 * that outcome with the sessions the gateway saw.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Gateway/GatewayTransport.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestGateway.hpp"
#include "Support/TransportRecorder.hpp"

namespace velmora {
namespace {

using velmora::testing::TestCertificateAuthority;
using velmora::testing::TestGateway;
using velmora::testing::TestIdentity;
using velmora::testing::TransportRecorder;
using Protection = GatewayConnectionProtection;
using State = GatewayTransportState;

constexpr const char* serverName = "gateway.test";

// Dials the plan and reports whether it became ready or failed; on failure the gateway failure
// carries the TLS error.
struct Attempt {
  bool ready = false;
  std::optional<std::int32_t> errorCode;
  std::optional<Protection> protection;  // of the evidence while the connection was live
  bool certificateVerified = false;
};

Attempt dial(const GatewayDialPlan& plan) {
  TransportRecorder recorder;
  Attempt attempt;
  {
    // The inner scope destroys the transport before the recorder its callbacks report to. The
    // evidence is read inside it, because releasing the transport withdraws the evidence.
    GatewayTransport transport(recorder.callbacks());
    EXPECT_TRUE(transport.start(plan));
    EXPECT_TRUE(recorder.waitFor([&] { return recorder.count(State::ready) + recorder.count(State::failed) > 0; }));
    attempt.ready = recorder.count(State::ready) > 0;
    for (const auto& record : recorder.diagnostics()) {
      if (record.phase == KeloControlDiagnostic::Phase::gatewayFailed) attempt.errorCode = record.errorCode;
    }
    if (auto evidence = attempt.ready ? recorder.evidence().back() : nullptr) {
      attempt.protection = evidence->protection();
      attempt.certificateVerified = evidence->certificateVerifiedTLS();
    }
  }
  return attempt;
}

// The connection goes to the loopback address whatever the name is; the name is what the
// certificate is checked against. Without an anchor the plan relies on system trust.
GatewayDialPlan tlsPlan(std::uint16_t port, Protection protection, std::string name, std::optional<Bytes> anchor) {
  return GatewayDialPlan{"127.0.0.1", port, protection, 8.0, std::move(name), std::move(anchor)};
}

class GatewayTLS : public ::testing::Test {
 protected:
  TestCertificateAuthority authority{"Velmora Test Root"};
  TestCertificateAuthority stranger{"Unrelated Root"};
};

TEST_F(GatewayTLS, PinnedAnchorDecidesWhichServersAreAccepted) {
  struct Case {
    const char* what;
    TestIdentity server;
    std::string serverName;
    Bytes anchor;
    bool onlyTLS11;
    bool accepted;
  };
  auto leaf = authority.issue({serverName});
  // The rows change one condition at a time. A wildcard for *.gateway.test stands for one label in
  // front, as in a.gateway.test, and so does not match gateway.test itself. The TLS 1.1 row reuses
  // the certificate and anchor of the first, accepted row, so the protocol version alone causes
  // the refusal.
  const Case cases[] = {
      {"chain to the pinned root", leaf, serverName, authority.certificateDER(), false, true},
      {"the leaf itself pinned", leaf, serverName, leaf.certificateDER, false, true},
      {"an address named in the certificate", authority.issue({}, {"127.0.0.1"}), "127.0.0.1",
       authority.certificateDER(), false, true},
      {"certificate for another name", authority.issue({"other.test"}), serverName, authority.certificateDER(), false,
       false},
      {"wildcard does not cover the name", authority.issue({"*.gateway.test"}), serverName,
       authority.certificateDER(), false, false},
      {"chain to an unrelated root", stranger.issue({serverName}), serverName, authority.certificateDER(), false,
       false},
      {"a server offering only TLS 1.1", leaf, serverName, authority.certificateDER(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new gateway for each row keeps the session count free of earlier rows.
    TestGateway gateway(TestGateway::Options{TestGateway::TLS{c.server, c.onlyTLS11}});
    auto attempt = dial(tlsPlan(gateway.port(), Protection::pinnedTLS, c.serverName, c.anchor));
    EXPECT_EQ(attempt.ready, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(attempt.protection, Protection::pinnedTLS);
      // Acceptance through a pin is not reported as certificate-verified TLS; the system trust
      // test below expects that flag to be set.
      EXPECT_FALSE(attempt.certificateVerified);
      EXPECT_TRUE(gateway.waitForSession());
    } else {
      EXPECT_TRUE(attempt.errorCode);
      EXPECT_NE(attempt.errorCode.value_or(0), 0);
      EXPECT_EQ(gateway.sessionCount(), 0u);
    }
  }
}

TEST_F(GatewayTLS, SystemTrustFollowsSSLCertFile) {
  velmora::test::TempDirectory directory;
  authority.writeCertificatePEM(directory / "roots.pem");
  TestGateway gateway(TestGateway::Options{TestGateway::TLS{authority.issue({serverName}), false}});
  // The same plan is dialled twice in one process with different environments, so the trust store
  // has to be looked up for each dial and not kept from the first.
  auto plan = tlsPlan(gateway.port(), Protection::systemTLS, serverName, std::nullopt);
  {
    velmora::test::ScopedEnvironment file("SSL_CERT_FILE", (directory / "roots.pem").string());
    velmora::test::ScopedEnvironment dir("SSL_CERT_DIR", directory.path().string());
    auto attempt = dial(plan);
    ASSERT_TRUE(attempt.ready);
    EXPECT_TRUE(attempt.certificateVerified);
  }
  {
    // The system store does not know the test root.
    velmora::test::ScopedEnvironment file("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(dial(plan).ready);
  }
}

}  // namespace
}  // namespace velmora
