/*
 * Checks one audio message body against its eight-byte header and copies the Opus payload out, so
 * a parsed packet no longer depends on the caller's buffer.
 */
#include "KeloMacCore/Media/AppleRemoteAudioPacket.hpp"

namespace velmora {

std::string_view toString(AppleRemoteAudioError error) {
  switch (error) {
    case AppleRemoteAudioError::malformed: return "malformed";
    case AppleRemoteAudioError::unsupported: return "unsupported";
    case AppleRemoteAudioError::decode: return "decode";
    case AppleRemoteAudioError::playback: return "playback";
  }
  return "unknown";
}

std::expected<AppleRemoteAudioPacket, AppleRemoteAudioError> AppleRemoteAudioPacket::parse(ByteView body) {
  const auto malformed = std::unexpected(AppleRemoteAudioError::malformed);
  if (body.size() < headerSize + 1 || body.size() > headerSize + maxOpusSize) return malformed;
  ByteReader r(body);
  // The size check above guarantees all eight header bytes, so these reads can be dereferenced
  // directly.
  const auto timestamp = *r.u32();
  const auto length = *r.u16();
  const auto channels = *r.u8();
  const auto reserved = *r.u8();
  // The stated length must match exactly: a 108-byte body has to say 100, and short or trailing
  // data is malformed.
  if (length == 0 || length > maxOpusSize || length != body.size() - headerSize) return malformed;
  if ((channels != 1 && channels != 2) || reserved != 0) return malformed;
  const auto opus = r.rest();
  return AppleRemoteAudioPacket{timestamp, channels, Bytes(opus.begin(), opus.end())};
}

}  // namespace velmora
