/*
 * Sends control diagnostics to the unified log as notices, through one logger built on first use
 * and then shared.
 */
#include "KeloMacCore/Diagnostics/KeloControlLog.hpp"

#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora::KeloControlLog {

const UnifiedLog& logger() {
  static const UnifiedLog log{std::string(UnifiedLog::engineSubsystem), std::string(category)};
  return log;
}

void write(const KeloControlDiagnostic& diagnostic) { logger().notice(diagnostic.jsonLine()); }

}  // namespace velmora::KeloControlLog
