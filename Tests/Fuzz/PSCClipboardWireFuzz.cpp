// Feeds arbitrary bytes to the clipboard decoder and, unwrapped, to the PNG check.
#include <cstdlib>

#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"

using namespace velmora;

namespace {

// Random mutations almost never keep chunk CRCs right; rewriting them lets the fuzzer reach the
// decoder with hostile headers and image data.
Bytes withFixedChunkCRCs(ByteView png) {
  Bytes out(png.begin(), png.end());
  std::size_t offset = 8;
  while (out.size() >= 12 && offset <= out.size() - 12) {
    std::size_t length = std::size_t{out[offset]} << 24 | std::size_t{out[offset + 1]} << 16 |
                         std::size_t{out[offset + 2]} << 8 | out[offset + 3];
    if (length > out.size() - offset - 12) break;
    std::uint32_t crc = PSCCRC32::of(ByteView(out).subspan(offset + 4, length + 4));
    for (int i = 0; i < 4; ++i) out[offset + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    offset += length + 12;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  if (auto content = PSCClipboardWire::decode(bytes)) {
    // What was accepted is encoded back to the same bytes.
    auto again = PSCClipboardWire::encode(*content);
    if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
    if (PSCClipboardWire::queuedByteBound(*content) != size) std::abort();
  }
  (void)PSCClipboardWire::validatePNG(bytes);
  (void)PSCClipboardWire::validatePNG(withFixedChunkCRCs(bytes));
  return 0;
}
