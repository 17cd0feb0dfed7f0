#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "KeloMacCore/Media/AppleOpusDecoder.hpp"
#include "KeloMacCore/Media/AppleRemoteAudioBackend.hpp"

namespace velmora {

// Opus decoding and PulseAudio output (PipeWire's PulseAudio service included). Creating one
// connects to the sound server and opens a low-latency playback stream; without a server it fails
// with `playback` and says why in `failure`.
class AppleOpusPlayback final : public AppleRemoteAudioBackend {
 public:
  // How long the server may take to accept the connection and the stream.
  static constexpr std::chrono::milliseconds connectTimeout{3000};

  struct Options {
    // Empty means the default server ($PULSE_SERVER or the user's session).
    std::string server;
    std::chrono::milliseconds timeout = connectTimeout;
  };

  static std::expected<std::unique_ptr<AppleOpusPlayback>, AppleRemoteAudioError> make(
      int channels, bool muted, const Options& options, std::string* failure = nullptr);
  static std::expected<std::unique_ptr<AppleOpusPlayback>, AppleRemoteAudioError> make(int channels, bool muted) {
    return make(channels, muted, Options{});
  }

  ~AppleOpusPlayback() override;

  std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> decode(const AppleRemoteAudioPacket& packet) override;
  std::expected<void, AppleRemoteAudioError> play(AppleAudioPCMBuffer buffer, std::function<void()> completion) override;
  void stop() override;

  struct Output;

 private:
  AppleOpusPlayback(AppleOpusDecoder decoder, std::unique_ptr<Output> output);
  AppleOpusDecoder decoder_;
  std::unique_ptr<Output> output_;
};

}  // namespace velmora
