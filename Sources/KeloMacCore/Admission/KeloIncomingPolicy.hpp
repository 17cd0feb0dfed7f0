#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"

namespace velmora {

enum class KeloIncomingPolicyError { invalidPSK };

// Which password proofs an incoming host accepts, and what a session admitted by password may use
// without asking the local user. Immutable after construction; the callbacks may be called from
// any queue.
class KeloIncomingPolicy {
 public:
  using Provider = std::function<std::vector<std::string>()>;
  using InputSwitch = std::function<bool()>;
  using FolderSource = std::function<std::optional<std::string>()>;  // a file URL

  // Accepts every request without a password; admits nobody by password.
  KeloIncomingPolicy();
  // One fixed PSK (64 lower-case hex digits); a request without a proof is refused.
  static std::expected<KeloIncomingPolicy, KeloIncomingPolicyError> withPSK(std::string passwordPSK);
  // The accepted PSKs come from `passwords` at every admission.
  KeloIncomingPolicy(Provider passwords, InputSwitch passwordInput, FolderSource passwordFolder);
  // Every request must prove one of these passwords.
  static KeloIncomingPolicy requiredPasswords(Provider passwords);

  // `expected` first, then every well-formed provider entry in order.
  std::vector<std::string> candidates() const;
  // Nothing when accepted; auth_failed or password_required otherwise.
  std::optional<KeloIncomingFailure> authenticate(std::string_view proof) const;
  // The password folder as a writable selection for the prompt, when it is a plain file URL.
  std::optional<KeloIncomingFileSelection> passwordFiles(const KeloIncomingPrompt& prompt) const;
  bool passwordInput() const { return passwordInput_ ? passwordInput_() : false; }
  bool hasProvider() const { return static_cast<bool>(provider_); }
  bool requirePassword() const { return requirePassword_; }

  static bool hex(std::string_view text) noexcept;
  // Constant time for texts of equal length.
  static bool equal(std::string_view a, std::string_view b) noexcept;

  // Shows only whether a password is configured.
  std::string description() const;

 private:
  std::optional<std::string> expected_;
  Provider provider_;
  InputSwitch passwordInput_;
  FolderSource passwordFolder_;
  bool requirePassword_ = false;
};

}  // namespace velmora
