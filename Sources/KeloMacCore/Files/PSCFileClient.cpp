#include "KeloMacCore/Files/PSCFileClient.hpp"

namespace velmora {

bool PSCFileAdmission::permission(std::uint32_t epoch, bool allowed, bool force) {
  std::lock_guard guard(lock_);
  const bool changed = epoch != epoch_ || allowed != allowed_;
  if (!changed && !force) return false;
  epoch_ = epoch;
  allowed_ = allowed;
  return changed || force;
}

bool PSCFileAdmission::allowed(std::uint32_t epoch) const {
  std::lock_guard guard(lock_);
  return allowed_ && epoch != 0 && epoch == epoch_;
}

void PSCFileClient::receive(ByteView body, std::uint32_t sessionID) {
  // No transfer is ever started here, so nothing can be waiting for a reply.
  (void)body;
  (void)sessionID;
}

void PSCFileClient::schedulePermission() {}

void PSCFileClient::endFinalizationOwner() {}

bool PSCFileClient::enqueueTreeUpload(std::vector<std::filesystem::path> sources, std::string folder,
                                      Authorize authorize) {
  (void)sources;
  (void)folder;
  (void)authorize;
  return false;
}

bool PSCFileClient::downloadClipboard(const std::shared_ptr<PSCFileClipboardOffer>& offer,
                                      const std::shared_ptr<PSCFileClipboard>& controller,
                                      std::filesystem::path destinationFolder,
                                      std::optional<std::filesystem::path> securityScopedAccess) {
  (void)offer;
  (void)controller;
  (void)destinationFolder;
  (void)securityScopedAccess;
  return false;
}

}  // namespace velmora
