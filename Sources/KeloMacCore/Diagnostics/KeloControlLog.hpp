#pragma once

#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"

namespace velmora {

class UnifiedLog;

// The control log: one log entry per diagnostic record, its JSON line as the message.
namespace KeloControlLog {

inline constexpr std::string_view category = "control";

// The logger of the category, for the application's own control lines.
const UnifiedLog& logger();

// Not `emit`: Qt defines that word as a macro.
void write(const KeloControlDiagnostic& diagnostic);

}  // namespace KeloControlLog

}  // namespace velmora
