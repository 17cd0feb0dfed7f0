#pragma once

#include <memory>

// The device identity the registration carries and the store it is read from: plain value types
// of the gateway layer, given as they are.
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"

namespace velmora {

// The store of this user's identity item in the keychain.
std::shared_ptr<AppleDeviceIdentityStore> makeUserKeychainIdentityStore();

}  // namespace velmora
