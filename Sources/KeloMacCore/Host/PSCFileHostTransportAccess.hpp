#pragma once

#include <memory>
#include <optional>

#include "KeloMacCore/Files/PSCFileHostService.hpp"
#include "KeloMacCore/Host/HostTransportGrants.hpp"

namespace velmora {

class KeloIncomingAuthorization;
class PSCFileHostAccess;

// A session's folder grant as the host transport's file gate claims, checks, withdraws and serves
// it: the service works on the grant's shared root and reports its jobs' activity.
class PSCFileHostTransportAccess final : public HostTransportFileAccess {
 public:
  PSCFileHostTransportAccess(std::shared_ptr<KeloIncomingAuthorization> permit,
                             std::shared_ptr<PSCFileHostAccess> access, PSCFileHostService::Report report = {},
                             std::optional<PSCFileHostService::Timing> timing = std::nullopt);

  bool claim() override;
  bool valid() override;
  bool stillValid() override;
  void withdraw() override;
  // One service per access; `busy` the second time.
  std::expected<std::shared_ptr<HostTransportFileService>, PSCDataError> makeService(
      HostServiceSender sender, std::function<void()> onFailure) override;

  std::string description() const { return "PSCFileHostTransportAccess(root: <selected folder>)"; }

 private:
  const std::shared_ptr<KeloIncomingAuthorization> permit_;
  const std::shared_ptr<PSCFileHostAccess> access_;
  const PSCFileHostService::Report report_;
  const std::optional<PSCFileHostService::Timing> timing_;
  std::mutex lock_;
  bool made_ = false;
};

}  // namespace velmora
