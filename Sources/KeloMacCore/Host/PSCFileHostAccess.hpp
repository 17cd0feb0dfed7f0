#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class KeloIncomingAuthorization;
class KeloIncomingFileGrant;
class PSCSharedFileRoot;

// The host resource's handle on a session's shared-folder grant: the folder opened as a shared root
// whose every operation re-checks the grant. Releasing it revokes nothing; the transport's stop
// calls `revoke()`.
class PSCFileHostAccess {
 public:
  // `denied` without a valid grant of the authorization's own, or when the grant stopped being
  // valid while the folder opened; the root's own error when the folder cannot be opened.
  static std::expected<std::shared_ptr<PSCFileHostAccess>, PSCDataError> make(
      const std::shared_ptr<KeloIncomingAuthorization>& permit);

  bool claimGrant(const KeloIncomingAuthorization& permit);
  // Claimed, for this authorization, with a valid grant and an authorized root.
  // `recent`: a look at the root's place made less than 10 ms ago answers (stillAuthorized).
  bool valid(const KeloIncomingAuthorization& permit, bool recent = false) const;
  void revoke();

  const std::shared_ptr<PSCSharedFileRoot>& root() const { return root_; }
  std::string description() const { return "PSCFileHostAccess(root: <selected folder>)"; }

 private:
  PSCFileHostAccess(std::shared_ptr<KeloIncomingFileGrant> grant, std::shared_ptr<PSCSharedFileRoot> root);

  const std::shared_ptr<KeloIncomingFileGrant> grant_;
  const std::shared_ptr<PSCSharedFileRoot> root_;
  mutable std::mutex lock_;
  bool claimed_ = false;
};

}  // namespace velmora
