#pragma once

// Images for the clipboard tests, made in the test: real ones through Qt's writers, and
// hand-built headers for what no writer would produce (oversized claims, bad orientations).
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstdint>
#include <string_view>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"

namespace velmora::testing {

inline Bytes encoded(const QImage& image, const char* format) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (!writer.write(image)) return {};
  return Bytes(out.begin(), out.end());
}

inline QImage decoded(const Bytes& bytes, const char* format) {
  return QImage::fromData(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
                          format);
}

// A little-endian, uncompressed 8-bit RGB TIFF with one strip. `rgb` may be shorter than the
// claimed size; a negative `orientation` leaves the tag out; `pages` repeats the directory.
inline Bytes tiffImage(std::uint32_t width, std::uint32_t height, const Bytes& rgb, int orientation = 1,
                       int pages = 1) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  constexpr std::uint16_t shortType = 3, longType = 4;
  const int count = orientation >= 0 ? 11 : 10;
  const std::uint32_t directorySize = 2 + 12 * count + 4;
  const std::uint32_t bitsAt = 8 + directorySize * static_cast<std::uint32_t>(pages);
  const std::uint32_t dataAt = bitsAt + 6;
  std::vector<Entry> entries{{256, longType, width},  {257, longType, height}, {258, shortType, bitsAt},
                             {259, shortType, 1},     {262, shortType, 2},     {273, longType, dataAt}};
  if (orientation >= 0) entries.push_back({274, shortType, static_cast<std::uint32_t>(orientation)});
  entries.insert(entries.end(), {{277, shortType, 3},
                                 {278, longType, height},
                                 {279, longType, static_cast<std::uint32_t>(rgb.size())},
                                 {284, shortType, 1}});
  ByteWriter out;
  out.u8('I').u8('I').u16(42).u32(8);
  for (int page = 0; page < pages; ++page) {
    out.u16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& entry : entries) {
      // BitsPerSample holds three values, so it points at them; the others fit in place.
      const std::uint32_t values = entry.tag == 258 ? 3 : 1;
      out.u16(entry.tag).u16(entry.type).u32(values);
      if (entry.type == shortType && entry.tag != 258) out.u16(static_cast<std::uint16_t>(entry.value)).u16(0);
      else out.u32(entry.value);
    }
    out.u32(page + 1 < pages ? 8 + directorySize * static_cast<std::uint32_t>(page + 1) : 0);
  }
  out.u16(8).u16(8).u16(8).bytes(rgb);
  return out.take();
}

// One PNG chunk: length, type, body, CRC.
inline Bytes pngChunk(std::string_view type, ByteView body) {
  Bytes typed = toBytes(type);
  typed.insert(typed.end(), body.begin(), body.end());
  Bytes out;
  const auto length = static_cast<std::uint32_t>(body.size());
  const auto crc = PSCCRC32::of(typed);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), typed.begin(), typed.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

// A PNG whose header claims width × height (8-bit RGB) over a few bytes of image data.
inline Bytes pngClaiming(std::uint32_t width, std::uint32_t height) {
  Bytes header;
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  header.insert(header.end(), {8, 2, 0, 0, 0});
  const QByteArray zipped = qCompress(QByteArray(16, '\0')).mid(4);  // a zlib stream, its length prefix cut
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& chunk : {pngChunk("IHDR", header), pngChunk("IDAT", asBytes(zipped.toStdString())),
                             pngChunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// `png` grown to exactly `size` bytes by a private ancillary chunk before IEND, which decoders skip.
inline Bytes pngOfSize(Bytes png, std::size_t size) {
  const std::size_t end = png.size() - 12;  // IEND
  const Bytes pad = pngChunk("vpAd", Bytes(size - png.size() - 12, 0x5a));
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(end), pad.begin(), pad.end());
  return png;
}

}  // namespace velmora::testing
