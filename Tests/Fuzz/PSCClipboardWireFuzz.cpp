// Feeds arbitrary bytes to the clipboard decoder and, unwrapped, to the PNG check.
#include <cstdlib>

#include "KeloMacCore/Clipboard/PSCClipboardWire.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  if (auto content = PSCClipboardWire::decode(bytes)) {
    // What was accepted is encoded back to the same bytes.
    auto again = PSCClipboardWire::encode(*content);
    if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
    if (PSCClipboardWire::queuedByteBound(*content) != size) std::abort();
  }
  (void)PSCClipboardWire::validatePNG(bytes);
  return 0;
}
