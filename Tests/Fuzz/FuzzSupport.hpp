#pragma once

// Shared by the fuzz targets and the seed generator: input layouts and a check that stops
// the run with a message libFuzzer keeps next to the crashing input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define FUZZ_CHECK(condition)                                      \
  do {                                                             \
    if (!(condition)) ::velmora::fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (false)

inline ByteView input(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? ByteView{} : ByteView(data, size);
}

// PSCControlMessagesFuzz: the first byte picks the reader, the rest is the body.
enum class ControlReader : std::uint8_t {
  welcome,
  streamInfo,
  permission,
  audio,
  hostActionResult,
  hello,
  ready,
  streamConfiguration,
  video,
  count,
};

constexpr std::uint32_t kViewerCode = 123456789;
constexpr std::uint32_t kAttempt = 7;
constexpr std::uint32_t kEpoch = 7;

// PSCTCPReassemblerFuzz: a first byte of 0 feeds the rest as a PSC byte stream under the real
// limits; otherwise the rest is a script of 6-byte fragment operations against a reassembler
// whose limits are scaled down by 1024, so the message and total bounds are reached quickly.
struct ReassemblerOp {
  static constexpr std::size_t size = 6;
  static constexpr std::size_t messageLimit = 16 * 1024;
  static constexpr std::size_t totalLimit = 32 * 1024;
  // byte 0: channel (bits 0-1), fragment/first/last (bits 2-4), keyframe bit (bit 5)
  // byte 1: type selector; byte 2: sequence
  // bytes 3-4: body size in bytes, little-endian, up to 0x7FFF
  // byte 5: fill byte
};

}  // namespace velmora::fuzz
