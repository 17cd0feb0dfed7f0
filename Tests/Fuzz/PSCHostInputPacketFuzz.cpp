// Whatever the host accepts must satisfy its ranges, and whatever the viewer can also write
// must be written back byte for byte.
#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCCommittedText.hpp"
#include "KeloMacCore/Wire/PSCHostInputPacket.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

using namespace velmora;

namespace {

// std::visit picks the overload for the decoded alternative. Each one checks the ranges of its
// fields, then rebuilds the body with the viewer's writer and compares the two; forms without a
// writer call get the range check alone. The struct only refers to the body, so the message must
// outlive the visit.
struct RoundTrip {
  const Bytes& body;

  void expect(const std::expected<Bytes, PSCViewerWireError>& written) const {
    FUZZ_CHECK(written.has_value() && *written == body);
  }

  void operator()(const PSCHostInputPacket::Key& key) const {
    FUZZ_CHECK(key.hid < 256 || key.hid == 298 || key.hid == 299);
    FUZZ_CHECK((key.modifiers & 0x803C) == 0 && key.state <= 2);
    // State 2 passes the range check but is not rebuilt, because the writer is given only a down
    // or up bool.
    if (key.state <= 1) expect(PSCViewerWire::key(key.hid, key.state == 1, key.modifiers));
  }
  void operator()(const PSCHostInputPacket::Mouse& mouse) const {
    FUZZ_CHECK(!mouse.absolute || (mouse.x >= 0 && mouse.y >= 0));
    expect(PSCViewerWire::mouse(mouse.x, mouse.y, mouse.absolute));
  }
  void operator()(const PSCHostInputPacket::Button& button) const {
    FUZZ_CHECK(button.button >= 1 && button.button <= 5);
    FUZZ_CHECK(button.x >= 0 && button.x < 32768 && button.y >= 0 && button.y < 32768);
    // Buttons 4 and 5 are accepted from the wire but only range-checked; the comparison covers 1
    // to 3.
    if (button.button <= 3) expect(PSCViewerWire::button(button.button, button.down, button.x, button.y));
  }
  void operator()(const PSCHostInputPacket::Wheel& wheel) const {
    FUZZ_CHECK(PSCViewerWire::wheel(static_cast<std::int16_t>(wheel.x), static_cast<std::int16_t>(wheel.y)) == body);
  }
  void operator()(const PSCHostInputPacket::CommittedText& text) const {
    FUZZ_CHECK(PSCCommittedText::isValid(text.text));
    expect(PSCViewerWire::committedText(text.text));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::input(data, size);
  PSCTCPMessage message{PSCMessageType::input, PSCChannel::input, 0, 1, Bytes(bytes.begin(), bytes.end())};
  auto packet = PSCHostInputPacket::decode(message);
  if (!packet) {
    const bool knownKind = !bytes.empty() && (bytes[0] == 5 || bytes[0] == 8 || bytes[0] == 9 || bytes[0] == 10 ||
                                              bytes[0] == 0x41);
    // An unsupported error is allowed only when the first byte is none of the five kinds and the
    // body has at most 8195 bytes. A known kind with bad contents, or a longer body, must fail
    // with another error.
    if (packet.error() == PSCHostInputError::unsupported) FUZZ_CHECK(!knownKind && bytes.size() <= 8195);
    return 0;
  }
  // This also covers the accepted forms that the visitor does not rebuild, such as key state 2.
  FUZZ_CHECK(PSCViewerWire::isSendableInput(message.body));
  std::visit(RoundTrip{message.body}, packet->value);

  // The same body under any other header is refused.
  message.flags = 1;
  FUZZ_CHECK(PSCHostInputPacket::decode(message).error() == PSCHostInputError::malformed);
  return 0;
}
