#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "KeloMacCore/Media/AppleOpusDecoder.hpp"
#include "KeloMacCore/Media/AppleRemoteAudioBackend.hpp"

namespace velmora {

// Opus decoding and PulseAudio output (PipeWire's PulseAudio service included). Creating one only
// starts connecting to the sound server; the connection and the low-latency playback stream open
// on PulseAudio's own thread, so nothing here waits for the server. Audio played before the stream
// is ready waits in a bounded buffer. When the server cannot be reached, refuses the stream or
// goes away, play() fails with `playback` from then on and `onFailure` says why.
class AppleOpusPlayback final : public AppleRemoteAudioBackend {
 public:
  // How long the server may take to accept the connection, and then the stream.
  static constexpr std::chrono::milliseconds connectTimeout{3000};
  // Audio held while the stream opens; the oldest goes first when more comes (0.25 s).
  static constexpr int maximumWaitingFrames = 12'000;

  struct Options {
    // Empty means the default server ($PULSE_SERVER or the user's session).
    std::string server;
    std::chrono::milliseconds timeout = connectTimeout;
    // Runs once when the output fails, with PulseAudio's lock held (on its thread, or inside play());
    // it must not call back into the playback.
    std::function<void(const std::string& reason)> onFailure;
  };

  // Fails at once only when the connection cannot even be started; `failure` then says why.
  static std::expected<std::unique_ptr<AppleOpusPlayback>, AppleRemoteAudioError> make(
      int channels, bool muted, const Options& options, std::string* failure = nullptr);
  static std::expected<std::unique_ptr<AppleOpusPlayback>, AppleRemoteAudioError> make(int channels, bool muted) {
    return make(channels, muted, Options{});
  }

  ~AppleOpusPlayback() override;

  std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> decode(const AppleRemoteAudioPacket& packet) override;
  // Never waits for the server. A buffer dropped from the full waiting buffer runs its completion.
  std::expected<void, AppleRemoteAudioError> play(AppleAudioPCMBuffer buffer, std::function<void()> completion) override;
  void stop() override;

  struct Output;

 private:
  AppleOpusPlayback(AppleOpusDecoder decoder, std::unique_ptr<Output> output);
  AppleOpusDecoder decoder_;
  std::unique_ptr<Output> output_;
};

}  // namespace velmora
