#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Gateway/AppleApplicationVersion.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

class MacKeychainExecution;
class UserDefaults;

// Where the application keeps its identity item.
inline constexpr std::string_view kDeviceIdentityService = "ai.zentiq.velmora.apple.device-identity";
inline constexpr std::string_view kDeviceIdentityAccount = "default";
// Start-up switch: never create an identity, fail when none is stored.
inline constexpr std::string_view kRequireExistingIdentitySwitch = "--require-existing-identity";
// User-defaults flag: the identity item was re-created once for this user.
inline constexpr std::string_view kIdentityRewrappedDefaultsKey = "identityKeychainRewrapped.v1";
inline constexpr std::string_view kIdentityBackupAccountSuffix = ".rewrap-backup";
// loadExisting() refuses stored values larger than this.
inline constexpr std::size_t kMaxExistingIdentityBytes = 4096;

// How loadExisting() reads: the read itself and the guard it runs under (none: refused).
struct ExistingIdentityKeychainAPI {
  std::function<std::expected<SecretBytes, KeychainStatus>(const KeychainItemKey&)> read;
  MacKeychainExecution* execution = nullptr;

  // Reads `keychain` under the process-wide guard.
  static ExistingIdentityKeychainAPI system(std::shared_ptr<Keychain> keychain);
};

// The identity as one generic-password item (service, account) holding its JSON, with a backup
// item (account + ".rewrap-backup") only while the item is being re-created.
// Synchronous; call it on the KeychainWorker.
class UserKeychainDeviceIdentityStore final : public AppleDeviceIdentityStore, public AppleExistingIdentityReader {
 public:
  // What the store takes from the process around it.
  struct Environment {
    std::string applicationIdentifier{kApplicationBundleIdentifier};
    std::vector<std::string> arguments{};     // the process arguments
    UserDefaults* defaults = nullptr;         // none: the standard defaults, opened when needed
    MacKeychainExecution* execution = nullptr;  // none: the process-wide guard

    // This process: its identifier, its command line, the standard defaults, the shared guard.
    static Environment process();
  };

  // The user's Secret Service, this process.
  UserKeychainDeviceIdentityStore(std::string service, std::string account);
  UserKeychainDeviceIdentityStore(std::string service, std::string account, std::shared_ptr<Keychain> keychain,
                                  ExistingIdentityKeychainAPI existingReadAPI, Environment environment);

  std::expected<AppleDeviceIdentity, AppleIdentityError> loadOrCreate() override;
  std::expected<AppleDeviceIdentity, AppleIdentityError> loadExisting() override;

  const std::string& service() const { return main_.service; }
  const std::string& account() const { return main_.account; }

 private:
  using Result = std::expected<AppleDeviceIdentity, AppleIdentityError>;

  Result loadWithExistingPolicy();
  std::expected<std::optional<AppleDeviceIdentity>, AppleIdentityError> restoreFromBackup();
  Result loadAfterRace();
  void recreateForCurrentSigner(ByteView stored);
  bool requiresExistingIdentity() const;
  UserDefaults& defaults() const;

  KeychainItemKey main_;
  KeychainItemKey backup_;
  std::shared_ptr<Keychain> keychain_;
  ExistingIdentityKeychainAPI existingReadAPI_;
  Environment environment_;
};

}  // namespace velmora
