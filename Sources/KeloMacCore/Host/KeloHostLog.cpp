/*
 * Writes host lines at notice level under a common prefix, through one log built on first use.
 */
#include "KeloMacCore/Host/KeloHostLog.hpp"

#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora::KeloHostLog {

void write(std::string_view message) {
  static const UnifiedLog log{std::string(UnifiedLog::engineSubsystem), std::string(category)};
  std::string line(prefix);
  line.append(message);
  log.notice(line);
}

}  // namespace velmora::KeloHostLog
