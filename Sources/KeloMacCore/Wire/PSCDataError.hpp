#pragma once

#include <string_view>

namespace velmora {

// Errors of the file and clipboard codecs and of the services built on them. The order is part of
// the contract: services map cases to refusal codes.
enum class PSCDataError {
  malformed,
  invalidUTF8,
  invalidPath,
  invalidName,
  limit,
  integrity,
  busy,
  denied,
  stale,
  io,
  exists,
};

// The case name, e.g. "invalidPath".
constexpr std::string_view describe(PSCDataError error) {
  switch (error) {
    case PSCDataError::malformed: return "malformed";
    case PSCDataError::invalidUTF8: return "invalidUTF8";
    case PSCDataError::invalidPath: return "invalidPath";
    case PSCDataError::invalidName: return "invalidName";
    case PSCDataError::limit: return "limit";
    case PSCDataError::integrity: return "integrity";
    case PSCDataError::busy: return "busy";
    case PSCDataError::denied: return "denied";
    case PSCDataError::stale: return "stale";
    case PSCDataError::io: return "io";
    case PSCDataError::exists: return "exists";
  }
  return "unknown";
}

}  // namespace velmora
