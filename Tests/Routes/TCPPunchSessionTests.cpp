/*
 * Covers the steps that tie a punched connection to one session: building the session, exchanging
 * hellos and claiming a single winner. A session's token comes from its proof, either a password
 * PSK, an approval or a gateway ticket, and the hello carries that token with the sender's role.
 * Validation then compares a received hello with the local session and expects the opposite role.
 * The nomination gate accepts one claim made with a matching session and refuses the rest. No
 * sockets are involved, and ticket expiry runs on a manual clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/TCPPunchHandshake.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Routes/TCPPunchWire.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;

constexpr std::uint32_t kSid = 77;
constexpr std::uint32_t kViewer = 123'456'789;
constexpr std::uint32_t kHost = 987'654'321;
const std::string kPSK(64, 'a');

// Dereferences unchecked, so arguments must be ones make accepts. The psk and sid parameters let
// later tests build a session that differs in just one respect.
TCPPunchSession session(TCPPunchRole role, std::string psk = kPSK, std::uint32_t sid = kSid) {
  return *TCPPunchSession::make(sid, kViewer, kHost, role, TCPPunchSession::PasswordPSK{std::move(psk)});
}

TEST(TCPPunchSession, ConstructionRefusesBadCodesIdsAndPSKs) {
  struct Case {
    std::uint32_t sid, viewer, host;
    std::string psk;
    std::optional<TCPPunchError> error;
  };
  // Differs from the valid PSK in one letter's case, which is enough to be refused.
  std::string upper = kPSK;
  upper[10] = 'A';
  // Ids must have nine digits: 100'000'000 and 999'999'999 pass, one below or one above fails.
  // Viewer and host must differ, the session id must not be zero, and the PSK must be exactly 64
  // lower-case hex digits, so a final "g" fails too.
  const std::vector<Case> cases = {
      {kSid, kViewer, kHost, kPSK, std::nullopt},
      {kSid, 100'000'000, 999'999'999, kPSK, std::nullopt},
      {0, kViewer, kHost, kPSK, TCPPunchError::invalidConfiguration},
      {kSid, 99'999'999, kHost, kPSK, TCPPunchError::invalidConfiguration},
      {kSid, kViewer, 1'000'000'000, kPSK, TCPPunchError::invalidConfiguration},
      {kSid, kViewer, kViewer, kPSK, TCPPunchError::invalidConfiguration},
      {kSid, kViewer, kHost, upper, TCPPunchError::invalidConfiguration},
      {kSid, kViewer, kHost, std::string(63, 'a'), TCPPunchError::invalidConfiguration},
      {kSid, kViewer, kHost, std::string(65, 'a'), TCPPunchError::invalidConfiguration},
      {kSid, kViewer, kHost, std::string(63, 'a') + "g", TCPPunchError::invalidConfiguration},
  };
  for (const auto& c : cases) {
    auto made = TCPPunchSession::make(c.sid, c.viewer, c.host, TCPPunchRole::viewer, TCPPunchSession::PasswordPSK{c.psk});
    EXPECT_EQ(errorOf(made), c.error) << c.sid << " " << c.viewer << " " << c.host << " " << c.psk;
  }
}

TEST(TCPPunchSession, TokenFollowsTheProof) {
  auto viewer = session(TCPPunchRole::viewer);
  EXPECT_EQ(viewer.token, TCPPunchWire::token(kSid, kPSK));
  EXPECT_EQ(viewer.role, TCPPunchRole::viewer);
  // The role is not part of the token, so both ends arrive at the same value.
  EXPECT_EQ(session(TCPPunchRole::host).token, viewer.token);

  auto approval = TCPPunchSession::make(kSid, kViewer, kHost, TCPPunchRole::host,
                                        TCPPunchSession::ApprovalGrantedWithoutPassword{"shared-default"});
  ASSERT_TRUE(approval);
  // An approval without a password still yields a token: the shared text is first turned into PSK
  // hex and then follows the same path as a password.
  EXPECT_EQ(approval->token, TCPPunchWire::token(kSid, KeloPasswordProof::pskHex("shared-default")));
}

TEST(TCPPunchSession, GatewayTicketMustBeThisSessionsAndStillPending) {
  ManualClock clock;
  auto host = PSCSocketHostAuth::create(kSid, kViewer, kHost, 5s, clock);
  ASSERT_TRUE(host);
  // The ticket is made from the host's acknowledgement, so the host must come first. Both read the
  // same manual clock.
  auto ticket = PSCViewerAuthentication::create(*host->acknowledgement(), kSid, kViewer, kHost, clock);
  ASSERT_TRUE(ticket);
  const TCPPunchSession::Proof proof = TCPPunchSession::GatewayAuthentication{*ticket};

  auto made = TCPPunchSession::make(kSid, kViewer, kHost, TCPPunchRole::viewer, proof);
  ASSERT_TRUE(made);
  // With a gateway ticket the token is the host's punch marker, and no PSK takes part.
  EXPECT_EQ(made->token, *host->punchMarker());
  EXPECT_TRUE((*ticket)->pending()) << "reading the ticket must not consume it";

  // The proof is unchanged and still pending here, so the differing session id alone causes the
  // refusal. The next case does the same with the viewer id.
  EXPECT_EQ(TCPPunchSession::make(kSid + 1, kViewer, kHost, TCPPunchRole::viewer, proof).error(),
            TCPPunchError::sessionMismatch);
  EXPECT_EQ(TCPPunchSession::make(kSid, 111'111'111, kHost, TCPPunchRole::viewer, proof).error(),
            TCPPunchError::sessionMismatch);
  EXPECT_EQ(TCPPunchSession::make(kSid, kViewer, kHost, TCPPunchRole::viewer,
                                  TCPPunchSession::GatewayAuthentication{nullptr})
                .error(),
            TCPPunchError::sessionMismatch);

  // Claiming the key uses the ticket up, and the same arguments that worked above are now refused.
  ASSERT_TRUE((*ticket)->claimKey());
  EXPECT_EQ(TCPPunchSession::make(kSid, kViewer, kHost, TCPPunchRole::viewer, proof).error(),
            TCPPunchError::sessionMismatch);

  // A new ticket is needed because the first is already claimed and would be refused whatever the
  // time.
  auto fresh = PSCViewerAuthentication::create(*host->acknowledgement(), kSid, kViewer, kHost, clock);
  ASSERT_TRUE(fresh);
  clock.advance(31s);
  EXPECT_EQ(TCPPunchSession::make(kSid, kViewer, kHost, TCPPunchRole::viewer, TCPPunchSession::GatewayAuthentication{*fresh})
                .error(),
            TCPPunchError::sessionMismatch);
}

TEST(TCPPunchWire, HelloLayout) {
  auto viewer = session(TCPPunchRole::viewer);
  auto hello = TCPPunchWire::hello(viewer);
  const std::vector<std::uint8_t> head(hello.begin(), hello.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0x31, 0x50, 0x54, 0x52}));
  std::uint64_t token = 0;
  // The token is little-endian in bytes 4 to 11: a token of 0x0102 would put 0x02 in byte 4 and
  // 0x01 in byte 5.
  for (int i = 0; i < 8; ++i) token |= std::uint64_t{hello[static_cast<std::size_t>(4 + i)]} << (8 * i);
  EXPECT_EQ(token, viewer.token);
  // Byte 12 is the sender's role, 1 for viewer and 0 for host. Byte 13 holds the capability and
  // the last two are reserved as zero.
  EXPECT_EQ(hello[12], 1);
  EXPECT_EQ(hello[13], 0x4F);
  EXPECT_EQ(hello[14], 0);
  EXPECT_EQ(hello[15], 0);
  EXPECT_EQ(TCPPunchWire::hello(session(TCPPunchRole::host))[12], 0);
}

TEST(TCPPunchWire, ValidationOrderAndOutcomes) {
  const auto viewer = session(TCPPunchRole::viewer);
  const auto hostHello = TCPPunchWire::hello(session(TCPPunchRole::host));
  // Each edit starts from a new copy of the valid host hello, so changes do not pile up from row
  // to row.
  const auto edit = [&](auto change) {
    std::vector<std::uint8_t> bytes(hostHello.begin(), hostHello.end());
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<TCPPunchError> error;
  };
  // Rows with two faults pin down the order of the checks. Length comes first: 17 bytes with a bad
  // capability is wrongPeer. Capability and reserved bytes come before magic and token: wrong
  // magic with capability 0 is unsupportedCapability.
  const std::vector<Case> cases = {
      {"the host's hello", edit([](auto&) {}), std::nullopt},
      {"15 bytes", edit([](auto& b) { b.pop_back(); }), TCPPunchError::wrongPeer},
      {"17 bytes", edit([](auto& b) { b.push_back(0); }), TCPPunchError::wrongPeer},
      {"17 bytes with a bad capability", edit([](auto& b) { b[13] = 0; b.push_back(0); }), TCPPunchError::wrongPeer},
      {"wrong magic", edit([](auto& b) { b[0] = 0x32; }), TCPPunchError::wrongPeer},
      {"wrong magic and capability 0", edit([](auto& b) { b[0] = 0x32; b[13] = 0; }), TCPPunchError::unsupportedCapability},
      {"reserved byte 14", edit([](auto& b) { b[14] = 1; }), TCPPunchError::unsupportedCapability},
      {"reserved byte 15 with a wrong token", edit([](auto& b) { b[15] = 1; b[5] ^= 1; }), TCPPunchError::unsupportedCapability},
      {"wrong token", edit([](auto& b) { b[11] ^= 0x80; }), TCPPunchError::wrongPeer},
      {"own role", edit([](auto& b) { b[12] = 1; }), TCPPunchError::wrongPeer},
      {"role 2", edit([](auto& b) { b[12] = 2; }), TCPPunchError::wrongPeer},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(TCPPunchWire::validate(c.bytes, viewer)), c.error) << c.name;

  const auto viewerHello = TCPPunchWire::hello(viewer);
  EXPECT_EQ(errorOf(TCPPunchWire::validate(viewerHello, session(TCPPunchRole::host))), std::nullopt);
  EXPECT_EQ(errorOf(TCPPunchWire::validate(viewerHello, viewer)), TCPPunchError::wrongPeer) << "own role";
  EXPECT_EQ(errorOf(TCPPunchWire::validate(viewerHello, session(TCPPunchRole::host, std::string(64, 'b')))),
            TCPPunchError::wrongPeer)
      << "another PSK";
  EXPECT_EQ(errorOf(TCPPunchWire::validate(viewerHello, session(TCPPunchRole::host, kPSK, kSid + 1))),
            TCPPunchError::wrongPeer)
      << "another session id";
}

TEST(TCPPunchNominationGate, FirstValidClaimWinsAndOnClaimRunsOutsideTheLock) {
  std::vector<UUID> claimed;
  // Declared before it is assigned so that the callback can capture it by reference. The callback
  // runs only on a claim, when the gate is already in place.
  std::shared_ptr<TCPPunchNominationGate> gate;
  gate = std::make_shared<TCPPunchNominationGate>(session(TCPPunchRole::viewer), [&](const UUID& winner) {
    EXPECT_EQ(gate->selected(), winner);  // would deadlock under the lock
    claimed.push_back(winner);
  });
  const UUID a = *UUID::random(), b = *UUID::random();
  // Claims with a foreign session are turned away without using up the gate, as the valid claim
  // below still wins.
  EXPECT_FALSE(gate->claim(a, session(TCPPunchRole::host))) << "another role is another session";
  EXPECT_FALSE(gate->claim(a, session(TCPPunchRole::viewer, kPSK, kSid + 1)));
  EXPECT_FALSE(gate->selected());
  EXPECT_TRUE(gate->claim(a, session(TCPPunchRole::viewer)));
  EXPECT_FALSE(gate->claim(b, session(TCPPunchRole::viewer)));
  // Even the winner cannot claim twice, so the callback runs once.
  EXPECT_FALSE(gate->claim(a, session(TCPPunchRole::viewer)));
  EXPECT_EQ(claimed, std::vector<UUID>{a});
  EXPECT_EQ(gate->selected(), a);

  // A closed gate refuses a claim that would otherwise be valid, and its callback must not run.
  TCPPunchNominationGate closed(session(TCPPunchRole::viewer), [&](const UUID&) { ADD_FAILURE(); });
  closed.close();
  EXPECT_FALSE(closed.claim(a, session(TCPPunchRole::viewer)));
  EXPECT_FALSE(closed.selected());
}

TEST(TCPPunchNominationGate, ConcurrentClaimsHaveOneWinner) {
  // Counted apart from wins: one counts callbacks, the other claims that returned true. Both are
  // atomic because eight threads may touch them.
  std::atomic<int> calls = 0;
  TCPPunchNominationGate gate(session(TCPPunchRole::host), [&](const UUID&) { ++calls; });
  std::atomic<int> wins = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (gate.claim(*UUID::random(), session(TCPPunchRole::host))) ++wins;
    });
  // Joining first makes the totals final before they are compared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora
