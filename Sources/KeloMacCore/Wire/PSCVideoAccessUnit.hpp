#pragma once

#include <cstdint>
#include <optional>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

enum class PSCVideoCodec : std::uint8_t { h264 = 0, hevc = 1 };

inline std::optional<PSCVideoCodec> videoCodec(std::uint8_t raw) {
  if (raw > 1) return std::nullopt;
  return static_cast<PSCVideoCodec>(raw);
}

// One encoded frame as it travels from the host's encoder to the viewer's decoder.
struct PSCVideoAccessUnit {
  // Microseconds of the host's monotonic clock at capture; the viewer's presentation time.
  std::uint64_t captureTimestamp = 0;
  std::uint32_t encodeMicroseconds = 0;
  std::uint32_t sequence = 0;
  PSCVideoCodec codec = PSCVideoCodec::h264;
  bool keyframe = false;
  Bytes annexB;

  bool operator==(const PSCVideoAccessUnit&) const = default;
};

}  // namespace velmora
