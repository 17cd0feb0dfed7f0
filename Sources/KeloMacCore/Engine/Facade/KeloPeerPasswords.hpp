#pragma once

// Saved peer passwords: the store in the user's keychain and the coordinator that writes a typed
// password only after its session's first frame. The application builds both over its keychain
// worker and owns the coordinator; the engine holds neither.
#include <memory>

#include "KeloMacCore/Devices/PeerPasswordCoordinator.hpp"

namespace velmora {

// The user's keychain under the process's no-prompt guard; a privileged process stores nothing.
std::shared_ptr<PeerPasswordStore> makeUserPeerPasswordStore();

// A coordinator over `store` with the standard lifetimes: its store calls run on `worker`, its
// candidate expires in real time on the main thread. `main` must outlive `worker`.
std::unique_ptr<PeerPasswordCoordinator> makePeerPasswordCoordinator(std::shared_ptr<PeerPasswordStore> store,
                                                                     KeychainWorker& worker, MainQueue& main);

}  // namespace velmora
