/*
 * Defines the byte types along with text, hex and little-endian conversions. ByteWriter appends to
 * a buffer it owns and returns itself so calls can be chained; ByteReader walks over a view it
 * does not own, moving one position forward. Fields carry no tags or lengths, so a reader must ask
 * for the same widths in the same order as they were written.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The result points into text's storage and must not outlive it; toBytes makes a copy.
inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view asText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Bytes toBytes(std::string_view text) {
  auto view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

// Lower-case hex, as every wire and store in the system writes it.
std::string hexEncode(ByteView bytes);

// The value of one hex digit in either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts only lower-case hex of even length; anything else is nullopt.
std::optional<Bytes> hexDecode(std::string_view hex);

// Little-endian appends and reads for the byte-level wires.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return le(v, 2); }
  ByteWriter& u32(std::uint32_t v) { return le(v, 4); }
  ByteWriter& u64(std::uint64_t v) { return le(v, 8); }
  // The bit pattern is kept, so -2 is written as fe ff ff ff and ByteReader::i32 gives -2 back.
  ByteWriter& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  ByteWriter& i64(std::int64_t v) { return le(static_cast<std::uint64_t>(v), 8); }
  ByteWriter& bytes(ByteView v) {
    // v must not view this writer's own buffer, since the insert may move the storage it points
    // to.
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  ByteWriter& text(std::string_view v) { return bytes(asBytes(v)); }

  std::size_t size() const { return out_.size(); }
  Bytes& buffer() { return out_; }
  // Moves the buffer out, so call it last.
  Bytes take() { return std::move(out_); }

 private:
  ByteWriter& le(std::uint64_t v, int width) {
    // Emits the lowest byte first: 0x1234 with width 2 gives 34 12.
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes out_;
};

// Bounds-checked reader: every read returns nullopt past the end and leaves the position unchanged.
class ByteReader {
 public:
  // Nothing is copied: the data must outlive the reader and the views that bytes() and rest()
  // return.
  explicit ByteReader(ByteView data) : data_(data) {}

  std::optional<std::uint8_t> u8() {
    auto v = le(1);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
  }
  std::optional<std::uint16_t> u16() {
    auto v = le(2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
  }
  std::optional<std::uint32_t> u32() {
    auto v = le(4);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::optional<std::uint64_t> u64() { return le(8); }
  std::optional<std::int32_t> i32() {
    auto v = u32();
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  std::optional<std::int64_t> i64() {
    auto v = le(8);
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  }
  std::optional<ByteView> bytes(std::size_t n) {
    // Comparing with what remains avoids computing pos_ + n, which could overflow for a huge n. A
    // length of 0 succeeds even at the end.
    if (remaining() < n) return std::nullopt;
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // Can't fail; at the end it returns an empty view.
  ByteView rest() {
    auto v = data_.subspan(pos_);
    pos_ = data_.size();
    return v;
  }

  std::size_t position() const { return pos_; }
  // pos_ never passes the size, so this subtraction can't wrap.
  std::size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  std::optional<std::uint64_t> le(std::size_t width) {
    if (remaining() < width) return std::nullopt;
    std::uint64_t v = 0;
    // Each byte is widened before the shift, because a plain uint8_t would be promoted to int and
    // could not be shifted by 32 or more. Bytes 34 12 give 0x1234.
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace velmora
