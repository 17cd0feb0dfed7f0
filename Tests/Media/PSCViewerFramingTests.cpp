/*
 * Checks how messages become frames and how received bytes become messages again, both in the
 * clear and sealed with a cipher. Outgoing messages go through frame, which numbers them per
 * channel. Incoming bytes go through open, which yields the frames complete so far, and each of
 * these through reassemble, which yields a message once its last fragment is in. Two ciphers made
 * from one secret play the two ends, and errors are compared by their exact text.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Media/PSCViewerFraming.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {
namespace {

// Both ends of one socket's cipher.
struct CipherPair {
  std::shared_ptr<PSCTCPAead> viewer, host;
};

// The flag picks the end. The two need the same secret and opposite flags to open each other's
// frames.
CipherPair ciphers() {
  const Bytes secret(PSCTCPAead::secretSize, 0x5A);
  return {*PSCTCPAead::fromSecret(secret, false), *PSCTCPAead::fromSecret(secret, true)};
}

Bytes plainFrame(PSCTCPMessage message) { return *PSCTCPWire::encode(message); }

// What the host would write: the frame, sealed when it has a cipher.
Bytes hostFrame(const std::shared_ptr<PSCTCPAead>& cipher, PSCTCPMessage message) {
  // The whole encoded frame is sealed, header included, so a reader has to open it before it can
  // tell the channel or the type.
  Bytes plain = plainFrame(std::move(message));
  return cipher ? *cipher->seal(plain) : plain;
}

// Feeds `bytes` in chunks of `size` and collects the whole messages.
std::expected<std::vector<PSCTCPMessage>, std::string> receive(PSCViewerFraming& framing, const Bytes& bytes,
                                                               std::size_t size) {
  std::vector<PSCTCPMessage> whole;
  // The last chunk takes what is left: 32 bytes in chunks of 13 come as 13, 13 and 6.
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    const auto chunk = ByteView(bytes).subspan(at, std::min(size, bytes.size() - at));
    auto frames = framing.open(chunk);
    if (!frames) return std::unexpected(frames.error());
    for (auto& frame : *frames) {
      auto message = framing.reassemble(std::move(frame));
      if (!message) return std::unexpected(message.error());
      // Two layers: the outer one is an error, which ends the reading, and the inner one is empty
      // while a fragmented message still lacks its tail.
      if (*message) whole.push_back(std::move(**message));
    }
  }
  return whole;
}

TEST(PSCViewerFraming, EachChannelCountsItsOwnSequenceAndAFailedFrameTakesNone) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    const auto pair = ciphers();
    PSCViewerFraming framing(sealed ? pair.viewer : nullptr);
    EXPECT_EQ(framing.sealed(), sealed);
    // The same class reads for the host, given the host's end of the cipher.
    PSCViewerFraming host(sealed ? pair.host : nullptr);

    Bytes written;
    const auto send = [&](std::uint8_t type, std::uint8_t channel, Bytes body) {
      auto frame = framing.frame(type, channel, std::move(body));
      ASSERT_TRUE(frame) << frame.error().reason;
      written.insert(written.end(), frame->begin(), frame->end());
    };
    send(PSCMessageType::hello, PSCChannel::control, Bytes{1});
    send(PSCMessageType::input, PSCChannel::input, Bytes{2});
    // One byte over the limit. Had the refused frame taken a number, the ready after it would
    // carry 2 on the control channel instead of 1.
    auto tooLarge = framing.frame(PSCMessageType::clipboard, PSCChannel::control, Bytes(PSCTCPWire::maxBodySize + 1));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().code, pscErrorCode(PSCTCPWireError::payloadTooLarge));
    EXPECT_EQ(tooLarge.error().reason, "encode: payloadTooLarge");
    send(PSCMessageType::ready, PSCChannel::control, Bytes{3});
    send(PSCMessageType::input, PSCChannel::input, Bytes{4});

    // The host reads them back in order, each channel counting from 0.
    auto read = receive(host, written, written.size());
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 4u);
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> expected = {
        {PSCChannel::control, 0}, {PSCChannel::input, 0}, {PSCChannel::control, 1}, {PSCChannel::input, 1}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*read)[i].channel, expected[i].first);
      EXPECT_EQ((*read)[i].sequence, expected[i].second);
      // The bodies were numbered 1 to 4 as they were sent, so this proves the order across
      // channels as well as within each.
      EXPECT_EQ((*read)[i].body, Bytes{static_cast<std::uint8_t>(i + 1)});
    }
  }
}

TEST(PSCViewerFraming, ReceivedFramesComeWholeHoweverTheBytesAreCut) {
  // A welcome, then a message in two fragments with a ping between them on another channel.
  const PSCTCPMessage welcome{PSCMessageType::welcome, PSCChannel::control, 0, 0, Bytes(28, 1)};
  // Head and tail share sequence 7 on the audio channel, while the ping between them has its own
  // place on the control channel and must not break the fragment off.
  const PSCTCPMessage head{PSCMessageType::audio, PSCChannel::audio,
                           PSCTCPWire::fragment | PSCTCPWire::first, 7, Bytes(300, 2)};
  const PSCTCPMessage ping{PSCMessageType::probe, PSCChannel::control, 0, 1, Bytes(8, 3)};
  const PSCTCPMessage tail{PSCMessageType::audio, PSCChannel::audio,
                           PSCTCPWire::fragment | PSCTCPWire::last, 7, Bytes(5, 4)};
  for (const bool sealed : {false, true}) {
    // Chunks of 1 cut inside each header, 13 cuts at uneven places, and 100,000 exceeds the whole
    // stream, so that one chunk holds several frames.
    for (const std::size_t size : {std::size_t{1}, std::size_t{13}, std::size_t{100'000}}) {
      SCOPED_TRACE(std::string(sealed ? "sealed" : "plain") + ", chunks of " + std::to_string(size));
      const auto pair = ciphers();
      const auto hostCipher = sealed ? pair.host : nullptr;
      Bytes stream;
      for (const auto& message : {welcome, head, ping, tail}) {
        const Bytes frame = hostFrame(hostCipher, message);
        stream.insert(stream.end(), frame.begin(), frame.end());
      }
      PSCViewerFraming framing(sealed ? pair.viewer : nullptr);
      auto read = receive(framing, stream, size);
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->size(), 3u);
      EXPECT_EQ((*read)[0], welcome);
      // The ping overtakes the audio message, which is whole only when its tail arrives; its body
      // is then 300 + 5 bytes.
      EXPECT_EQ((*read)[1], ping);
      EXPECT_EQ((*read)[2].type, PSCMessageType::audio);
      EXPECT_EQ((*read)[2].body.size(), 305u);
    }
  }
}

TEST(PSCViewerFraming, WhatCannotBeReadEndsTheAttemptAsAProtocolFault) {
  const auto pair = ciphers();
  struct Case {
    const char* what;
    bool sealed;
    Bytes bytes;
    std::string reason;
  };
  Bytes tampered = hostFrame(pair.host, {PSCMessageType::probe, PSCChannel::control, 0, 0, Bytes(8, 0)});
  // One flipped bit is enough, since authentication covers the sealed bytes and their tag.
  tampered.back() ^= 1;
  Bytes badChannel = plainFrame({PSCMessageType::probe, PSCChannel::control, 0, 0, Bytes(8, 0)});
  // The second byte of a plain frame is its channel. The frame is left unsealed so that the
  // channel check is reached and not the cipher's.
  badChannel[1] = 9;
  const Case cases[] = {
      {"a frame that does not open", true, tampered, "protocol: authenticationFailed"},
      {"a channel that does not exist", false, badChannel, "protocol: invalidChannel"},
      {"a tail without its head", false,
       plainFrame({PSCMessageType::audio, PSCChannel::audio, PSCTCPWire::fragment | PSCTCPWire::last, 1, Bytes{1}}),
       "protocol: fragmentWithoutFirst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new viewer end still matches the host end that sealed the frame, because the secret is
    // constant, so the failure comes from the flipped bit and not from a wrong key.
    PSCViewerFraming framing(c.sealed ? ciphers().viewer : nullptr);
    auto read = receive(framing, c.bytes, c.bytes.size());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.reason);
  }
}

TEST(PSCViewerFraming, AClosedCipherSealsNothingMore) {
  const auto pair = ciphers();
  PSCViewerFraming framing(pair.viewer);
  ASSERT_TRUE(framing.frame(PSCMessageType::ready, PSCChannel::control, Bytes{1}));
  // Closing leaves the framing usable but its cipher spent: the same call that has just worked now
  // returns an error, with the code and an "encode:" reason, and no frame goes out in the clear
  // instead.
  framing.close();
  auto after = framing.frame(PSCMessageType::ready, PSCChannel::control, Bytes{1});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, pscErrorCode(SessionE2EError::counterExhausted));
  EXPECT_EQ(after.error().reason, "encode: counterExhausted");
}

}  // namespace
}  // namespace velmora
