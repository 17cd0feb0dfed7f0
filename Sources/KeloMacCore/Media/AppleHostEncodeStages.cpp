/*
 * Takes a frame through colour conversion and then encoding, each on its own thread. A job on the
 * convert thread makes the picture and queues a second job on the encode thread; a reset takes the
 * same two hops. The converter and the encoder are each used from one thread, so neither is
 * guarded by a lock here. Jobs hold the object weakly, so queued work does not keep it alive.
 */
#include "KeloMacCore/Media/AppleHostEncodeStages.hpp"

#include "KeloMacCore/Media/AppleVideoConverter.hpp"
#include "KeloMacCore/Platform/MediaStageTrace.hpp"
#include "KeloMacCore/Platform/SerialThread.hpp"

namespace velmora {

struct AppleHostEncodeStages::Impl {
  AppleVideoConverter converter;  // convert thread only
  AppleVideoEncoder encoder;      // encode thread only
  // Declared last so they are stopped and joined first.
  SerialThread convertThread{"velmora-convert"};
  SerialThread encodeThread{"velmora-encode"};
};

std::shared_ptr<AppleHostEncodeStages> AppleHostEncodeStages::make() {
  return std::make_shared<AppleHostEncodeStages>(std::make_unique<Impl>());
}

AppleHostEncodeStages::AppleHostEncodeStages(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppleHostEncodeStages::~AppleHostEncodeStages() = default;

void AppleHostEncodeStages::encode(const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan,
                                   std::int64_t presentationTime, std::uint64_t captureTimestamp, bool forceKeyframe,
                                   AppleVideoEncoder::Completion completion) {
  impl_->convertThread.async([weak = weak_from_this(), frame, plan, presentationTime, captureTimestamp, forceKeyframe,
                              completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    // With the object gone the job ends without running the completion.
    if (!self) return;
    const auto converting = std::chrono::steady_clock::now();
    // The encoder's own checks, so a frame fails the same way on either path.
    if (!frame || frame.width() != plan.sourceWidth || frame.height() != plan.sourceHeight) {
      // Runs on the convert thread, as does the report of a failed conversion below, so it can
      // overtake the completion of an earlier frame still being encoded.
      return completion(std::unexpected(AppleVideoEncoderError::invalidPixelBuffer()));
    }
    auto picture = self->impl_->converter.convert(frame, plan.width, plan.height);
    if (!picture) return completion(std::unexpected(picture.error()));
    MediaStageRecorder::report(MediaStage::conversion, captureTimestamp, converting);
    // The picture moves on and this job ends, which frees the convert thread for the next frame
    // while this one encodes.
    self->impl_->encodeThread.async([weak, picture = std::move(*picture), plan, presentationTime, captureTimestamp,
                                     forceKeyframe, completion = std::move(completion)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      const auto encoding = std::chrono::steady_clock::now();
      // The encoder keeps the completion only when it accepted the picture.
      auto shared = std::make_shared<AppleVideoEncoder::Completion>(std::move(completion));
      auto submitted = self->impl_->encoder.submitConverted(
          picture, plan, presentationTime, captureTimestamp, forceKeyframe,
          [shared, encoding, captureTimestamp](AppleVideoEncoder::Result result) {
            if (result) MediaStageRecorder::report(MediaStage::encode, captureTimestamp, encoding);
            (*shared)(std::move(result));
          });
      // A refused picture reports here and an accepted one through the callback above; both need
      // the completion, hence the shared pointer.
      if (!submitted) (*shared)(std::unexpected(submitted.error()));
    });
  });
}

void AppleHostEncodeStages::reset() {
  // Through the convert thread, so the reset comes after every frame handed in before it.
  impl_->convertThread.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->impl_->encodeThread.async([weak] {
      if (auto self = weak.lock()) self->impl_->encoder.discardPendingFrames();
    });
  });
}

}  // namespace velmora
