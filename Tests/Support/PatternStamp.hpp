#pragma once

#include <cstdint>
#include <optional>

// Header-only so the benchmarks can use it without the test main.
namespace velmora::testing {

// A time written into the picture: 32 bits of a microsecond clock as two rows of black and white
// cells in the top-left corner, the second row the complement of the first. Large cells in pure
// black and white survive lossy coding and 4:2:0 chroma; the complement row tells a clean read
// from a torn or blurred one. Readers compare times modulo 2^32 (a wrap every 71 minutes).
struct PatternStamp {
  static constexpr int bits = 32;
  static constexpr int cell = 16;
  static constexpr int width = bits * cell;  // the band the stamp takes
  static constexpr int height = 2 * cell;
  // A row cell and its complement must differ by this much in luma (0...255).
  static constexpr int minimumContrast = 64;

  // Whether bit `index` of `value` is drawn white in row 0 (row 1 holds the opposite).
  static bool white(std::uint32_t value, int index) { return (value >> (bits - 1 - index)) & 1u; }

  // Reads a stamp through `luma(x, y)`, the 0...255 brightness of a pixel; nullopt when any cell
  // is unclear. Samples the middle half of every cell.
  template <typename Luma>
  static std::optional<std::uint32_t> read(Luma luma) {
    std::uint32_t value = 0;
    for (int index = 0; index < bits; ++index) {
      const int top = mean(luma, index, 0);
      const int bottom = mean(luma, index, 1);
      if (top - bottom >= minimumContrast) {
        value |= 1u << (bits - 1 - index);
      } else if (bottom - top < minimumContrast) {
        return std::nullopt;
      }
    }
    return value;
  }

  // Microseconds from `stamp` to `now`, both on the same clock modulo 2^32.
  static std::uint32_t elapsed(std::uint32_t stamp, std::uint64_t now) {
    return static_cast<std::uint32_t>(now) - stamp;
  }

 private:
  template <typename Luma>
  static int mean(Luma& luma, int index, int row) {
    const int x0 = index * cell + cell / 4;
    const int y0 = row * cell + cell / 4;
    int sum = 0;
    for (int y = y0; y < y0 + cell / 2; ++y) {
      for (int x = x0; x < x0 + cell / 2; ++x) sum += luma(x, y);
    }
    return sum / (cell * cell / 4);
  }
};

}  // namespace velmora::testing
