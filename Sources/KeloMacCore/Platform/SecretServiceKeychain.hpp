#pragma once

#include <string>

#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

// Generic-password items in the Secret Service of the session bus (gnome-keyring, KeePassXC, ...),
// one item per (service, account) with the attributes "service" and "account". It never prompts
// and never unlocks: a locked collection, or any step that would need a prompt, is
// interactionNotAllowed. No session bus or no service on it is notAvailable, never "absent".
// New items go to the default collection; reads search every collection. A keychain made for an
// access group sees only the items that carry it in their attribute "accessGroup" (items shared by
// a group of applications); one without sees every item for the key.
class SecretServiceKeychain final : public Keychain {
 public:
  // `busName` is the well-known name of the service; empty means the standard one.
  explicit SecretServiceKeychain(std::string busName = {}, std::string accessGroup = {});

  std::expected<SecretBytes, KeychainStatus> copy(const KeychainItemKey& key) override;
  KeychainStatus add(const KeychainItemKey& key, ByteView data) override;
  KeychainStatus update(const KeychainItemKey& key, ByteView data) override;
  KeychainStatus remove(const KeychainItemKey& key) override;

 private:
  std::string busName_;
  std::string accessGroup_;
};

}  // namespace velmora
