#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// The one error of the broadcast bridge's local channel: key, authorizations, channel, listener.
struct AppleBroadcastIPCError {
  enum class Kind : std::uint8_t {
    system,                // a system call failed; `error` is its errno
    invalidConfiguration,  // an argument out of range (timeout, deadline, identity, name, path)
    unsafeDirectory,       // the shared directory is not (or no longer) the private one opened
    invalidSocket,         // not a Unix-domain stream socket, or not the socket file we bound
    authentication,        // handshake, tag, sequence, random source, peer user, second attempt
    invalidFrame,          // a length out of bounds, a message too long, a counter exhausted
    notAuthenticated,      // send or receive before the handshake finished
    busy,                  // the same kind of operation is already running
    closed,                // stopped, closed by the peer, or a socket error event
    revoked,               // permission withdrawn, directory changed, authorization spent
    timedOut,
  };

  Kind kind;
  std::int32_t error = 0;  // system only

  static AppleBroadcastIPCError system(std::int32_t error) { return {Kind::system, error}; }
  static AppleBroadcastIPCError invalidConfiguration() { return {Kind::invalidConfiguration}; }
  static AppleBroadcastIPCError unsafeDirectory() { return {Kind::unsafeDirectory}; }
  static AppleBroadcastIPCError invalidSocket() { return {Kind::invalidSocket}; }
  static AppleBroadcastIPCError authentication() { return {Kind::authentication}; }
  static AppleBroadcastIPCError invalidFrame() { return {Kind::invalidFrame}; }
  static AppleBroadcastIPCError notAuthenticated() { return {Kind::notAuthenticated}; }
  static AppleBroadcastIPCError busy() { return {Kind::busy}; }
  static AppleBroadcastIPCError closed() { return {Kind::closed}; }
  static AppleBroadcastIPCError revoked() { return {Kind::revoked}; }
  static AppleBroadcastIPCError timedOut() { return {Kind::timedOut}; }

  // "system(ECONNREFUSED)", "revoked", ...: for logs and test output.
  std::string description() const;

  friend bool operator==(const AppleBroadcastIPCError&, const AppleBroadcastIPCError&) = default;
};

std::string_view rawName(AppleBroadcastIPCError::Kind kind) noexcept;

// "system(ENOENT)": how the bridge's errors show an errno.
std::string broadcastSystemErrorText(std::int32_t error);

template <class T>
using AppleBroadcastIPCResult = std::expected<T, AppleBroadcastIPCError>;

}  // namespace velmora
