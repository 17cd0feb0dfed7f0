#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class AppleDownloadDestination;
class PSCFileClipboardLease;

// The top-level items a file-clipboard download produced, as they were right after it: handed
// out for the clipboard only while the download's lease holds and every item is still the same
// item. Immutable, so readable from any thread.
class AppleDownloadedSelection {
 public:
  static constexpr std::size_t maxNames = 32;

  struct Item {
    std::filesystem::path path;
    bool directory = false;
    bool operator==(const Item&) const = default;
  };

  // `stale` when the lease is gone, for 0 or more than 32 names, or when the folder changed; the
  // name rule's code; `io` for a missing item; `invalidPath` for anything but a folder or file.
  static std::expected<std::shared_ptr<const AppleDownloadedSelection>, PSCDataError> make(
      std::shared_ptr<const AppleDownloadDestination> destination, std::vector<std::string> names,
      std::shared_ptr<PSCFileClipboardLease> lease);

  const UUID& id() const { return id_; }
  std::uint32_t sessionID() const { return sessionID_; }
  const std::vector<std::string>& names() const { return names_; }
  bool available() const;
  // In root order: `denied` once the lease is gone (checked before, between and after the
  // items), `stale` when the folder or any item is no longer the one downloaded.
  std::expected<std::vector<Item>, PSCDataError> verifiedURLs() const;

 private:
  AppleDownloadedSelection() = default;

  UUID id_;
  std::uint32_t sessionID_ = 0;
  std::vector<std::string> names_;
  std::shared_ptr<const AppleDownloadDestination> destination_;
  std::shared_ptr<PSCFileClipboardLease> lease_;
  std::vector<AppleTransferIdentity> identities_;
  std::vector<bool> directories_;
};

}  // namespace velmora
