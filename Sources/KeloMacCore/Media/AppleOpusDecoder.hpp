#pragma once

#include <expected>
#include <memory>

#include "KeloMacCore/Media/AppleRemoteAudioBackend.hpp"

struct OpusDecoder;

namespace velmora {

// 48 kHz Opus to float PCM for a fixed channel count (1 or 2).
class AppleOpusDecoder {
 public:
  static constexpr int maximumFramesPerPacket = 5'760;  // 120 ms

  static std::expected<AppleOpusDecoder, AppleRemoteAudioError> make(int channels);

  int channels() const { return channels_; }
  // malformed when the packet's channel count differs; decode when Opus refuses it or yields nothing.
  std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> decode(const AppleRemoteAudioPacket& packet);

 private:
  struct Deleter {
    void operator()(OpusDecoder* decoder) const;
  };
  AppleOpusDecoder(std::unique_ptr<OpusDecoder, Deleter> decoder, int channels)
      : decoder_(std::move(decoder)), channels_(channels) {}

  std::unique_ptr<OpusDecoder, Deleter> decoder_;
  int channels_;
};

}  // namespace velmora
