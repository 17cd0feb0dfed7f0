#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCClipboardContent.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// Codec of the text and PNG clipboard body. A received image ends up on the local clipboard, so
// every PNG is walked chunk by chunk and then fully decoded within fixed limits before it is
// accepted. Header integers little-endian, PNG integers big-endian.
struct PSCClipboardWire {
  static constexpr std::size_t maxText = 102400;        // UTF-8 bytes
  static constexpr std::size_t maxPNG = 5242880;        // bytes
  static constexpr std::size_t minPNG = 33;             // signature and IHDR
  static constexpr std::uint32_t maxImageSide = 8192;   // pixels
  static constexpr std::uint64_t maxImagePixels = 16777216;
  static constexpr std::size_t headerSize = 8;

  static constexpr std::uint8_t kindText = 1;
  static constexpr std::uint8_t kindPNG = 2;

  using Content = PSCClipboardContent;

  static std::expected<Bytes, PSCDataError> encode(const Content& content);
  static std::expected<Content, PSCDataError> decode(ByteView message);
  // Bytes the encoded message will occupy, without decoding an image; limit for oversized content.
  static std::expected<std::size_t, PSCDataError> queuedByteBound(const Content& content);
  // Chunk walk with CRCs (integrity on a CRC mismatch, malformed otherwise), then a bounded full
  // decode (malformed).
  static std::expected<void, PSCDataError> validatePNG(ByteView png);
};

}  // namespace velmora
