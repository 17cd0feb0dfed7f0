#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Media/AppleRemoteAudioBackend.hpp"
#include "KeloMacCore/Media/AppleRemoteAudioSnapshot.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// Plays the host's Opus audio for the bound session while the host allows it and the user has it
// switched on. Decides what is played: at most 12 packets or 96 KiB wait, nothing older than 0.25 s
// is played and at most 0.25 s of PCM is scheduled ahead; the rest is dropped and counted.
// Thread-safe.
class AppleRemoteAudio : public std::enable_shared_from_this<AppleRemoteAudio> {
 public:
  using Factory =
      std::function<std::expected<std::shared_ptr<AppleRemoteAudioBackend>, AppleRemoteAudioError>(int channels)>;

  static constexpr std::string_view queueLabel = "velmora.apple.audio-playback";
  static constexpr std::string_view failureReason = "audio_playback_failed";
  static constexpr int maximumPendingPackets = 12;
  static constexpr std::size_t maximumPendingBytes = 98'304;
  static constexpr std::chrono::milliseconds maximumAge{250};
  static constexpr int maximumScheduledFrames = 12'000;

  using Snapshot = AppleRemoteAudioSnapshot;

  // An empty factory means PulseAudio output; a null clock the system clock (it must outlive the
  // controller); no queue a queue of the controller's own.
  static std::shared_ptr<AppleRemoteAudio> create(Factory factory = {}, const Clock* clock = nullptr,
                                                  std::optional<DispatchQueue> queue = std::nullopt);
  AppleRemoteAudio(Factory factory, const Clock& clock, DispatchQueue queue);
  ~AppleRemoteAudio();

  void bind(const UUID& owner);
  void permission(const UUID& owner, bool allowed);
  void end();
  // The user's switch; false when switching on is not possible now.
  bool enable(bool on);
  // True when the body was queued for playing.
  bool accept(const UUID& owner, ByteView body);
  Snapshot snapshot() const;

 private:
  struct Run;

  void stopRunLocked();
  void process(AppleRemoteAudioPacket packet, std::size_t bodyLength, Clock::TimePoint acceptedAt,
               std::shared_ptr<Run> run);
  void fail(const std::shared_ptr<Run>& run);

  mutable std::mutex lock_;
  DispatchQueue queue_;
  Factory factory_;
  const Clock& clock_;
  std::optional<UUID> owner_;
  bool permitted_ = false;
  std::shared_ptr<Run> run_;
  std::shared_ptr<Run> last_;
};

}  // namespace velmora
