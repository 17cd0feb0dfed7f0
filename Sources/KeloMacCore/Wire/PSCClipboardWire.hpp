#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "KeloMacCore/Platform/Bytes.hpp"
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

  // Text (UTF-8) or the bytes of one PNG image; compared by kind and value.
  class Content {
   public:
    static Content text(std::string value) { return Content(std::move(value)); }
    static Content png(Bytes value) { return Content(std::move(value)); }

    bool isText() const { return std::holds_alternative<std::string>(value_); }
    bool isPNG() const { return std::holds_alternative<Bytes>(value_); }
    // nullptr when the content is of the other kind.
    const std::string* textValue() const { return std::get_if<std::string>(&value_); }
    const Bytes* pngValue() const { return std::get_if<Bytes>(&value_); }

    bool operator==(const Content&) const = default;

   private:
    explicit Content(std::string value) : value_(std::move(value)) {}
    explicit Content(Bytes value) : value_(std::move(value)) {}
    std::variant<std::string, Bytes> value_;
  };

  static std::expected<Bytes, PSCDataError> encode(const Content& content);
  static std::expected<Content, PSCDataError> decode(ByteView message);
  // Bytes the encoded message will occupy, without decoding an image; limit for oversized content.
  static std::expected<std::size_t, PSCDataError> queuedByteBound(const Content& content);
  // Chunk walk with CRCs (integrity on a CRC mismatch, malformed otherwise), then a bounded full
  // decode (malformed).
  static std::expected<void, PSCDataError> validatePNG(ByteView png);
};

}  // namespace velmora
