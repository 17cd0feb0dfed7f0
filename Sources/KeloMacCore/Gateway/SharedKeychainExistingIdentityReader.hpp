#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"

namespace velmora {

enum class AppleSharedIdentityScopeError {
  invalidScope = 1,   // a part is missing, or the group or a name is not one
  scopeNotPermitted,  // the group is not one the caller permits
  unsupportedDomain,  // only the data-protection keychain is read
};

// Where an identity that a group of applications shares is kept: an access group and the item's
// service and account, each checked once here, so that no outside text can widen the query.
class AppleSharedExistingIdentityScope {
 public:
  enum class Domain { dataProtection, legacyFileKeychain };

  // Every part must be given; the group must be one of `permittedAccessGroups`.
  static std::expected<AppleSharedExistingIdentityScope, AppleSharedIdentityScopeError> make(
      std::optional<std::string> accessGroup, std::optional<std::string> service, std::optional<std::string> account,
      std::optional<Domain> domain, const std::set<std::string, std::less<>>& permittedAccessGroups);

  // At most 255 bytes of at least two dot-separated pieces of A-Z, a-z, 0-9, "_" and "-".
  static bool validGroup(std::string_view group);
  // 1 to 1024 bytes, no white space at either end, no control character, and none of the
  // pattern or expansion characters "*", "?", "$(", "${", "<" and ">".
  static bool validName(std::string_view name);

  const std::string& accessGroup() const { return accessGroup_; }
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  AppleSharedExistingIdentityScope(std::string accessGroup, std::string service, std::string account)
      : accessGroup_(std::move(accessGroup)), service_(std::move(service)), account_(std::move(account)) {}

  std::string accessGroup_;
  std::string service_;
  std::string account_;
};

// Reads an existing identity from a shared access group, as loadExisting() of the identity store
// reads its own: without interaction, under the process-wide guard, never creating one.
class SharedKeychainExistingIdentityReader final : public AppleExistingIdentityReader {
 public:
  // The items of the scope's group in the user's Secret Service.
  explicit SharedKeychainExistingIdentityReader(const AppleSharedExistingIdentityScope& scope);
  // `groupKeychain` sees only the items of the scope's group.
  SharedKeychainExistingIdentityReader(const AppleSharedExistingIdentityScope& scope,
                                       std::shared_ptr<Keychain> groupKeychain);

  std::expected<AppleDeviceIdentity, AppleIdentityError> loadExisting() override;

 private:
  UserKeychainDeviceIdentityStore store_;
};

}  // namespace velmora
