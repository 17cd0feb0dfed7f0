// Feeds arbitrary bytes to every file wire reader and to the name and path rules.
#include <cstdlib>

#include "KeloMacCore/Wire/PSCFileWire.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  if (auto message = PSCFileWire::parse(bytes)) {
    // A message that parses is written back byte for byte.
    auto again = PSCFileWire::message(message->type, message->job, message->payload);
    if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
    if (auto entries = PSCFileWire::entries(*message)) {
      for (const auto& entry : *entries) {
        if (entry.name != ".." && !PSCFileWire::filename(entry.name) && message->type == 0x81) std::abort();
        (void)entry.id();
        (void)entry.displayName();
      }
    }
    if (auto start = PSCFileWire::readStart(*message)) {
      if (!PSCFileWire::filename(start->name)) std::abort();
    }
    (void)PSCFileWire::readChunk(*message);
    (void)PSCFileWire::readAck(*message);
    (void)PSCFileWire::readCompletion(*message);
    (void)PSCFileWire::readPaths(*message);
  }
  std::string_view text = asText(bytes);
  if (PSCFileWire::filename(text)) {
    // An accepted name never carries a separator, so joining cannot leave the folder.
    if (text.find_first_of("/\\") != std::string_view::npos || text == "..") std::abort();
    (void)PSCFileWire::join("/shared", text);
  }
  if (auto field = PSCFileWire::path(text)) {
    if (PSCFileWire::field(*field, 0) != text) std::abort();
  }
  return 0;
}
