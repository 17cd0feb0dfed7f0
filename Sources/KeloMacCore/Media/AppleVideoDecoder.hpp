#pragma once

#include <memory>

#include "KeloMacCore/Media/AppleVideoDecoding.hpp"

namespace velmora {

// Turns H.264/HEVC access units into pictures with the codec library's native decoders. Keeps the
// stream's parameter sets across units, rebuilds the decoder when they or the codec change, checks
// the coded size before decoding, and decodes nothing but a keyframe after any change or error.
// Every picture comes out in a layout the viewer's surfaces draw (AppleDecodedFrameConformer).
// Not thread-safe: the decode pipeline uses it from its decode queue only.
class AppleVideoDecoder final : public AppleVideoDecoding {
 public:
  static constexpr int maximumWidth = 7680;
  static constexpr int maximumHeight = 4320;

  AppleVideoDecoder();
  ~AppleVideoDecoder() override;
  AppleVideoDecoder(const AppleVideoDecoder&) = delete;
  AppleVideoDecoder& operator=(const AppleVideoDecoder&) = delete;

  Result decode(const PSCVideoAccessUnit& unit, std::int64_t presentationTime) override;
  bool waitingForKeyframe() const override;
  // Drops the session, the codec and every stored parameter set.
  void reset() override;
  // Drops the session only; stored parameter sets, codec and keyframe wait stay.
  void invalidateSession();

  // True while a decoding session is live (for tests and diagnostics).
  bool hasSession() const;
  // Pictures converted into a drawable layout so far (for tests and diagnostics).
  std::uint64_t conversions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
