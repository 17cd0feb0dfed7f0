/*
 * Assembles the saved-password store and its coordinator from the real keychain, system clock and
 * main-thread timer, leaving the caller to supply the worker and main queue.
 */
#include "KeloMacCore/Engine/Facade/KeloPeerPasswords.hpp"

#include <utility>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"

namespace velmora {

// Whether the process is privileged is determined once, in this call, and handed to the store as a
// fixed value.
std::shared_ptr<PeerPasswordStore> makeUserPeerPasswordStore() {
  return std::make_shared<KeychainPeerPasswordStore>(KeychainPeerPasswordStore::Dependencies{
      .keychain = std::make_shared<SecretServiceKeychain>(),
      .execution = &MacKeychainExecution::shared(),
      .qaNamespace = std::nullopt,
      .privileged = KeychainPeerPasswordStore::processIsPrivileged(),
  });
}

std::unique_ptr<PeerPasswordCoordinator> makePeerPasswordCoordinator(std::shared_ptr<PeerPasswordStore> store,
                                                                     KeychainWorker& worker, MainQueue& main) {
  // The timer keeps the queue's strand; the queue object itself may go.
  auto expiry = std::make_unique<DispatchMainThreadTimer>(DispatchQueue("velmora.apple.peer-password"), main);
  // The store stays shared with whoever else holds it, while the timer is handed over and belongs
  // to the coordinator alone.
  return std::make_unique<PeerPasswordCoordinator>(PeerPasswordCoordinator::Dependencies{
      .store = std::move(store),
      .worker = worker,
      .main = main,
      .clock = SystemClock::shared(),
      .expiry = std::move(expiry),
  });
}

}  // namespace velmora
