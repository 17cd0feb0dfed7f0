#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCChannel.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCDescriptor.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCEndpoint.hpp"

namespace velmora {

// The accepting side of the bridge's socket: binds `endpoint` in the private directory, accepts
// one connection at a time as a channel whose handshake has not run, and afterwards removes
// exactly the socket file it bound, never one put in its place.
//
// A socket file of this user left behind by a crashed owner blocks the bind; when nothing
// answers on it any more, start() removes it under the registration lease and binds again. A
// start that fails after binding removes its own socket file.
class AppleBroadcastIPCListener {
 public:
  static AppleBroadcastIPCResult<std::unique_ptr<AppleBroadcastIPCListener>> start(const std::string& directory,
                                                                                   std::string_view endpoint);
  // Stops the listening socket and closes the directory; the socket file stays.
  ~AppleBroadcastIPCListener();
  AppleBroadcastIPCListener(const AppleBroadcastIPCListener&) = delete;
  AppleBroadcastIPCListener& operator=(const AppleBroadcastIPCListener&) = delete;

  // Waits for one connection from a peer of this user (another user's connection is closed and
  // refused with authentication; the listener keeps listening). A "no" from `allowed` stops the
  // listener. The caller runs authenticate() on the channel.
  AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastIPCChannel>> accept(
      AppleBroadcastIPCChannel::Role role, const UUID& owner, const UUID& run, const AppleBroadcastIPCKey& key,
      double timeoutSeconds, AppleBroadcastIPCChannel::Permission allowed);
  // From any thread; wakes a waiting accept within one poll slice.
  void stop();
  // Removes the socket file; busy until the listener is stopped and its socket closed.
  AppleBroadcastIPCResult<void> removeOwnedEndpoint();

  const BroadcastIPCEndpoint& endpoint() const { return *path_; }

 private:
  AppleBroadcastIPCListener(int fd, std::unique_ptr<BroadcastIPCEndpoint> path);
  AppleBroadcastIPCResult<void> bindAndListen(int fd);

  BroadcastIPCDescriptor descriptor_;
  std::unique_ptr<BroadcastIPCEndpoint> path_;
  std::mutex accepting_;
};

}  // namespace velmora
