/*
 * Reads, checks and writes the 12-byte frame header, and decodes the body of the welcome message.
 * The checks are split: header judges channel and length before a body exists, while validate
 * judges a whole message, type included, and encode runs it before writing. Failures come back as
 * PSCTCPWireError values, and nothing is remembered between calls.
 */
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

#include <algorithm>

namespace velmora {

std::string_view toString(PSCTCPWireError error) {
  switch (error) {
    case PSCTCPWireError::invalidChannel: return "invalidChannel";
    case PSCTCPWireError::unknownType: return "unknownType";
    case PSCTCPWireError::payloadTooLarge: return "payloadTooLarge";
    case PSCTCPWireError::decoderFailed: return "decoderFailed";
    case PSCTCPWireError::unfinishedFragment: return "unfinishedFragment";
    case PSCTCPWireError::overlappingFragment: return "overlappingFragment";
    case PSCTCPWireError::fragmentWithoutFirst: return "fragmentWithoutFirst";
    case PSCTCPWireError::fragmentLineageMismatch: return "fragmentLineageMismatch";
    case PSCTCPWireError::fragmentLimit: return "fragmentLimit";
    case PSCTCPWireError::invalidWelcome: return "invalidWelcome";
  }
  return "unknown";
}

// The groups hold 3, 3, 22 and 2 values, 30 in all, which is knownTypeCount; a new type must
// change both.
bool PSCTCPWire::isKnownType(std::uint8_t type) {
  return (type >= 0x01 && type <= 0x03) || (type >= 0x10 && type <= 0x12) || (type >= 0x20 && type <= 0x35) ||
         type == 0xF0 || type == 0xF1;
}

std::expected<PSCTCPWire::Header, PSCTCPWireError> PSCTCPWire::header(ByteView bytes) {
  // The count is clamped so that a short view is not asked for more bytes than it has; the missing
  // fields then fail the test below.
  ByteReader reader(bytes.first(std::min(bytes.size(), headerSize)));
  Header h;
  auto type = reader.u8();
  auto channel = reader.u8();
  auto flags = reader.u16();
  auto length = reader.u32();
  auto sequence = reader.u32();
  // Callers hand over at least 12 bytes; a shorter view is a caller error reported as the
  // first check that cannot pass.
  if (!type || !channel || !flags || !length || !sequence) return std::unexpected(PSCTCPWireError::decoderFailed);
  if (*channel > maxChannel) return std::unexpected(PSCTCPWireError::invalidChannel);
  // Exactly 16 MiB still passes, here and in validate.
  if (*length > maxBodySize) return std::unexpected(PSCTCPWireError::payloadTooLarge);
  h.type = *type;
  h.channel = *channel;
  h.flags = *flags;
  h.length = *length;
  h.sequence = *sequence;
  return h;
}

std::expected<void, PSCTCPWireError> PSCTCPWire::validate(const PSCTCPMessage& message) {
  if (message.channel > maxChannel) return std::unexpected(PSCTCPWireError::invalidChannel);
  if (!isKnownType(message.type)) return std::unexpected(PSCTCPWireError::unknownType);
  if (message.body.size() > maxBodySize) return std::unexpected(PSCTCPWireError::payloadTooLarge);
  return {};
}

std::expected<Bytes, PSCTCPWireError> PSCTCPWire::encode(const PSCTCPMessage& message) {
  if (auto valid = validate(message); !valid) return std::unexpected(valid.error());
  // validate has capped the body at 16 MiB, so the cast of its size to 32 bits below loses
  // nothing.
  ByteWriter writer(headerSize + message.body.size());
  writer.u8(message.type)
      .u8(message.channel)
      .u16(message.flags)
      .u32(static_cast<std::uint32_t>(message.body.size()))
      .u32(message.sequence)
      .bytes(message.body);
  return writer.take();
}

std::expected<PSCTCPWire::Welcome, PSCTCPWireError> PSCTCPWire::welcome(const PSCTCPMessage& message) {
  const auto invalid = std::unexpected(PSCTCPWireError::invalidWelcome);
  if (message.type != PSCMessageType::welcome || message.channel != PSCChannel::control) return invalid;
  if (message.body.size() != welcomeBodySize) return invalid;

  ByteReader reader(message.body);
  const auto kind = reader.u8();
  const auto revision = reader.u8();
  // These two bytes and the three after the codec are skipped unread. They put epoch at offset 4,
  // codec at 16 and the capture size at 20 to 27, which fills the 28 bytes.
  reader.bytes(2);
  const auto epoch = reader.u32();
  const auto width = reader.u32();
  const auto height = reader.u32();
  const auto codec = reader.u8();
  reader.bytes(3);
  const auto captureWidth = reader.u32();
  const auto captureHeight = reader.u32();
  // Testing the last read is enough: the reads run in order, so if this one succeeded the earlier
  // ones did too.
  if (!captureHeight) return invalid;

  if (*kind != 2 || (*revision != 1 && *revision != 3)) return invalid;
  if (*epoch == 0) return invalid;
  if (*width < 1 || *width > static_cast<std::uint32_t>(maxWidth)) return invalid;
  if (*height < 1 || *height > static_cast<std::uint32_t>(maxHeight)) return invalid;
  if (*codec > 1) return invalid;

  Welcome w;
  w.sessionID = *epoch;
  w.width = static_cast<int>(*width);
  w.height = static_cast<int>(*height);
  w.codec = *codec;
  // Older hosts leave the capture size out of range; the encoded size stands in for it.
  const bool captureWidthValid = *captureWidth >= 1 && *captureWidth <= static_cast<std::uint32_t>(maxWidth);
  const bool captureHeightValid = *captureHeight >= 1 && *captureHeight <= static_cast<std::uint32_t>(maxHeight);
  // Each side falls back on its own: an encoded size of 1280x720 with a capture size of 0x1080
  // gives 1280x1080.
  w.captureWidth = captureWidthValid ? static_cast<int>(*captureWidth) : w.width;
  w.captureHeight = captureHeightValid ? static_cast<int>(*captureHeight) : w.height;
  return w;
}

}  // namespace velmora
