#pragma once

#include <string_view>

namespace velmora {

// Shared by the viewer's writers and readers and the host's readers of viewer requests.
enum class PSCViewerWireError {
  invalidOptions,
  invalidSize,
  invalidMessage,
  invalidInput,
  invalidText,
};

std::string_view toString(PSCViewerWireError error);

}  // namespace velmora
