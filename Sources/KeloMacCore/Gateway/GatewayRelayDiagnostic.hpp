#pragma once

#include <optional>

#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"

namespace velmora {

struct GatewayEvent;

// The diagnostic record of a gateway "relay" message: KeloControlDiagnostic::relay over its body,
// whether the body came as an object or as JSON text within the line limit. Nothing for any other
// event.
std::optional<KeloControlDiagnostic> relayDiagnostic(const GatewayEvent& event, KeloControlDiagnostic::Phase phase);

}  // namespace velmora
