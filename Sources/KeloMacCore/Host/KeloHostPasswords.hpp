#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Host/HostPasswordKeychainItem.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

class KeychainWorker;
class MainQueue;
class MacKeychainExecution;
class UserDefaults;

// Where an existing installation kept the fixed password's PSK; read once, moved to the keychain
// and removed.
inline constexpr std::string_view kLegacyHostPasswordDefaultsKey = "hostPasswordPSK";

// The one-time and fixed host passwords, kept only as PSKs; the only clear text held is the
// current one-time password, published for display. `pskList()` may be called from any queue;
// everything else, and every published value, belongs to the main queue. The keychain is never
// called on the caller's thread: the stored fixed password arrives a moment after construction,
// and a change of it is effective at once while its keychain write runs.
class KeloHostPasswords {
 public:
  using RandomBytes = std::function<std::expected<Bytes, CryptoError>(std::size_t)>;
  // The outcome of one keychain write of the fixed password.
  using Stored = std::move_only_function<void(std::expected<void, KeychainStatus>)>;
  // The keychain write the fixed password waits for: its latest, while any is unanswered.
  enum class FixedWrite : std::uint8_t { none, storing, removing };

  static constexpr std::size_t oneTimeLength = 6;
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

  struct Dependencies {
    UserDefaults& defaults;
    std::shared_ptr<Keychain> keychain;
    MainQueue& main;
    MacKeychainExecution* execution = nullptr;  // none: the process-wide guard
    RandomBytes random;                         // none: the secure random source
    KeychainWorker& worker;                     // the application's one keychain path
  };

  // Draws the first one-time password and starts reading the fixed PSK (taking over a legacy one).
  explicit KeloHostPasswords(Dependencies dependencies);
  KeloHostPasswords(const KeloHostPasswords&) = delete;
  KeloHostPasswords& operator=(const KeloHostPasswords&) = delete;

  // A new one-time password, effective at once. When the random source fails the old password
  // stays and the error is returned.
  std::expected<void, CryptoError> renewOneTime();
  // Non-empty text sets the fixed password, empty text removes it; accepted or refused from now
  // on, even when the keychain then refuses. `stored` hears the keychain's answer on the main
  // queue, or notAvailable when it did not answer in time.
  void setFixed(std::string_view password, Stored stored = {});
  // The one-time PSK, then the fixed PSK when set.
  std::vector<std::string> pskList() const;

  // Six characters of a-z and 0-9, drawn without modulo bias.
  static std::expected<std::string, CryptoError> generateOneTime(const RandomBytes& random = {});

  // Main queue only.
  const std::string& oneTime() const { return oneTime_; }
  bool fixedConfigured() const { return fixedConfigured_; }
  // The stored fixed password (and a legacy one's take-over) has not been settled yet.
  bool fixedLoading() const { return fixedLoading_; }
  FixedWrite fixedWrite() const { return pendingWrites_ > 0 ? lastWrite_ : FixedWrite::none; }
  // Called on the main queue after a published value changed.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void loadFixed();
  void fixedRead(std::uint64_t revision, HostPasswordKeychainItem::ReadResult read);
  void legacyTakenOver(KeychainStatus status);
  void publish(std::function<void()> change);
  void changed();

  UserDefaults& defaults_;
  MainQueue& main_;
  RandomBytes random_;
  HostPasswordKeychainItem item_;

  std::string oneTime_;
  bool fixedConfigured_ = false;
  bool fixedLoading_ = true;
  int pendingWrites_ = 0;
  FixedWrite lastWrite_ = FixedWrite::none;
  // Counts the user's changes, so that a stored value read before one never overrides it.
  std::uint64_t fixedRevision_ = 0;
  std::function<void()> onChange_;

  mutable std::mutex lock_;
  SecretBytes oneTimePSK_;
  std::optional<SecretBytes> fixedPSK_;
};

}  // namespace velmora
