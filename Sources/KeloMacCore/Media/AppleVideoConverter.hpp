#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"
#include "KeloMacCore/Wire/AppleVideoEncoderError.hpp"

namespace velmora {

// Colour conversion and scaling of captured frames into the encoder's pictures (planar 4:2:0,
// BT.709, limited range), on libswscale's slice threads. A frame that is the very image converted
// last (an unchanged screen replayed) gets the last picture back without any work. Not
// thread-safe: one owner uses it from one thread.
class AppleVideoConverter {
 public:
  // The slice threads of one conversion.
  static int defaultThreads();

  explicit AppleVideoConverter(int threads = defaultThreads());
  ~AppleVideoConverter();
  AppleVideoConverter(const AppleVideoConverter&) = delete;
  AppleVideoConverter& operator=(const AppleVideoConverter&) = delete;

  // A BGRA or NV12 frame scaled to width × height. The picture is never written again.
  std::expected<ApplePixelBuffer, AppleVideoEncoderError> convert(const ApplePixelBuffer& frame, int width,
                                                                  int height);
  // Conversions answered with the last picture.
  std::uint64_t reused() const { return reused_; }
  // Forgets the last picture (the next frame is converted whatever it is).
  void forget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t reused_ = 0;
};

}  // namespace velmora
