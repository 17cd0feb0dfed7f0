/*
 * Pins down the bytes and the refusal rules of joining a relay, for the viewer and for the host. A
 * RelayConnection checks its endpoint and settles the join protocol, its registration gives the
 * line to send, and a RelayPairingDecoder reads the answers until the host line has come and the
 * rest is media. In the unified protocol the line comes from an admission that holds the token,
 * gives the line once, and refuses after expiry, revocation or a mismatch of codes or session.
 * Time comes from a ManualClock, so the tests reach expiry by advancing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(std::string_view value) { return Bytes(value.begin(), value.end()); }

constexpr std::uint32_t kViewer = 123'456'789;
constexpr std::uint32_t kHost = 987'654'321;
constexpr std::uint32_t kSession = 0x10002001;
const std::string kBoot = "0123456789abcdef0123456789abcdef";
// 64 characters, a length that the join line sizes below depend on.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');
const std::string kRoom = "kelo-" + kBoot;  // a managed room: 37 bytes

// With no protocol named, make chooses by host name: the quellan host gets the quellan line and
// another host gets keloAll. Both put "QV_" before the room, while the unified line uses the room
// as it is. The quellan line has no newline at its end; the two JSON lines do.
TEST(RelayConnection, JoinLinesAreByteExact) {
  auto quellan = RelayConnection::make("relay.quellan.example", 7000, "ab");
  ASSERT_TRUE(quellan);
  EXPECT_EQ(quellan->wire, RelayJoinProtocol::quellan);
  EXPECT_EQ(text(*quellan->registration(0, 0, std::nullopt)), "Q2023N|QV_ab|0|0|F|C");

  auto keloAll = RelayConnection::make("relay.example", 7000, "room-1");
  ASSERT_TRUE(keloAll);
  EXPECT_EQ(keloAll->wire, RelayJoinProtocol::keloAll);
  const Bytes line = *keloAll->registration(0, 0, std::nullopt);
  EXPECT_EQ(text(line), "{\"type\":\"join\",\"roomId\":\"QV_room-1\",\"role\":\"viewer\",\"token\":\"\",\"channel\":0}\n");
  // 70 bytes are fixed, counting "QV_" and the newline, and the other 6 are "room-1".
  EXPECT_EQ(line.size(), 70u + 6u);

  ManualClock clock;
  auto admission = UnifiedRelayViewerAdmission::make(UnifiedKeloRelayNode::relay91, kBoot, kRoom, kToken, kViewer,
                                                     kHost, kSession, 20, clock);
  ASSERT_TRUE(admission);
  // Host and port follow from the admission's node; the caller supplies neither.
  const auto unified = RelayConnection::fromAdmission(*admission);
  EXPECT_TRUE(unified.requiresTLS());
  EXPECT_EQ(unified.host, "relay-91.velmora.invalid");
  EXPECT_EQ(unified.port, 43443);
  // The order is viewer, session, host, while the host admission's takeRegistration wants host,
  // viewer, session. All are plain 32-bit numbers, so a swap compiles and shows only as
  // wrongSession.
  const Bytes join = *unified.registration(kViewer, kSession, kHost);
  EXPECT_EQ(text(join), "{\"type\":\"join\",\"roomId\":\"" + kRoom + "\",\"role\":\"viewer\",\"token\":\"" + kToken +
                            "\",\"channel\":0}\n");
  // 67 fixed bytes without "QV_", 37 for the room and 64 for the token. The host's line is 166
  // because "host" is two letters shorter than "viewer".
  EXPECT_EQ(join.size(), 168u);
  EXPECT_EQ(text(unifiedRelayJoinLine(kRoom, "host", kToken)).size(), 166u);
  // Single use: the token is gone and a second join is refused.
  EXPECT_EQ(unified.registration(kViewer, kSession, kHost).error(), UnifiedRelayAdmissionError::alreadyUsed);
  EXPECT_EQ((*admission)->description(), "UnifiedRelayViewerAdmission(relay-91, token: <redacted>)");
}

TEST(RelayConnection, EndpointRules) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string room;
    std::optional<RelayJoinProtocol> wire;
    bool accepted;
  };
  // A room has 1 to 120 characters and a host at most 253, with the last accepted and first
  // refused length both listed. The '|' refused in a host is also the field separator of the
  // quellan line. The last two rows keep the unified protocol and its node names, in any letter
  // case, out of make, so that such a connection has to come from an admission.
  const Case cases[] = {
      {"relay.example", 1, "Az09-._", std::nullopt, true},
      {"relay.example", 1, "a b", std::nullopt, false},
      {"relay.example", 1, "a/b", std::nullopt, false},
      {"relay.example", 1, "", std::nullopt, false},
      {"relay.example", 1, std::string(121, 'r'), std::nullopt, false},
      {"relay.example", 1, std::string(120, 'r'), std::nullopt, true},
      {"relay example", 1, "r", std::nullopt, false},
      {"relay|example", 1, "r", std::nullopt, false},
      {"r\xc3\xa9lay", 1, "r", std::nullopt, false},
      {std::string(253, 'h'), 1, "r", std::nullopt, true},
      {std::string(254, 'h'), 1, "r", std::nullopt, false},
      {"relay.example", 0, "r", std::nullopt, false},
      {"relay.example", 1, "r", RelayJoinProtocol::unifiedKeloTLS, false},
      {"RELAY-78.velmora.invalid", 1, "r", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayConnection::make(c.host, c.port, c.room, c.wire).has_value(), c.accepted) << c.host << " " << c.room;
  }
  // The host name is compared without regard to case.
  EXPECT_EQ(RelayConnection::make("Relay.QUELLAN.example", 1, "r")->wire, RelayJoinProtocol::quellan);
  // A protocol that is named wins over the one the host name would give.
  EXPECT_EQ(RelayConnection::make("quellan.example", 1, "r", RelayJoinProtocol::keloAll)->wire,
            RelayJoinProtocol::keloAll);
}

// Gives a decoder that has read nothing yet. The unified protocol needs an admission to build its
// connection; the others go through make with the room "room".
RelayPairingDecoder decoderFor(RelayJoinProtocol wire) {
  if (wire == RelayJoinProtocol::unifiedKeloTLS) {
    // Static because the admission reads its clock later on and may live on in the returned
    // decoder; a local clock would be gone by then.
    static ManualClock clock;
    auto admission = *UnifiedRelayViewerAdmission::make(UnifiedKeloRelayNode::relay78, kBoot, kRoom, kToken, kViewer,
                                                        kHost, kSession, 20, clock);
    return RelayPairingDecoder(RelayConnection::fromAdmission(admission));
  }
  return RelayPairingDecoder(*RelayConnection::make("relay.example", 1, "room", wire));
}

TEST(RelayPairingDecoder, JoinReplies) {
  struct Case {
    RelayJoinProtocol wire;
    std::string reply;
    std::optional<RelayPairingError> error;
  };
  const std::string unifiedFull =
      R"({"type":"joined","ok":true,"roomId":")" + kRoom + R"(","role":"viewer","channel":0})";
  // For keloAll only a true "ok" is required: role, channel and roomId may be left out but must be
  // right when present, and an unknown field is ignored. The room must come back as it was sent,
  // so "QV_room" fits and "room" does not. The unified protocol also insists on the roomId. JSON
  // that is not an object counts as malformed, not as rejected.
  const Case cases[] = {
      {RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true})", std::nullopt},
      {RelayJoinProtocol::keloAll, R"({"type":"joined","ok":false})", RelayPairingError::rejected},
      {RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"role":"host"})", RelayPairingError::rejected},
      {RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"channel":1})", RelayPairingError::rejected},
      {RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"roomId":"QV_room","extra":1})", std::nullopt},
      {RelayJoinProtocol::keloAll, R"({"type":"joined","ok":true,"roomId":"room"})", RelayPairingError::rejected},
      {RelayJoinProtocol::keloAll, R"([1,2])", RelayPairingError::malformedReply},
      {RelayJoinProtocol::keloAll, "not json", RelayPairingError::malformedReply},
      {RelayJoinProtocol::unifiedKeloTLS, unifiedFull, std::nullopt},
      {RelayJoinProtocol::unifiedKeloTLS, R"({"type":"joined","ok":true,"role":"viewer","channel":0})",
       RelayPairingError::rejected},
  };
  for (const auto& c : cases) {
    auto decoder = decoderFor(c.wire);
    auto actions = decoder.append(bytes(c.reply + "\n"));
    if (c.error) {
      ASSERT_FALSE(actions) << c.reply;
      EXPECT_EQ(actions.error(), *c.error) << c.reply;
    } else {
      ASSERT_TRUE(actions) << c.reply;
      // A good reply only asks for the viewer's confirmation; Paired has to wait for the host
      // line.
      ASSERT_EQ(actions->size(), 1u);
      EXPECT_TRUE(std::holds_alternative<RelayPairingDecoder::SendViewerConfirmation>(actions->front()));
    }
  }
}

TEST(RelayPairingDecoder, ReplyAndHostLineInOneChunkKeepTheMediaBytes) {
  auto decoder = decoderFor(RelayJoinProtocol::keloAll);
  // Three parts arrive in one append: the join reply, the host line, and media that has no
  // newline. The confirmation must come first in the actions, and Paired must hand over "MEDIA"
  // untouched, since those bytes will not be delivered again.
  auto actions = decoder.append(bytes("{\"type\":\"joined\",\"ok\":true}\nQVMUX1|host\nMEDIA"));
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RelayPairingDecoder::SendViewerConfirmation>((*actions)[0]));
  EXPECT_EQ(std::get<RelayPairingDecoder::Paired>((*actions)[1]).remainder, bytes("MEDIA"));
  EXPECT_EQ(decoder.phase(), RelayPairingDecoder::Phase::complete);
  // Once paired every chunk passes straight through.
  auto later = decoder.append(bytes("more"));
  ASSERT_TRUE(later);
  EXPECT_EQ(std::get<RelayPairingDecoder::Paired>(later->front()).remainder, bytes("more"));
}

TEST(RelayPairingDecoder, HostLineAndLimits) {
  auto quellan = decoderFor(RelayJoinProtocol::quellan);
  // A host line that ends in \r\n is rejected, while the same line with a plain \n pairs in the
  // test above.
  EXPECT_EQ(quellan.append(bytes("QVMUX1|host\r\n")).error(), RelayPairingError::rejected);

  auto peer64 = decoderFor(RelayJoinProtocol::quellan);
  // There is no newline yet, so 64 bytes are simply held. The limit applies to the unfinished
  // line, which keeps a peer that never ends its line from filling memory. For quellan it already
  // holds for the first line, where keloAll allows a reply of 1024 bytes.
  EXPECT_TRUE(peer64.append(Bytes(64, 'x')).has_value());
  auto peer65 = decoderFor(RelayJoinProtocol::quellan);
  EXPECT_EQ(peer65.append(Bytes(65, 'x')).error(), RelayPairingError::lineLimit);

  // A 1024-byte join reply is parsed (and rejected for what it says); 1025 bytes is too long.
  std::string reply = R"({"type":"joined","ok":true,"pad":")";
  // The opening is 34 bytes and the closing quote and brace are 2, so 988 letters bring the reply
  // to 1024.
  reply += std::string(1024 - reply.size() - 2, 'p') + "\"}";
  ASSERT_EQ(reply.size(), 1024u);
  auto fits = decoderFor(RelayJoinProtocol::keloAll);
  // The newline does not count toward the 1024, and the unknown "pad" field does no harm, so the
  // reply is accepted.
  EXPECT_TRUE(fits.append(bytes(reply + "\n")).has_value());
  auto tooLong = decoderFor(RelayJoinProtocol::keloAll);
  EXPECT_EQ(tooLong.append(Bytes(1025, 'x')).error(), RelayPairingError::lineLimit);
  auto huge = decoderFor(RelayJoinProtocol::keloAll);
  // Every line in this chunk is empty, so no line is too long; it is the chunk as a whole, one
  // byte over 65,536, that is refused.
  EXPECT_EQ(huge.append(Bytes(65'537, '\n')).error(), RelayPairingError::lineLimit);
}

TEST(UnifiedRelayViewerAdmission, InitializerAndCheckRules) {
  ManualClock clock;
  // Each refusal below spoils one argument of an otherwise good call. The lifetime must be 1 to 20
  // seconds: 0 and 21 fail here, and 20 is used with success above. Viewer and peer must differ,
  // and session 0 is not a session.
  const auto make = [&](std::string boot, std::string token, std::uint32_t viewer, std::uint32_t peer,
                        std::uint32_t session, std::uint32_t ttl) {
    return UnifiedRelayViewerAdmission::make(UnifiedKeloRelayNode::relay78, boot, kRoom, token, viewer, peer, session,
                                             ttl, clock);
  };
  EXPECT_FALSE(make(kBoot, kToken, kViewer, kHost, kSession, 0));
  EXPECT_FALSE(make(kBoot, kToken, kViewer, kHost, kSession, 21));
  EXPECT_FALSE(make(kBoot.substr(1), kToken, kViewer, kHost, kSession, 5));
  EXPECT_FALSE(make("0123456789ABCDEF0123456789abcdef", kToken, kViewer, kHost, kSession, 5));
  EXPECT_FALSE(make(kBoot, kToken, kViewer, kViewer, kSession, 5));
  EXPECT_FALSE(make(kBoot, kToken, kViewer, kHost, 0, 5));

  auto admission = *make(kBoot, kToken, kViewer, kHost, kSession, 5);
  // The check expects its caller to hold the admission's lock.
  std::lock_guard guard(admission->lock);
  EXPECT_TRUE(admission->check(kViewer, kSession, kHost));
  // Leaving the peer out is a mismatch, not a wildcard.
  EXPECT_EQ(admission->check(kViewer, kSession, std::nullopt).error(), UnifiedRelayAdmissionError::wrongSession);
  // The clock now stands exactly at the end of the 5 seconds, and that moment already counts as
  // expired.
  clock.advance(5s);
  EXPECT_EQ(admission->check(kViewer, kSession, kHost).error(), UnifiedRelayAdmissionError::expired);
}

class HostAdmission : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<std::atomic<bool>> authorized = std::make_shared<std::atomic<bool>>(true);

  // The host admission takes a point in time as its deadline, not a lifetime in seconds, so each
  // call gives 10 seconds from the clock's current time. The callback keeps its own share of the
  // flag, and a test can withdraw the authorization after the admission is made.
  std::shared_ptr<UnifiedRelayHostAdmission> make(std::string room = kRoom) {
    return *UnifiedRelayHostAdmission::make(UnifiedKeloRelayNode::relay91, kBoot, std::move(room), kToken, kHost,
                                            kViewer, kSession, clock.now() + 10s, clock,
                                            [flag = authorized] { return flag->load(); });
  }
  // Takes the lock that check needs. The tests call claimPSC, takeRegistration and markNodeJoined
  // without holding it.
  static std::expected<void, UnifiedRelayAdmissionError> check(UnifiedRelayHostAdmission& admission,
                                                               std::uint32_t host = kHost,
                                                               std::uint32_t viewer = kViewer,
                                                               std::uint32_t session = kSession) {
    std::lock_guard guard(admission.lock);
    return admission.check(host, viewer, session);
  }
};

TEST_F(HostAdmission, ClaimJoinLineAndJoinMarkRunOnceInOrder) {
  auto admission = make();
  EXPECT_EQ(admission->markNodeJoined().error(), UnifiedRelayAdmissionError::invalidGrant);  // no line taken yet
  EXPECT_TRUE(admission->claimPSC());
  EXPECT_EQ(admission->claimPSC().error(), UnifiedRelayAdmissionError::alreadyUsed);
  // The claim does not use up the admission; taking the line does, after which the same check
  // reports alreadyUsed.
  EXPECT_TRUE(check(*admission));

  auto line = admission->takeRegistration(kHost, kViewer, kSession);
  ASSERT_TRUE(line);
  EXPECT_EQ(text(*line), R"({"type":"join","roomId":")" + kRoom + R"(","role":"host","token":")" + kToken +
                             R"(","channel":0})" + "\n");
  EXPECT_EQ(line->size(), 166u);
  EXPECT_EQ(admission->takeRegistration(kHost, kViewer, kSession).error(), UnifiedRelayAdmissionError::alreadyUsed);
  EXPECT_EQ(check(*admission).error(), UnifiedRelayAdmissionError::alreadyUsed);

  EXPECT_FALSE(admission->joined());
  EXPECT_TRUE(admission->markNodeJoined());
  EXPECT_TRUE(admission->joined());
  // The join can be marked once, and only after the line was taken; too early and too late both
  // give invalidGrant.
  EXPECT_EQ(admission->markNodeJoined().error(), UnifiedRelayAdmissionError::invalidGrant);
}

TEST_F(HostAdmission, TheClaimMustComeBeforeTheJoinLine) {
  auto admission = make();
  // The line can be taken without a claim, but doing so closes the claim for good, even though
  // nobody made one.
  ASSERT_TRUE(admission->takeRegistration(kHost, kViewer, kSession));
  EXPECT_EQ(admission->claimPSC().error(), UnifiedRelayAdmissionError::alreadyUsed);
}

TEST_F(HostAdmission, ChecksRefuseOtherSessionsExpiryAndLostScope) {
  auto admission = make();
  // Host and viewer are swapped here, so the order of the two codes matters.
  EXPECT_EQ(check(*admission, kViewer, kHost).error(), UnifiedRelayAdmissionError::wrongSession);
  EXPECT_EQ(check(*admission, kHost, kViewer, kSession + 1).error(), UnifiedRelayAdmissionError::wrongSession);
  // A refused attempt does not spend the line: after the clock moves, the next one reports expired
  // and not alreadyUsed.
  EXPECT_EQ(admission->takeRegistration(kHost, kViewer, 1).error(), UnifiedRelayAdmissionError::wrongSession);

  clock.advance(10s);
  EXPECT_EQ(check(*admission).error(), UnifiedRelayAdmissionError::expired);
  EXPECT_EQ(admission->takeRegistration(kHost, kViewer, kSession).error(), UnifiedRelayAdmissionError::expired);
  EXPECT_TRUE(admission->claimPSC());  // the claim knows no expiry

  // The grant's authorization gone: every step refuses, and nothing changes.
  auto fresh = make();
  authorized->store(false);
  EXPECT_EQ(check(*fresh).error(), UnifiedRelayAdmissionError::wrongSession);
  EXPECT_EQ(fresh->claimPSC().error(), UnifiedRelayAdmissionError::wrongSession);
  EXPECT_EQ(fresh->takeRegistration(kHost, kViewer, kSession).error(), UnifiedRelayAdmissionError::wrongSession);
  authorized->store(true);
  // The authorization is asked for again at each step, and the claim refused a moment ago was not
  // used up.
  EXPECT_TRUE(fresh->claimPSC());
}

TEST_F(HostAdmission, RevokeEndsEveryStepAndForgetsTheJoin) {
  auto admission = make();
  ASSERT_TRUE(admission->takeRegistration(kHost, kViewer, kSession));
  ASSERT_TRUE(admission->markNodeJoined());
  admission->revoke();
  EXPECT_FALSE(admission->active());
  EXPECT_FALSE(admission->joined());
  EXPECT_EQ(check(*admission).error(), UnifiedRelayAdmissionError::wrongSession);
  // The line was taken, so without the revocation this would be alreadyUsed, and the second mark
  // below would be invalidGrant. Revocation is reported ahead of both.
  EXPECT_EQ(admission->claimPSC().error(), UnifiedRelayAdmissionError::wrongSession);
  EXPECT_EQ(admission->markNodeJoined().error(), UnifiedRelayAdmissionError::wrongSession);

  auto unused = make();
  unused->revoke();
  EXPECT_EQ(unused->takeRegistration(kHost, kViewer, kSession).error(), UnifiedRelayAdmissionError::wrongSession);
  EXPECT_EQ(unused->description(), "UnifiedRelayHostAdmission(token: <redacted>)");
}

TEST_F(HostAdmission, GrantDataThatCouldBreakTheJoinLineIsRefused) {
  const auto made = [&](std::string room, std::string token, std::uint32_t host, std::uint32_t viewer,
                        std::uint32_t session) {
    return UnifiedRelayHostAdmission::make(UnifiedKeloRelayNode::relay78, kBoot, std::move(room), std::move(token),
                                           host, viewer, session, clock.now() + 10s, clock)
        .has_value();
  };
  EXPECT_TRUE(made(kRoom, kToken, kHost, kViewer, kSession));
  // Put between the quotes of roomId, this text would end the string early and give the line a
  // second role: "roomId":"room","role":"viewer","role":"host".
  EXPECT_FALSE(made(R"(room","role":"viewer)", kToken, kHost, kViewer, kSession));
  // Dropping one character and adding a quote keeps the token at 64, so it is the character that
  // is refused and not the length.
  EXPECT_FALSE(made(kRoom, kToken.substr(1) + "\"", kHost, kViewer, kSession));
  EXPECT_FALSE(made(kRoom, kToken, kHost, kHost, kSession));
  EXPECT_FALSE(made(kRoom, kToken, kHost, kViewer, 0));
}

}  // namespace
}  // namespace velmora
