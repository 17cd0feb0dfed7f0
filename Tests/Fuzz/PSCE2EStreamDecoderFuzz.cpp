// The sealed stream decoder as the receiving end of a media socket runs it. A first byte with the
// low bit clear feeds the rest as received bytes: nothing random ever opens, and what the decoder
// holds stays within one frame. Otherwise the rest is a script of frames sealed by the real
// sender, one byte possibly changed, delivered in pieces: the plain frames come back exactly, and
// a change yields at most the frames before it.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"

using namespace velmora;

namespace {

constexpr std::size_t kMaxFrame = PSCTCPAead::headerSize + PSCTCPAead::overhead + PSCTCPAead::maxBody;

std::shared_ptr<PSCTCPAead> cipher(bool host) {
  const std::array<std::uint8_t, PSCTCPAead::secretSize> secret{0x5f, 0x1e, 0x0c, 0x2d, 0x3b, 0x4a, 0x69, 0x78};
  return PSCTCPAead::fromSecret(secret, host).value();
}

// Appends one piece and checks what the decoder holds afterwards.
struct Receiver {
  std::shared_ptr<PSCTCPAead> crypto = cipher(false);
  PSCE2EStreamDecoder decoder{crypto};
  Bytes plain;
  bool failed = false;

  bool feed(ByteView piece) {
    // A failed append leaves the output as it was (its content is checked against what was sent).
    const std::size_t before = plain.size();
    auto appended = decoder.append(piece, plain);
    if (!appended) {
      FUZZ_CHECK(plain.size() == before);
      FUZZ_CHECK(crypto->failed());
      FUZZ_CHECK(decoder.append(piece, plain).error() == SessionE2EError::sessionFailed);
      FUZZ_CHECK(plain.size() == before);
      failed = true;
      return false;
    }
    FUZZ_CHECK(!crypto->failed());
    FUZZ_CHECK(decoder.pendingBytes() < kMaxFrame);
    FUZZ_CHECK(decoder.bufferedBytes() <= PSCE2EStreamDecoder::compactThreshold + kMaxFrame);
    return true;
  }
};

void receivedBytes(fuzz::Script& script) {
  Receiver receiver;
  const std::size_t maxPiece = 1 + script.u8() * 17u;
  // Piece sizes come from the bytes themselves, as a socket's reads would cut them.
  const ByteView bytes = script.rest();
  fuzz::Script sizes(bytes);
  fuzz::inPieces(bytes, sizes, maxPiece, [&](ByteView piece) { return receiver.feed(piece); });
  // Opening needs the key: random bytes never yield a frame.
  FUZZ_CHECK(receiver.plain.empty());
}

void sealedFrames(fuzz::Script& script) {
  auto sender = cipher(true);
  Bytes stream, expected;
  std::vector<std::size_t> frameEnds;  // in `stream`, and the matching ends in `expected`
  std::vector<std::size_t> plainEnds;
  const std::size_t count = 1 + script.u8() % 24;
  for (std::size_t i = 0; i < count; ++i) {
    // Bodies up to 64 KiB, so a long script crosses the compaction threshold.
    PSCTCPMessage message{script.u8(), script.u8(), script.u16(), static_cast<std::uint32_t>(i + 1), {}};
    const std::size_t size = script.flag() ? script.u16() : script.u8();
    message.body.assign(size, script.u8());
    FUZZ_CHECK(sender->seal(message, stream).has_value());
    // The sealed layer carries any type and channel; the plain frame is header and body.
    const auto header = PSCTCPAead::header(message.type, message.channel, message.flags,
                                           static_cast<std::uint32_t>(size), message.sequence);
    expected.insert(expected.end(), header.begin(), header.end());
    expected.insert(expected.end(), message.body.begin(), message.body.end());
    frameEnds.push_back(stream.size());
    plainEnds.push_back(expected.size());
  }
  // A changed byte (at a position and by a mask the script picks, when the mask is not 0).
  const std::size_t at = ((script.u16() << 16) | script.u16()) % stream.size();
  const std::uint8_t mask = script.u8();
  stream[at] ^= mask;

  Receiver receiver;
  const std::size_t maxPiece = 1 + script.u16();
  fuzz::inPieces(stream, script, maxPiece, [&](ByteView piece) { return receiver.feed(piece); });

  if (mask == 0) {
    FUZZ_CHECK(!receiver.failed);
    FUZZ_CHECK(receiver.plain == expected);
    FUZZ_CHECK(receiver.decoder.pendingBytes() == 0);
    return;
  }
  // Only whole frames before the changed one come out, exactly as sent: all of them while the
  // decoder still waits for the rest of the changed frame, and on failure those of earlier appends.
  std::size_t intact = 0;
  while (intact < frameEnds.size() && frameEnds[intact] <= at) ++intact;
  const std::size_t prefix = intact == 0 ? 0 : plainEnds[intact - 1];
  FUZZ_CHECK(receiver.failed ? receiver.plain.size() <= prefix : receiver.plain.size() == prefix);
  FUZZ_CHECK(receiver.plain.empty() ||
             std::find(plainEnds.begin(), plainEnds.end(), receiver.plain.size()) != plainEnds.end());
  FUZZ_CHECK(std::equal(receiver.plain.begin(), receiver.plain.end(), expected.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(fuzz::input(data, size));
  if ((script.u8() & 1) == 0) {
    receivedBytes(script);
  } else {
    sealedFrames(script);
  }
  return 0;
}
