/*
 * Applies the wire layer's own clipboard and file name checks before anything is sent, so the
 * application and the channel cannot disagree.
 */
#include "KeloMacCore/Engine/Facade/KeloClipboard.hpp"

#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora::KeloClipboardRules {

// The header repeats these limits as plain numbers; changing one side alone stops the build.
static_assert(maxText == PSCClipboardWire::maxText && maxPNG == PSCClipboardWire::maxPNG &&
              minPNG == PSCClipboardWire::minPNG && maxImageSide == PSCClipboardWire::maxImageSide &&
              maxImagePixels == PSCClipboardWire::maxImagePixels);

// Runs the full encoding and discards the bytes, keeping only its error.
std::expected<void, PSCDataError> check(const PSCClipboardContent& content) {
  auto encoded = PSCClipboardWire::encode(content);
  if (!encoded) return std::unexpected(encoded.error());
  return {};
}

std::expected<void, PSCDataError> checkFileName(std::string_view name) { return PSCFileWire::filename(name); }

}  // namespace velmora::KeloClipboardRules
