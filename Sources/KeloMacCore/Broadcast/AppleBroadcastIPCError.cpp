/*
 * Turns a channel error into short text for logs: a system failure goes through the errno
 * formatter, while another kind gives its bare enumerator name.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"

#include <cstring>

namespace velmora {

std::string_view rawName(AppleBroadcastIPCError::Kind kind) noexcept {
  using Kind = AppleBroadcastIPCError::Kind;
  switch (kind) {
    case Kind::system: return "system";
    case Kind::invalidConfiguration: return "invalidConfiguration";
    case Kind::unsafeDirectory: return "unsafeDirectory";
    case Kind::invalidSocket: return "invalidSocket";
    case Kind::authentication: return "authentication";
    case Kind::invalidFrame: return "invalidFrame";
    case Kind::notAuthenticated: return "notAuthenticated";
    case Kind::busy: return "busy";
    case Kind::closed: return "closed";
    case Kind::revoked: return "revoked";
    case Kind::timedOut: return "timedOut";
  }
  // Reached only when kind holds a value outside the enumerators, for example after a cast.
  return "unknown";
}

std::string broadcastSystemErrorText(std::int32_t error) {
  // glibc returns null for a number it has no name for, so the decimal value is shown instead:
  // ENOENT gives "system(ENOENT)", 99999 gives "system(99999)".
  const char* name = ::strerrorname_np(error);
  return "system(" + (name ? std::string(name) : std::to_string(error)) + ")";
}

std::string AppleBroadcastIPCError::description() const {
  return kind == Kind::system ? broadcastSystemErrorText(error) : std::string(rawName(kind));
}

}  // namespace velmora
