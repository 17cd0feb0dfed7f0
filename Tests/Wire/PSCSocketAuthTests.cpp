/*
 * Runs the two sides of the socket authentication against each other on a clock that the tests
 * move by hand. The host ticket hands out its key in an acknowledgement object, from which the
 * viewer ticket is built; the host issues a 52-byte challenge, the viewer handshake answers with
 * 64 bytes, and the host consumes these and returns a 32-byte confirmation for the viewer to
 * check. Both tickets are single use and expire, so acknowledgement and challenge have to be taken
 * before the host consumes a response or reaches its deadline. Other tests pin the proof and the
 * punch token to fixed values and try malformed tickets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/TCPPunchWire.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "Support/HexBytes.hpp"
#include "Support/ManualClock.hpp"
#include "Wire/E2EPrinters.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::unhex;
using Action = PSCViewerAuthHandshake::Action;

constexpr std::uint32_t kSid = 4242;
constexpr std::uint32_t kViewer = 123456789;
constexpr std::uint32_t kHost = 987654321;

// Counts upward from first, so that inputs are easy to recreate: sequence(0x40, 32) is 0x40 to
// 0x5F.
Bytes sequence(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(PSCSocketHostAuthProof, FixedVectors) {
  const Bytes key = sequence(0x00, 32), challenge = sequence(0x00, 52), nonce = sequence(0x40, 32);
  // Only the role text differs between these two calls, yet the results differ, so one side's
  // proof does not pass as the other's.
  auto viewer = PSCSocketHostAuth::proof(key, "viewer", challenge, nonce);
  auto host = PSCSocketHostAuth::proof(key, "host", challenge, nonce);
  ASSERT_TRUE(viewer.has_value() && host.has_value());
  EXPECT_EQ(hexEncode(*viewer), "bffa30a26fbfac9054882a47c96229fa7ae7266a09efcea8ff714bb93442280d");
  EXPECT_EQ(hexEncode(*host), "14d2504d9085efc9d52157883e678150782fbed4d4f4298769eb18f7a78a422f");

  // Key and nonce must be exactly 32 bytes and the challenge 52. A length that is off by one is
  // refused instead of being padded or cut.
  EXPECT_EQ(PSCSocketHostAuth::proof(sequence(0, 31), "viewer", challenge, nonce).error(),
            PSCSocketAuthError::invalid);
  EXPECT_EQ(PSCSocketHostAuth::proof(key, "peer", challenge, nonce).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(PSCSocketHostAuth::proof(key, "host", sequence(0, 51), nonce).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(PSCSocketHostAuth::proof(key, "host", challenge, sequence(0, 33)).error(), PSCSocketAuthError::invalid);
}

TEST(PSCSocketHostAuthProof, RandomBytesCounts) {
  // Zero bytes is an error and not an empty result; 64 is the largest count accepted.
  EXPECT_EQ(PSCSocketHostAuth::randomBytes(0).error(), PSCSocketAuthError::randomFailed);
  EXPECT_EQ(PSCSocketHostAuth::randomBytes(65).error(), PSCSocketAuthError::randomFailed);
  EXPECT_EQ(PSCSocketHostAuth::randomBytes(64)->size(), 64u);
}

TEST(PSCSocketHostAuthCreate, RefusesBadParameters) {
  // Ordered comparisons with NaN are false, so a check that only rejects values below the minimum
  // or above the maximum would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint32_t sid, viewer, host;
    double lifetime;
    bool ok;
  };
  // Both ends of the lifetime range, 0.05 and 30 seconds, are accepted, and one millisecond beyond
  // either is refused. The codes must have nine digits and differ from each other, and the session
  // id must not be 0.
  const std::vector<Case> cases = {
      {kSid, kViewer, kHost, 0.05, true},      {kSid, kViewer, kHost, 30.0, true},
      {kSid, kViewer, kHost, 0.049, false},    {kSid, kViewer, kHost, 30.001, false},
      {kSid, kViewer, kHost, inf, false},      {kSid, kViewer, kHost, nan, false},
      {kSid, 99'999'999, kHost, 30, false},    {kSid, 1'000'000'000, kHost, 30, false},
      {kSid, kViewer, kViewer, 30, false},     {0, kViewer, kHost, 30, false},
      {kSid, 100'000'000, 999'999'999, 30, true},
  };
  for (const Case& c : cases) {
    auto auth = PSCSocketHostAuth::create(c.sid, c.viewer, c.host, std::chrono::duration<double>(c.lifetime));
    EXPECT_EQ(auth.has_value(), c.ok) << c.sid << " " << c.viewer << " " << c.host << " " << c.lifetime;
    if (!c.ok && !auth) {
      EXPECT_EQ(auth.error(), PSCSocketAuthError::invalid);
    }
  }
}

// Host ticket and viewer ticket on one clock, as the two ends of a real session.
class SocketAuthTest : public ::testing::Test {
 protected:
  // Must stay declared before host: members are initialised in declaration order, and the host
  // ticket follows this clock when a test advances it.
  ManualClock clock;
  PSCSocketHostAuth host = *PSCSocketHostAuth::create(kSid, kViewer, kHost, 30s, clock);

  // Takes the key from the current host ticket, so it must run while that ticket is pending. The
  // checks are nonfatal because fatal ones need a function returning void; a refused ticket comes
  // back as null.
  std::shared_ptr<PSCViewerAuthentication> ticket() {
    auto ack = host.acknowledgement();
    EXPECT_TRUE(ack.has_value());
    auto made = PSCViewerAuthentication::create(*ack, kSid, kViewer, kHost, clock);
    EXPECT_TRUE(made.has_value());
    return made.value_or(nullptr);
  }

  // Runs the viewer handshake on a challenge fed whole; returns the response bytes.
  Bytes respond(PSCViewerAuthHandshake& viewer, const Bytes& challenge) {
    auto actions = viewer.append(challenge);
    EXPECT_TRUE(actions.has_value());
    // An empty result tells the caller that the challenge was refused or gave no single response;
    // good ones have 64 bytes.
    if (!actions || actions->size() != 1) return {};
    return std::get<PSCViewerAuthHandshake::Response>(actions->front()).bytes;
  }
};

TEST_F(SocketAuthTest, AcknowledgementObject) {
  auto ack = host.acknowledgement();
  ASSERT_TRUE(ack.has_value());
  ASSERT_EQ(ack->asObject()->size(), 5u);
  EXPECT_EQ(ack->findInteger("version"), 1);
  EXPECT_EQ(ack->findInteger("sid"), kSid);
  EXPECT_EQ(ack->findInteger("viewer"), kViewer);
  EXPECT_EQ(ack->findInteger("host"), kHost);
  const std::string keyHex = *ack->findString("keyHex");
  EXPECT_EQ(keyHex.size(), 64u);
  EXPECT_TRUE(hexDecode(keyHex).has_value());  // lower case only
  // The key travels in the acknowledgement but must not appear in the printable description.
  EXPECT_EQ(host.description().find(keyHex), std::string::npos);
}

TEST_F(SocketAuthTest, ChallengesShareTheirHeaderAndDifferInTheirNonce) {
  auto a = host.challenge(), b = host.challenge();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 52u);
  // 4242 is 0x1092, hence 92 10 00 00 after the eight-byte tag. The session id is at offset 8, the
  // viewer at 12 and the host at 16, and the random part fills 20 to 51.
  EXPECT_EQ(hexEncode(ByteView(*a).first(20)),
            "5156415554480000" "92100000" "15cd5b07" "b168de3a");  // tag, sid, viewer, host, little-endian
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 20, b->begin()));
  EXPECT_FALSE(std::equal(a->begin() + 20, a->end(), b->begin() + 20));
}

TEST_F(SocketAuthTest, ViewerAndHostAuthenticateAcrossOddPieces) {
  auto viewerTicket = ticket();
  EXPECT_TRUE(viewerTicket->validate(kViewer, kHost, kSid).has_value());
  EXPECT_EQ(viewerTicket->description(), "PSCViewerAuthentication(<redacted>)");
  PSCViewerAuthHandshake viewer(viewerTicket);
  const Bytes challenge = *host.challenge();

  // The cuts fall at 10 and 30, inside the session id and inside the nonce, so the handshake has
  // to buffer partial fields. Only the third piece completes the 52 bytes and yields the response.
  auto first = viewer.append(ByteView(challenge).first(10));
  auto second = viewer.append(ByteView(challenge).subspan(10, 20));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->empty());
  EXPECT_TRUE(second->empty());
  auto third = viewer.append(ByteView(challenge).subspan(30, 22));
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 1u);
  const Bytes response = std::get<PSCViewerAuthHandshake::Response>(third->front()).bytes;
  ASSERT_EQ(response.size(), 64u);
  EXPECT_EQ(viewer.phase(), PSCViewerAuthHandshake::Phase::confirmation);

  auto confirmation = host.consume(response, challenge);
  ASSERT_TRUE(confirmation.has_value());
  ASSERT_EQ(confirmation->size(), 32u);
  EXPECT_FALSE(host.pending());

  // One read may carry the confirmation together with the start of the next exchange. The
  // handshake uses the first 32 bytes and must hand back the other five as the remainder, or they
  // would be lost to the next reader.
  Bytes tail = *confirmation;
  const Bytes next = {'Q', 'V', 'E', '2', 'E'};
  tail.insert(tail.end(), next.begin(), next.end());
  auto done = viewer.append(tail);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(std::get<PSCViewerAuthHandshake::Authenticated>(done->front()).remainder, next);
  EXPECT_EQ(viewer.phase(), PSCViewerAuthHandshake::Phase::complete);
  EXPECT_EQ(viewer.append(next).error(), PSCSocketAuthError::consumed);
}

TEST_F(SocketAuthTest, ChallengeAndConfirmationInOneChunk) {
  PSCViewerAuthHandshake viewer(ticket());
  const Bytes challenge = *host.challenge();
  // Feed one byte at a time: the response comes out exactly when the 52nd byte arrives.
  Bytes response;
  for (std::size_t i = 0; i < challenge.size(); ++i) {
    auto actions = viewer.append(ByteView(challenge).subspan(i, 1));
    ASSERT_TRUE(actions.has_value());
    ASSERT_EQ(actions->size(), i + 1 == challenge.size() ? 1u : 0u) << i;
    if (!actions->empty()) response = std::get<PSCViewerAuthHandshake::Response>(actions->front()).bytes;
  }
  auto confirmation = host.consume(response, challenge);
  ASSERT_TRUE(confirmation.has_value());
  // Nothing follows the confirmation here, so the handshake completes with an empty remainder.
  auto done = viewer.append(*confirmation);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(std::get<PSCViewerAuthHandshake::Authenticated>(done->front()).remainder.empty());
}

TEST_F(SocketAuthTest, HostRefusesBadResponsesAndStaysPending) {
  PSCViewerAuthHandshake viewer(ticket());
  const Bytes challenge = *host.challenge();
  const Bytes response = respond(viewer, challenge);
  ASSERT_EQ(response.size(), 64u);

  Bytes badHeader = challenge;
  // Turns 92 10 into 92 11, which names session 4498 instead of 4242.
  badHeader[9] ^= 1;  // the session id
  Bytes badTag = challenge;
  badTag[0] ^= 1;
  Bytes badProof = response;
  // The response is a 32-byte nonce followed by a 32-byte proof, so byte 40 lies in the proof.
  badProof[40] ^= 0x80;
  Bytes otherKeyProof = response;
  // Well formed and made over the right challenge and nonce, but with a key other than the host's.
  auto foreign = PSCSocketHostAuth::proof(sequence(1, 32), "viewer", challenge, ByteView(response).first(32));
  std::copy(foreign->begin(), foreign->end(), otherKeyProof.begin() + 32);

  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {Bytes(response.begin(), response.end() - 1), challenge},
      {[&] { Bytes r = response; r.push_back(0); return r; }(), challenge},
      {response, badHeader},
      {response, badTag},
      {response, Bytes(challenge.begin(), challenge.end() - 1)},
      {badProof, challenge},
      {otherKeyProof, challenge},
  };
  // A refusal must not spend the ticket. Otherwise one bad response would shut out the real
  // viewer, whose correct response still has to pass after this loop.
  for (const auto& [r, c] : cases) {
    EXPECT_EQ(host.consume(r, c).error(), PSCSocketAuthError::invalid);
    EXPECT_TRUE(host.pending());
  }
  ASSERT_TRUE(host.consume(response, challenge).has_value());
  EXPECT_EQ(host.consume(response, challenge).error(), PSCSocketAuthError::consumed);
  EXPECT_EQ(host.challenge().error(), PSCSocketAuthError::consumed);
  EXPECT_EQ(host.acknowledgement().error(), PSCSocketAuthError::consumed);
  // After use the punch marker reports expired, where the calls above report consumed.
  EXPECT_EQ(host.punchMarker().error(), PSCSocketAuthError::expired);
}

TEST_F(SocketAuthTest, HostTicketExpiresAtItsDeadline) {
  // The deadline itself counts as expired: the ticket is pending one nanosecond before 30 seconds
  // and no longer at 30 seconds.
  clock.advance(30s - 1ns);
  EXPECT_TRUE(host.pending());
  clock.advance(1ns);
  EXPECT_FALSE(host.pending());
  EXPECT_EQ(host.challenge().error(), PSCSocketAuthError::expired);
  EXPECT_EQ(host.acknowledgement().error(), PSCSocketAuthError::expired);
  // Both sizes are right and only the contents are wrong, so the answer shows that the deadline is
  // checked before the proof.
  EXPECT_EQ(host.consume(Bytes(64), Bytes(52)).error(), PSCSocketAuthError::expired);
  EXPECT_EQ(host.punchMarker().error(), PSCSocketAuthError::expired);
}

TEST_F(SocketAuthTest, HostChallengeRandomness) {
  auto failing = PSCSocketHostAuth::create(kSid, kViewer, kHost, 30s, clock, [](std::size_t) {
    return std::expected<Bytes, PSCSocketAuthError>(std::unexpected(PSCSocketAuthError::randomFailed));
  });
  ASSERT_TRUE(failing.has_value());  // the key itself comes from the secure source
  EXPECT_EQ(failing->challenge().error(), PSCSocketAuthError::randomFailed);
  // A source that succeeds with 31 bytes is treated like one that fails, because the nonce needs
  // 32. The return type is spelled out since the lambda would otherwise return plain Bytes.
  auto shortSource = PSCSocketHostAuth::create(kSid, kViewer, kHost, 30s, clock,
                                               [](std::size_t) -> std::expected<Bytes, PSCSocketAuthError> {
                                                 return Bytes(31);
                                               });
  EXPECT_EQ(shortSource->challenge().error(), PSCSocketAuthError::randomFailed);
}

TEST_F(SocketAuthTest, KeyGoesToOneSocketOnly) {
  auto viewerTicket = ticket();
  const Bytes challenge = *host.challenge();
  PSCViewerAuthHandshake first(viewerTicket);
  // By the time the response is out, this handshake has taken the key from the shared ticket.
  ASSERT_EQ(respond(first, challenge).size(), 64u);
  EXPECT_FALSE(viewerTicket->pending());
  EXPECT_EQ(viewerTicket->validate(kViewer, kHost, kSid).error(), PSCSocketAuthError::consumed);

  // Shares the ticket but finds the key gone, so it stops at the challenge without answering.
  PSCViewerAuthHandshake second(viewerTicket);
  EXPECT_EQ(second.append(challenge).error(), PSCSocketAuthError::consumed);
  EXPECT_EQ(second.phase(), PSCViewerAuthHandshake::Phase::stopped);
  EXPECT_EQ(viewerTicket->claimKey().error(), PSCSocketAuthError::consumed);
}

TEST_F(SocketAuthTest, ViewerTicketExpiresAfterThirtySeconds) {
  auto viewerTicket = ticket();
  // Taken before the clock moves: the host ticket ends at the same moment and would then refuse to
  // issue a challenge.
  const Bytes challenge = *host.challenge();
  clock.advance(30s);
  EXPECT_EQ(viewerTicket->validate(kViewer, kHost, kSid).error(), PSCSocketAuthError::expired);
  PSCViewerAuthHandshake viewer(viewerTicket);
  EXPECT_EQ(viewer.append(challenge).error(), PSCSocketAuthError::expired);
  EXPECT_EQ(viewer.phase(), PSCViewerAuthHandshake::Phase::stopped);
  EXPECT_EQ(viewerTicket->claimKey().error(), PSCSocketAuthError::expired);
}

TEST_F(SocketAuthTest, ViewerValidatesItsSession) {
  auto viewerTicket = ticket();
  EXPECT_EQ(viewerTicket->validate(kHost, kHost, kSid).error(), PSCSocketAuthError::invalid);
  // A missing host code is refused and does not match any host.
  EXPECT_EQ(viewerTicket->validate(kViewer, std::nullopt, kSid).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(viewerTicket->validate(kViewer, 111111111, kSid).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(viewerTicket->validate(kViewer, kHost, kSid + 1).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(viewerTicket->viewer(), kViewer);
  EXPECT_EQ(viewerTicket->host(), kHost);
}

TEST_F(SocketAuthTest, ViewerStopsOnBadChallengeOrConfirmation) {
  Bytes challenge = *host.challenge();
  Bytes wrongSession = challenge;
  // Changes the session id from 4242 to 4243.
  wrongSession[8] ^= 1;
  PSCViewerAuthHandshake refused(ticket());
  EXPECT_EQ(refused.append(wrongSession).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(refused.phase(), PSCViewerAuthHandshake::Phase::stopped);
  // A refusal is final for this handshake, so even the right challenge is turned away. The host
  // ticket differs: it stays pending after a bad response.
  EXPECT_EQ(refused.append(challenge).error(), PSCSocketAuthError::consumed);

  // A fresh host ticket for the next attempt.
  host = *PSCSocketHostAuth::create(kSid, kViewer, kHost, 30s, clock);
  challenge = *host.challenge();
  PSCViewerAuthHandshake viewer(ticket());
  const Bytes response = respond(viewer, challenge);
  Bytes confirmation = *host.consume(response, challenge);
  // Flipping one bit of the last byte shows that the comparison covers the confirmation to its
  // end.
  confirmation[31] ^= 1;
  EXPECT_EQ(viewer.append(confirmation).error(), PSCSocketAuthError::invalid);
  EXPECT_EQ(viewer.append(Bytes(1)).error(), PSCSocketAuthError::consumed);
}

TEST_F(SocketAuthTest, ViewerRandomSourceFailures) {
  const Bytes challenge = *host.challenge();
  // The nonce must be 32 bytes; a shorter one stops the handshake instead of going out in a
  // response.
  PSCViewerAuthHandshake shortNonce(ticket(), [](std::size_t) -> std::expected<Bytes, PSCSocketAuthError> {
    return Bytes(16);
  });
  EXPECT_EQ(shortNonce.append(challenge).error(), PSCSocketAuthError::randomFailed);
  EXPECT_EQ(shortNonce.phase(), PSCViewerAuthHandshake::Phase::stopped);
}

TEST(PSCViewerAuthenticationCreate, RefusesMalformedTickets) {
  const std::string key(64, 'a');
  // Starts from a valid object and lets the row alter it, so whatever the row leaves alone stays
  // acceptable.
  const auto object = [&](auto change) {
    JSONValue::Object o{{"version", 1}, {"sid", kSid}, {"viewer", kViewer}, {"host", kHost}, {"keyHex", key}};
    change(o);
    return JSONValue(o);
  };
  struct Case {
    const char* name;
    JSONValue ack;
    // Rows that leave these out are checked against the regular ids. The last three pass the same
    // bad value here as in the object, so the refusal cannot come from a mismatch: it rests on
    // session id 0, on the equal codes and on the eight-digit code.
    std::uint32_t sid = kSid, viewer = kViewer, host = kHost;
  };
  const std::vector<Case> cases = {
      {"63 digits", object([&](auto& o) { o["keyHex"] = key.substr(1); })},
      {"65 digits", object([&](auto& o) { o["keyHex"] = key + "a"; })},
      {"upper case", object([&](auto& o) { o["keyHex"] = "A" + key.substr(1); })},
      {"sid as string", object([&](auto& o) { o["sid"] = std::to_string(kSid); })},
      {"sid mismatch", object([&](auto& o) { o["sid"] = kSid + 1; })},
      {"viewer mismatch", object([&](auto& o) { o["viewer"] = kHost; })},
      {"version 2", object([&](auto& o) { o["version"] = 2; })},
      {"no host member", object([&](auto& o) { o.erase("host"); })},
      {"no key member", object([&](auto& o) { o.erase("keyHex"); })},
      {"not an object", JSONValue(key)},
      {"session id 0", object([&](auto& o) { o["sid"] = 0; }), 0},
      {"equal codes", object([&](auto& o) { o["host"] = kViewer; }), kSid, kViewer, kViewer},
      {"8-digit code", object([&](auto& o) { o["viewer"] = 12345678; }), kSid, 12345678},
  };
  for (const Case& c : cases) {
    auto ticket = PSCViewerAuthentication::create(c.ack, c.sid, c.viewer, c.host);
    ASSERT_FALSE(ticket.has_value()) << c.name;
    EXPECT_EQ(ticket.error(), PSCSocketAuthError::invalid) << c.name;
  }
  // Members beyond the five are ignored: a newer host may add some.
  const std::vector<std::pair<const char*, JSONValue>> accepted = {
      {"the five members", object([](auto&) {})},
      {"a sixth member", object([&](auto& o) { o["extra"] = true; })},
      {"an object and a text beside them",
       object([&](auto& o) {
         o["relay"] = JSONValue::Object{{"room", "1"}};
         o["keyId"] = "k1";
       })},
  };
  for (const auto& [name, ack] : accepted) {
    auto ticket = PSCViewerAuthentication::create(ack, kSid, kViewer, kHost);
    ASSERT_TRUE(ticket.has_value()) << name;
    // Equal tokens show that the additional members do not enter into the derived value.
    EXPECT_EQ((*ticket)->punchToken(),
              (*PSCViewerAuthentication::create(object([](auto&) {}), kSid, kViewer, kHost))->punchToken())
        << name;
  }
}

TEST(TCPPunchWireToken, HashOrderAndInputs) {
  EXPECT_EQ(TCPPunchWire::token(0x01020304, ""), 0x6eff545369cc6663ULL);
  EXPECT_EQ(TCPPunchWire::token(0x04030201, ""), 0x352e8029ac1622dbULL);  // byte order matters
  EXPECT_EQ(TCPPunchWire::token(0x01020304, "ab"), 0x79fbb5c4fc3375ccULL);
  // Each input counts by itself: first the text changes under one number, then the number under
  // one text.
  EXPECT_NE(TCPPunchWire::token(7, "psk-a"), TCPPunchWire::token(7, "psk-b"));
  EXPECT_NE(TCPPunchWire::token(7, "psk-a"), TCPPunchWire::token(8, "psk-a"));
}

TEST_F(SocketAuthTest, HostAndViewerDeriveTheSamePunchToken) {
  // Reading the marker does not spend the host ticket, so ticket() can still take the
  // acknowledgement afterwards.
  auto marker = host.punchMarker();
  ASSERT_TRUE(marker.has_value());
  auto viewerTicket = ticket();
  EXPECT_EQ(viewerTicket->punchToken(), *marker);
  const std::string keyHex = *host.acknowledgement()->findString("keyHex");
  // The text joins a prefix, session id, viewer, host and key with dots. Both ends must keep this
  // order, or their tokens would differ.
  EXPECT_EQ(PSCSocketHostAuth::punchMarkerText(kSid, kViewer, kHost, keyHex),
            "qvpunch1.4242.123456789.987654321." + keyHex);
  // The token stays readable after the key was claimed by a socket.
  ASSERT_TRUE(viewerTicket->claimKey().has_value());
  EXPECT_EQ(viewerTicket->punchToken(), *marker);
}

}  // namespace
}  // namespace velmora
