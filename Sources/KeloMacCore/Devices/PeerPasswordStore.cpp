/*
 * Names and stores the saved password of one peer. PeerPasswordAddress checks its parts once and
 * hashes them into an account name, the key under which both stores keep the value. The keychain
 * store sends each operation through guarded(), which decides whether the keychain may be used at
 * all; the memory store keeps the same contract in a locked map. Both refuse an invalid value
 * before writing, and both treat an absent item as a normal result, not as an error.
 */
#include "KeloMacCore/Devices/PeerPasswordStore.hpp"

#include <unistd.h>

#include <utility>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {
namespace {

constexpr PeerPasswordError kInvalid{PeerPasswordError::Kind::invalid};
constexpr PeerPasswordError kUnavailable{PeerPasswordError::Kind::unavailable};

// Nine ASCII digits with no leading zero: 123456789 passes, 012345678 does not.
bool isAccessCode(std::string_view code) {
  if (code.size() != 9 || code.front() < '1' || code.front() > '9') return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A missing Secret Service is no keychain at all, not a keychain fault.
PeerPasswordError failure(KeychainStatus status) {
  return status == keychain_status::notAvailable ? kUnavailable : PeerPasswordError::keychain(status);
}

}  // namespace

std::expected<PeerPasswordAddress, PeerPasswordAddressError> PeerPasswordAddress::make(SavedGatewayScope gateway,
                                                                                       std::string_view installID,
                                                                                       std::string_view ownCode,
                                                                                       std::string_view peerCode) {
  const auto uuid = UUID::parse(installID);
  if (!uuid) return std::unexpected(PeerPasswordAddressError::invalid);
  // Compared before the shape is checked, so two equal codes give invalid even when they are
  // malformed; unequal ones with a bad shape give invalidEntry.
  if (ownCode == peerCode) return std::unexpected(PeerPasswordAddressError::invalid);
  if (!isAccessCode(ownCode) || !isAccessCode(peerCode)) return std::unexpected(PeerPasswordAddressError::invalidEntry);
  PeerPasswordAddress address;
  address.gateway_ = std::move(gateway);
  // Kept in lower case, because account() hashes the text and a different letter case would lead
  // to a different item.
  address.installID_ = uuid->lowercaseString();
  address.ownCode_ = std::string(ownCode);
  address.peerCode_ = std::string(peerCode);
  return address;
}

// Hashes each part as its byte length, a colon and its text: host a.b and port 443 give
// 1:13:a.b3:443 before the install id and the two codes. The lengths stop text from moving between
// neighbours unnoticed. Order and format must stay as they are, since a saved password is found
// only by this result.
std::string PeerPasswordAddress::account() const {
  const std::string port = std::to_string(gateway_.port);
  Sha256 hash;
  const std::string_view parts[] = {"1", gateway_.host, port, installID_, ownCode_, peerCode_};
  for (std::string_view part : parts) {
    hash.update(std::to_string(part.size())).update(":").update(part);
  }
  const Digest256 digest = hash.finish();
  return hexEncode(digest);
}

namespace PeerPasswordValue {

std::expected<SecretBytes, PeerPasswordError> encode(std::string_view password) {
  const ByteView bytes = asBytes(password);
  if (!isValid(bytes)) return std::unexpected(kInvalid);
  return SecretBytes(bytes.begin(), bytes.end());
}

// The limit counts bytes, not characters, and is itself allowed; a Korean syllable takes three
// bytes in UTF-8.
bool isValid(ByteView value) {
  return !value.empty() && value.size() <= byteLimit && PSCUnicode::isValidUTF8(asText(value));
}

}  // namespace PeerPasswordValue

KeychainPeerPasswordStore::KeychainPeerPasswordStore(Dependencies dependencies)
    : keychain_(std::move(dependencies.keychain)),
      execution_(dependencies.execution),
      service_(kPeerPasswordService),
      privileged_(dependencies.privileged) {
  // The suffix gives each namespace its own service name, so its items stay apart from the regular
  // ones.
  if (dependencies.qaNamespace) service_ += ".qa." + dependencies.qaNamespace->lowercaseString();
}

// Uses the effective user id, so a program running setuid root counts as privileged too.
bool KeychainPeerPasswordStore::processIsPrivileged() { return ::geteuid() == 0; }

// Runs one keychain operation, or refuses with unavailable when the process is privileged or there
// is no keychain. Without an execution object the body runs directly. Otherwise the result is
// nested: the outer error means the non-interactive run itself failed, and the inner value is the
// body's own answer, passed on as it is.
template <class Body>
auto KeychainPeerPasswordStore::guarded(Body&& body) -> std::invoke_result_t<Body&> {
  if (privileged_ || !keychain_) return std::unexpected(kUnavailable);
  if (execution_ == nullptr) return body();
  auto outcome = execution_->withoutInteraction(body);
  if (!outcome) return std::unexpected(PeerPasswordError::keychain(outcome.error().status));
  return std::move(*outcome);
}

std::expected<std::optional<SecretBytes>, PeerPasswordError> KeychainPeerPasswordStore::read(
    const PeerPasswordAddress& address) {
  const KeychainItemKey key{service_, address.account()};
  return guarded([&]() -> std::expected<std::optional<SecretBytes>, PeerPasswordError> {
    auto data = keychain_->copy(key);
    if (!data) {
      // No item is a success without a value, which callers can tell from a keychain that failed.
      if (data.error() == keychain_status::itemNotFound) return std::optional<SecretBytes>();
      return std::unexpected(failure(data.error()));
    }
    // A damaged item stays where it is until it is removed or overwritten.
    if (!PeerPasswordValue::isValid(*data)) return std::unexpected(kInvalid);
    return std::optional<SecretBytes>(std::move(*data));
  });
}

std::expected<void, PeerPasswordError> KeychainPeerPasswordStore::write(ByteView value,
                                                                        const PeerPasswordAddress& address) {
  if (!PeerPasswordValue::isValid(value)) return std::unexpected(kInvalid);
  const KeychainItemKey key{service_, address.account()};
  return guarded([&]() -> std::expected<void, PeerPasswordError> {
    KeychainStatus status = keychain_->add(key, value);
    // Adding first and updating on a duplicate makes write() an overwrite, also of a damaged item
    // that read() refuses. Any other status from add() is reported without trying the update.
    if (status == keychain_status::duplicateItem) status = keychain_->update(key, value);
    if (status != keychain_status::success) return std::unexpected(failure(status));
    return {};
  });
}

std::expected<void, PeerPasswordError> KeychainPeerPasswordStore::remove(const PeerPasswordAddress& address) {
  const KeychainItemKey key{service_, address.account()};
  return guarded([&]() -> std::expected<void, PeerPasswordError> {
    const KeychainStatus status = keychain_->remove(key);
    // Removing what is not there succeeds, so the call can be repeated.
    if (status != keychain_status::success && status != keychain_status::itemNotFound) {
      return std::unexpected(failure(status));
    }
    return {};
  });
}

std::expected<std::optional<SecretBytes>, PeerPasswordError> MemoryPeerPasswordStore::read(
    const PeerPasswordAddress& address) {
  // Held until the value is copied, so a write or removal on another thread cannot change it
  // midway.
  std::lock_guard guard(lock_);
  const auto found = values_.find(address.account());
  if (found == values_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(found->second);
}

std::expected<void, PeerPasswordError> MemoryPeerPasswordStore::write(ByteView value,
                                                                      const PeerPasswordAddress& address) {
  if (!PeerPasswordValue::isValid(value)) return std::unexpected(kInvalid);
  std::lock_guard guard(lock_);
  // Replaces an existing value, as add followed by update does in the keychain store.
  values_.insert_or_assign(address.account(), SecretBytes(value.begin(), value.end()));
  return {};
}

std::expected<void, PeerPasswordError> MemoryPeerPasswordStore::remove(const PeerPasswordAddress& address) {
  std::lock_guard guard(lock_);
  // Erasing an absent key does nothing, which matches removal in the keychain store.
  values_.erase(address.account());
  return {};
}

}  // namespace velmora
