/*
 * Tests the scope that names one shared keychain item, and the reader that loads an identity from
 * it. A table feeds the scope's factory one altered part at a time and compares the resulting
 * error, or the parts read back. The reader test then builds a reader from a valid scope over an
 * in-memory keychain and loads with no item, a good item and a bad item in turn. The keychain's
 * call log finally shows that loading did nothing but read.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Gateway/SharedKeychainExistingIdentityReader.hpp"
#include "Support/InMemoryKeychain.hpp"

namespace velmora {
namespace {

using Scope = AppleSharedExistingIdentityScope;
using Error = AppleSharedIdentityScopeError;

const std::string kGroup = "AB12CD34EF.ai.zentiq.velmora.shared";
// The second entry is here for the "underscores and dashes" row: a well-formed group still fails
// the last check unless it is in this set.
const std::set<std::string, std::less<>> kPermitted{kGroup, "team_1.group-2"};

// One part at a time made wrong; the checks come in order: missing or malformed parts, then the
// domain, then the permitted groups.
TEST(SharedIdentityScope, ChecksEveryPartInOrder) {
  // The defaults form a valid scope, so a row names only what it changes. Designated initializers
  // must follow the order of these fields. An empty optional means the part is missing; an empty
  // error means the scope must be made.
  struct Case {
    const char* name;
    std::optional<std::string> group = kGroup;
    std::optional<std::string> service = "ai.zentiq.velmora.shared-identity";
    std::optional<std::string> account = "default";
    std::optional<Scope::Domain> domain = Scope::Domain::dataProtection;
    std::optional<Error> error = std::nullopt;
  };
  // Sizes count bytes: "a." plus 254 letters is 256 and is refused, while a service passes at 1024
  // and fails at 1025. Literals such as "de\x01" "fault" are split because a hex escape takes
  // every hex digit that follows it, so the f and a of "fault" would become part of the escape.
  const Case cases[] = {
      {.name = "a team prefix and a reverse-DNS name"},
      {.name = "underscores and dashes", .group = "team_1.group-2"},
      {.name = "no group", .group = std::nullopt, .error = Error::invalidScope},
      {.name = "no service", .service = std::nullopt, .error = Error::invalidScope},
      {.name = "no account", .account = std::nullopt, .error = Error::invalidScope},
      {.name = "no domain", .domain = std::nullopt, .error = Error::invalidScope},
      {.name = "a single piece", .group = "AB12CD34EF", .error = Error::invalidScope},
      {.name = "an empty piece", .group = "AB12CD34EF..velmora", .error = Error::invalidScope},
      {.name = "a trailing dot", .group = "AB12CD34EF.velmora.", .error = Error::invalidScope},
      {.name = "a star in a piece", .group = "AB12CD34EF.*", .error = Error::invalidScope},
      {.name = "a space in a piece", .group = "AB12CD34EF.velmora shared", .error = Error::invalidScope},
      {.name = "a group of 256 bytes", .group = "a." + std::string(254, 'b'), .error = Error::invalidScope},
      {.name = "an empty service", .service = "", .error = Error::invalidScope},
      {.name = "a service of 1025 bytes", .service = std::string(1025, 's'), .error = Error::invalidScope},
      {.name = "a service of 1024 bytes", .service = std::string(1024, 's')},
      {.name = "a trailing space", .service = "identity ", .error = Error::invalidScope},
      {.name = "a leading line break", .account = "\ndefault", .error = Error::invalidScope},
      {.name = "a trailing no-break space", .account = "default\xc2\xa0", .error = Error::invalidScope},
      {.name = "a leading ideographic space", .account = "\xe3\x80\x80" "default", .error = Error::invalidScope},
      {.name = "a space inside", .account = "my default"},
      {.name = "a control character", .account = "de\x01" "fault", .error = Error::invalidScope},
      {.name = "a C1 control", .account = "de\xc2\x9b" "fault", .error = Error::invalidScope},
      {.name = "a star", .service = "identity*", .error = Error::invalidScope},
      {.name = "a question mark", .service = "ident?ty", .error = Error::invalidScope},
      {.name = "a command substitution", .account = "$(whoami)", .error = Error::invalidScope},
      {.name = "a variable expansion", .service = "id-${HOME}", .error = Error::invalidScope},
      {.name = "a less-than sign", .account = "<default", .error = Error::invalidScope},
      {.name = "a greater-than sign", .account = "default>", .error = Error::invalidScope},
      {.name = "a dollar alone", .account = "price$5"},
      {.name = "Korean text", .account = "기본"},
      {.name = "the file keychain", .domain = Scope::Domain::legacyFileKeychain, .error = Error::unsupportedDomain},
      {.name = "the file keychain and a bad name", .service = "*", .domain = Scope::Domain::legacyFileKeychain,
       .error = Error::invalidScope},
      {.name = "a group not permitted", .group = "ZZ99.other.group", .error = Error::scopeNotPermitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = Scope::make(c.group, c.service, c.account, c.domain, kPermitted);
    if (c.error) {
      // ASSERT leaves the whole test, so error() is read only when there is no value. The rows
      // after a failing one do not run.
      ASSERT_FALSE(scope.has_value());
      EXPECT_EQ(scope.error(), *c.error);
    } else {
      ASSERT_TRUE(scope.has_value());
      // Every row with a missing part expects an error, so the optionals dereferenced in this
      // branch hold a value.
      EXPECT_EQ(scope->accessGroup(), *c.group);
      EXPECT_EQ(scope->service(), *c.service);
      EXPECT_EQ(scope->account(), *c.account);
    }
  }
  // An empty permitted set allows no group at all; it does not mean that the check is off.
  EXPECT_EQ(Scope::make(kGroup, "s", "a", Scope::Domain::dataProtection, {}).error(), Error::scopeNotPermitted);
}

// The reader reads the scope's item through the group's keychain with the same rules as the
// identity store's loadExisting(), and never writes.
TEST(SharedIdentityReader, ReadsTheScopesItemAndNeverCreatesOne) {
  const auto scope = Scope::make(kGroup, "shared-identity", "default", Scope::Domain::dataProtection, kPermitted);
  ASSERT_TRUE(scope);
  // The test keeps its own pointer to the keychain, so it can change the item and read the call
  // log while the reader uses the same object.
  auto keychain = std::make_shared<InMemoryKeychain>();
  SharedKeychainExistingIdentityReader reader(*scope, keychain);
  EXPECT_EQ(reader.loadExisting(), std::unexpected(AppleIdentityError::keychain(keychain_status::itemNotFound)));

  const AppleDeviceIdentity stored{"apple-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
                                   "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
                                   "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"};
  // The key repeats the service and account given to the scope; with any other pair the reader
  // would still report itemNotFound.
  keychain->put({"shared-identity", "default"}, toBytes(stored.encode()));
  EXPECT_EQ(reader.loadExisting(), stored);
  // This is well-formed JSON with all three fields, so the refusal comes from the rules on their
  // values. It replaces the good item under the same key.
  keychain->put({"shared-identity", "default"}, toBytes(R"({"deviceID":"x","deviceSeed":"short","installID":"y"})"));
  EXPECT_EQ(reader.loadExisting(), std::unexpected(AppleIdentityError::decodeFailed()));
  for (const auto& call : keychain->calls()) EXPECT_EQ(call.operation, InMemoryKeychain::Operation::copy);
}

}  // namespace
}  // namespace velmora
