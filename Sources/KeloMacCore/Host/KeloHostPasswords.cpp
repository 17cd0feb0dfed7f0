#include "KeloMacCore/Host/KeloHostPasswords.hpp"

#include "KeloMacCore/Gateway/KeloPasswordProof.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/MainQueue.hpp"
#include "KeloMacCore/Platform/SecretServiceKeychain.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"

namespace velmora {
namespace {

// The largest multiple of the alphabet size that fits a byte: bytes at or above it are redrawn.
constexpr unsigned kUnbiasedLimit = 256 - 256 % KeloHostPasswords::alphabet.size();

}  // namespace

KeloHostPasswords::KeloHostPasswords(Dependencies dependencies)
    : defaults_(dependencies.defaults),
      keychain_(std::move(dependencies.keychain)),
      main_(dependencies.main),
      execution_(dependencies.execution ? dependencies.execution : &MacKeychainExecution::shared()),
      random_(dependencies.random ? std::move(dependencies.random) : RandomBytes(SecureRandom::bytes)) {
  loadFixed();
  (void)renewOneTime();
}

KeloHostPasswords& KeloHostPasswords::shared(MainQueue& main) {
  static KeloHostPasswords instance(Dependencies{
      .defaults = UserDefaults::standard(),
      .keychain = std::make_shared<SecretServiceKeychain>(),
      .main = main,
      .execution = nullptr,
      .random = {},
  });
  return instance;
}

KeychainItemKey KeloHostPasswords::itemKey() const {
  return {std::string(kHostPasswordService), std::string(kHostPasswordAccount)};
}

template <class Body>
auto KeloHostPasswords::guarded(Body&& body) {
  return execution_->withoutInteraction(std::forward<Body>(body));
}

void KeloHostPasswords::loadFixed() {
  const auto key = itemKey();
  auto read = guarded([&] { return keychain_->copy(key); });
  std::optional<SecretBytes> accepted;
  bool keychainSaysAbsent = false;
  if (read && *read) {
    if (KeloPasswordProof::isPSK(asText(**read))) accepted = std::move(**read);
  } else if (read && read->error() == keychain_status::itemNotFound) {
    keychainSaysAbsent = true;
  }

  const auto legacy = defaults_.string(kLegacyHostPasswordDefaultsKey);
  if (accepted) {
    if (legacy) (void)defaults_.remove(kLegacyHostPasswordDefaultsKey);
  } else if (legacy && KeloPasswordProof::isPSK(*legacy)) {
    const ByteView legacyBytes = asBytes(*legacy);
    accepted = SecretBytes(legacyBytes.begin(), legacyBytes.end());
    // Written only where the keychain said the item is absent (or holds garbage), so a locked
    // keychain never has its real item overwritten; the legacy value stays until a write succeeds.
    if (keychainSaysAbsent || (read && *read)) {
      auto written = guarded([&] {
        const auto data = asBytes(*legacy);
        KeychainStatus status = keychain_->update(key, data);
        if (status == keychain_status::itemNotFound) status = keychain_->add(key, data);
        return status;
      });
      if (written && *written == keychain_status::success) (void)defaults_.remove(kLegacyHostPasswordDefaultsKey);
    }
  }

  if (accepted) {
    {
      std::lock_guard guard(lock_);
      fixedPSK_ = std::move(accepted);
    }
    publish([this] { fixedConfigured_ = true; });
  }
}

std::expected<std::string, CryptoError> KeloHostPasswords::generateOneTime(const RandomBytes& random) {
  const RandomBytes& source = random ? random : RandomBytes(SecureRandom::bytes);
  std::string text;
  text.reserve(oneTimeLength);
  // Each draw keeps about 98% of its bytes; a source that never yields a usable byte is broken.
  for (int draw = 0; text.size() < oneTimeLength; ++draw) {
    if (draw == 64) return std::unexpected(CryptoError::randomUnavailable);
    auto bytes = source(oneTimeLength);
    if (!bytes) return std::unexpected(bytes.error());
    for (std::uint8_t byte : *bytes) {
      if (byte >= kUnbiasedLimit) continue;
      text.push_back(alphabet[byte % alphabet.size()]);
      if (text.size() == oneTimeLength) break;
    }
  }
  return text;
}

std::expected<void, CryptoError> KeloHostPasswords::renewOneTime() {
  auto text = generateOneTime(random_);
  if (!text) return std::unexpected(text.error());
  {
    std::lock_guard guard(lock_);
    oneTimePSK_ = KeloPasswordProof::pskSecret(*text);
  }
  publish([this, text = std::move(*text)] { oneTime_ = text; });
  return {};
}

std::expected<void, KeychainStatus> KeloHostPasswords::setFixed(std::string_view password) {
  std::optional<SecretBytes> psk;
  if (!password.empty()) psk = KeloPasswordProof::pskSecret(password);
  {
    std::lock_guard guard(lock_);
    fixedPSK_ = psk;
  }
  const auto key = itemKey();
  auto written = guarded([&] {
    if (!psk) {
      const KeychainStatus status = keychain_->remove(key);
      return status == keychain_status::itemNotFound ? keychain_status::success : status;
    }
    KeychainStatus status = keychain_->update(key, *psk);
    if (status == keychain_status::itemNotFound) status = keychain_->add(key, *psk);
    return status;
  });
  (void)defaults_.remove(kLegacyHostPasswordDefaultsKey);
  const bool configured = psk.has_value();
  publish([this, configured] { fixedConfigured_ = configured; });
  if (!written) return std::unexpected(written.error().status);
  if (*written != keychain_status::success) return std::unexpected(*written);
  return {};
}

std::vector<std::string> KeloHostPasswords::pskList() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> list;
  if (!oneTimePSK_.empty()) list.emplace_back(asText(oneTimePSK_));
  if (fixedPSK_) list.emplace_back(asText(*fixedPSK_));
  return list;
}

void KeloHostPasswords::publish(std::function<void()> change) {
  auto apply = [this, change = std::move(change)] {
    change();
    if (onChange_) onChange_();
  };
  if (main_.isCurrent()) {
    apply();
  } else {
    main_.post(std::move(apply));
  }
}

}  // namespace velmora
