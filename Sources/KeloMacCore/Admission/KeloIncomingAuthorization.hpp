#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "KeloMacCore/Admission/AppleApprovalResumeError.hpp"
#include "KeloMacCore/Admission/KeloIncomingFailureError.hpp"
#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

class AppleIncomingApprovalLease;
class KeloIncomingClipboardGrant;
class KeloIncomingClipboardSelection;
class KeloIncomingFileGrant;
class KeloIncomingFileSelection;
struct MacHostPermit;
struct HostTransportPermit;

// The rights of one approved incoming session. Everything acting for the viewer asks `valid()`
// before it acts; `revoke` withdraws every right at once and for good.
//
// Lock order: this lock, then a lease's or an admission's lock, never the reverse. Grants and
// `onRevoke` are touched only after this lock is released.
class KeloIncomingAuthorization : public std::enable_shared_from_this<KeloIncomingAuthorization> {
 public:
  using Scope = std::function<bool()>;
  using OnRevoke = std::function<void()>;

  // An approval of the relayed-request host: `proof` is the media PSK.
  static std::shared_ptr<KeloIncomingAuthorization> approved(const KeloIncomingPrompt& prompt, bool inputRequested,
                                                              std::string proof);
  // A web viewer: no input, an empty (present) media PSK.
  static std::shared_ptr<KeloIncomingAuthorization> webCapture(const KeloIncomingPrompt& prompt);
  // Any other scope (managed relay sessions): valid only while `scope` answers true.
  static std::shared_ptr<KeloIncomingAuthorization> scoped(const KeloIncomingPrompt& prompt, bool inputRequested,
                                                            std::optional<std::string> proof, Scope scope,
                                                            OnRevoke onRevoke);

  ~KeloIncomingAuthorization();
  KeloIncomingAuthorization(const KeloIncomingAuthorization&) = delete;
  KeloIncomingAuthorization& operator=(const KeloIncomingAuthorization&) = delete;

  const KeloIncomingPrompt& prompt() const { return prompt_; }
  bool inputRequested() const { return inputRequested_; }
  SessionRouteMode route() const;

  // Active and in scope.
  bool valid() const;

  // Runs `body` with the media PSK after the lock is released; `revoked` when the authorization is
  // not valid or holds no PSK.
  template <class Body>
  auto withMediaPSK(Body&& body) const
      -> std::expected<std::invoke_result_t<Body&, std::string_view>, KeloIncomingFailureError>;

  bool bindFiles(const KeloIncomingFileSelection& selection);
  bool bindClipboard(const KeloIncomingClipboardSelection& selection);
  void revokeFiles();
  void revokeClipboard();
  std::shared_ptr<KeloIncomingFileGrant> fileGrant() const;
  std::shared_ptr<KeloIncomingClipboardGrant> clipboardGrant() const;

  // Moves the session to another route; grants the user has not withdrawn are replaced by fresh,
  // unclaimed ones so the new route's transport can claim them.
  void promote(SessionRouteMode route);

  std::expected<void, AppleApprovalResumeError> bindContinuation(std::shared_ptr<AppleIncomingApprovalLease> lease);
  std::expected<void, AppleApprovalResumeError> setContinuationACK(JSONValue ack);
  // The stored resume object while the authorization is valid.
  std::optional<JSONValue> continuationACK() const;
  bool holdsContinuation() const;

  void revoke(bool preservingContinuation);

  // What capture and input read of this authorization.
  MacHostPermit hostPermit() const;
  // What the host transport reads and changes of it.
  HostTransportPermit transportPermit() const;

  // Never shows the PSK.
  std::string description() const;

 private:
  KeloIncomingAuthorization(const KeloIncomingPrompt& prompt, bool inputRequested, std::optional<std::string> proof,
                            Scope scope, OnRevoke onRevoke);
  bool validLocked() const;
  template <class Grant>
  void withdraw(bool& approvalUsed, bool& userRevoked, const std::shared_ptr<Grant>& held);
  std::optional<SecretBytes> mediaPSK() const;

  const KeloIncomingPrompt prompt_;
  const bool inputRequested_;
  const Scope scope_;
  const OnRevoke onRevoke_;

  mutable std::mutex lock_;
  SessionRouteMode route_;
  bool filesUserRevoked_ = false;
  bool clipboardUserRevoked_ = false;
  std::optional<SecretBytes> proof_;
  bool active_ = true;
  std::shared_ptr<KeloIncomingFileGrant> files_;
  bool fileApprovalUsed_ = false;
  std::shared_ptr<KeloIncomingClipboardGrant> clipboard_;
  bool clipboardApprovalUsed_ = false;
  std::optional<JSONValue> continuationACK_;
  std::shared_ptr<AppleIncomingApprovalLease> continuationConsent_;
};

template <class Body>
auto KeloIncomingAuthorization::withMediaPSK(Body&& body) const
    -> std::expected<std::invoke_result_t<Body&, std::string_view>, KeloIncomingFailureError> {
  const auto psk = mediaPSK();
  if (!psk) return std::unexpected(KeloIncomingFailureError::revoked);
  if constexpr (std::is_void_v<std::invoke_result_t<Body&, std::string_view>>) {
    body(asText(*psk));
    return {};
  } else {
    return body(asText(*psk));
  }
}

}  // namespace velmora
