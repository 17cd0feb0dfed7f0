/*
 * Imitates a keychain with a map guarded by one mutex. Each keychain operation runs in the same
 * order: a queued fault first, then the map, then an entry in the call list. Seeding and
 * inspection go straight to the map and leave no trace. The two private helpers do not lock, so
 * their callers must already hold the mutex.
 */
#include "Support/InMemoryKeychain.hpp"

#include <algorithm>

namespace velmora {

namespace {
// Service and account alone identify an item; keys equal in both reach the same entry.
std::pair<std::string, std::string> mapKey(const KeychainItemKey& key) { return {key.service, key.account}; }
}  // namespace

// Consumes the first fault that fits, not just the front one. With a copy fault for account a
// queued before a copy fault for no account, a copy of b takes the second and leaves the first
// waiting.
std::optional<KeychainStatus> InMemoryKeychain::takeFault(Operation operation, const KeychainItemKey& key) {
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& fault) {
    return fault.operation == operation && (!fault.account || *fault.account == key.account);
  });
  if (it == faults_.end()) return std::nullopt;
  KeychainStatus status = it->status;
  faults_.erase(it);
  return status;
}

// Hands the status back so that callers can record and return in one expression; injected faults
// are recorded with their injected status.
KeychainStatus InMemoryKeychain::record(Operation operation, const KeychainItemKey& key, KeychainStatus status) {
  calls_.push_back({operation, key, status});
  return status;
}

std::expected<SecretBytes, KeychainStatus> InMemoryKeychain::copy(const KeychainItemKey& key) {
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(Operation::copy, key)) return std::unexpected(record(Operation::copy, key, *fault));
  auto it = items_.find(mapKey(key));
  if (it == items_.end()) return std::unexpected(record(Operation::copy, key, keychain_status::itemNotFound));
  record(Operation::copy, key, keychain_status::success);
  return SecretBytes(it->second.begin(), it->second.end());
}

KeychainStatus InMemoryKeychain::add(const KeychainItemKey& key, ByteView data) {
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(Operation::add, key)) return record(Operation::add, key, *fault);
  // try_emplace leaves the stored bytes alone when the key exists, so a duplicate add changes
  // nothing.
  auto [it, inserted] = items_.try_emplace(mapKey(key), data.begin(), data.end());
  return record(Operation::add, key, inserted ? keychain_status::success : keychain_status::duplicateItem);
}

KeychainStatus InMemoryKeychain::update(const KeychainItemKey& key, ByteView data) {
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(Operation::update, key)) return record(Operation::update, key, *fault);
  auto it = items_.find(mapKey(key));
  // A missing item is an error here and is not created.
  if (it == items_.end()) return record(Operation::update, key, keychain_status::itemNotFound);
  it->second.assign(data.begin(), data.end());
  return record(Operation::update, key, keychain_status::success);
}

KeychainStatus InMemoryKeychain::remove(const KeychainItemKey& key) {
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(Operation::remove, key)) return record(Operation::remove, key, *fault);
  bool erased = items_.erase(mapKey(key)) > 0;
  return record(Operation::remove, key, erased ? keychain_status::success : keychain_status::itemNotFound);
}

void InMemoryKeychain::failNext(Operation operation, KeychainStatus status, std::optional<std::string> account) {
  std::lock_guard lock(mutex_);
  faults_.push_back({operation, status, std::move(account)});
}

// Creates or overwrites, so unlike add and update it works whether or not the item exists.
void InMemoryKeychain::put(const KeychainItemKey& key, ByteView data) {
  std::lock_guard lock(mutex_);
  items_[mapKey(key)].assign(data.begin(), data.end());
}

std::optional<Bytes> InMemoryKeychain::item(const KeychainItemKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(mapKey(key));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t InMemoryKeychain::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<InMemoryKeychain::Call> InMemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Counts failed and faulted calls along with the successful ones.
std::size_t InMemoryKeychain::callCount(Operation operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

}  // namespace velmora
