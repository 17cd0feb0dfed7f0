#pragma once

#include <expected>
#include <functional>
#include <vector>

#include "KeloMacCore/Media/AppleRemoteAudioPacket.hpp"

namespace velmora {

// Decoded audio: 48 kHz 32-bit float samples, interleaved by channel.
struct AppleAudioPCMBuffer {
  static constexpr int sampleRate = 48'000;

  int channels = 0;
  std::vector<float> samples;

  int frameCount() const { return channels > 0 ? static_cast<int>(samples.size()) / channels : 0; }
};

// What the remote-audio controller needs of decoding and output, so its decisions can be tested
// without a sound server.
class AppleRemoteAudioBackend {
 public:
  virtual ~AppleRemoteAudioBackend() = default;

  virtual std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> decode(const AppleRemoteAudioPacket& packet) = 0;
  // Queues the buffer; `completion` runs once, on any thread, when the buffer has been played.
  // After stop() pending completions never run.
  virtual std::expected<void, AppleRemoteAudioError> play(AppleAudioPCMBuffer buffer,
                                                          std::function<void()> completion) = 0;
  virtual void stop() = 0;
};

}  // namespace velmora
