/*
 * Keeps a device identity in one keychain item and uses a second item as a backup while the first
 * is rewritten. loadOrCreate() holds the guard's lock while it tries the main item, then the
 * backup, and finally creates a new identity unless a start-up switch forbids that. A main item
 * that decodes may also be rewritten once, with a defaults flag recording that this was done.
 * loadExisting() is a separate path: a single read through existingReadAPI_ with interaction off,
 * followed by stricter checks and no writes of its own.
 */
#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {

namespace {

std::vector<std::string> processArguments() {
  // The kernel separates arguments with NUL bytes, so "app\0--x\0" gives "app" and "--x". If the
  // file cannot be opened, the list is empty.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace

ExistingIdentityKeychainAPI ExistingIdentityKeychainAPI::system(std::shared_ptr<Keychain> keychain) {
  // The lambda keeps a shared reference, so the keychain lives as long as any copy of this API.
  // The guard is held only as a plain pointer.
  return {
      .read = [keychain = std::move(keychain)](const KeychainItemKey& key) { return keychain->copy(key); },
      .execution = &MacKeychainExecution::shared(),
  };
}

UserKeychainDeviceIdentityStore::Environment UserKeychainDeviceIdentityStore::Environment::process() {
  Environment environment;
  environment.arguments = processArguments();
  return environment;
}

UserKeychainDeviceIdentityStore::UserKeychainDeviceIdentityStore(std::string service, std::string account)
    : UserKeychainDeviceIdentityStore(service, account, std::make_shared<SecretServiceKeychain>(), {},
                                      Environment::process()) {
  // Set here because keychain_ exists only once the delegated constructor has run; that call
  // passes an empty read API.
  existingReadAPI_ = ExistingIdentityKeychainAPI::system(keychain_);
}

UserKeychainDeviceIdentityStore::UserKeychainDeviceIdentityStore(std::string service, std::string account,
                                                                 std::shared_ptr<Keychain> keychain,
                                                                 ExistingIdentityKeychainAPI existingReadAPI,
                                                                 Environment environment)
    : main_{service, account},
      backup_{service, account + std::string(kIdentityBackupAccountSuffix)},
      keychain_(std::move(keychain)),
      existingReadAPI_(std::move(existingReadAPI)),
      environment_(std::move(environment)) {
  // Lets loadOrCreate() use the guard without a null check. The guard in existingReadAPI_ gets no
  // such default, and loadExisting() refuses when it is null.
  if (environment_.execution == nullptr) environment_.execution = &MacKeychainExecution::shared();
}

std::expected<AppleDeviceIdentity, AppleIdentityError> UserKeychainDeviceIdentityStore::loadOrCreate() {
  // Takes the guard's lock only: the layer never prompts, so there is no setting to switch here.
  auto guarded = environment_.execution->withLock([this] { return loadWithExistingPolicy(); });
  // The outer error comes from the guard itself; the load's own result or error is nested inside
  // and returned below.
  if (!guarded) return std::unexpected(AppleIdentityError::keychain(guarded.error().status));
  return *guarded;
}

UserKeychainDeviceIdentityStore::Result UserKeychainDeviceIdentityStore::loadWithExistingPolicy() {
  auto stored = keychain_->copy(main_);
  if (stored) {
    auto identity = AppleDeviceIdentity::decode(*stored);
    // A stored item that does not decode is reported as an error; it is neither overwritten nor
    // replaced from the backup.
    if (!identity) return identity;
    // Runs only on bytes that just decoded. Its outcome does not affect the identity returned.
    recreateForCurrentSigner(*stored);
    return identity;
  }
  // Only a reported absence leads on to restoring or creating. Treating another failure as absence
  // could give the device a second identity.
  if (stored.error() != keychain_status::itemNotFound) return std::unexpected(AppleIdentityError::keychain(stored.error()));

  auto restored = restoreFromBackup();
  if (!restored) return std::unexpected(restored.error());
  if (*restored) return std::move(**restored);

  // Checked after the backup, so an identity that can still be restored satisfies the switch.
  if (requiresExistingIdentity()) return std::unexpected(AppleIdentityError::keychain(keychain_status::itemNotFound));

  auto fresh = AppleDeviceIdentity::generate();
  if (!fresh) return fresh;
  std::string encoded = fresh->encode();
  KeychainStatus status = keychain_->add(main_, asBytes(encoded));
  // A new identity is handed out only once it is stored; otherwise the next start would produce a
  // different one.
  if (status == keychain_status::success) return fresh;
  if (status == keychain_status::duplicateItem) return loadAfterRace();  // another process created it meanwhile
  return std::unexpected(AppleIdentityError::keychain(status));
}

// Only a backup the keychain reports as absent counts as none: any other read failure may be
// transient, and creating a new identity over it would later delete the backup that holds the
// device's real identity.
std::expected<std::optional<AppleDeviceIdentity>, AppleIdentityError> UserKeychainDeviceIdentityStore::restoreFromBackup() {
  auto stored = keychain_->copy(backup_);
  if (!stored) {
    if (stored.error() == keychain_status::itemNotFound) return std::nullopt;
    return std::unexpected(AppleIdentityError::keychain(stored.error()));
  }
  auto identity = AppleDeviceIdentity::decode(*stored);
  if (!identity) return std::nullopt;  // nothing in it could ever be restored
  // The backup goes only after the main item is written. If that write fails, the identity is
  // still returned and a later load can restore it again.
  if (keychain_->add(main_, *stored) == keychain_status::success) keychain_->remove(backup_);
  return std::optional<AppleDeviceIdentity>(std::move(*identity));
}

UserKeychainDeviceIdentityStore::Result UserKeychainDeviceIdentityStore::loadAfterRace() {
  // The identity generated here is dropped in favour of the one the other process stored, so both
  // use the same. There is no retry: an item missing by now is an error.
  auto stored = keychain_->copy(main_);
  if (!stored) return std::unexpected(AppleIdentityError::keychain(stored.error()));
  return AppleDeviceIdentity::decode(*stored);
}

// Writes the item once more, so that it is owned by this build of the application. Failures are
// not reported; the backup item keeps the identity safe until the main item is back.
void UserKeychainDeviceIdentityStore::recreateForCurrentSigner(ByteView stored) {
  if (environment_.applicationIdentifier != kApplicationBundleIdentifier) return;
  UserDefaults& settings = defaults();
  // An unset flag does not equal true, so it counts as not yet done.
  if (settings.boolValue(kIdentityRewrappedDefaultsKey) == true) return;

  // Clears a leftover backup that could make the add below fail as a duplicate. The main item is
  // still in place, so no identity is lost.
  keychain_->remove(backup_);
  if (keychain_->add(backup_, stored) != keychain_status::success) return;
  // The backup must be stored before this removal, so that one copy exists at each step. If the
  // removal fails, the main item remains and the backup is no longer needed.
  if (keychain_->remove(main_) != keychain_status::success) {
    keychain_->remove(backup_);
    return;
  }
  // On failure the main item is absent and the flag stays unset; the next loadOrCreate() finds the
  // backup and restores from it.
  if (keychain_->add(main_, stored) != keychain_status::success) return;  // the backup stays
  keychain_->remove(backup_);
  (void)settings.setBool(kIdentityRewrappedDefaultsKey, true);
}

bool UserKeychainDeviceIdentityStore::requiresExistingIdentity() const {
  // Needs a whole argument to match: the switch with "=1" appended does not count.
  return std::find(environment_.arguments.begin(), environment_.arguments.end(), kRequireExistingIdentitySwitch) !=
         environment_.arguments.end();
}

UserDefaults& UserKeychainDeviceIdentityStore::defaults() const {
  return environment_.defaults ? *environment_.defaults : UserDefaults::standard();
}

std::expected<AppleDeviceIdentity, AppleIdentityError> UserKeychainDeviceIdentityStore::loadExisting() {
  MacKeychainExecution* execution = existingReadAPI_.execution;
  // Calling an empty std::function would throw, so a missing read or guard is turned into an
  // ordinary keychain error.
  if (execution == nullptr || !existingReadAPI_.read) {
    return std::unexpected(AppleIdentityError::keychain(keychain_status::interactionNotAllowed));
  }
  auto read = execution->withoutInteraction([this] { return existingReadAPI_.read(main_); });
  // Two layers are unwrapped in turn: first whether the guard could run the read, then the
  // keychain's own status.
  if (!read) return std::unexpected(AppleIdentityError::keychain(read.error().status));
  if (!*read) return std::unexpected(AppleIdentityError::keychain(read->error()));

  const SecretBytes& stored = **read;
  // The size is limited before decoding; exactly 4096 bytes still pass, and an empty value counts
  // as undecodable.
  if (stored.empty() || stored.size() > kMaxExistingIdentityBytes) {
    return std::unexpected(AppleIdentityError::decodeFailed());
  }
  auto identity = AppleDeviceIdentity::decode(stored);
  // Stricter than loadOrCreate(): the value must also pass the validating constructor.
  if (!identity || !AppleDeviceIdentity::make(identity->deviceID, identity->deviceSeed, identity->installID)) {
    return std::unexpected(AppleIdentityError::decodeFailed());
  }
  return identity;
}

}  // namespace velmora
