#pragma once

#include <cstdint>
#include <optional>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::testing {

// What the stand-in broadcast process (velmora-broadcast-process) hands over per frame: the
// broadcast's orientation code, the picture size and presentation time, and a pattern seed from
// which the receiving test paints the picture itself (a real frame does not fit one message).
// Wire form, big-endian: orientation u32, width u32, height u32, presentation time i64 (ns),
// sequence u64, seed u32: 32 bytes.
struct BroadcastSyntheticFrame {
  static constexpr std::uint32_t upright = 1;  // the only orientation a broadcast may stream
  static constexpr std::size_t encodedBytes = 32;

  std::uint32_t orientation = upright;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t presentationNanoseconds = 0;
  std::uint64_t sequence = 0;
  std::uint32_t seed = 0;

  Bytes encode() const {
    Bytes out;
    out.reserve(encodedBytes);
    auto put = [&](std::uint64_t value, int width) {
      for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(orientation, 4);
    put(width, 4);
    put(height, 4);
    put(static_cast<std::uint64_t>(presentationNanoseconds), 8);
    put(sequence, 8);
    put(seed, 4);
    return out;
  }

  static std::optional<BroadcastSyntheticFrame> decode(ByteView bytes) {
    if (bytes.size() != encodedBytes) return std::nullopt;
    std::size_t at = 0;
    auto get = [&](int width) {
      std::uint64_t value = 0;
      for (int i = 0; i < width; ++i) value = (value << 8) | bytes[at++];
      return value;
    };
    BroadcastSyntheticFrame frame;
    frame.orientation = static_cast<std::uint32_t>(get(4));
    frame.width = static_cast<std::uint32_t>(get(4));
    frame.height = static_cast<std::uint32_t>(get(4));
    frame.presentationNanoseconds = static_cast<std::int64_t>(get(8));
    frame.sequence = get(8);
    frame.seed = static_cast<std::uint32_t>(get(4));
    return frame;
  }

  friend bool operator==(const BroadcastSyntheticFrame&, const BroadcastSyntheticFrame&) = default;
};

}  // namespace velmora::testing
