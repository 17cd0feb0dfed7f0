#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/un.h>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"
#include "KeloMacCore/Broadcast/BroadcastPinnedDirectory.hpp"

namespace velmora {

// The place of the bridge's socket: a checked name in a private directory that is opened once,
// pinned by device and inode, and verified again before every step that relies on it.
class BroadcastIPCEndpoint {
 public:
  static constexpr std::size_t maximumNameBytes = 32;
  // The whole socket path and its zero byte fit this many bytes, on every platform the bridge runs.
  static constexpr std::size_t maximumPathBytes = 104;

  // `directory` is an absolute path; `name` 1 ... 32 bytes of a-z, 0-9, "-", "." and neither "."
  // nor "..": invalidConfiguration. The directory must be the effective user's, mode exactly 0700,
  // not a symbolic link, and the same through path and descriptor: unsafeDirectory.
  static AppleBroadcastIPCResult<std::unique_ptr<BroadcastIPCEndpoint>> open(const std::string& directory,
                                                                             std::string_view name);
  ~BroadcastIPCEndpoint();
  BroadcastIPCEndpoint(const BroadcastIPCEndpoint&) = delete;
  BroadcastIPCEndpoint& operator=(const BroadcastIPCEndpoint&) = delete;

  // Still the directory opened (descriptor and path); a failed check makes the endpoint lost for
  // good.
  bool isCurrent();
  // After bind: remembers the socket file (a socket of this user with one link), else
  // invalidSocket.
  AppleBroadcastIPCResult<void> recordBoundSocket();
  // Removes the remembered socket file only if it is still that file (invalidSocket otherwise,
  // and nothing is removed); nothing to do when none is remembered.
  AppleBroadcastIPCResult<void> removeOwnedSocket();
  // Closes the directory descriptor (once).
  void close();

  const sockaddr_un& address() const { return address_; }
  const std::string& directory() const { return pinned_.path(); }
  const std::string& name() const { return name_; }
  // The open directory; valid until close(). Use only while the endpoint is current.
  int directoryDescriptor() const { return pinned_.descriptor(); }
  bool hasBoundSocket();

  static bool validName(std::string_view name);

 private:
  BroadcastIPCEndpoint() = default;

  sockaddr_un address_{};
  std::string name_;
  std::mutex lock_;
  BroadcastPinnedDirectory pinned_;
  std::optional<struct stat> socketIdentity_;
};

}  // namespace velmora
