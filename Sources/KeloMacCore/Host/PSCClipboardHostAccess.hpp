#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "KeloMacCore/Clipboard/PSCClipboardHostService.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class KeloIncomingAuthorization;
class KeloIncomingClipboardGrant;
class KeloIncomingClipboardSession;

// The host resource's handle on a session's clipboard grant: claims it once, creates the one
// clipboard service of the connection and turns it into the session the panel sees. Releasing an
// access that claimed revokes the grant.
class PSCClipboardHostAccess : public std::enable_shared_from_this<PSCClipboardHostAccess> {
 public:
  // `denied` unless the authorization holds a valid grant of its own.
  static std::expected<std::shared_ptr<PSCClipboardHostAccess>, PSCDataError> make(
      const std::shared_ptr<KeloIncomingAuthorization>& permit);
  ~PSCClipboardHostAccess();
  PSCClipboardHostAccess(const PSCClipboardHostAccess&) = delete;
  PSCClipboardHostAccess& operator=(const PSCClipboardHostAccess&) = delete;

  bool claimGrant(const KeloIncomingAuthorization& permit);
  bool claimed() const;
  // Claimed, and the grant is this authorization's and still valid.
  bool usable(const KeloIncomingAuthorization& permit) const;
  // Withdraws the grant: its service is revoked and the panel told.
  void revokeGrant();
  // `denied` before the claim or for a foreign or invalid grant; `busy` the second time.
  std::expected<std::shared_ptr<PSCClipboardHostService>, PSCDataError> service(
      const KeloIncomingAuthorization& permit, PSCClipboardHostService::Sender sender,
      PSCClipboardHostService::Changed changed = {}, PSCClipboardHostService::ClockNanos clock = {},
      PSCClipboardHostService::Decode decode = {});
  // `denied` the second time, or for a service this access did not create.
  std::expected<std::shared_ptr<KeloIncomingClipboardSession>, PSCDataError> activate(
      const KeloIncomingAuthorization& permit, const std::shared_ptr<PSCClipboardHostService>& service);

  std::string description() const { return "PSCClipboardHostAccess(clipboard: <explicit session consent>)"; }

 private:
  explicit PSCClipboardHostAccess(std::shared_ptr<KeloIncomingClipboardGrant> grant);

  const std::shared_ptr<KeloIncomingClipboardGrant> grant_;
  mutable std::mutex lock_;
  bool claimed_ = false;
  bool madeService_ = false;
  bool activated_ = false;
  std::weak_ptr<PSCClipboardHostService> createdService_;
};

}  // namespace velmora
