/*
 * Encodes viewer events into message bodies by choosing the wire function for the alternative the
 * variant holds. The same encoder answers whether an event is sendable, so that answer cannot
 * drift from what encoding accepts. The price is a full encoding whose bytes are dropped.
 */
#include "KeloMacCore/Input/ViewerInputEvent.hpp"

#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

bool ViewerInputEvent::sendable() const { return encodeViewerInput(*this).has_value(); }

std::expected<Bytes, PSCViewerWireError> encodeViewerInput(const ViewerInputEvent& event) {
  using Event = ViewerInputEvent;
  if (const auto* key = std::get_if<Event::Key>(&event.value)) {
    return PSCViewerWire::key(key->usage, key->down, key->modifiers);
  }
  if (const auto* button = std::get_if<Event::Button>(&event.value)) {
    return PSCViewerWire::button(button->number, button->down, button->x, button->y);
  }
  if (const auto* pointer = std::get_if<Event::Pointer>(&event.value)) {
    return PSCViewerWire::mouse(pointer->x, pointer->y, true);
  }
  if (const auto* wheel = std::get_if<Event::Wheel>(&event.value)) return PSCViewerWire::wheel(wheel->x, wheel->y);
  // Text is the only alternative left after the tests above; a new one needs its own branch before
  // this line, or std::get would throw.
  return PSCViewerWire::committedText(std::get<Event::Text>(event.value).utf8);
}

std::expected<std::vector<Bytes>, PSCViewerWireError> encodeViewerInput(const ViewerInputEvents& events) {
  std::vector<Bytes> messages;
  messages.reserve(events.size());
  for (const auto& event : events) {
    auto message = encodeViewerInput(event);
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace velmora
