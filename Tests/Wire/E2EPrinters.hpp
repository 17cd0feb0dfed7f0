#pragma once

#include <ostream>

#include "KeloMacCore/Wire/PSCSocketAuthError.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// Readable failures in test output.
inline void PrintTo(SessionE2EError error, std::ostream* os) { *os << toString(error); }
inline void PrintTo(PSCSocketAuthError error, std::ostream* os) { *os << toString(error); }

}  // namespace velmora
