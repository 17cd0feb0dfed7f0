#pragma once

#include <string_view>

namespace velmora {

// Why the engine refuses a viewer request at once.
enum class KeloDirectViewerError {
  notRegistered,     // no access code yet
  busy,              // another session, request, recovery, alias or wake request is outstanding
  unsupportedRoute,  // hole punching asked for without an observation endpoint
};

std::string_view rawValue(KeloDirectViewerError error) noexcept;

}  // namespace velmora
