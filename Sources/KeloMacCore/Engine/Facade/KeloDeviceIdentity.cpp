/*
 * Creates the keychain-backed identity store under the fixed service and account names, handing it
 * out as the abstract store so callers never name the keychain class.
 */
#include "KeloMacCore/Engine/Facade/KeloDeviceIdentity.hpp"

#include <string>

#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"

namespace velmora {

std::shared_ptr<AppleDeviceIdentityStore> makeUserKeychainIdentityStore() {
  return std::make_shared<UserKeychainDeviceIdentityStore>(std::string(kDeviceIdentityService),
                                                           std::string(kDeviceIdentityAccount));
}

}  // namespace velmora
