#pragma once

#include <cstdint>
#include <memory>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"

namespace velmora {

// The host's encoder on two threads of its own, outside the shared dispatch pool: colour
// conversion of frame N+1 runs while the codec encodes frame N. Frames go through both stages in
// the order given; a completion runs once, on the encode thread. Any thread may call in.
class AppleHostEncodeStages : public std::enable_shared_from_this<AppleHostEncodeStages> {
 public:
  static std::shared_ptr<AppleHostEncodeStages> make();
  ~AppleHostEncodeStages();

  void encode(const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan, std::int64_t presentationTime,
              std::uint64_t captureTimestamp, bool forceKeyframe, AppleVideoEncoder::Completion completion);
  // Drops the codec session after every frame given before; those still open complete with
  // missingOutput.
  void reset();

  struct Impl;
  explicit AppleHostEncodeStages(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
