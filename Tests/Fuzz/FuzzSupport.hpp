#pragma once

// Shared by the fuzz targets and the seed generator: input layouts and a check that stops
// the run with a message libFuzzer keeps next to the crashing input.

#include <algorithm>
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

// Reads a script from the input; past the end every read gives zeros or nothing, so any input
// is a complete script.
class Script {
 public:
  explicit Script(ByteView data) : data_(data) {}

  bool empty() const { return at_ >= data_.size(); }
  std::uint8_t u8() { return empty() ? 0 : data_[at_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  bool flag() { return (u8() & 1) != 0; }
  ByteView take(std::size_t n) {
    const std::size_t count = std::min(n, data_.size() - std::min(at_, data_.size()));
    const ByteView part = data_.subspan(std::min(at_, data_.size()), count);
    at_ += count;
    return part;
  }
  ByteView rest() { return take(data_.size()); }

 private:
  ByteView data_;
  std::size_t at_ = 0;
};

// Feeds `bytes` in pieces whose sizes the script picks (1 ... maxPiece; the rest at once when the
// script has ended), stopping when `feed` returns false.
template <typename Feed>
void inPieces(ByteView bytes, Script& script, std::size_t maxPiece, Feed&& feed) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t piece = script.empty() ? bytes.size() - at : 1 + (script.u16() % maxPiece);
    const ByteView part = bytes.subspan(at, std::min(piece, bytes.size() - at));
    at += part.size();
    if (!feed(part)) return;
  }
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
// The session of the socket authentication, negotiation and end-to-end targets.
constexpr std::uint32_t kSessionID = 77;
constexpr std::uint32_t kHostCode = 444555666;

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
