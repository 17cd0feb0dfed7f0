// Feeds arbitrary bytes to the file-clipboard readers and the source-path rule.
#include <cstdlib>

#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  if (auto intent = PSCClipboardFileWire::decodeIntent(bytes)) {
    // Every field is checked on reading, so an accepted intent re-encodes to the same bytes.
    auto again = PSCClipboardFileWire::encodeIntent(*intent);
    if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
  }
  if (auto target = PSCClipboardFileWire::decodeTarget(bytes)) {
    if (target->available() != target->kind.has_value()) std::abort();
  }
  std::string_view text = asText(bytes);
  if (PSCClipboardFileWire::validateSource(text)) {
    if (text.find("/../") != std::string_view::npos || text.ends_with("/..")) std::abort();
  }
  return 0;
}
