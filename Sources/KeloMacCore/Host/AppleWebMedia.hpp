#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Host/AppleWebHostResource.hpp"
#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

// How a web media channel reaches this machine and the bridge; tests shorten and redirect it.
struct AppleWebMediaOptions {
  std::string display;                   // X display; empty: $DISPLAY
  std::uint16_t port = 17992;            // the bridge's media port; tests: their bridge's
  std::chrono::milliseconds tick{1000};  // how often the deadline and the permit are checked
  std::chrono::milliseconds sendLimit{10'000};
  std::function<bool()> screenAccess;  // capture preflight; none: the X server is asked
  std::optional<AppleHostVideoEncoderHooks> encoder;
};

// Streams this computer's main display as H.264 to one approved browser viewer through the
// gateway's media bridge: verified TLS to the bridge, a hello line with the session token, the
// bridge's answer line, then length-prefixed frames both ways (video out, keyframe requests in),
// sealed end to end when the browser asked for it. Capture and encoding are the host's own
// screen source and encode pipeline. At most 4 frames or 8 MiB are in flight; a frame that does
// not fit is dropped and the stream resumes at the next keyframe. Reports its activities and at
// most one failure; stop() ends it without one.
class AppleWebMedia final : public AppleWebHostResource {
 public:
  using ActivityHandler = std::function<void(KeloIncomingActivity)>;
  using FailureHandler = std::function<void(KeloIncomingFailure)>;

  static constexpr std::string_view queueLabel = "velmora.apple.web.media";
  static constexpr std::uint16_t bridgePort = 17992;
  static constexpr std::string_view answerLine = "OK velmora.webmedia.v1";
  static constexpr std::size_t tokenLength = 48;
  static constexpr std::size_t maxAnswer = 1024;
  static constexpr std::size_t maxReceived = 65'536;
  static constexpr std::size_t maxAnnexB = 8'388'599;
  static constexpr std::int64_t maxFramesInFlight = 4;
  static constexpr std::int64_t maxBytesInFlight = 8'388'608;

  using Options = AppleWebMediaOptions;

  // Starts on its own queue; a channel released before that never connects.
  static std::shared_ptr<AppleWebMedia> make(AppleWebMediaRequest request, ActivityHandler onActivity,
                                             FailureHandler onFailure, Options options = {});
  static AppleWebPrepare prepareHook(Options options = {});
  ~AppleWebMedia() override;
  AppleWebMedia(const AppleWebMedia&) = delete;
  AppleWebMedia& operator=(const AppleWebMedia&) = delete;

  void stop() override;

  // One access unit as the browser reads it: keyframe flag, capture time (µs, big-endian), Annex B.
  static Bytes frame(const PSCVideoAccessUnit& unit);
  // The stream of a display of this size: at most 1920 × 1080, even sides, H.264 at 30 fps.
  static std::expected<AppleHostVideoPlan, AppleVideoEncoderError> plan(int width, int height);

  struct State;

 private:
  explicit AppleWebMedia(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmora
