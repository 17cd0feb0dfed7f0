/*
 * Gives the host transport one log, built on first use, and the helpers that put together its
 * lines and error texts.
 */
#include "KeloMacCore/Host/HostTransportLog.hpp"

#include <cstdarg>
#include <cstdio>

#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

const UnifiedLog& hostTransportLog() {
  static const UnifiedLog log(std::string(UnifiedLog::engineSubsystem), "host-transport");
  return log;
}

std::string hostTransportFormat(const char* pattern, ...) {
  char line[256];
  va_list args;
  va_start(args, pattern);
  // At most 255 characters and a terminator are written, so a longer line is cut short.
  std::vsnprintf(line, sizeof line, pattern, args);
  va_end(args);
  return line;
}

std::string describeHostTransportError(std::string_view type, std::string_view name) {
  return std::string(type) + "." + std::string(name);
}

}  // namespace velmora
