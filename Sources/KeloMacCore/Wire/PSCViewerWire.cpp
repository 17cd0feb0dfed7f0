/*
 * Builds message bodies for a viewer to send and parses bodies that come from the host. Builders
 * whose arguments can be out of range check them before writing. Each parser tests the exact body
 * size first, which is why the reads after it are dereferenced without a check. The frame header
 * is not added here, and no state is kept, so epochs and request numbers come from the caller.
 */
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

#include <limits>

#include "KeloMacCore/Wire/PSCCommittedText.hpp"

namespace velmora {

namespace {

// Both ends are inclusive. The builders narrow width and height to 16 bits after this test, so a
// raised maximum must still fit in them.
bool validSize(int width, int height) {
  return width >= PSCViewerWire::minSize && width <= PSCViewerWire::maxWidth && height >= PSCViewerWire::minSize &&
         height <= PSCViewerWire::maxHeight;
}

bool fitsInt16(int v) {
  return v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max();
}

// Covers bits 2 to 5 and bit 15. One such bit is enough to refuse a key: modifiers of 0x0004 fail,
// 0x0003 pass.
constexpr std::uint16_t forbiddenModifiers = 0x803C;

bool validKeyUsage(std::uint16_t hid) { return hid < 256 || hid == 298 || hid == 299; }

}  // namespace

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::hello(std::uint32_t client, std::uint32_t attempt,
                                                              const PSCViewerOptions& options, int width,
                                                              int height) {
  if (client == 0 || attempt == 0) return std::unexpected(PSCViewerWireError::invalidInput);
  if (!validSize(width, height)) return std::unexpected(PSCViewerWireError::invalidSize);
  ByteWriter w(helloSize);
  // The client number is written twice. These fields take 16 bytes, so the options start at offset
  // 16 and the size at offset 22.
  w.u8(1).u8(3).u16(0).u32(client).u32(client).u32(attempt);
  w.u8(options.codec()).u8(options.fps()).u8(options.quality()).u8(options.encoder()).u16(options.bitrate());
  w.u16(static_cast<std::uint16_t>(width)).u16(static_cast<std::uint16_t>(height));
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::ready(std::uint32_t epoch) {
  if (epoch == 0) return std::unexpected(PSCViewerWireError::invalidInput);
  ByteWriter w(readySize);
  w.u8(3).u8(0).u16(0).u32(epoch);
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::stream(const PSCViewerOptions& options, int width,
                                                               int height) {
  if (!validSize(width, height)) return std::unexpected(PSCViewerWireError::invalidSize);
  ByteWriter w(streamSize);
  w.u16(static_cast<std::uint16_t>(width)).u16(static_cast<std::uint16_t>(height));
  // The order differs from hello, where codec comes before fps. The two bytes written next land at
  // offsets 8 and 9, which display overwrites.
  w.u8(options.fps()).u8(options.codec()).u8(options.quality()).u8(options.encoder());
  w.u8(0).u8(keepDisplay).u16(options.bitrate());
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::display(int index, int count, const PSCViewerOptions& options,
                                                                int width, int height) {
  // With a count of 2, index 0 and 1 pass. The cap of 255 keeps the index at 254 or less, so it
  // fits in its single byte.
  if (count < 1 || count > 255 || index < 0 || index >= count) {
    return std::unexpected(PSCViewerWireError::invalidOptions);
  }
  // Reuses the stream body, size check included, and replaces two bytes: the 0 at offset 8 becomes
  // the index, and keepDisplay at offset 9 becomes selectDisplay. Moving fields in stream would
  // break these offsets.
  auto body = stream(options, width, height);
  if (!body) return body;
  (*body)[8] = static_cast<std::uint8_t>(index);
  (*body)[9] = selectDisplay;
  return body;
}

// Four zero bytes. The parentheses matter: with braces the result would be the two bytes 4 and 0.
Bytes PSCViewerWire::keyframeRequest() { return Bytes(4, 0); }

Bytes PSCViewerWire::ping(std::uint64_t uptimeMicroseconds) {
  ByteWriter w(pingSize);
  w.u64(uptimeMicroseconds);
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::hostActionRequest(std::uint32_t epoch, std::uint32_t request,
                                                                          std::uint32_t action) {
  // Only epoch and request are checked; action is sent as given, even 0.
  if (epoch == 0 || request == 0) return std::unexpected(PSCViewerWireError::invalidInput);
  ByteWriter w(hostActionRequestSize);
  w.u32(1).u32(epoch).u32(request).u32(action);
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::key(std::uint16_t hid, bool down, std::uint16_t modifiers) {
  if (!validKeyUsage(hid) || (modifiers & forbiddenModifiers) != 0) {
    return std::unexpected(PSCViewerWireError::invalidInput);
  }
  ByteWriter w(6);
  w.u8(keyKind).u16(hid).u16(modifiers).u8(down ? 1 : 0);
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::mouse(int x, int y, bool absolute) {
  // Relative movement may be negative, an absolute position may not, so absolute coordinates run
  // from 0 to 32767.
  if (!fitsInt16(x) || !fitsInt16(y) || (absolute && (x < 0 || y < 0))) {
    return std::unexpected(PSCViewerWireError::invalidInput);
  }
  ByteWriter w(6);
  w.u8(mouseKind).u8(absolute ? 1 : 0);
  // Negative values travel as two's complement: -5 is written as 0xFFFB.
  w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(x))).u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(y)));
  return w.take();
}

// Cannot fail, because the parameter types already limit both values to 16 bits.
Bytes PSCViewerWire::wheel(std::int16_t x, std::int16_t y) {
  ByteWriter w(5);
  w.u8(wheelKind).u16(static_cast<std::uint16_t>(x)).u16(static_cast<std::uint16_t>(y));
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::button(std::uint8_t button, bool down, int x, int y) {
  // The position has the same 0 to 32767 range as an absolute mouse position.
  if (button < 1 || button > 3 || x < 0 || x > 32767 || y < 0 || y > 32767) {
    return std::unexpected(PSCViewerWireError::invalidInput);
  }
  ByteWriter w(7);
  w.u8(buttonKind).u8(button).u8(down ? 1 : 0).u16(static_cast<std::uint16_t>(x)).u16(static_cast<std::uint16_t>(y));
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCViewerWire::committedText(std::string_view utf8) {
  if (!PSCCommittedText::isValid(utf8)) return std::unexpected(PSCViewerWireError::invalidText);
  ByteWriter w(3 + utf8.size());
  // The length prefix counts UTF-8 bytes, not characters, so a single é is written with length 2.
  w.u8(textKind).u16(static_cast<std::uint16_t>(utf8.size())).text(utf8);
  return w.take();
}

// Looks only at the total size and the kind byte; the fields behind them are not examined. The
// size test has to come first because body[0] is read next.
bool PSCViewerWire::isSendableInput(ByteView body) {
  if (body.size() < minInputSize || body.size() > maxInputSize) return false;
  const auto kind = body[0];
  return kind == keyKind || kind == wheelKind || kind == buttonKind || kind == mouseKind || kind == textKind;
}

std::expected<PSCStreamInfo, PSCViewerWireError> PSCViewerWire::streamInfo(ByteView body) {
  const auto invalid = std::unexpected(PSCViewerWireError::invalidMessage);
  if (body.size() != streamInfoSize) return invalid;
  ByteReader r(body);
  const auto width = *r.u32();
  const auto height = *r.u32();
  const auto captureWidth = *r.u32();
  const auto captureHeight = *r.u32();
  const auto codec = *r.u8();
  const auto display = *r.u8();
  const auto count = *r.u8();
  const auto dpi = *r.u16();
  auto inRange = [](std::uint32_t v, int max) { return v >= 1 && v <= static_cast<std::uint32_t>(max); };
  // An out-of-range capture size refuses the whole message here, whereas PSCTCPWire::welcome puts
  // the encoded size in its place.
  if (!inRange(width, maxWidth) || !inRange(height, maxHeight) || !inRange(captureWidth, maxWidth) ||
      !inRange(captureHeight, maxHeight)) {
    return invalid;
  }
  // display counts from 0, so display 2 with a count of 2 is refused.
  if (codec > 1 || count == 0 || display >= count) return invalid;

  PSCStreamInfo info;
  info.width = static_cast<int>(width);
  info.height = static_cast<int>(height);
  info.captureWidth = static_cast<int>(captureWidth);
  info.captureHeight = static_cast<int>(captureHeight);
  info.codec = codec;
  info.display = display;
  info.displayCount = count;
  info.dpi = dpi;
  // The reads above end at offset 21; the name takes offsets 23 to 38, and the two bytes between
  // are not read. A name that fills all 16 bytes needs no closing zero.
  const auto name = body.subspan(23, 16);
  for (auto byte : name) {
    if (byte == 0) break;
    // A byte outside ASCII empties the name, including characters already copied, but the rest of
    // the message still counts.
    if (byte >= 0x80) {
      info.encoder.clear();
      break;
    }
    info.encoder.push_back(static_cast<char>(byte));
  }
  return info;
}

std::expected<PSCViewerWire::Permission, PSCViewerWireError> PSCViewerWire::permission(ByteView body,
                                                                                      std::uint32_t epoch) {
  if (body.size() != permissionSize) return std::unexpected(PSCViewerWireError::invalidMessage);
  ByteReader r(body);
  const auto version = *r.u32();
  const auto bodyEpoch = *r.u32();
  const auto mask = *r.u32();
  const auto revision = *r.u32();
  // The epoch must be the one the caller passed, so a permission for another epoch is refused. The
  // mask may use only its low eight bits: 255 passes, 256 does not.
  if (version != 1 || bodyEpoch != epoch || mask >= 256) return std::unexpected(PSCViewerWireError::invalidMessage);
  return Permission{mask, revision};
}

std::expected<PSCViewerWire::HostActionResult, PSCViewerWireError> PSCViewerWire::hostActionResult(ByteView body) {
  if (body.size() != hostActionResultSize) return std::unexpected(PSCViewerWireError::invalidMessage);
  // Reading starts at offset 8, which puts request at 8, action at 12 and result at 16. Their
  // values are returned without being judged.
  ByteReader r(body.subspan(8));
  const auto request = *r.u32();
  const auto action = *r.u32();
  const auto result = *r.u32();
  return HostActionResult{request, action, result};
}

}  // namespace velmora
