#include "KeloMacCore/Files/PSCFileClientImpl.hpp"

// Downloads are not built yet: the entry points refuse, and a download reply can only arrive for
// a job this side never creates, so each hook treats one as stale.

namespace velmora {

struct PSCFileClient::Impl::TreeDownload {};

bool PSCFileClient::download(PSCFileWire::Entry, std::string, std::filesystem::path,
                             std::optional<std::filesystem::path>) {
  return false;
}

bool PSCFileClient::downloadTree(std::vector<PSCFileWire::Entry>, std::string, std::filesystem::path,
                                 std::optional<std::filesystem::path>) {
  return false;
}

bool PSCFileClient::downloadClipboard(const std::shared_ptr<PSCFileClipboardOffer>&,
                                      const std::shared_ptr<PSCFileClipboard>&, std::filesystem::path,
                                      std::optional<std::filesystem::path>) {
  return false;
}

FileStep PSCFileClient::Impl::handleDownloadStart(Job&, const PSCFileWire::Message&) {
  return std::unexpected(PSCDataError::stale);
}

FileStep PSCFileClient::Impl::handleDownloadChunk(Job&, const PSCFileWire::Message&) {
  return std::unexpected(PSCDataError::stale);
}

FileStep PSCFileClient::Impl::handleDownloadComplete(Job&, const PSCFileWire::Message&) {
  return std::unexpected(PSCDataError::stale);
}

FileStep PSCFileClient::Impl::handleDownloadListing(const PSCFileWire::Message&, const std::string&) {
  return std::unexpected(PSCDataError::stale);
}

void PSCFileClient::Impl::finishDownloadTree(bool cancelled) {
  treeDownload.reset();
  state.busy = false;
  state.cancelled = cancelled;
  publishState();
}

}  // namespace velmora
