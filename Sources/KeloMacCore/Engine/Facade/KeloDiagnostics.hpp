#pragma once

// The control records the engine reports, the control log they are written to and the support
// document built from them: plain value types of the diagnostics layer, given as they are.
#include "KeloMacCore/Diagnostics/KeloControlLog.hpp"
#include "KeloMacCore/Diagnostics/KeloDiagnosticSnapshot.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"
