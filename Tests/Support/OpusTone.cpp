/*
 * Encodes a sine tone through one Opus encoder whose state carries over from packet to packet, and
 * lays a packet out as a message body of timestamp, payload size, channel count, a zero byte and
 * the payload.
 */
#include "Support/OpusTone.hpp"

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace velmora::testing {

std::vector<AppleRemoteAudioPacket> opusTonePackets(int channels, int count) {
  int status = 0;
  std::unique_ptr<OpusEncoder, decltype(&opus_encoder_destroy)> encoder(
      opus_encoder_create(48'000, channels, OPUS_APPLICATION_AUDIO, &status), &opus_encoder_destroy);
  if (status != OPUS_OK || !encoder) return {};
  std::vector<AppleRemoteAudioPacket> packets;
  std::vector<float> pcm(960 * static_cast<std::size_t>(channels));
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      // The phase comes from the sample's index in the whole tone, so packet 1 carries on at
      // sample 960, its own timestamp, without a jump.
      const float sample = 0.2f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(p * 960 + i) / 48'000.0f);
      for (int c = 0; c < channels; ++c) pcm[static_cast<std::size_t>(i * channels + c)] = sample;
    }
    std::uint8_t out[4000];
    const int size = opus_encode_float(encoder.get(), pcm.data(), 960, out, sizeof out);
    if (size <= 0) return {};
    packets.push_back({static_cast<std::uint32_t>(p * 960), channels, Bytes(out, out + size)});
  }
  return packets;
}

Bytes audioMessageBody(const AppleRemoteAudioPacket& packet) {
  ByteWriter writer;
  // The 16-bit size field has room for the 4000 bytes opusTonePackets allows a packet.
  writer.u32(packet.timestamp)
      .u16(static_cast<std::uint16_t>(packet.opus.size()))
      .u8(static_cast<std::uint8_t>(packet.channels))
      .u8(0);
  writer.bytes(packet.opus);
  return writer.take();
}

}  // namespace velmora::testing
