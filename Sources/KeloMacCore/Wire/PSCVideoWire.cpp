/*
 * Turns a video message into an access unit whose data begins with an Annex B start code. parse
 * checks the message, the codec and the body size before it reads the 16-byte body header.
 * hasAnnexBPrefix then decides whether a start code must be added, and containsRandomAccessNAL can
 * mark a keyframe that the flags do not announce.
 */
#include "KeloMacCore/Wire/PSCVideoWire.hpp"

namespace velmora {

std::string_view toString(PSCVideoError error) {
  switch (error) {
    case PSCVideoError::wrongMessage: return "wrongMessage";
    case PSCVideoError::malformedHeader: return "malformedHeader";
    case PSCVideoError::emptyFrame: return "emptyFrame";
    case PSCVideoError::frameSizeMismatch: return "frameSizeMismatch";
    case PSCVideoError::unsupportedCodec: return "unsupportedCodec";
  }
  return "unknown";
}

bool PSCVideoWire::hasAnnexBPrefix(ByteView p) {
  // Two or more zero bytes, then 01. Extra leading zeros are valid Annex B (the splitter and
  // the host's writer accept them); putting another start code in front would break the unit.
  std::size_t zeros = 0;
  while (zeros < p.size() && p[zeros] == 0) ++zeros;
  return zeros >= 2 && zeros < p.size() && p[zeros] == 1;
}

bool PSCVideoWire::containsRandomAccessNAL(ByteView p, std::uint8_t codec) {
  const std::size_t n = p.size();
  std::size_t i = 0;
  // The bound leaves room for the NAL header byte after a three-byte start code; the four-byte
  // form needs one byte more and tests for it.
  while (i + 3 < n) {
    std::size_t h = 0;
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      h = i + 3;
    } else if (i + 4 < n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) {
      h = i + 4;
    } else {
      ++i;
      continue;
    }
    const std::uint8_t b = p[h];
    // H.264 keeps the type in the low five bits, so 0x65 gives 5. HEVC keeps it in bits 1 to 6, so
    // 0x26 gives 19, inside 16 to 21.
    if (codec == 0 && (b & 0x1F) == 5) return true;
    if (codec == 1) {
      const int type = (b >> 1) & 0x3F;
      if (type >= 16 && type <= 21) return true;
    }
    i = h + 1;
  }
  return false;
}

std::expected<PSCVideoAccessUnit, PSCVideoError> PSCVideoWire::parse(const PSCTCPMessage& message,
                                                                     std::uint8_t codec) {
  if (message.type != messageType || message.channel != videoChannel) {
    return std::unexpected(PSCVideoError::wrongMessage);
  }
  const auto videoCodecValue = videoCodec(codec);
  if (!videoCodecValue) return std::unexpected(PSCVideoError::unsupportedCodec);
  if (message.body.size() < bodyHeaderSize) return std::unexpected(PSCVideoError::malformedHeader);

  ByteReader reader(message.body);
  // The three reads take 8 + 4 + 4 bytes, which the size check above guarantees, so they are
  // dereferenced directly.
  const auto captureTimestamp = *reader.u64();
  const auto encodeMicroseconds = *reader.u32();
  const auto length = *reader.u32();
  if (length == 0) return std::unexpected(PSCVideoError::emptyFrame);
  // A body of 116 bytes must announce 100. The subtraction cannot wrap because the body has at
  // least 16 bytes.
  if (length != message.body.size() - bodyHeaderSize) return std::unexpected(PSCVideoError::frameSizeMismatch);

  const ByteView payload = reader.rest();
  PSCVideoAccessUnit unit;
  unit.captureTimestamp = captureTimestamp;
  unit.encodeMicroseconds = encodeMicroseconds;
  unit.sequence = message.sequence;
  unit.codec = *videoCodecValue;
  // Some senders put raw NAL bytes without a start code; the decoder path needs one.
  if (!hasAnnexBPrefix(payload)) {
    unit.annexB.reserve(payload.size() + 4);
    unit.annexB = {0, 0, 0, 1};
  }
  unit.annexB.insert(unit.annexB.end(), payload.begin(), payload.end());
  // The scan runs on unit.annexB, not on payload: a raw NAL is found only once its start code is
  // in front.
  unit.keyframe = (message.flags & keyframeFlag) != 0 || containsRandomAccessNAL(unit.annexB, codec);
  return unit;
}

}  // namespace velmora
