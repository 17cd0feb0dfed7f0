#pragma once

#include <expected>
#include <vector>

#include "KeloMacCore/Input/ViewerInputEvent.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

// The input message body of an event; invalidInput or invalidText for what it cannot carry.
std::expected<Bytes, PSCViewerWireError> encodeViewerInput(const ViewerInputEvent& event);
// Every event's body in order; the first failure fails them all.
std::expected<std::vector<Bytes>, PSCViewerWireError> encodeViewerInput(const ViewerInputEvents& events);

}  // namespace velmora
