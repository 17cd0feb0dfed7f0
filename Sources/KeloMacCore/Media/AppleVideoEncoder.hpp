#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"
#include "KeloMacCore/Wire/AppleVideoEncoderError.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

// What a plan configures in the codec library. Pure, so the settings can be checked on their own.
struct AppleVideoEncoderSettings {
  std::string encoder;  // libx264 or libx265
  std::string preset;
  std::string tune;
  std::string profile;
  int width = 0;
  int height = 0;
  int fps = 0;
  std::int64_t bitRate = 0;  // bits per second
  // Rate control with a bounded buffer: no unit runs far over its share of the link.
  std::int64_t maxRate = 0;     // bits per second
  std::int64_t bufferSize = 0;  // bits
  int keyframeInterval = 0;  // frames
  int maxBFrames = 0;
  int threads = 0;         // libx264's slice threads; 0 leaves the count to the encoder
  std::string x265Params;  // libx265 only

  static AppleVideoEncoderSettings forPlan(const AppleHostVideoPlan& plan);
  bool operator==(const AppleVideoEncoderSettings&) const = default;
};

// Real-time H.264/HEVC encoder of the host: scales every captured frame to the plan's size (BT.709,
// limited range) and returns one Annex B access unit per frame, with the parameter sets in front of
// every keyframe. Not thread-safe: one owner uses it from one queue.
class AppleVideoEncoder {
 public:
  using Result = std::expected<PSCVideoAccessUnit, AppleVideoEncoderError>;
  using Completion = std::move_only_function<void(Result)>;

  // Largest compressed frame accepted from the codec, and largest Annex B output.
  static constexpr std::size_t maximumFrameBytes = 0xFF0000;
  static constexpr std::size_t maximumOutputBytes = 16 * 1024 * 1024;

  AppleVideoEncoder();
  ~AppleVideoEncoder();
  AppleVideoEncoder(const AppleVideoEncoder&) = delete;
  AppleVideoEncoder& operator=(const AppleVideoEncoder&) = delete;

  // Hands one frame to the codec. presentationTime is in microseconds and must rise strictly within
  // a session. Errors of validation and hand-off are returned and the completion is not called;
  // otherwise the completion runs exactly once, possibly before submit returns.
  std::expected<void, AppleVideoEncoderError> submit(const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan,
                                                     std::int64_t presentationTime, std::uint64_t captureTimestamp,
                                                     bool forceKeyframe, Completion completion);

  // submit() for a picture converted already (AppleVideoConverter): planar 4:2:0, BT.709 limited
  // range, exactly the plan's encoded size. The codec takes a reference, never a copy.
  std::expected<void, AppleVideoEncoderError> submitConverted(const ApplePixelBuffer& picture,
                                                              const AppleHostVideoPlan& plan,
                                                              std::int64_t presentationTime,
                                                              std::uint64_t captureTimestamp, bool forceKeyframe,
                                                              Completion completion);

  // submit() that waits for its own unit; a frame the codec holds back is flushed out.
  Result encode(const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan, std::int64_t presentationTime,
                std::uint64_t captureTimestamp, bool forceKeyframe);

  // Flushes every frame the codec still holds; the session ends with it.
  std::expected<void, AppleVideoEncoderError> completePendingFrames();
  void discardPendingFrames() { resetSession(); }
  // Drops the session; the next frame starts a new one with a keyframe. Frames still held by the
  // codec complete with missingOutput.
  void resetSession();
  void reset();

  std::uint32_t sequence() const;
  // The codec library's encoder of the live session, or the one the plan would use.
  static std::string encoderName(const AppleHostVideoPlan& plan) { return AppleVideoEncoderSettings::forPlan(plan).encoder; }

  // One compressed frame in start-code form as the codec returned it, re-split and rejoined with
  // 4-byte start codes; a keyframe gets its parameter sets (VPS, SPS, PPS) in front.
  static std::expected<Bytes, AppleVideoEncoderError> annexB(ByteView packet, PSCVideoCodec codec, bool keyframe);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
