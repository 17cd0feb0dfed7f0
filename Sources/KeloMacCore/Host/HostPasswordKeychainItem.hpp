#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "KeloMacCore/Platform/Keychain.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

class KeychainWorker;
class MacKeychainExecution;
class MainQueue;

// Where the fixed host password's PSK is kept.
inline constexpr std::string_view kHostPasswordService = "ai.zentiq.velmora.apple.host-password";
inline constexpr std::string_view kHostPasswordAccount = "fixed";

// The fixed host password's keychain item. Reads and writes run on the keychain worker under the
// no-prompt guard, never on the caller's thread, and wait there behind the application's other
// keychain work. Each answer comes back on the main queue in the order the calls were made; one
// the worker's deadline overtook is notAvailable. Answers due after this object is gone are
// dropped. Main queue only.
class HostPasswordKeychainItem {
 public:
  using ReadResult = std::expected<SecretBytes, KeychainStatus>;

  struct Dependencies {
    std::shared_ptr<Keychain> keychain;
    MacKeychainExecution& execution;  // used on the worker: must outlive it
    KeychainWorker& worker;
    MainQueue& main;
  };

  explicit HostPasswordKeychainItem(Dependencies dependencies);
  HostPasswordKeychainItem(const HostPasswordKeychainItem&) = delete;
  HostPasswordKeychainItem& operator=(const HostPasswordKeychainItem&) = delete;

  // The stored data; itemNotFound when there is none.
  void read(std::move_only_function<void(ReadResult)> done);
  // Stores `psk` over whatever is there or, with none, deletes the item (one already absent counts
  // as deleted). `done` hears success or the failing status.
  void write(std::optional<SecretBytes> psk, std::move_only_function<void(KeychainStatus)> done);

 private:
  template <class R>
  void submit(std::move_only_function<R()> work, R unanswered, std::move_only_function<void(R)> done);

  std::shared_ptr<Keychain> keychain_;
  MacKeychainExecution& execution_;
  KeychainWorker& worker_;
  MainQueue& main_;
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace velmora
