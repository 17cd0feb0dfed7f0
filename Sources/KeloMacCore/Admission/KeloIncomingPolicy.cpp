/*
 * Decides whether the password proof sent with a request is accepted. The accepted PSKs come from
 * a fixed value or a provider callback, depending on how the policy was built, and candidates()
 * gathers them afresh for each non-empty proof, so a provider can change its list between
 * requests. An empty proof is judged by the policy's setup alone. No lock is taken here; the
 * callbacks run on the calling thread.
 */
#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

namespace velmora {

KeloIncomingPolicy::KeloIncomingPolicy() = default;

std::expected<KeloIncomingPolicy, KeloIncomingPolicyError> KeloIncomingPolicy::withPSK(std::string passwordPSK) {
  // Checked here because candidates() returns expected_ without testing it again.
  if (!hex(passwordPSK)) return std::unexpected(KeloIncomingPolicyError::invalidPSK);
  KeloIncomingPolicy policy;
  policy.expected_ = std::move(passwordPSK);
  return policy;
}

KeloIncomingPolicy::KeloIncomingPolicy(Provider passwords, InputSwitch passwordInput, FolderSource passwordFolder)
    : provider_(std::move(passwords)),
      passwordInput_(std::move(passwordInput)),
      passwordFolder_(std::move(passwordFolder)) {}

KeloIncomingPolicy KeloIncomingPolicy::requiredPasswords(Provider passwords) {
  KeloIncomingPolicy policy;
  policy.provider_ = std::move(passwords);
  policy.requirePassword_ = true;
  return policy;
}

std::vector<std::string> KeloIncomingPolicy::candidates() const {
  std::vector<std::string> result;
  if (expected_) result.push_back(*expected_);
  if (provider_) {
    // A malformed provider entry is dropped without an error, so the remaining entries still
    // count.
    for (auto& psk : provider_())
      if (hex(psk)) result.push_back(std::move(psk));
  }
  return result;
}

std::optional<KeloIncomingFailure> KeloIncomingPolicy::authenticate(std::string_view proof) const {
  // With no candidates `matched` stays false, so a default policy answers authFailed to a proof
  // yet accepts a request without one.
  if (!proof.empty()) {
    bool matched = false;
    for (const auto& candidate : candidates()) {
      if (candidate.size() != proof.size()) continue;
      // Keep comparing after a match so the time does not tell which candidate it was.
      matched = equal(candidate, proof) || matched;
    }
    if (matched) return std::nullopt;
    return KeloIncomingFailure::authFailed;
  }
  // requiredPasswords() is refused by the first test and withPSK() by the second; a policy built
  // from the three callbacks passes both.
  if (requirePassword_ || (expected_ && !provider_)) return KeloIncomingFailure::passwordRequired;
  return std::nullopt;
}

std::optional<KeloIncomingFileSelection> KeloIncomingPolicy::passwordFiles(const KeloIncomingPrompt& prompt) const {
  if (!passwordFolder_) return std::nullopt;
  auto folder = passwordFolder_();
  if (!folder) return std::nullopt;
  auto selection = KeloIncomingFileSelection::make(prompt, *folder, true);
  if (!selection) return std::nullopt;
  return std::move(*selection);
}

bool KeloIncomingPolicy::hex(std::string_view text) noexcept { return KeloPasswordProof::isPSK(text); }

bool KeloIncomingPolicy::equal(std::string_view a, std::string_view b) noexcept {
  return constantTimeEqual(a, b);
}

std::string KeloIncomingPolicy::description() const {
  const bool configured = expected_.has_value() || (provider_ && !provider_().empty());
  return std::string("KeloIncomingPolicy(passwordConfigured: ") + (configured ? "true" : "false") + ")";
}

}  // namespace velmora
