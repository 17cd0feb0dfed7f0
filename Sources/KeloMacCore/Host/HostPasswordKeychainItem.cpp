/*
 * Reads, replaces or deletes one fixed keychain item away from the caller's thread. read() and
 * write() each pack their work into a closure, and submit() passes it to the worker with the
 * answer to give if none arrives in time, then brings the result back to the main queue.
 */
#include "KeloMacCore/Host/HostPasswordKeychainItem.hpp"

#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"

namespace velmora {
namespace {

KeychainItemKey itemKey() { return {std::string(kHostPasswordService), std::string(kHostPasswordAccount)}; }

}  // namespace

HostPasswordKeychainItem::HostPasswordKeychainItem(Dependencies dependencies)
    : keychain_(std::move(dependencies.keychain)),
      execution_(dependencies.execution),
      worker_(dependencies.worker),
      main_(dependencies.main) {}

template <class R>
void HostPasswordKeychainItem::submit(std::move_only_function<R()> work, R unanswered,
                                      std::move_only_function<void(R)> done) {
  // The callback holds `alive_` weakly: once this object is destroyed the lock fails and `done` is
  // never called.
  worker_.run<R>(main_, std::move(work), std::move(unanswered),
                 [alive = std::weak_ptr<const bool>(alive_), done = std::move(done)](R result) mutable {
                   if (alive.lock() && done) done(std::move(result));
                 });
}

void HostPasswordKeychainItem::read(std::move_only_function<void(ReadResult)> done) {
  submit<ReadResult>(
      [keychain = keychain_, execution = &execution_]() -> ReadResult {
        auto read = execution->withoutInteraction([&] { return keychain->copy(itemKey()); });
        // The outer result tells whether the guarded call could be made; the keychain's own answer
        // lies inside it.
        if (!read) return std::unexpected(read.error().status);
        return std::move(*read);
      },
      std::unexpected(keychain_status::notAvailable), std::move(done));
}

void HostPasswordKeychainItem::write(std::optional<SecretBytes> psk, std::move_only_function<void(KeychainStatus)> done) {
  submit<KeychainStatus>(
      [keychain = keychain_, execution = &execution_, psk = std::move(psk)]() -> KeychainStatus {
        auto written = execution->withoutInteraction([&] {
          const auto key = itemKey();
          if (!psk) {
            const KeychainStatus status = keychain->remove(key);
            return status == keychain_status::itemNotFound ? keychain_status::success : status;
          }
          // Update goes first so an existing item is overwritten; add runs only when there was
          // none, and its status replaces itemNotFound.
          KeychainStatus status = keychain->update(key, *psk);
          if (status == keychain_status::itemNotFound) status = keychain->add(key, *psk);
          return status;
        });
        return written ? *written : written.error().status;
      },
      keychain_status::notAvailable, std::move(done));
}

}  // namespace velmora
