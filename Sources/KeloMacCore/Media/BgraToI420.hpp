#pragma once

#include <cstdint>

namespace velmora {

// The planes of one BGRA → planar 4:2:0 conversion at the same size.
struct BgraToI420Planes {
  const std::uint8_t* bgra = nullptr;
  int bgraStride = 0;
  std::uint8_t* y = nullptr;
  int yStride = 0;
  std::uint8_t* u = nullptr;
  int uStride = 0;
  std::uint8_t* v = nullptr;
  int vStride = 0;
  int width = 0;
  int height = 0;
};

// BT.709 limited range, as the stream is tagged; each chroma sample is its 2 × 2 block's mean
// (the last column or row of an odd size stands for its missing neighbour). Converts the chroma
// rows [chromaBegin, chromaEnd) and the luma rows under them, so that disjoint ranges can run on
// separate threads.
void convertBgraToI420Bt709(const BgraToI420Planes& planes, int chromaBegin, int chromaEnd);

}  // namespace velmora
