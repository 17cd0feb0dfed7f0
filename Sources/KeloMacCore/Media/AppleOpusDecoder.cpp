/*
 * Wraps one libopus decoder whose state carries over from packet to packet, so packets of a stream
 * go through the same object in order. make() fixes the channel count, and decode() rejects a
 * packet with another count before libopus sees it.
 */
#include "KeloMacCore/Media/AppleOpusDecoder.hpp"

#include <opus/opus.h>

namespace velmora {

void AppleOpusDecoder::Deleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

std::expected<AppleOpusDecoder, AppleRemoteAudioError> AppleOpusDecoder::make(int channels) {
  if (channels != 1 && channels != 2) return std::unexpected(AppleRemoteAudioError::unsupported);
  int status = OPUS_OK;
  std::unique_ptr<OpusDecoder, Deleter> decoder(opus_decoder_create(AppleAudioPCMBuffer::sampleRate, channels, &status));
  if (status != OPUS_OK || !decoder) return std::unexpected(AppleRemoteAudioError::unsupported);
  return AppleOpusDecoder(std::move(decoder), channels);
}

std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> AppleOpusDecoder::decode(const AppleRemoteAudioPacket& packet) {
  if (packet.channels != channels_) return std::unexpected(AppleRemoteAudioError::malformed);
  // libopus takes a zero-length payload as a lost packet and synthesises sound for it, so an empty
  // one is refused here.
  if (packet.opus.empty() || packet.opus.size() > AppleRemoteAudioPacket::maxOpusSize) {
    return std::unexpected(AppleRemoteAudioError::decode);
  }
  AppleAudioPCMBuffer buffer;
  buffer.channels = channels_;
  // Room for the longest packet, then cut to what came out: in stereo 11,520 floats shrink to
  // 1,920 for 960 frames.
  buffer.samples.resize(static_cast<std::size_t>(maximumFramesPerPacket) * channels_);
  const int frames = opus_decode_float(decoder_.get(), packet.opus.data(), static_cast<opus_int32>(packet.opus.size()),
                                       buffer.samples.data(), maximumFramesPerPacket, 0);
  if (frames <= 0) return std::unexpected(AppleRemoteAudioError::decode);
  buffer.samples.resize(static_cast<std::size_t>(frames) * channels_);
  return buffer;
}

}  // namespace velmora
