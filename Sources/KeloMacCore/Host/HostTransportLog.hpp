#pragma once

#include <string>
#include <string_view>

namespace velmora {

class UnifiedLog;

// The host transport's log and its line and error texts, shared by the transport and its
// collaborators.
const UnifiedLog& hostTransportLog();
std::string hostTransportFormat(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// "Type.name", as the error texts of the transport's failures read.
std::string describeHostTransportError(std::string_view type, std::string_view name);

}  // namespace velmora
