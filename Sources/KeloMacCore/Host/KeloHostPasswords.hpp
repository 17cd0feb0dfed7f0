#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

class MainQueue;
class MacKeychainExecution;
class UserDefaults;

// Where the fixed host password's PSK is kept.
inline constexpr std::string_view kHostPasswordService = "ai.zentiq.velmora.apple.host-password";
inline constexpr std::string_view kHostPasswordAccount = "fixed";
// Where an existing installation kept it; read once, moved to the keychain and removed.
inline constexpr std::string_view kLegacyHostPasswordDefaultsKey = "hostPasswordPSK";

// The one-time and fixed host passwords, kept only as PSKs; the only clear text held is the
// current one-time password, published for display. `pskList()` may be called from any queue;
// the published values change only on the main queue.
class KeloHostPasswords {
 public:
  using RandomBytes = std::function<std::expected<Bytes, CryptoError>(std::size_t)>;

  static constexpr std::size_t oneTimeLength = 6;
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

  struct Dependencies {
    UserDefaults& defaults;
    std::shared_ptr<Keychain> keychain;
    MainQueue& main;
    MacKeychainExecution* execution = nullptr;  // none: the process-wide guard
    RandomBytes random;                         // none: the secure random source
  };

  // Reads the fixed PSK (taking over a legacy one) and draws the first one-time password.
  explicit KeloHostPasswords(Dependencies dependencies);
  KeloHostPasswords(const KeloHostPasswords&) = delete;
  KeloHostPasswords& operator=(const KeloHostPasswords&) = delete;

  // The process-wide instance over the standard defaults and the user's Secret Service.
  static KeloHostPasswords& shared(MainQueue& main);

  // A new one-time password, effective at once. When the random source fails the old password
  // stays and the error is returned.
  std::expected<void, CryptoError> renewOneTime();
  // Non-empty text sets the fixed password, empty text removes it. The in-memory PSK changes even
  // when the keychain refuses; the keychain's status comes back so the user can be told.
  std::expected<void, KeychainStatus> setFixed(std::string_view password);
  // The one-time PSK, then the fixed PSK when set.
  std::vector<std::string> pskList() const;

  // Six characters of a-z and 0-9, drawn without modulo bias.
  static std::expected<std::string, CryptoError> generateOneTime(const RandomBytes& random = {});

  // Main queue only.
  const std::string& oneTime() const { return oneTime_; }
  bool fixedConfigured() const { return fixedConfigured_; }
  // Called on the main queue after a published value changed.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void loadFixed();
  void publish(std::function<void()> change);
  KeychainItemKey itemKey() const;
  template <class Body>
  auto guarded(Body&& body);

  UserDefaults& defaults_;
  std::shared_ptr<Keychain> keychain_;
  MainQueue& main_;
  MacKeychainExecution* execution_;
  RandomBytes random_;

  std::string oneTime_;
  bool fixedConfigured_ = false;
  std::function<void()> onChange_;

  mutable std::mutex lock_;
  SecretBytes oneTimePSK_;
  std::optional<SecretBytes> fixedPSK_;
};

}  // namespace velmora
