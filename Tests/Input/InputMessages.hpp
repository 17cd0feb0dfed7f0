/*
 * Builds input messages by running the viewer's own encoders and wrapping the body for the input
 * channel, so tests feed the host the same bytes a viewer would produce.
 */
#pragma once

#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora::testing {

// Viewer input messages as the host transport hands them on.
inline PSCTCPMessage inputMessage(Bytes body, std::uint32_t sequence) {
  // The caller picks the sequence; the input bridge drops a message whose sequence is not newer
  // than the last.
  return PSCTCPMessage{PSCMessageType::input, PSCChannel::input, 0, sequence, std::move(body)};
}
// The encoder's result is used unchecked, here and in the move, button and text helpers, so pass
// only values the encoder accepts.
inline PSCTCPMessage keyMessage(std::uint16_t hid, bool down, std::uint16_t modifiers, std::uint32_t sequence) {
  return inputMessage(*PSCViewerWire::key(hid, down, modifiers), sequence);
}
inline PSCTCPMessage moveMessage(int x, int y, std::uint32_t sequence) {
  return inputMessage(*PSCViewerWire::mouse(x, y, true), sequence);
}
inline PSCTCPMessage buttonMessage(std::uint8_t id, bool down, int x, int y, std::uint32_t sequence) {
  return inputMessage(*PSCViewerWire::button(id, down, x, y), sequence);
}
inline PSCTCPMessage wheelMessage(std::int16_t x, std::int16_t y, std::uint32_t sequence) {
  return inputMessage(PSCViewerWire::wheel(x, y), sequence);
}
inline PSCTCPMessage textMessage(std::string_view text, std::uint32_t sequence) {
  return inputMessage(*PSCViewerWire::committedText(text), sequence);
}

}  // namespace velmora::testing
