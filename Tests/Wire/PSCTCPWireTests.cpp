/*
 * Follows messages through the TCP transport: encode turns a message into a 12-byte header and a
 * body, the stream decoder cuts messages out of arbitrary chunks, and the reassembler joins
 * fragments channel by channel. The two receiving stages treat errors differently. A decoder
 * failure is permanent until reset, because the position in the stream is no longer known to be
 * good, while the reassembler refuses one message and keeps what it already holds. The last test
 * reads the welcome body, where some bad values are refused and others replaced.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Wire/PSCTCPReassembler.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {
namespace {

constexpr std::uint16_t kFragment = PSCTCPWire::fragment;
constexpr std::uint16_t kFirst = PSCTCPWire::first;
constexpr std::uint16_t kLast = PSCTCPWire::last;

// A refused message fails the test here but still returns empty bytes, since a nonfatal check does
// not leave the function.
Bytes frame(const PSCTCPMessage& message) {
  auto bytes = PSCTCPWire::encode(message);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// Writes a bare header without going through encode, which would refuse the bad channels, types
// and lengths that the decoder tests need.
Bytes header(std::uint8_t type, std::uint8_t channel, std::uint32_t length) {
  ByteWriter w;
  w.u8(type).u8(channel).u16(0).u32(length).u32(1);
  return w.take();
}

TEST(PSCTCPWireEncode, WritesLittleEndianHeaderThenBody) {
  PSCTCPMessage message{0x22, 0, 0x1234, 0x0A0B0C0D, {0xAA, 0xBB}};
  // Flags 0x1234 become 34 12, the body length 2 becomes 02 00 00 00, and the sequence follows as
  // 0D 0C 0B 0A.
  EXPECT_EQ(frame(message), (Bytes{0x22, 0x00, 0x34, 0x12, 0x02, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0xAA, 0xBB}));
}

TEST(PSCTCPWireEncode, RefusesChannelTypeAndSizeInThatOrder) {
  // Type 0x13 is unknown as well, so this result shows that the channel is checked first; the next
  // line repairs the channel and gets the type error.
  EXPECT_EQ(PSCTCPWire::encode({0x13, 4, 0, 0, {}}).error(), PSCTCPWireError::invalidChannel);
  EXPECT_EQ(PSCTCPWire::encode({0x13, 3, 0, 0, {}}).error(), PSCTCPWireError::unknownType);
  EXPECT_EQ(PSCTCPWire::encode({0x10, 1, 0, 0, Bytes(PSCTCPWire::maxBodySize + 1)}).error(),
            PSCTCPWireError::payloadTooLarge);
  EXPECT_TRUE(PSCTCPWire::encode({0x10, 1, 0, 0, Bytes(PSCTCPWire::maxBodySize)}).has_value());
}

TEST(PSCTCPWireEncode, KnowsExactlyThirtyTypesAndAcceptsEmptyBodiesForEach) {
  std::size_t known = 0;
  // The counter is an int because an eight-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int type = 0; type < 256; ++type) {
    if (!PSCTCPWire::isKnownType(static_cast<std::uint8_t>(type))) continue;
    ++known;
    PSCTCPStreamDecoder decoder;
    auto out = decoder.append(frame({static_cast<std::uint8_t>(type), 2, 0, 9, {}}));
    ASSERT_TRUE(out.has_value()) << type;
    EXPECT_EQ(out->size(), 1u);
  }
  EXPECT_EQ(known, PSCTCPWire::knownTypeCount);
  for (std::uint8_t type : {0x00, 0x04, 0x0F, 0x13, 0x1F, 0x36, 0xEF, 0xF2, 0xFF}) {
    EXPECT_FALSE(PSCTCPWire::isKnownType(type)) << int(type);
  }
}

// Three frames of different channels and sizes, the last a large one.
std::vector<PSCTCPMessage> sampleMessages() {
  Bytes big(3000);
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a lost or shifted byte
  // shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The four frames take 38, 18, 3012 and 12 bytes, 3080 in all. The last has no body, so the
  // decoder must deliver it as soon as its header is complete.
  return {
      {0x01, 0, 0, 1, Bytes(26, 0x11)},
      {0x12, 3, 0, 2, {5, 4, 0, 2, 0, 1}},
      {0x10, 1, 3, 3, big},
      {0x24, 0, 0, 4, {}},
  };
}

Bytes concatFrames(const std::vector<PSCTCPMessage>& messages) {
  Bytes stream;
  for (const auto& m : messages) {
    auto f = frame(m);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

TEST(PSCTCPStreamDecoder, SameMessagesWholeByteByByteAndSplitAtEveryPosition) {
  const auto messages = sampleMessages();
  const Bytes stream = concatFrames(messages);

  PSCTCPStreamDecoder whole;
  EXPECT_EQ(whole.append(stream).value(), messages);
  EXPECT_EQ(whole.pendingBytes(), 0u);

  PSCTCPStreamDecoder bytewise;
  std::vector<PSCTCPMessage> got;
  for (auto byte : stream) {
    auto out = bytewise.append(ByteView(&byte, 1));
    ASSERT_TRUE(out.has_value());
    got.insert(got.end(), out->begin(), out->end());
    // The largest frame has 3012 bytes and is cut out when its last byte arrives, so at most 3011
    // bytes may be left waiting.
    EXPECT_LT(bytewise.pendingBytes(), PSCTCPWire::headerSize + 3000);
  }
  EXPECT_EQ(got, messages);

  // Both ends are included: at 0 and at the full size, one of the two appended pieces is empty.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    PSCTCPStreamDecoder decoder;
    auto a = decoder.append(ByteView(stream).first(split));
    auto b = decoder.append(ByteView(stream).subspan(split));
    ASSERT_TRUE(a.has_value() && b.has_value()) << split;
    a->insert(a->end(), b->begin(), b->end());
    ASSERT_EQ(*a, messages) << split;
  }
}

TEST(PSCTCPStreamDecoder, BadChannelFailsAtOnceAndStaysFailedUntilReset) {
  PSCTCPStreamDecoder decoder;
  // The header announces 100 body bytes that do not arrive; the channel error comes without
  // waiting for them.
  EXPECT_EQ(decoder.append(header(0x10, 4, 100)).error(), PSCTCPWireError::invalidChannel);
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(decoder.pendingBytes(), 0u);
  // The frame is good, but a failed decoder does not try to find its place in the stream again.
  // Only reset makes it usable.
  EXPECT_EQ(decoder.append(frame({0x01, 0, 0, 1, {}})).error(), PSCTCPWireError::decoderFailed);
  decoder.reset();
  EXPECT_EQ(decoder.append(frame({0x01, 0, 0, 1, {}}))->size(), 1u);
}

TEST(PSCTCPStreamDecoder, AnnouncedLengthLimitIsCheckedBeforeTheBody) {
  PSCTCPStreamDecoder waiting;
  // The largest allowed length is accepted and the header kept while the body is awaited. One byte
  // more is refused from the header alone, before a body of that size has to be buffered.
  auto out = waiting.append(header(0x10, 1, PSCTCPWire::maxBodySize));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(waiting.pendingBytes(), PSCTCPWire::headerSize);

  PSCTCPStreamDecoder refusing;
  EXPECT_EQ(refusing.append(header(0x10, 1, PSCTCPWire::maxBodySize + 1)).error(), PSCTCPWireError::payloadTooLarge);
}

TEST(PSCTCPStreamDecoder, FullSizeBodyArrivesAsOneMessage) {
  PSCTCPStreamDecoder decoder;
  PSCTCPMessage message{0x10, 1, 1, 5, Bytes(PSCTCPWire::maxBodySize, 0x5A)};
  auto out = decoder.append(frame(message));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front(), message);
}

TEST(PSCTCPStreamDecoder, UnknownTypeFailsOnlyOnceItsBodyIsComplete) {
  PSCTCPStreamDecoder decoder;
  const Bytes bad = frame({0x10, 0, 0, 1, {1, 2, 3}});
  Bytes unknown = bad;
  // The type is patched after encoding because encode refuses 0x13. The frame has 15 bytes, so the
  // first 14 give no error and the last one does.
  unknown[0] = 0x13;
  EXPECT_TRUE(decoder.append(ByteView(unknown).first(14))->empty());
  EXPECT_EQ(decoder.append(ByteView(unknown).subspan(14)).error(), PSCTCPWireError::unknownType);
}

TEST(PSCTCPStreamDecoder, FailureDiscardsMessagesCutInTheSameCall) {
  PSCTCPStreamDecoder decoder;
  Bytes stream = frame({0x01, 0, 0, 1, {}});
  auto bad = header(0x13, 0, 0);
  stream.insert(stream.end(), bad.begin(), bad.end());
  // The first message was complete, but the call returns either messages or an error, so it is not
  // delivered.
  EXPECT_EQ(decoder.append(stream).error(), PSCTCPWireError::unknownType);
}

// Builds one fragment; own stands for the message's own flag bits, which have to survive joining.
// The cast is needed because the bitwise operators yield int, and braces do not allow narrowing.
PSCTCPMessage fragment(std::uint8_t channel, std::uint16_t bits, Bytes body, std::uint32_t sequence = 1,
                       std::uint8_t type = 0x10, std::uint16_t own = 1) {
  return {type, channel, static_cast<std::uint16_t>(kFragment | bits | own), sequence, std::move(body)};
}

TEST(PSCTCPReassembler, PassesWholeMessagesAndJoinsInterleavedChannels) {
  PSCTCPReassembler r;
  PSCTCPMessage plain{0x22, 0, 0, 3, {1}};
  EXPECT_EQ(r.accept(plain).value(), plain);

  // The outer result says whether the fragment was accepted, and the inner optional stays empty
  // until the last fragment completes the message.
  EXPECT_FALSE(r.accept(fragment(1, kFirst, {1, 2}, 10))->has_value());
  EXPECT_FALSE(r.accept(fragment(2, kFirst, {7}, 20, 0x11))->has_value());
  auto one = r.accept(fragment(1, kLast, {3}, 10));
  auto two = r.accept(fragment(2, kLast, {8, 9}, 20, 0x11));
  ASSERT_TRUE(one.has_value() && one->has_value());
  ASSERT_TRUE(two.has_value() && two->has_value());
  // The fragment bits are gone from the joined flags; only the message's own 1 is left.
  EXPECT_EQ(**one, (PSCTCPMessage{0x10, 1, 1, 10, {1, 2, 3}}));
  EXPECT_EQ(**two, (PSCTCPMessage{0x11, 2, 1, 20, {7, 8, 9}}));
  EXPECT_EQ(r.openAssemblies(), 0u);

  // A fragment may be first and last at once and then completes immediately.
  auto single = r.accept(fragment(3, kFirst | kLast, {4}, 30));
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_EQ((*single)->flags, 1);
}

TEST(PSCTCPReassembler, RefusesBrokenSequencesAndKeepsTheOpenAssembly) {
  struct Case {
    const char* name;
    PSCTCPMessage next;
    PSCTCPWireError error;
  };
  // Fragment bits of 0 mean a middle piece. Type, sequence and the message's own flags must equal
  // those of the first fragment.
  const std::vector<Case> cases = {
      {"whole message mid-assembly", {0x10, 1, 1, 1, {}}, PSCTCPWireError::unfinishedFragment},
      {"second first fragment", fragment(1, kFirst, {}), PSCTCPWireError::overlappingFragment},
      {"other type", fragment(1, 0, {}, 1, 0x11), PSCTCPWireError::fragmentLineageMismatch},
      {"other sequence", fragment(1, 0, {}, 2), PSCTCPWireError::fragmentLineageMismatch},
      {"other keyframe bit", fragment(1, 0, {}, 1, 0x10, 0), PSCTCPWireError::fragmentLineageMismatch},
  };
  for (const auto& c : cases) {
    PSCTCPReassembler r;
    ASSERT_TRUE(r.accept(fragment(1, kFirst, {1, 2})).has_value());
    EXPECT_EQ(r.accept(c.next).error(), c.error) << c.name;
    EXPECT_EQ(r.openAssemblies(), 1u) << c.name;
    // Finishing with exactly 1, 2, 3 shows that the refused message neither closed the assembly
    // nor added to it.
    auto done = r.accept(fragment(1, kLast, {3}));
    ASSERT_TRUE(done.has_value() && done->has_value()) << c.name;
    EXPECT_EQ((*done)->body, (Bytes{1, 2, 3})) << c.name;
  }

  PSCTCPReassembler orphan;
  EXPECT_EQ(orphan.accept(fragment(1, kLast, {1})).error(), PSCTCPWireError::fragmentWithoutFirst);
  EXPECT_EQ(orphan.accept(fragment(1, 0, {1})).error(), PSCTCPWireError::fragmentWithoutFirst);
}

TEST(PSCTCPReassembler, HoldsSixteenMebibytesPerMessageAndThirtyTwoInAll) {
  const std::size_t mib16 = PSCTCPWire::maxBodySize;
  PSCTCPReassembler r;
  ASSERT_TRUE(r.accept(fragment(1, kFirst, Bytes(mib16 - 1))).has_value());
  // One byte below the limit plus two would exceed it. The refused piece adds nothing, so the
  // single byte on the next line still fits and fills the message exactly.
  EXPECT_EQ(r.accept(fragment(1, 0, Bytes(2))).error(), PSCTCPWireError::fragmentLimit);
  ASSERT_TRUE(r.accept(fragment(1, 0, Bytes(1))).has_value());
  ASSERT_TRUE(r.accept(fragment(2, kFirst, Bytes(mib16), 1, 0x11)).has_value());
  EXPECT_EQ(r.bufferedBytes(), 2 * mib16);

  // Channel 3 holds nothing yet, so it is the total across channels that is exhausted. The refused
  // first fragment opens no assembly.
  EXPECT_EQ(r.accept(fragment(3, kFirst, Bytes(1), 1, 0x12)).error(), PSCTCPWireError::fragmentLimit);
  EXPECT_EQ(r.openAssemblies(), 2u);
  // An empty fragment adds nothing and still fits.
  EXPECT_TRUE(r.accept(fragment(3, kFirst, {}, 1, 0x12)).has_value());
  auto done = r.accept(fragment(1, kLast, {}));
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->body.size(), mib16);
}

Bytes welcomeBody(std::uint8_t kind, std::uint8_t revision, std::uint32_t epoch, std::uint32_t width,
                  std::uint32_t height, std::uint8_t codec, std::uint32_t captureWidth, std::uint32_t captureHeight) {
  // The fillers 0xFFFF and 9 are nonzero, so accepted rows show that the reader ignores those
  // fields.
  ByteWriter w;
  w.u8(kind).u8(revision).u16(0xFFFF).u32(epoch).u32(width).u32(height).u8(codec).u8(9).u16(9);
  w.u32(captureWidth).u32(captureHeight);
  return w.take();
}

TEST(PSCTCPWireWelcome, GeometryTable) {
  using W = PSCTCPWire::Welcome;
  struct Case {
    const char* name;
    Bytes body;
    std::optional<W> expected;
  };
  // A bad encoded size refuses the welcome, but a bad capture dimension falls back to the encoded
  // one, each side separately: capture 0x1440 with 1280x720 becomes 1280x1440.
  const std::vector<Case> cases = {
      {"revision 3", welcomeBody(2, 3, 7, 1280, 720, 1, 2560, 1440), W{7, 1280, 720, 1, 2560, 1440}},
      {"revision 1", welcomeBody(2, 1, 7, 1, 1, 0, 7680, 4320), W{7, 1, 1, 0, 7680, 4320}},
      {"capture width 0", welcomeBody(2, 3, 7, 1280, 720, 0, 0, 1440), W{7, 1280, 720, 0, 1280, 1440}},
      {"capture out of range", welcomeBody(2, 3, 7, 1280, 720, 0, 7681, 4321), W{7, 1280, 720, 0, 1280, 720}},
      {"revision 2", welcomeBody(2, 2, 7, 1280, 720, 0, 1280, 720), std::nullopt},
      {"kind 1", welcomeBody(1, 3, 7, 1280, 720, 0, 1280, 720), std::nullopt},
      {"epoch 0", welcomeBody(2, 3, 0, 1280, 720, 0, 1280, 720), std::nullopt},
      {"width 0", welcomeBody(2, 3, 7, 0, 720, 0, 1280, 720), std::nullopt},
      {"width 7681", welcomeBody(2, 3, 7, 7681, 720, 0, 1280, 720), std::nullopt},
      {"height 4321", welcomeBody(2, 3, 7, 1280, 4321, 0, 1280, 720), std::nullopt},
      {"codec 2", welcomeBody(2, 3, 7, 1280, 720, 2, 1280, 720), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = PSCTCPWire::welcome({0x02, 0, 0, 0, c.body});
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error(), PSCTCPWireError::invalidWelcome) << c.name;
    }
  }

  const Bytes good = welcomeBody(2, 3, 7, 1280, 720, 1, 1280, 720);
  EXPECT_TRUE(PSCTCPWire::welcome({0x02, 0, 0x55, 0, good}).has_value());  // flags are the transport's
  EXPECT_FALSE(PSCTCPWire::welcome({0x02, 1, 0, 0, good}).has_value());
  EXPECT_FALSE(PSCTCPWire::welcome({0x10, 0, 0, 0, good}).has_value());
  Bytes longer = good;
  // The length must be exactly 28 bytes; one more or one less is refused.
  longer.push_back(0);
  EXPECT_FALSE(PSCTCPWire::welcome({0x02, 0, 0, 0, longer}).has_value());
  EXPECT_FALSE(PSCTCPWire::welcome({0x02, 0, 0, 0, Bytes(good.begin(), good.end() - 1)}).has_value());
}

}  // namespace
}  // namespace velmora
