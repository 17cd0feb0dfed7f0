#pragma once

#include "KeloMacCore/Diagnostics/KeloControlDiagnostic.hpp"

namespace velmora {

// The control log: one log entry per diagnostic record, its JSON line as the message.
namespace KeloControlLog {

inline constexpr std::string_view category = "control";

// Not `emit`: Qt defines that word as a macro.
void write(const KeloControlDiagnostic& diagnostic);

}  // namespace KeloControlLog

}  // namespace velmora
