#include "KeloMacCore/Media/BgraToI420.hpp"

// Built with -O3 (see the folder's CMakeLists) so that these loops are vectorised; the clones
// take AVX2 where the processor has it.

namespace velmora {

namespace {

using u8 = std::uint8_t;

constexpr double kR = 0.2126;
constexpr double kB = 0.0722;
constexpr double kG = 1.0 - kR - kB;

// Coefficients scaled by 2^15, from full-range RGB to limited-range Y'CbCr.
constexpr int fixed(double value) { return static_cast<int>(value * 32768.0 + (value < 0 ? -0.5 : 0.5)); }
constexpr int yR = fixed(kR * 219 / 255);
constexpr int yG = fixed(kG * 219 / 255);
constexpr int yB = fixed(kB * 219 / 255);
// Each chroma row sums to zero, so a grey stays exactly 128.
constexpr int uR = fixed(-kR / (2 * (1 - kB)) * 224 / 255);
constexpr int uB = fixed(0.5 * 224 / 255);
constexpr int uG = -uR - uB;
constexpr int vR = uB;
constexpr int vB = fixed(-kB / (2 * (1 - kR)) * 224 / 255);
constexpr int vG = -vR - vB;

// The loader runs target_clones' resolver before a sanitizer's runtime is up, and the resolver is
// instrumented like any other function: sanitizer builds take the portable rows only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VELMORA_ROW_CLONES
#else
#define VELMORA_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#endif

VELMORA_ROW_CLONES void lumaRow(const u8* __restrict bgra, u8* __restrict y, int width) {
  for (int x = 0; x < width; ++x) {
    const int b = bgra[4 * x], g = bgra[4 * x + 1], r = bgra[4 * x + 2];
    y[x] = static_cast<u8>((yR * r + yG * g + yB * b + (16 << 15) + (1 << 14)) >> 15);
  }
}

// `sums` are of four pixels, hence two more bits of scale.
inline u8 chroma(int cR, int cG, int cB, int r, int g, int b) {
  return static_cast<u8>((cR * r + cG * g + cB * b + (128 << 17) + (1 << 16)) >> 17);
}

VELMORA_ROW_CLONES void chromaRow(const u8* __restrict top, const u8* __restrict bottom, u8* __restrict u,
                                  u8* __restrict v, int pairs) {
  for (int x = 0; x < pairs; ++x) {
    const int b = top[8 * x] + top[8 * x + 4] + bottom[8 * x] + bottom[8 * x + 4];
    const int g = top[8 * x + 1] + top[8 * x + 5] + bottom[8 * x + 1] + bottom[8 * x + 5];
    const int r = top[8 * x + 2] + top[8 * x + 6] + bottom[8 * x + 2] + bottom[8 * x + 6];
    u[x] = chroma(uR, uG, uB, r, g, b);
    v[x] = chroma(vR, vG, vB, r, g, b);
  }
}

}  // namespace

void convertBgraToI420Bt709(const BgraToI420Planes& p, int chromaBegin, int chromaEnd) {
  const int pairs = p.width / 2;
  for (int row = chromaBegin; row < chromaEnd; ++row) {
    const int topRow = 2 * row;
    const int bottomRow = topRow + 1 < p.height ? topRow + 1 : topRow;
    const u8* top = p.bgra + static_cast<std::ptrdiff_t>(topRow) * p.bgraStride;
    const u8* bottom = p.bgra + static_cast<std::ptrdiff_t>(bottomRow) * p.bgraStride;
    lumaRow(top, p.y + static_cast<std::ptrdiff_t>(topRow) * p.yStride, p.width);
    if (bottomRow != topRow) lumaRow(bottom, p.y + static_cast<std::ptrdiff_t>(bottomRow) * p.yStride, p.width);
    u8* u = p.u + static_cast<std::ptrdiff_t>(row) * p.uStride;
    u8* v = p.v + static_cast<std::ptrdiff_t>(row) * p.vStride;
    chromaRow(top, bottom, u, v, pairs);
    if (p.width % 2 != 0) {
      const int last = 4 * (p.width - 1);
      const int b = 2 * (top[last] + bottom[last]);
      const int g = 2 * (top[last + 1] + bottom[last + 1]);
      const int r = 2 * (top[last + 2] + bottom[last + 2]);
      u[pairs] = chroma(uR, uG, uB, r, g, b);
      v[pairs] = chroma(vR, vG, vB, r, g, b);
    }
  }
}

}  // namespace velmora
