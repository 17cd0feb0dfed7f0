#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "KeloMacCore/Files/TransferDigest.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"

namespace velmora {
namespace {

Bytes pattern(std::size_t size) {
  Bytes out(size);
  std::uint32_t x = 2463534242u;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Whatever the sizes given, and wherever they fall against the inline mebibyte and the batches
// handed to the thread (more than the thread may hold pending included), and whether they are
// copied or kept, the sums are those of the whole; a CRC asked for midway is the prefix's and the
// digest goes on.
TEST(TransferDigest, SumsAreTheWholesWhereverThePiecesFall) {
  constexpr std::size_t MiB = TransferDigest::batchBytes;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;
  };
  for (const Case c : {Case{"empty", 0, 1}, Case{"small", 4096, 4096}, Case{"exactly inline", MiB, 32768},
                       Case{"one byte past", MiB + 1, 32768}, Case{"odd pieces", 3 * MiB + 17, 7777},
                       Case{"past the pending batches", (TransferDigest::maxPendingBatches + 5) * MiB + 3, 32768}}) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern(c.size);
    TransferDigest digest;
    const std::size_t middle = c.size / 2;
    std::uint32_t midway = 0;
    bool askedMidway = false;
    for (std::size_t at = 0; at < c.size;) {
      const std::size_t count = std::min(c.piece, c.size - at);
      const ByteView piece = ByteView(data).subspan(at, count);
      // Pieces given as views and as bytes the caller is done with alternate.
      if ((at / c.piece) % 2 == 0) {
        digest.update(piece);
      } else {
        digest.update(Bytes(piece.begin(), piece.end()));
      }
      at += count;
      if (!askedMidway && at >= middle) {
        askedMidway = true;
        midway = digest.crc32();
        EXPECT_EQ(midway, PSCCRC32::of(ByteView(data).first(at)));
      }
    }
    EXPECT_EQ(digest.crc32(), PSCCRC32::of(data));
    EXPECT_EQ(digest.sha256(), hexEncode(sha256(data)));
  }
}

}  // namespace
}  // namespace velmora
