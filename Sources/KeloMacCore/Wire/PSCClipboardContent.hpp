#pragma once

#include <string>
#include <variant>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

// Text (UTF-8) or the bytes of one PNG image, as the clipboard channel carries it; compared by kind
// and value.
class PSCClipboardContent {
 public:
  static PSCClipboardContent text(std::string value) { return PSCClipboardContent(std::move(value)); }
  static PSCClipboardContent png(Bytes value) { return PSCClipboardContent(std::move(value)); }

  bool isText() const { return std::holds_alternative<std::string>(value_); }
  bool isPNG() const { return std::holds_alternative<Bytes>(value_); }
  // nullptr when the content is of the other kind.
  const std::string* textValue() const { return std::get_if<std::string>(&value_); }
  const Bytes* pngValue() const { return std::get_if<Bytes>(&value_); }

  bool operator==(const PSCClipboardContent&) const = default;

 private:
  explicit PSCClipboardContent(std::string value) : value_(std::move(value)) {}
  explicit PSCClipboardContent(Bytes value) : value_(std::move(value)) {}
  std::variant<std::string, Bytes> value_;
};

}  // namespace velmora
