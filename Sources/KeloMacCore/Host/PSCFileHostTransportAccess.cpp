/*
 * Adapts a session's folder grant to the interface the host transport works with. Claims, checks
 * and withdrawal pass to the shared access together with the stored permit, and makeService wraps
 * the real file service in the transport's own type. The claim has to succeed first, since
 * makeService refuses while valid is false.
 */
#include "KeloMacCore/Host/PSCFileHostTransportAccess.hpp"

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Host/PSCFileHostAccess.hpp"

namespace velmora {
namespace {

// Maps one Admission enum to the other by name, so the two need not share numeric values.
class FileService final : public HostTransportFileService {
 public:
  explicit FileService(std::shared_ptr<PSCFileHostService> service) : service_(std::move(service)) {}
  Admission receive(Bytes message, std::function<void()> onConsumed) override {
    switch (service_->receive(std::move(message), std::move(onConsumed))) {
      case PSCFileHostService::Admission::taken: return Admission::taken;
      case PSCFileHostService::Admission::busy: return Admission::busy;
      case PSCFileHostService::Admission::refused: return Admission::refused;
    }
    // Reached only for a value outside the three cases, which counts as refused.
    return Admission::refused;
  }
  void revoke() override { service_->revoke(); }

 private:
  std::shared_ptr<PSCFileHostService> service_;
};

}  // namespace

PSCFileHostTransportAccess::PSCFileHostTransportAccess(std::shared_ptr<KeloIncomingAuthorization> permit,
                                                       std::shared_ptr<PSCFileHostAccess> access,
                                                       PSCFileHostService::Report report,
                                                       std::optional<PSCFileHostService::Timing> timing)
    : permit_(std::move(permit)), access_(std::move(access)), report_(std::move(report)), timing_(timing) {}

bool PSCFileHostTransportAccess::claim() { return access_->claimGrant(*permit_); }

bool PSCFileHostTransportAccess::valid() { return access_->valid(*permit_); }

// Lets the root answer from a recent look, while the claim and the grant are still checked each
// time.
bool PSCFileHostTransportAccess::stillValid() { return access_->valid(*permit_, true); }

void PSCFileHostTransportAccess::withdraw() { access_->revoke(); }

std::expected<std::shared_ptr<HostTransportFileService>, PSCDataError> PSCFileHostTransportAccess::makeService(
    HostServiceSender sender, std::function<void()> onFailure) {
  if (!valid()) return std::unexpected(PSCDataError::denied);
  {
    std::lock_guard guard(lock_);
    // The exchange returns the old value: the first call reads false and goes on, the second reads
    // true and gets busy. A call denied by valid above does not use up the one chance.
    if (std::exchange(made_, true)) return std::unexpected(PSCDataError::busy);
  }
  auto service = PSCFileHostService::make(access_->root(), std::move(sender), std::move(onFailure),
                                          PSCFileHostService::uptimeNanos, report_,
                                          timing_.value_or(PSCFileHostService::Timing{}));
  return std::make_shared<FileService>(std::move(service));
}

}  // namespace velmora
