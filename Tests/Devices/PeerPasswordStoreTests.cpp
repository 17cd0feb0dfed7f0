/*
 * Checks how a peer password is addressed, validated and stored, using an in-memory keychain in
 * place of the real one. An address is built from gateway, install id and two codes, and its
 * digest becomes the keychain account under a service name. The fixture hands one shared fake
 * keychain to each store it makes, so a test can script failures, plant items and inspect what a
 * store did. The last test holds the memory store to the same basic rules without a keychain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KeloMacCore/Devices/PeerPasswordStore.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "Support/InMemoryKeychain.hpp"

namespace velmora {
namespace {

using Kind = PeerPasswordError::Kind;
using AddressError = PeerPasswordAddressError;

const SavedGatewayScope kGateway{"gateway.test", 17984};
// Lower case is the form an address keeps, so installID() can be compared with this even when the
// id was given in upper case.
constexpr std::string_view kInstall = "8f3c2a4e-1b2d-4c5e-9f60-7a8b9c0d1e2f";

// A read has three outcomes: an error, success without a value, and success with one. Only the
// middle one counts as absent, so a failed read cannot pass for a missing item.
bool absent(const std::expected<std::optional<SecretBytes>, PeerPasswordError>& read) { return read && !*read; }

// Own code comes before peer code. Both are plain text, so swapping them compiles and gives a
// different address.
PeerPasswordAddress address(std::string_view own = "123456789", std::string_view peer = "987654321",
                            SavedGatewayScope gateway = kGateway, std::string_view install = kInstall) {
  auto made = PeerPasswordAddress::make(std::move(gateway), install, own, peer);
  // This check does not end the function and the next line needs a value, so pass only parts that
  // make() accepts.
  EXPECT_TRUE(made.has_value());
  return *made;
}

TEST(PeerPasswordAddress, RefusesBadPartsWithTheirOwnError) {
  struct Case {
    std::string name;
    std::string install, own, peer;
    std::optional<AddressError> error;
  };
  const std::string install(kInstall);
  // The two errors separate the causes. A code that is not nine ASCII digits starting with 1 to 9
  // gives invalidEntry, while a malformed install id, or two good codes that are equal, gives
  // invalid.
  const std::vector<Case> cases = {
      {"valid", install, "123456789", "987654321", std::nullopt},
      {"upper-case install id", "8F3C2A4E-1B2D-4C5E-9F60-7A8B9C0D1E2F", "123456789", "987654321", std::nullopt},
      {"install id not a UUID", "not-a-uuid", "123456789", "987654321", AddressError::invalid},
      {"install id without hyphens", "8f3c2a4e1b2d4c5e9f607a8b9c0d1e2f", "123456789", "987654321",
       AddressError::invalid},
      {"own code equals peer code", install, "123456789", "123456789", AddressError::invalid},
      {"own code of 8 digits", install, "12345678", "987654321", AddressError::invalidEntry},
      {"own code of 10 digits", install, "1234567890", "987654321", AddressError::invalidEntry},
      {"own code with a letter", install, "12345678a", "987654321", AddressError::invalidEntry},
      {"own code beginning with 0", install, "023456789", "987654321", AddressError::invalidEntry},
      {"peer code of 8 digits", install, "123456789", "98765432", AddressError::invalidEntry},
      {"peer code with a space", install, "123456789", "98765 321", AddressError::invalidEntry},
      {"peer code of non-ASCII digits", install, "123456789", "９８７６５４３２１", AddressError::invalidEntry},
      {"peer code beginning with 0", install, "123456789", "087654321", AddressError::invalidEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = PeerPasswordAddress::make(kGateway, c.install, c.own, c.peer);
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.error);
    } else {
      ASSERT_TRUE(made.has_value());
      EXPECT_EQ(made->installID(), kInstall);
    }
  }
}

TEST(PeerPasswordAddress, AccountIsAFixedDigestThatEveryPartChanges) {
  const PeerPasswordAddress base = address();
  // SHA-256 of "1:1" "12:gateway.test" "5:17984" "36:<install id>" "9:123456789" "9:987654321".
  EXPECT_EQ(base.account(), "eca2de37f16f3994590e1fd270d4ddbcaf95aaae8b131951075493c0c8928401");
  // Letter case in the install id must not change the digest, or a password saved under one
  // spelling would not be found under the other.
  EXPECT_EQ(address("123456789", "987654321", kGateway, "8F3C2A4E-1B2D-4C5E-9F60-7A8B9C0D1E2F").account(),
            base.account());

  // Each entry departs from the base in one part, except the last, which moves a character from
  // port to host. Joined without lengths, "gateway.test1" + "7984" and "gateway.test" + "17984"
  // are the same text; the prefixes 13: and 4: against 12: and 5: keep them apart.
  const std::vector<PeerPasswordAddress> others = {
      address("123456789", "987654321", {"gateway.tes", 17984}),
      address("123456789", "987654321", {"gateway.test", 17885}),
      address("123456789", "987654321", kGateway, "00000000-1b2d-4c5e-9f60-7a8b9c0d1e2f"),
      address("123456780", "987654321"),
      address("123456789", "987654320"),
      // The same characters split differently between host and port must not meet.
      address("123456789", "987654321", {"gateway.test1", 7984}),
  };
  // A set merges equal digests, so the six others and the base must give seven members. One
  // collision would leave six.
  std::set<std::string> accounts{base.account()};
  for (const auto& other : others) accounts.insert(other.account());
  EXPECT_EQ(accounts.size(), others.size() + 1);
}

TEST(PeerPasswordValue, TakesOneToOneThousandTwentyFourBytesOfUTF8) {
  struct Case {
    std::string name;
    std::string password;
    bool accepted;
  };
  std::string threeByteChars;
  for (int i = 0; i < 400; ++i) threeByteChars += "한";
  // The limit counts bytes, not characters: 341 characters of three bytes make 1,023, and one "x"
  // fills the 1,024. Cutting "한" to two bytes leaves an unfinished UTF-8 sequence, which is
  // refused although it is short.
  const std::vector<Case> cases = {
      {"one byte", "x", true},
      {"1,024 bytes", std::string(1024, 'x'), true},
      {"1,025 bytes", std::string(1025, 'x'), false},
      {"empty", "", false},
      {"400 three-byte characters (1,200 bytes)", threeByteChars, false},
      {"341 three-byte characters and one byte (1,024 bytes)", threeByteChars.substr(0, 1023) + "x", true},
      {"not UTF-8", "abc\xff", false},
      {"a cut character", std::string("한").substr(0, 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = PeerPasswordValue::encode(c.password);
    EXPECT_EQ(encoded.has_value(), c.accepted);
    if (encoded) {
      EXPECT_EQ(asText(*encoded), c.password);
    } else {
      EXPECT_EQ(encoded.error(), PeerPasswordError{Kind::invalid});
    }
    // encode() and isValid() must agree on each case, since one guards what is written and the
    // other judges bytes that are already there.
    EXPECT_EQ(PeerPasswordValue::isValid(asBytes(c.password)), c.accepted);
  }
}

class KeychainPeerPasswordStoreTest : public ::testing::Test {
 protected:
  // Stores made in one test share keychain_, so they see each other's items unless their service
  // names differ.
  KeychainPeerPasswordStore store(std::optional<UUID> qa = std::nullopt, bool privileged = false,
                                  MacKeychainExecution* execution = nullptr) {
    return KeychainPeerPasswordStore({keychain_, execution, qa, privileged});
  }
  // Uses the plain service name, so it finds only items of stores made without a QA id.
  KeychainItemKey key(const PeerPasswordAddress& at) { return {std::string(kPeerPasswordService), at.account()}; }

  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
};

TEST_F(KeychainPeerPasswordStoreTest, WritesOneItemPerAddressAndTreatsAbsenceAsNormal) {
  auto peers = store();
  const auto at = address();
  EXPECT_TRUE(absent(peers.read(at)));
  EXPECT_TRUE(peers.remove(at).has_value());

  ASSERT_TRUE(peers.write(asBytes("first"), at).has_value());
  ASSERT_TRUE(peers.write(asBytes("second"), at).has_value());
  EXPECT_EQ(keychain_->itemCount(), 1u);
  EXPECT_EQ(keychain_->item(key(at)), toBytes("second"));
  auto read = peers.read(at);
  // Both layers need checking before **read: the first for an error, the second for an absent
  // item.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(asText(**read), "second");

  ASSERT_TRUE(peers.remove(at).has_value());
  EXPECT_EQ(keychain_->itemCount(), 0u);
}

TEST_F(KeychainPeerPasswordStoreTest, RefusesBadValuesBeforeTouchingTheKeychain) {
  auto peers = store();
  // The two ends of the allowed range: one byte too many, then no bytes at all.
  EXPECT_EQ(peers.write(asBytes(std::string(1025, 'x')), address()), std::unexpected(PeerPasswordError{Kind::invalid}));
  EXPECT_EQ(peers.write(ByteView{}, address()), std::unexpected(PeerPasswordError{Kind::invalid}));
  EXPECT_TRUE(keychain_->calls().empty());
}

TEST_F(KeychainPeerPasswordStoreTest, KeychainFailuresKeepTheirStatusExceptAMissingService) {
  struct Case {
    std::string name;
    KeychainStatus status;
    PeerPasswordError expected;
  };
  // Only notAvailable changes its kind, to unavailable, and drops its status. The other two keep
  // the keychain's own status for the caller.
  const std::vector<Case> cases = {
      {"locked collection", keychain_status::interactionNotAllowed,
       PeerPasswordError::keychain(keychain_status::interactionNotAllowed)},
      {"access refused", keychain_status::authFailed, PeerPasswordError::keychain(keychain_status::authFailed)},
      {"no Secret Service", keychain_status::notAvailable, PeerPasswordError{Kind::unavailable}},
  };
  using Op = InMemoryKeychain::Operation;
  auto peers = store();
  const auto at = address();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_->failNext(Op::copy, c.status);
    EXPECT_EQ(peers.read(at), std::unexpected(c.expected));
    // No item is stored yet, so this write has to reach an add. The replacement path through
    // update is tried after the loop.
    keychain_->failNext(Op::add, c.status);
    EXPECT_EQ(peers.write(asBytes("pw"), at), std::unexpected(c.expected));
    keychain_->failNext(Op::remove, c.status);
    EXPECT_EQ(peers.remove(at), std::unexpected(c.expected));
  }
  // A failed replacement of an existing item.
  keychain_->put(key(at), asBytes("old"));
  keychain_->failNext(Op::update, keychain_status::authFailed);
  EXPECT_EQ(peers.write(asBytes("new"), at), std::unexpected(PeerPasswordError::keychain(keychain_status::authFailed)));
  // The old value survives a failed update, which would not hold if the write removed the item
  // before storing the new one.
  EXPECT_EQ(keychain_->item(key(at)), toBytes("old"));
}

TEST_F(KeychainPeerPasswordStoreTest, DamagedItemReadsAsInvalidAndStaysUntilReplaced) {
  auto peers = store();
  const auto at = address();
  // Empty, one byte over the limit, and bad UTF-8: c3 opens a two-byte sequence, but 28 cannot
  // continue it. They are planted straight in the fake, because write() would refuse them.
  for (const std::string& damaged : {std::string(), std::string(1025, 'x'), std::string("\xc3\x28")}) {
    keychain_->put(key(at), asBytes(damaged));
    EXPECT_EQ(peers.read(at), std::unexpected(PeerPasswordError{Kind::invalid}));
    EXPECT_EQ(keychain_->item(key(at)), toBytes(damaged));
  }
  // The last damaged value is still stored here, so this also shows that a write does not need the
  // old item to be readable.
  ASSERT_TRUE(peers.write(asBytes("repaired"), at).has_value());
  EXPECT_TRUE(peers.read(at).has_value());
}

TEST_F(KeychainPeerPasswordStoreTest, QANamespaceAndUserItemsNeverMeet) {
  const auto qaID = UUID::parse("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(qaID);
  auto user = store();
  auto qa = store(qaID);
  // The id was parsed from upper case but appears in lower case in the service name, so its
  // spelling cannot create a second namespace.
  EXPECT_EQ(qa.service(), "ai.zentiq.velmora.apple.peer-password.v1.qa.0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
  // Both stores get the same address and hence the same account. The service name is all that
  // separates their items.
  const auto at = address();
  ASSERT_TRUE(user.write(asBytes("user"), at).has_value());
  EXPECT_TRUE(absent(qa.read(at)));
  ASSERT_TRUE(qa.write(asBytes("qa"), at).has_value());
  ASSERT_TRUE(qa.remove(at).has_value());
  auto read = user.read(at);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(asText(**read), "user");
}

TEST_F(KeychainPeerPasswordStoreTest, PrivilegedProcessStoresNothing) {
  auto peers = store(std::nullopt, true);
  const auto at = address();
  const auto unavailable = std::unexpected(PeerPasswordError{Kind::unavailable});
  EXPECT_EQ(peers.read(at), unavailable);
  EXPECT_EQ(peers.write(asBytes("pw"), at), unavailable);
  EXPECT_EQ(peers.remove(at), unavailable);
  // An empty call list shows that the refusal came before the keychain was asked, not from an
  // error it returned.
  EXPECT_TRUE(keychain_->calls().empty());
}

TEST_F(KeychainPeerPasswordStoreTest, GuardFailureComesBackAsItsStatusWithoutAKeychainCall) {
  // Reading the setting succeeds and changing it fails, so the status expected below can only come
  // from set.
  MacKeychainExecution guard({.get = [] { return std::pair<KeychainStatus, bool>{0, true}; },
                              .set = [](bool) { return keychain_status::authFailed; }});
  // The store is given a pointer to the guard, so the guard is declared first and outlives it.
  auto peers = store(std::nullopt, false, &guard);
  EXPECT_EQ(peers.read(address()), std::unexpected(PeerPasswordError::keychain(keychain_status::authFailed)));
  EXPECT_TRUE(keychain_->calls().empty());
}

TEST(MemoryPeerPasswordStore, KeepsOneValuePerAddressAndRefusesBadValues) {
  MemoryPeerPasswordStore peers;
  const auto at = address();
  EXPECT_EQ(peers.write(asBytes(std::string(1025, 'x')), at), std::unexpected(PeerPasswordError{Kind::invalid}));
  ASSERT_TRUE(peers.write(asBytes("one"), at).has_value());
  ASSERT_TRUE(peers.write(asBytes("two"), at).has_value());
  // Only the peer code differs from the stored address, so a hit here would mean that the value is
  // not kept per address.
  EXPECT_TRUE(absent(peers.read(address("123456789", "555555555"))));
  auto read = peers.read(at);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(asText(**read), "two");
  EXPECT_TRUE(peers.remove(at).has_value());
  // The second removal finds nothing and must still succeed, as with the keychain store.
  EXPECT_TRUE(peers.remove(at).has_value());
  EXPECT_TRUE(absent(peers.read(at)));
}

}  // namespace
}  // namespace velmora
