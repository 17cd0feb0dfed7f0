/*
 * Tests the encrypted media socket from the opening exchange to the frames that follow. The host
 * sends a 40-byte hello, the viewer answers with 64 bytes, and the host closes with a 32-byte
 * proof; each side then holds a cipher made from the shared root. Sealed frames carry a counter
 * and must arrive complete, unchanged and in order, and the first failure ends the session for
 * good. Known answers pin the byte layout, and the last tests run the key exchange and blocking
 * sockets end to end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/HexBytes.hpp"
#include "Wire/E2EPrinters.hpp"

namespace velmora {
namespace {

using test::unhex;
using Send = PSCE2EHandshake::Send;
using Established = PSCE2EHandshake::Established;

// A root is 64 lowercase hex digits; create refuses other lengths and uppercase digits.
const std::string kRoot = "5f1e0c2d3b4a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Builds a plain wire frame, a 12-byte header and a body of one repeated byte, which tests seal
// and later compare with the decoded output.
Bytes frame(std::uint8_t type, std::uint32_t sequence, std::size_t bodySize, std::uint8_t fill = 0x33) {
  PSCTCPMessage message{type, PSCChannel::control, 0, sequence, Bytes(bodySize, fill)};
  return *PSCTCPWire::encode(message);
}

// One end of a media socket, driven as a transport drives it: every received byte goes to the
// handshake until it is established, the rest to the stream decoder.
struct End {
  explicit End(bool host) : handshake(*PSCE2EHandshake::create(kRoot, host)) {}

  PSCE2EHandshake handshake;
  std::shared_ptr<PSCTCPAead> cipher;
  std::optional<PSCE2EStreamDecoder> decoder;
  Bytes outgoing;
  Bytes plain;

  // Feeds one received chunk to whichever stage is active. Replies are only queued in outgoing, so
  // the test decides when and in what pieces they travel.
  std::expected<void, SessionE2EError> receive(ByteView chunk) {
    if (decoder) return decoder->append(chunk, plain);
    auto actions = handshake.append(chunk);
    if (!actions) return std::unexpected(actions.error());
    for (auto& action : *actions) {
      if (auto* send = std::get_if<Send>(&action)) {
        outgoing.insert(outgoing.end(), send->bytes.begin(), send->bytes.end());
      } else {
        auto& established = std::get<Established>(action);
        cipher = established.cipher;
        decoder.emplace(cipher);
        // The chunk that completes the handshake may already contain sealed frames. The handshake
        // hands them back as the remainder, and they must reach the decoder before later chunks,
        // or the stream would lose its beginning.
        if (auto decoded = decoder->append(established.remainder, plain); !decoded) return decoded;
      }
    }
    return {};
  }

  // Appends the sealed frame to whatever is still queued, so it can leave directly behind
  // handshake bytes. gtest's ASSERT macros return from the function, which is why this one returns
  // void.
  void sealOut(const Bytes& wire) { ASSERT_TRUE(cipher->seal(wire, outgoing).has_value()); }
};

// Moves everything `from` has queued to `to`, in pieces of the given sizes (cycled; 0 = whole).
void deliver(End& from, End& to, const std::vector<std::size_t>& pieces) {
  // Taking the queue and leaving it empty means that a later delivery does not send the same bytes
  // again.
  const Bytes bytes = std::exchange(from.outgoing, {});
  std::size_t at = 0, i = 0;
  while (at < bytes.size()) {
    const std::size_t piece = pieces[i++ % pieces.size()];
    // The last piece is cut to what is left. With pieces of 7 and 1 and ten bytes queued, the
    // chunks are 7, 1 and 2 bytes when the next size is 13.
    const std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    ASSERT_TRUE(to.receive(ByteView(bytes).subspan(at, n)).has_value()) << "at " << at;
    at += n;
  }
}

TEST(PSCE2EHandshake, SessionInAnyChunking) {
  // The first entry sends each queue whole and the second byte by byte. The others use sizes that
  // straddle message ends, such as 39 and then 2 around the 40-byte hello.
  const std::vector<std::vector<std::size_t>> chunkings = {{0}, {1}, {7, 1, 13, 40, 3}, {39, 2, 64, 31}};
  for (const auto& pieces : chunkings) {
    SCOPED_TRACE(pieces.size() == 1 ? std::to_string(pieces[0]) : "odd pieces");
    End host(true), viewer(false);
    auto hello = host.handshake.start();
    ASSERT_TRUE(hello.has_value());
    ASSERT_EQ(hello->size(), 40u);
    host.outgoing = *hello;
    deliver(host, viewer, pieces);
    ASSERT_EQ(viewer.outgoing.size(), 64u);
    deliver(viewer, host, pieces);
    // The host is finished as soon as it has checked the viewer's reply; its own proof is still
    // waiting in the queue. The viewer gets its cipher only after that proof arrives.
    ASSERT_TRUE(host.cipher);
    ASSERT_EQ(host.outgoing.size(), 32u);

    // The host's first frames leave right behind its proof, so they may share a chunk with it.
    Bytes hostPlain;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
      const Bytes wire = frame(PSCMessageType::welcome, seq, seq * 100);
      host.sealOut(wire);
      hostPlain.insert(hostPlain.end(), wire.begin(), wire.end());
    }
    // With whole delivery the 32-byte proof and all three frames arrive as one chunk, which
    // exercises the remainder path in receive.
    deliver(host, viewer, pieces);
    ASSERT_TRUE(viewer.cipher);
    EXPECT_EQ(viewer.plain, hostPlain);

    Bytes viewerPlain;
    for (std::uint32_t seq = 1; seq <= 2; ++seq) {
      const Bytes wire = frame(PSCMessageType::ready, seq, 0);
      viewer.sealOut(wire);
      viewerPlain.insert(viewerPlain.end(), wire.begin(), wire.end());
    }
    deliver(viewer, host, pieces);
    EXPECT_EQ(host.plain, viewerPlain);
    // Stage 2 is the finished state on both sides.
    EXPECT_EQ(host.handshake.stage(), 2);
    EXPECT_EQ(viewer.handshake.stage(), 2);
  }
}

TEST(PSCE2EHandshake, HostHelloInTwoPieces) {
  auto host = *PSCE2EHandshake::create(kRoot, true);
  auto viewer = *PSCE2EHandshake::create(kRoot, false);
  const Bytes hello = *host.start();
  auto first = viewer.append(ByteView(hello).first(20));
  ASSERT_TRUE(first.has_value());
  // Half a hello is kept without an action or an error; the reply appears once the other 20 bytes
  // are in.
  EXPECT_TRUE(first->empty());
  auto second = viewer.append(ByteView(hello).subspan(20));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(std::get<Send>(second->front()).bytes.size(), 64u);
}

TEST(PSCE2EHandshake, HostHandsOnBytesAfterTheReply) {
  auto host = *PSCE2EHandshake::create(kRoot, true);
  auto viewer = *PSCE2EHandshake::create(kRoot, false);
  Bytes reply = std::get<Send>(viewer.append(*host.start())->front()).bytes;
  // Three bytes beyond the 64-byte reply stand for frames that came in the same read.
  reply.insert(reply.end(), {1, 2, 3});
  auto actions = host.append(reply);
  ASSERT_TRUE(actions.has_value());
  // The proof comes before the established cipher, so a caller that handles actions in order sends
  // it ahead of any sealed frame.
  ASSERT_EQ(actions->size(), 2u);
  EXPECT_EQ(std::get<Send>(actions->at(0)).bytes.size(), 32u);
  EXPECT_EQ(std::get<Established>(actions->at(1)).remainder, (Bytes{1, 2, 3}));
  // Once established, the handshake takes no more input; later bytes belong to the decoder.
  EXPECT_EQ(host.append(Bytes{4}).error(), SessionE2EError::sessionFailed);
}

TEST(PSCE2EHandshake, ProofAndMagicFailures) {
  {
    auto viewer = *PSCE2EHandshake::create(kRoot, false);
    Bytes hello = *PSCE2EHandshake::create(kRoot, true)->start();
    // A changed byte near the start of the hello is reported as a peer that needs an update, not
    // as a failed proof, and the viewer stays at stage 0.
    hello[5] ^= 1;
    EXPECT_EQ(viewer.append(hello).error(), SessionE2EError::updateRequired);
    EXPECT_EQ(viewer.stage(), 0);
  }
  {
    auto host = *PSCE2EHandshake::create(kRoot, true);
    auto viewer = *PSCE2EHandshake::create(kRoot, false);
    Bytes reply = std::get<Send>(viewer.append(*host.start())->front()).bytes;
    // Offset 40 is in the second half of the 64-byte reply. The host refuses it and stays at stage
    // 1, the state it entered with start.
    reply[40] ^= 0x10;
    EXPECT_EQ(host.append(reply).error(), SessionE2EError::viewerProof);
    EXPECT_EQ(host.stage(), 1);
  }
  {
    auto host = *PSCE2EHandshake::create(kRoot, true);
    auto viewer = *PSCE2EHandshake::create(kRoot, false);
    const Bytes reply = std::get<Send>(viewer.append(*host.start())->front()).bytes;
    Bytes confirmation = std::get<Send>(host.append(reply)->front()).bytes;
    confirmation[0] ^= 0x01;
    EXPECT_EQ(viewer.append(confirmation).error(), SessionE2EError::hostProof);
  }
  {
    // Peers with different roots fail at the host.
    auto host = *PSCE2EHandshake::create(kRoot, true);
    // The viewer cannot notice the difference when it replies, because the hello it has read
    // proves nothing about the root. The host is the first side to check a proof.
    auto viewer = *PSCE2EHandshake::create(std::string(64, 'a'), false);
    const Bytes reply = std::get<Send>(viewer.append(*host.start())->front()).bytes;
    EXPECT_EQ(host.append(reply).error(), SessionE2EError::viewerProof);
  }
}

TEST(PSCE2EHandshake, CreationAndMisuse) {
  EXPECT_EQ(PSCE2EHandshake::create(kRoot.substr(1), true).error(), SessionE2EError::encoding);
  std::string upper = kRoot;
  // The second digit of the root is an f, so this changes only its case and not its value.
  upper[1] = 'F';
  EXPECT_EQ(PSCE2EHandshake::create(upper, true).error(), SessionE2EError::encoding);

  auto viewer = *PSCE2EHandshake::create(kRoot, false);
  EXPECT_EQ(viewer.start().error(), SessionE2EError::sessionFailed);
  auto host = *PSCE2EHandshake::create(kRoot, true);
  // The input has the full length of a reply, so the refusal comes from the missing start and not
  // from the size.
  EXPECT_EQ(host.append(Bytes(64)).error(), SessionE2EError::sessionFailed);  // before start
  ASSERT_TRUE(host.start().has_value());
  EXPECT_EQ(host.start().error(), SessionE2EError::sessionFailed);
}

// Independently computed: the socket key schedule, proofs and sealed-frame layout every peer shares.
TEST(PSCTCPAead, KnownAnswers) {
  const Bytes hn = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  const Bytes vn = unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
  // Builds the root as the hex text "000102" and so on up to "1f".
  std::string root;
  for (int i = 0; i < 32; ++i) root += hexEncode(Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(hexEncode(PSCTCPAead::proof(root, "viewer", hn, vn)),
            "7f2d1ab00024c4fe3652b65e8d979d77f05278c9d45ea2dbdd1f0876abaf6b0d");
  // The role label is part of the proof: the same root and byte strings give a different result
  // for "host" than for "viewer", so one side's proof cannot stand in for the other's.
  EXPECT_EQ(hexEncode(PSCTCPAead::proof(root, "host", hn, vn)),
            "eb9e7275dfa35d1a9f9ad4364f084765d5d133936df504145310f278ed94743b");
  auto secret = PSCTCPAead::socketSecret(root, hn, vn);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(hexEncode(*secret), "17d2260bd3df8e903e4550a04aeda5fddbb5e8eb163ca82d414614d14a5ea72e");
  auto host = PSCTCPAead::fromSecret(*secret, true);
  ASSERT_TRUE(host.has_value());
  // The result is 41 bytes: a 12-byte header, the 8-byte counter, 5 bytes of ciphertext for
  // "hello" and a 16-byte tag. In the header the length 5 has its lowest byte first, whereas the
  // counter has its lowest byte last.
  const Bytes sealed = *(*host)->encode(PSCMessageType::welcome, 0, 0, 1, toBytes("hello"));
  EXPECT_EQ(hexEncode(sealed),
            "0200000005000000010000000000000000000001f98b6292aa7ca1e7126008f747b28a49579ceaf4b0");
  // The viewer is built from the same secret with the opposite role, which is what lets it open
  // what the host sealed.
  auto viewer = *PSCTCPAead::fromSecret(*secret, false);
  EXPECT_EQ(viewer->open(ByteView(sealed).first(12), ByteView(sealed).subspan(12, 8), ByteView(sealed).subspan(20)),
            toBytes("hello"));
}

// Both ends of one socket's cipher, keyed as after a handshake.
struct CipherPair {
  // The inputs are fixed, so two pairs have the same keys, but each new pair starts its counters
  // afresh. The two ends differ only in the role flag.
  CipherPair() {
    const SecretBytes secret = *PSCTCPAead::socketSecret(kRoot, Bytes(32, 1), Bytes(32, 2));
    host = *PSCTCPAead::fromSecret(secret, true);
    viewer = *PSCTCPAead::fromSecret(secret, false);
  }
  std::shared_ptr<PSCTCPAead> host;
  std::shared_ptr<PSCTCPAead> viewer;
};

// Splits a sealed frame into header, counter, and ciphertext with tag. The input must have at
// least 20 bytes for these slices to be valid.
std::expected<Bytes, SessionE2EError> openWhole(PSCTCPAead& cipher, ByteView sealed) {
  return cipher.open(sealed.first(12), sealed.subspan(12, 8), sealed.subspan(20));
}

// gtest builds a new fixture for each test, so a cipher that one test has failed or closed does
// not carry over into the next.
class SealedFramesTest : public ::testing::Test, protected CipherPair {};

TEST_F(SealedFramesTest, CountersStartAtOneAndStepByOne) {
  for (std::uint64_t expected = 1; expected <= 5; ++expected) {
    // The sequence number inside the frame stays at 9 throughout, which shows that the counter is
    // the cipher's own and not taken from the message.
    const Bytes sealed = *host->seal(frame(PSCMessageType::stream, 9, 10));
    EXPECT_EQ(SealingDirection::readCounter(ByteView(sealed).subspan(12, 8)), expected);
    EXPECT_TRUE(openWhole(*viewer, sealed).has_value());
  }
}

TEST_F(SealedFramesTest, SizeAndHeaderLength) {
  Bytes wire = frame(PSCMessageType::video, 4, 50);
  wire[4] = 0xff;  // a wrong length field in the plain wire is not trusted
  const Bytes sealed = *host->seal(wire);
  EXPECT_EQ(sealed.size(), wire.size() + PSCTCPAead::overhead);
  // The sealed header carries the real body size of 50, although the plain wire claimed something
  // else.
  EXPECT_EQ(ByteReader(ByteView(sealed).subspan(4, 4)).u32(), 50u);
  // Eleven bytes are one short of a plain header.
  EXPECT_EQ(host->seal(Bytes(11)).error(), SessionE2EError::invalidSize);

  // The message form seals to exactly what the wire form gives.
  auto twin = *PSCTCPAead::fromSecret(*PSCTCPAead::socketSecret(kRoot, Bytes(32, 1), Bytes(32, 2)), true);
  PSCTCPMessage message{PSCMessageType::video, PSCChannel::video, 0x4000, 4, Bytes(50, 0x33)};
  Bytes fromMessage;
  ASSERT_TRUE(twin->seal(message, fromMessage).has_value());
  Bytes plain = *PSCTCPWire::encode(message);
  EXPECT_EQ(fromMessage.size(), plain.size() + PSCTCPAead::overhead);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, fromMessage.begin()));
}

TEST_F(SealedFramesTest, BodyLimit) {
  Bytes wire = frame(PSCMessageType::file, 1, PSCTCPAead::maxBody);
  auto sealed = host->seal(wire);
  ASSERT_TRUE(sealed.has_value());
  wire.push_back(0);
  EXPECT_EQ(host->seal(wire).error(), SessionE2EError::invalidSize);
  // The frame was one byte over the limit, so taking two away leaves a body of maxBody - 1.
  wire.resize(wire.size() - 2);
  auto smaller = host->seal(wire);
  ASSERT_TRUE(smaller.has_value());

  PSCE2EStreamDecoder decoder(viewer);
  auto plain = decoder.append(*sealed);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 12 + PSCTCPAead::maxBody);
  // This frame opens straight after the first. A gap in the counters is refused, so the oversized
  // attempt in between cannot have used one up.
  EXPECT_EQ(decoder.append(*smaller)->size(), 12 + PSCTCPAead::maxBody - 1);
}

TEST_F(SealedFramesTest, OversizedAnnouncementFailsOnItsHeader) {
  PSCE2EStreamDecoder decoder(viewer);
  // The header announces one byte more than allowed, and no body is ever supplied.
  const auto announced = PSCTCPAead::header(PSCMessageType::video, 1, 0, PSCTCPAead::maxBody + 1, 1);
  const Bytes header(announced.begin(), announced.end());
  EXPECT_TRUE(decoder.append(ByteView(header).first(11))->empty());
  // The refusal comes as soon as the header is complete, so the decoder does not wait for or
  // collect a body of that size.
  EXPECT_EQ(decoder.append(ByteView(header).subspan(11)).error(), SessionE2EError::invalidSize);
  // The decoder's error also puts the shared cipher into its failed state, so other users of it
  // stop as well.
  EXPECT_TRUE(viewer->failed());
  EXPECT_EQ(decoder.append(Bytes{0}).error(), SessionE2EError::sessionFailed);
}

TEST_F(SealedFramesTest, ReplayReorderAndTamperingFailAndLatch) {
  struct Case {
    const char* name;
    std::function<Bytes(const std::vector<Bytes>&)> stream;  // what arrives after frame 1
    SessionE2EError error;
  };
  // Flips one bit of a copy, leaving the original frames intact for the later checks.
  const auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x04;
    return b;
  };
  // The streams follow frame 1, so counter 2 is due. Flipping offset 19 turns counter 2 into 6,
  // which is refused as a replay before the tag is considered; skipping to frame 3 gives the same
  // error. Header, flags, ciphertext and tag changes are caught by authentication.
  const std::vector<Case> cases = {
      {"replayed", [](const auto& f) { return f[0]; }, SessionE2EError::counterReplay},
      {"reordered", [](const auto& f) { return f[2]; }, SessionE2EError::counterReplay},
      {"header", [&](const auto& f) { return flip(f[1], 0); }, SessionE2EError::authenticationFailed},
      {"flags", [&](const auto& f) { return flip(f[1], 2); }, SessionE2EError::authenticationFailed},
      {"counter", [&](const auto& f) { return flip(f[1], 19); }, SessionE2EError::counterReplay},
      {"ciphertext", [&](const auto& f) { return flip(f[1], 25); }, SessionE2EError::authenticationFailed},
      {"tag", [&](const auto& f) { return flip(f[1], f[1].size() - 1); }, SessionE2EError::authenticationFailed},
      {"length field", [&](const auto& f) { return flip(f[1], 4); }, SessionE2EError::authenticationFailed},
  };
  for (const Case& c : cases) {
    // A failure is permanent, so each case needs a new pair.
    CipherPair fresh;
    std::vector<Bytes> frames;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) frames.push_back(*fresh.host->seal(frame(0x22, seq, 64)));
    PSCE2EStreamDecoder decoder(fresh.viewer);
    ASSERT_TRUE(decoder.append(frames[0]).has_value()) << c.name;
    Bytes next = c.stream(frames);
    // The length field case turns 64 into 68, so the decoder waits for four more bytes than the
    // 100-byte frame has. Without the padding it would report nothing yet instead of failing.
    next.resize(std::max<std::size_t>(next.size(), 200));  // enough for a shortened or lengthened frame
    EXPECT_EQ(decoder.append(next).error(), c.error) << c.name;
    EXPECT_TRUE(fresh.viewer->failed()) << c.name;
    // Frame 2 is genuine and next in order, but is refused now that the session has failed.
    EXPECT_EQ(decoder.append(frames[1]).error(), SessionE2EError::sessionFailed) << c.name;
    EXPECT_EQ(openWhole(*fresh.viewer, frames[1]).error(), SessionE2EError::sessionFailed) << c.name;
    // Receiving and sending share the failure: the viewer can no longer seal either, and reports
    // this as counterExhausted.
    EXPECT_EQ(fresh.viewer->seal(frame(0x03, 1, 0)).error(), SessionE2EError::counterExhausted) << c.name;
  }
}

TEST_F(SealedFramesTest, CounterZeroAndOpenSizes) {
  const Bytes sealed = *host->seal(frame(0x22, 1, 8));
  Bytes zero = sealed;
  // Offset 19 holds the lowest counter byte, 1 for the first frame, so this makes the whole
  // counter zero. Zero is not a valid counter, as counting starts at 1.
  zero[19] = 0;
  EXPECT_EQ(openWhole(*viewer, zero).error(), SessionE2EError::counterReplay);
  // The unchanged frame would have opened before; the earlier failure blocks it.
  EXPECT_EQ(openWhole(*viewer, sealed).error(), SessionE2EError::sessionFailed);

  CipherPair fresh;
  // Fifteen bytes cannot hold the 16-byte tag, even with an empty body.
  EXPECT_EQ(fresh.viewer->open(Bytes(12), Bytes(8), Bytes(15)).error(), SessionE2EError::invalidSize);
  EXPECT_TRUE(fresh.viewer->failed());
}

TEST_F(SealedFramesTest, CloseStopsBothDirections) {
  const Bytes sealed = *host->seal(frame(0x22, 1, 8));
  viewer->close();
  EXPECT_EQ(viewer->seal(frame(0x22, 1, 8)).error(), SessionE2EError::counterExhausted);
  // The frame was sealed before the close, but close refuses whatever has not been opened yet.
  EXPECT_EQ(openWhole(*viewer, sealed).error(), SessionE2EError::sessionFailed);
}

TEST_F(SealedFramesTest, DecoderCompactsItsBuffer) {
  // Over a megabyte of small frames in chunks that never end on a frame boundary: a tail is always
  // pending, so consumed bytes pile up until the compaction threshold and are dropped while part
  // of a frame is still held. The output stays exact across it.
  Bytes stream, expected;
  for (std::uint32_t seq = 1; stream.size() < 2 * PSCE2EStreamDecoder::compactThreshold; ++seq) {
    // The fill byte follows the sequence number, so lost, repeated or shifted frames would show up
    // in the comparison.
    const Bytes wire = frame(0x10, seq, 700, static_cast<std::uint8_t>(seq));
    expected.insert(expected.end(), wire.begin(), wire.end());
    const Bytes sealed = *host->seal(wire);
    stream.insert(stream.end(), sealed.begin(), sealed.end());
  }
  PSCE2EStreamDecoder decoder(viewer);
  Bytes out;
  // Sealed frames here are 700 + 12 + 24 = 736 bytes, and the chunk size is not a multiple of
  // that.
  constexpr std::size_t chunk = 64 * 1024 + 7;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const auto part = ByteView(stream).subspan(at, std::min(chunk, stream.size() - at));
    ASSERT_TRUE(decoder.append(part, out).has_value()) << "at " << at;
  }
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(out, expected);
}

// The whole path from the gateway exchange to sealed frames, as viewer and host run it.
TEST(PSCE2EHandshake, RootFromTheGatewayExchange) {
  // Two separate stores stand for the two devices; they share only the request and the
  // acknowledgement passed between them.
  SessionE2EStore viewerStore, hostStore;
  JSONValue::Object request{{"kind", "session.init"},
                            {"sessionId", 31},
                            {"srcUniqueId", 111222333},
                            {"destUniqueId", 444555666},
                            {"pskHex", std::string(64, 'c')}};
  ASSERT_TRUE(viewerStore.offer(request, 111222333).has_value());
  // The host accepts the request only under its own id and with a list of keys it knows, which
  // here contains the one in the request.
  ASSERT_TRUE(hostStore.accept(request, 444555666, std::vector<std::string>{std::string(64, 'c')}).has_value());
  // Source and destination are swapped, because the acknowledgement travels from the host back to
  // the viewer.
  JSONValue::Object ack{{"kind", "session.init.ack"}, {"sessionId", 31}, {"srcUniqueId", 444555666},
                        {"destUniqueId", 111222333}};
  ASSERT_TRUE(hostStore.ack(ack).has_value());
  ASSERT_TRUE(viewerStore.finish(ack).has_value());

  // Each side takes the secret from its own store under the same session number. If the two
  // differed, the host would refuse the viewer's reply below.
  auto host = *PSCE2EHandshake::create(asText(hostStore.secret(31, true)), true);
  auto viewer = *PSCE2EHandshake::create(asText(viewerStore.secret(31, false)), false);
  const Bytes reply = std::get<Send>(viewer.append(*host.start())->front()).bytes;
  auto hostActions = *host.append(reply);
  // The host produced two actions, its proof and then its cipher. The viewer has nothing more to
  // send, so its only action is the cipher.
  auto viewerActions = *viewer.append(std::get<Send>(hostActions[0]).bytes);
  auto hostCipher = std::get<Established>(hostActions[1]).cipher;
  auto viewerCipher = std::get<Established>(viewerActions[0]).cipher;
  const Bytes sealed = *viewerCipher->seal(frame(PSCMessageType::hello, 1, 20));
  EXPECT_EQ(PSCE2EStreamDecoder(hostCipher).append(sealed), frame(PSCMessageType::hello, 1, 20));
}

// The blocking form over a real socket pair, one thread per side.
TEST(PSCTCPAead, NegotiateOverBlockingSockets) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A side that never answers fails the read instead of hanging the test.
  const timeval limit{10, 0};
  for (int fd : fds) ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  const auto readFrom = [](int fd) {
    return [fd](std::size_t count) -> std::expected<Bytes, SessionE2EError> {
      Bytes out(count);
      std::size_t got = 0;
      // A stream socket may return fewer bytes than asked for, so the loop goes on until the count
      // is reached. End of stream, timeout and error all arrive as n <= 0 and become a failure.
      while (got < count) {
        const ssize_t n = ::read(fd, out.data() + got, count - got);
        if (n <= 0) return std::unexpected(SessionE2EError::sessionFailed);
        got += static_cast<std::size_t>(n);
      }
      return out;
    };
  };
  const auto writeTo = [](int fd) {
    return [fd](ByteView bytes) -> std::expected<void, SessionE2EError> {
      // One write is expected to take the whole message, and a short write counts as a failure.
      // The handshake messages are at most 64 bytes.
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return std::unexpected(SessionE2EError::sessionFailed);
      }
      return {};
    };
  };
  std::expected<std::shared_ptr<PSCTCPAead>, SessionE2EError> hostResult = std::unexpected(SessionE2EError::sessionFailed);
  // Each negotiate call blocks until the peer answers, so the two sides cannot run one after the
  // other in a single thread.
  std::thread hostThread([&] { hostResult = PSCTCPAead::negotiate(kRoot, true, readFrom(fds[0]), writeTo(fds[0])); });
  auto viewerResult = PSCTCPAead::negotiate(kRoot, false, readFrom(fds[1]), writeTo(fds[1]));
  // The other thread writes hostResult without a lock, so it may be read only after the join.
  hostThread.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(hostResult.has_value());
  ASSERT_TRUE(viewerResult.has_value());
  const Bytes sealed = *(*hostResult)->encode(PSCMessageType::welcome, 0, 0, 1, Bytes(28, 7));
  EXPECT_EQ(PSCE2EStreamDecoder(*viewerResult).append(sealed), frame(PSCMessageType::welcome, 1, 28, 7));
}

}  // namespace
}  // namespace velmora
