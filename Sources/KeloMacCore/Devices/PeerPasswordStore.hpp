#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Devices/SavedDeviceAddress.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Keychain.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class MacKeychainExecution;

struct PeerPasswordError {
  enum class Kind {
    keychain,     // a keychain call or the no-prompt guard failed with `status`
    invalid,      // an address part or value is not acceptable, or an item holds no usable value
    unavailable,  // no keychain for this process (privileged, or no Secret Service reachable)
    cancelled,    // the coordinator's operation ended before its result was usable
  };
  Kind kind = Kind::invalid;
  KeychainStatus status = keychain_status::success;  // only for `keychain`

  static PeerPasswordError keychain(KeychainStatus status) { return {Kind::keychain, status}; }
  friend bool operator==(const PeerPasswordError&, const PeerPasswordError&) = default;
};

// Why an address could not be formed: `invalidEntry` is the device book's refusal of an access
// code (nine ASCII digits, the first not 0), the same one its saved records give.
enum class PeerPasswordAddressError { invalid, invalidEntry };

// Where one remembered password belongs. Any change of gateway, installation or either access code
// names another item; nothing migrates the old one.
class PeerPasswordAddress {
 public:
  static std::expected<PeerPasswordAddress, PeerPasswordAddressError> make(SavedGatewayScope gateway,
                                                                           std::string_view installID,
                                                                           std::string_view ownCode,
                                                                           std::string_view peerCode);

  const SavedGatewayScope& gateway() const { return gateway_; }
  const std::string& installID() const { return installID_; }  // lower-case canonical UUID text
  const std::string& ownCode() const { return ownCode_; }
  const std::string& peerCode() const { return peerCode_; }

  // The item's account: SHA-256 over length-prefixed parts, so that no two addresses share one and
  // the keychain learns none of the codes. 64 lower-case hex digits.
  std::string account() const;

  friend bool operator==(const PeerPasswordAddress&, const PeerPasswordAddress&) = default;

 private:
  PeerPasswordAddress() = default;
  SavedGatewayScope gateway_;
  std::string installID_;
  std::string ownCode_;
  std::string peerCode_;
};

// A stored value is exactly the password's UTF-8 bytes: 1 to `byteLimit` of them, valid UTF-8.
namespace PeerPasswordValue {
inline constexpr std::size_t byteLimit = 1024;
std::expected<SecretBytes, PeerPasswordError> encode(std::string_view password);
bool isValid(ByteView value);
}  // namespace PeerPasswordValue

// The only way the application touches saved peer passwords. Calls block until the keychain
// answers: make them on the KeychainWorker, never on the main thread or a dispatch queue.
class PeerPasswordStore {
 public:
  virtual ~PeerPasswordStore() = default;
  // The stored value, or none when no item exists.
  virtual std::expected<std::optional<SecretBytes>, PeerPasswordError> read(const PeerPasswordAddress& address) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, PeerPasswordError> write(ByteView value, const PeerPasswordAddress& address) = 0;
  // Deletes the item; an absent one counts as deleted.
  virtual std::expected<void, PeerPasswordError> remove(const PeerPasswordAddress& address) = 0;
};

inline constexpr std::string_view kPeerPasswordService = "ai.zentiq.velmora.apple.peer-password.v1";

// One generic-password item per address in the user's keychain, under the no-prompt guard. A
// locked collection or a busy guard is `keychain` -25308; no Secret Service is `unavailable`;
// there is no other place a password could end up.
class KeychainPeerPasswordStore final : public PeerPasswordStore {
 public:
  struct Dependencies {
    std::shared_ptr<Keychain> keychain;
    MacKeychainExecution* execution = nullptr;  // the process's guard; none runs the calls directly
    // A QA namespace keeps its items apart from the user's.
    std::optional<UUID> qaNamespace;
    // The keychain of a privileged process is not the user's: such a process stores nothing.
    bool privileged = false;
  };

  explicit KeychainPeerPasswordStore(Dependencies dependencies);

  // True when the effective user is root.
  static bool processIsPrivileged();

  const std::string& service() const { return service_; }

  std::expected<std::optional<SecretBytes>, PeerPasswordError> read(const PeerPasswordAddress& address) override;
  std::expected<void, PeerPasswordError> write(ByteView value, const PeerPasswordAddress& address) override;
  std::expected<void, PeerPasswordError> remove(const PeerPasswordAddress& address) override;

 private:
  template <class Body>
  auto guarded(Body&& body) -> std::invoke_result_t<Body&>;

  std::shared_ptr<Keychain> keychain_;
  MacKeychainExecution* execution_;
  std::string service_;
  bool privileged_;
};

// Values in memory only, for running without a keychain.
class MemoryPeerPasswordStore final : public PeerPasswordStore {
 public:
  std::expected<std::optional<SecretBytes>, PeerPasswordError> read(const PeerPasswordAddress& address) override;
  std::expected<void, PeerPasswordError> write(ByteView value, const PeerPasswordAddress& address) override;
  std::expected<void, PeerPasswordError> remove(const PeerPasswordAddress& address) override;

 private:
  std::mutex lock_;
  std::map<std::string, SecretBytes> values_;  // by account
};

}  // namespace velmora
