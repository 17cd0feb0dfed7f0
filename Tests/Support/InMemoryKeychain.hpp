#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeloMacCore/Platform/Keychain.hpp"

namespace velmora {

// A keychain held in memory, for unit tests of the code around the keychain: same statuses as the
// Secret Service implementation, plus injected faults and a record of every call. Thread-safe.
class InMemoryKeychain final : public Keychain {
 public:
  enum class Operation { copy, add, update, remove };

  struct Call {
    Operation operation;
    KeychainItemKey key;
    KeychainStatus status;

    friend bool operator==(const Call&, const Call&) = default;
  };

  std::expected<SecretBytes, KeychainStatus> copy(const KeychainItemKey& key) override;
  KeychainStatus add(const KeychainItemKey& key, ByteView data) override;
  KeychainStatus update(const KeychainItemKey& key, ByteView data) override;
  KeychainStatus remove(const KeychainItemKey& key) override;

  // The next call of `operation` (for `account`, when one is given) returns `status` (non-zero)
  // and leaves the items untouched. Faults queue up in the order they were given.
  void failNext(Operation operation, KeychainStatus status,
                std::optional<std::string> account = std::nullopt);

  // Direct access that bypasses faults and the call record: seeding and inspecting the store.
  void put(const KeychainItemKey& key, ByteView data);
  std::optional<Bytes> item(const KeychainItemKey& key) const;
  std::size_t itemCount() const;

  std::vector<Call> calls() const;
  std::size_t callCount(Operation operation) const;

 private:
  struct Fault {
    Operation operation;
    KeychainStatus status;
    std::optional<std::string> account;
  };
  using Key = std::pair<std::string, std::string>;

  std::optional<KeychainStatus> takeFault(Operation operation, const KeychainItemKey& key);
  KeychainStatus record(Operation operation, const KeychainItemKey& key, KeychainStatus status);

  mutable std::mutex mutex_;
  std::map<Key, Bytes> items_;
  std::vector<Fault> faults_;
  std::vector<Call> calls_;
};

}  // namespace velmora
