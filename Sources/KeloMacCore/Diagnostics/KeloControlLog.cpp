#include "KeloMacCore/Diagnostics/KeloControlLog.hpp"

#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora::KeloControlLog {

void write(const KeloControlDiagnostic& diagnostic) {
  static const UnifiedLog log{std::string(UnifiedLog::engineSubsystem), std::string(category)};
  log.notice(diagnostic.jsonLine());
}

}  // namespace velmora::KeloControlLog
