/*
 * Turns a "relay" event into a diagnostic record and gives nothing for other events. An object
 * body is used directly and a string body is parsed first.
 */
#include "KeloMacCore/Gateway/GatewayRelayDiagnostic.hpp"

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"

namespace velmora {

std::optional<KeloControlDiagnostic> relayDiagnostic(const GatewayEvent& event, KeloControlDiagnostic::Phase phase) {
  if (event.event != "relay") return std::nullopt;
  if (event.data.isObject()) return KeloControlDiagnostic::relay(&event.data, phase);
  // Size is tested before parsing; over-long, malformed or non-object text falls to the null-body
  // record.
  if (const auto* text = event.data.asString(); text && text->size() <= GatewayWire::lineLimit) {
    if (auto value = JSONValue::parse(*text); value && value->isObject()) return KeloControlDiagnostic::relay(&*value, phase);
  }
  return KeloControlDiagnostic::relay(nullptr, phase);
}

}  // namespace velmora
