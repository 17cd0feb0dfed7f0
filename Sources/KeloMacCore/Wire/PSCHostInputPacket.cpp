/*
 * Turns one input message from the viewer into a typed packet, or says why it was refused. The
 * envelope is checked first, then the first body byte picks the layout, and each layout tests the
 * body length before reading its fields. The reads dereference their results without a test, so
 * those length checks must stay ahead of them. A known kind with bad contents gives malformed,
 * while an unknown kind gives unsupported.
 */
#include "KeloMacCore/Wire/PSCHostInputPacket.hpp"

#include "KeloMacCore/Wire/PSCCommittedText.hpp"

namespace velmora {

std::string_view toString(PSCHostInputError error) {
  switch (error) {
    case PSCHostInputError::malformed: return "malformed";
    case PSCHostInputError::unsupported: return "unsupported";
  }
  return "unknown";
}

namespace {

// Bits 2 to 5 and bit 15. A key packet with one of them set is refused whole; the bits are not
// stripped.
constexpr std::uint16_t forbiddenModifiers = 0x803C;

// Reinterprets the 16 bits as two's complement: 0xFFFF becomes -1 and 0x8000 becomes -32768.
int signed16(std::uint16_t v) { return static_cast<std::int16_t>(v); }

}  // namespace

std::expected<PSCHostInputPacket, PSCHostInputError> PSCHostInputPacket::decode(const PSCTCPMessage& message) {
  const auto malformed = std::unexpected(PSCHostInputError::malformed);
  if (message.type != PSCMessageType::input || message.channel != PSCChannel::input || message.flags != 0) {
    return malformed;
  }
  const auto& body = message.body;
  if (body.empty() || body.size() > maxBodySize) return malformed;

  ByteReader r(body);
  const auto kind = *r.u8();
  switch (kind) {
    case PSCViewerWire::keyKind: {
      if (body.size() != 6) return malformed;
      const auto hid = *r.u16();
      const auto modifiers = *r.u16();
      const auto state = *r.u8();
      if ((hid > 0xFF && hid != 0x12A && hid != 0x12B) || (modifiers & forbiddenModifiers) != 0 || state > 2) {
        return malformed;
      }
      return PSCHostInputPacket{Key{hid, modifiers, state}};
    }
    case PSCViewerWire::wheelKind: {
      if (body.size() != 5) return malformed;
      const auto x = *r.u16();
      const auto y = *r.u16();
      return PSCHostInputPacket{Wheel{signed16(x), signed16(y)}};
    }
    case PSCViewerWire::buttonKind: {
      if (body.size() != 7) return malformed;
      const auto button = *r.u8();
      const auto down = *r.u8();
      const auto x = *r.u16();
      const auto y = *r.u16();
      // Coordinates stay unsigned here and stop at 0x7FFF, the same upper limit that signed16
      // gives the mouse packet.
      if (button < 1 || button > 5 || down > 1 || x >= 0x8000 || y >= 0x8000) return malformed;
      return PSCHostInputPacket{Button{button, down == 1, x, y}};
    }
    case PSCViewerWire::mouseKind: {
      if (body.size() != 6) return malformed;
      const auto absolute = *r.u8();
      const int x = signed16(*r.u16());
      const int y = signed16(*r.u16());
      // Negative values are movement in relative mode but have no meaning as a position: 0xFFFF
      // reads as -1, accepted when absolute is 0 and malformed when it is 1.
      if (absolute > 1 || (absolute == 1 && (x < 0 || y < 0))) return malformed;
      return PSCHostInputPacket{Mouse{absolute == 1, x, y}};
    }
    case PSCViewerWire::textKind: {
      if (body.size() < 4) return malformed;
      const auto length = *r.u16();
      // The 3 covers the kind byte and the two length bytes, so five bytes of text need a body of
      // exactly 8. Trailing bytes are refused as well as missing ones.
      if (length == 0 || length != body.size() - 3) return malformed;
      const std::string_view text = asText(r.rest());
      if (!PSCCommittedText::isValid(text)) return malformed;
      return PSCHostInputPacket{CommittedText{std::string(text)}};
    }
    default:
      return std::unexpected(PSCHostInputError::unsupported);
  }
}

}  // namespace velmora
