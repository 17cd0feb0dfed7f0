/*
 * Builds the bodies the host sends and reads the viewer's hello, ready, stream and host action
 * messages. The readers match the exact body size before taking fields, because the field reads
 * dereference without a test. Hello and stream configuration pass their raw values through the
 * same two helpers, so zero means the same default in both. No state is kept here: the caller
 * supplies the epoch, viewer code and attempt that messages are built with or compared to.
 */
#include "KeloMacCore/Wire/PSCHostWire.hpp"

#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

std::string_view toString(PSCHostWireError error) {
  switch (error) {
    case PSCHostWireError::invalidHello: return "invalidHello";
    case PSCHostWireError::invalidReady: return "invalidReady";
    case PSCHostWireError::invalidFrame: return "invalidFrame";
  }
  return "unknown";
}

// The variant holds an error from one of several enums; the generic lambda lets overload
// resolution pick the toString that belongs to the held one.
std::string_view toString(const PSCHostWire::HelloError& error) {
  return std::visit([](auto e) { return toString(e); }, error);
}

std::string_view toString(const PSCHostWire::VideoError& error) {
  return std::visit([](auto e) { return toString(e); }, error);
}

namespace {

// Together the two bounds admit exactly the nine-digit numbers without a leading zero.
constexpr std::uint32_t minAccessCode = 100'000'000;
constexpr std::uint32_t maxAccessCode = 999'999'999;

// Flags must be zero too, so a control message carrying a flag bit is refused rather than read
// with the bit ignored.
bool isControl(const PSCTCPMessage& message, std::uint8_t type) {
  return message.type == type && message.channel == PSCChannel::control && message.flags == 0;
}

// 0 asks for the default; the rest must lie in range.
std::optional<int> requestedSize(std::uint16_t raw, int fallback, int max) {
  // The fallback goes through the same range test as a sent value. A size out of range is refused,
  // not clamped, so the viewer never silently gets another size than it asked for.
  const int value = raw == 0 ? fallback : raw;
  if (value < PSCViewerWire::minSize || value > max) return std::nullopt;
  return value;
}

// Only fps and bitrate have a zero default here. Codec, quality and encoder reach make() as sent,
// and make() decides whether the combination is accepted.
std::expected<PSCViewerOptions, PSCViewerWireError> requestedOptions(std::uint8_t codec, std::uint8_t fps,
                                                                     std::uint8_t quality, std::uint8_t encoder,
                                                                     std::uint16_t bitrate) {
  return PSCViewerOptions::make(codec, fps == 0 ? PSCHostWire::defaultFrameRate : fps, quality, encoder,
                                bitrate == 0 ? PSCHostWire::defaultBitrate : bitrate);
}

}  // namespace

std::expected<Bytes, PSCHostWireError> PSCHostWire::welcome(std::uint32_t epoch, const AppleHostVideoPlan& plan) {
  // Epoch 0 is refused here, in permissions() and in ready(), so it can never name a session.
  if (epoch == 0) return std::unexpected(PSCHostWireError::invalidReady);
  // The fields add up to the 28 bytes reserved: an 8-byte prefix ending in the epoch, 8 for the
  // stream size, 4 for codec and padding, 8 for the source size.
  ByteWriter w(28);
  w.u8(2).u8(3).u16(0).u32(epoch);
  w.u32(static_cast<std::uint32_t>(plan.width)).u32(static_cast<std::uint32_t>(plan.height));
  w.u8(plan.options.codec()).u8(0).u16(0);
  w.u32(static_cast<std::uint32_t>(plan.sourceWidth)).u32(static_cast<std::uint32_t>(plan.sourceHeight));
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCHostWire::streamInfo(const AppleHostVideoPlan& plan, std::uint8_t display,
                                                                 std::uint8_t displays, std::uint16_t scalePercent,
                                                                 std::string_view encoderName) {
  // The display number counts from zero: with displays at 2, only 0 and 1 pass.
  if (scalePercent < minScalePercent || scalePercent > maxScalePercent || displays == 0 || display >= displays) {
    return std::unexpected(PSCViewerWireError::invalidMessage);
  }
  if (encoderName.size() > encoderNameSize) return std::unexpected(PSCViewerWireError::invalidMessage);
  // The name is padded with zero bytes, so a zero inside it would look like its end. Refusing 0x80
  // and above leaves plain ASCII, one byte per character.
  for (char c : encoderName) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80) return std::unexpected(PSCViewerWireError::invalidMessage);
  }
  ByteWriter w(PSCViewerWire::streamInfoSize);
  w.u32(static_cast<std::uint32_t>(plan.width)).u32(static_cast<std::uint32_t>(plan.height));
  w.u32(static_cast<std::uint32_t>(plan.sourceWidth)).u32(static_cast<std::uint32_t>(plan.sourceHeight));
  w.u8(plan.options.codec()).u8(display).u8(displays).u16(scalePercent).u16(0);
  w.text(encoderName);
  // Fills the rest of the name field with zeros; without this the body length would vary with the
  // name.
  w.buffer().resize(PSCViewerWire::streamInfoSize, 0);
  return w.take();
}

std::expected<PSCTCPMessage, PSCHostWire::VideoError> PSCHostWire::video(const PSCVideoAccessUnit& unit) {
  if (unit.annexB.empty() || unit.annexB.size() > maxVideoPayload) {
    return std::unexpected(VideoError(PSCHostWireError::invalidFrame));
  }
  // Parsed only to prove that the data splits into units; the views are dropped and the bytes are
  // sent unchanged. A parse error reaches the caller as it is.
  if (auto units = AnnexB::unitViews(unit.annexB); !units) return std::unexpected(VideoError(units.error()));

  PSCTCPMessage message;
  message.type = PSCMessageType::video;
  message.channel = PSCChannel::video;
  // Bit 0 marks a keyframe and the codec number starts at bit 1: a keyframe with codec number 2
  // gives (2 << 1) | 1 = 5.
  message.flags = static_cast<std::uint16_t>((unit.keyframe ? 1 : 0) | (static_cast<unsigned>(unit.codec) << 1));
  message.sequence = unit.sequence;
  // The 16 bytes ahead of the data are the 8-byte timestamp, the 4-byte encode time and the 4-byte
  // data length.
  ByteWriter w(16 + unit.annexB.size());
  w.u64(unit.captureTimestamp).u32(unit.encodeMicroseconds).u32(static_cast<std::uint32_t>(unit.annexB.size()));
  w.bytes(unit.annexB);
  message.body = w.take();
  return message;
}

std::expected<Bytes, PSCViewerWireError> PSCHostWire::permissions(std::uint32_t epoch, std::uint32_t revision,
                                                                  std::uint32_t mask) {
  // A zero revision is refused like a zero epoch, so numbering of permission updates has to start
  // at 1 or higher.
  if (epoch == 0 || revision == 0) return std::unexpected(PSCViewerWireError::invalidMessage);
  ByteWriter w(PSCViewerWire::permissionSize);
  w.u32(1).u32(epoch).u32(mask).u32(revision);
  return w.take();
}

std::expected<Bytes, PSCViewerWireError> PSCHostWire::inputPermissions(std::uint32_t epoch, std::uint32_t revision,
                                                                       bool enabled) {
  // The mask is the complete set, not a change to an earlier one: disabling input sends 0.
  return permissions(epoch, revision, enabled ? PSCViewerWire::inputPermission : 0);
}

std::expected<Bytes, PSCViewerWireError> PSCHostWire::viewOnlyPermissions(std::uint32_t epoch,
                                                                          std::uint32_t revision) {
  return inputPermissions(epoch, revision, false);
}

std::optional<PSCHostWire::HostActionRequest> PSCHostWire::hostActionRequest(const PSCTCPMessage& message) {
  if (message.channel != PSCChannel::control || message.body.size() != PSCViewerWire::hostActionRequestSize)
    return std::nullopt;
  // The fields follow a four-byte prefix. They are handed over raw, so comparing the epoch with
  // the current session is up to the caller.
  ByteReader r(ByteView(message.body).subspan(4));
  const auto epoch = *r.u32();
  const auto request = *r.u32();
  const auto action = *r.u32();
  return HostActionRequest{epoch, request, action};
}

// Repeats epoch, request and action next to the status, which lets the receiver match the result
// to its request.
Bytes PSCHostWire::hostActionResult(std::uint32_t epoch, std::uint32_t request, std::uint32_t action,
                                    std::uint32_t status) {
  ByteWriter w(PSCViewerWire::hostActionResultSize);
  w.u32(1).u32(epoch).u32(request).u32(action).u32(status);
  return w.take();
}

// Ties the hello to the expected viewer and attempt before its settings are parsed. The code is
// carried twice, and both copies must equal the viewer. The size is tested here as well because
// these reads come before the test in parseHello().
std::expected<PSCHostWire::Hello, PSCHostWire::HelloError> PSCHostWire::hello(const PSCTCPMessage& message,
                                                                              std::uint32_t viewer,
                                                                              std::uint32_t attempt) {
  const auto invalid = std::unexpected(HelloError(PSCHostWireError::invalidHello));
  if (viewer < minAccessCode || viewer > maxAccessCode || attempt == 0) return invalid;
  if (message.body.size() != PSCViewerWire::helloSize) return invalid;
  ByteReader r(ByteView(message.body).subspan(4));
  const auto code = *r.u32();
  const auto repeated = *r.u32();
  const auto bodyAttempt = *r.u32();
  if (code != viewer || repeated != viewer || bodyAttempt != attempt) return invalid;
  return parseHello(message);
}

std::expected<PSCHostWire::Hello, PSCHostWire::HelloError> PSCHostWire::parseHello(const PSCTCPMessage& message) {
  const auto invalid = std::unexpected(HelloError(PSCHostWireError::invalidHello));
  if (!isControl(message, PSCMessageType::hello) || message.body.size() != PSCViewerWire::helloSize) return invalid;
  // Indexing the body relies on the size test just above.
  if (message.body[0] != 1 || message.body[1] != 3) return invalid;

  // Bytes 4 to 15 hold the two codes and the attempt, which only hello() compares. Parsing alone
  // therefore says nothing about who sent the message.
  ByteReader r(ByteView(message.body).subspan(16));
  const auto codec = *r.u8();
  const auto fps = *r.u8();
  const auto quality = *r.u8();
  const auto encoder = *r.u8();
  const auto bitrate = *r.u16();
  const auto width = *r.u16();
  const auto height = *r.u16();

  auto options = requestedOptions(codec, fps, quality, encoder, bitrate);
  // Refused options keep their own error, while a size out of range gives invalidHello.
  if (!options) return std::unexpected(HelloError(options.error()));
  const auto w = requestedSize(width, defaultWidth, PSCViewerWire::maxWidth);
  const auto h = requestedSize(height, defaultHeight, PSCViewerWire::maxHeight);
  if (!w || !h) return invalid;
  return Hello{*options, *w, *h};
}

std::expected<void, PSCHostWireError> PSCHostWire::ready(const PSCTCPMessage& message, std::uint32_t epoch) {
  const auto invalid = std::unexpected(PSCHostWireError::invalidReady);
  // Refusing epoch 0 up front keeps a body with a zero epoch from matching a caller that has none
  // yet.
  if (epoch == 0 || !isControl(message, PSCMessageType::ready)) return invalid;
  if (message.body.size() != PSCViewerWire::readySize) return invalid;
  ByteReader r(message.body);
  const auto prefix = *r.u32();
  const auto bodyEpoch = *r.u32();
  if (prefix != 3 || bodyEpoch != epoch) return invalid;
  return {};
}

std::expected<PSCHostWire::Configuration, PSCViewerWireError> PSCHostWire::streamConfiguration(
    const PSCTCPMessage& message) {
  const auto invalid = std::unexpected(PSCViewerWireError::invalidMessage);
  if (!isControl(message, PSCMessageType::stream) || message.body.size() != PSCViewerWire::streamSize) return invalid;
  ByteReader r(message.body);
  // The order differs from the hello: sizes come first and fps precedes codec, so the two read
  // sequences are not interchangeable.
  const auto width = *r.u16();
  const auto height = *r.u16();
  const auto fps = *r.u8();
  const auto codec = *r.u8();
  const auto quality = *r.u8();
  const auto encoder = *r.u8();
  const auto displayIndex = *r.u8();
  const auto displayAction = *r.u8();
  const auto bitrate = *r.u16();
  // Only the action is bounded. The display index is passed on as sent, since the number of
  // displays is not known here; the caller has to check it.
  if (displayAction > PSCViewerWire::nextDisplay) return invalid;

  auto options = requestedOptions(codec, fps, quality, encoder, bitrate);
  if (!options) return std::unexpected(options.error());
  const auto w = requestedSize(width, defaultWidth, PSCViewerWire::maxWidth);
  const auto h = requestedSize(height, defaultHeight, PSCViewerWire::maxHeight);
  if (!w || !h) return invalid;
  return Configuration{*options, *w, *h, displayIndex, displayAction};
}

}  // namespace velmora
