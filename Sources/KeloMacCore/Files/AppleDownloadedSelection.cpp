/*
 * Remembers the identity of each downloaded top-level item and later hands out their paths only if
 * nothing has changed. Making a selection checks the lease, the destination and every name, then
 * records one identity and one folder flag per name. verifiedURLs repeats those lookups against
 * the records and returns either the full list or an error, never part of it.
 */
#include "KeloMacCore/Files/AppleDownloadedSelection.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Files/AppleDownloadTreeSink.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

namespace {

std::unexpected<PSCDataError> fail(PSCDataError error) { return std::unexpected(error); }

}  // namespace

std::expected<std::shared_ptr<const AppleDownloadedSelection>, PSCDataError> AppleDownloadedSelection::make(
    std::shared_ptr<const AppleDownloadDestination> destination, std::vector<std::string> names,
    std::shared_ptr<PSCFileClipboardLease> lease) {
  auto id = UUID::random();
  if (!id) return fail(PSCDataError::io);
  if (!lease || !lease->isValid() || names.empty() || names.size() > maxNames) return fail(PSCDataError::stale);
  if (auto valid = destination->validate(); !valid) return fail(valid.error());
  // Filled in through a non-const pointer and returned as a pointer to const, so nothing changes
  // after this function.
  std::shared_ptr<AppleDownloadedSelection> selection(new AppleDownloadedSelection());
  for (const auto& name : names) {
    if (auto valid = PSCFileWire::filename(name); !valid) return fail(valid.error());
    struct stat status {};
    if (::fstatat(destination->descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(PSCDataError::io);
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) return fail(PSCDataError::invalidPath);
    // These two vectors grow together in the order of names, and verifiedURLs reads all three with
    // the same index.
    selection->identities_.push_back(AppleTransferIdentity::of(status));
    selection->directories_.push_back(S_ISDIR(status.st_mode));
  }
  selection->id_ = *id;
  selection->sessionID_ = lease->sessionID();
  selection->names_ = std::move(names);
  selection->destination_ = std::move(destination);
  selection->lease_ = std::move(lease);
  return selection;
}

bool AppleDownloadedSelection::available() const { return lease_->isValid(); }

std::expected<std::vector<AppleDownloadedSelection::Item>, PSCDataError> AppleDownloadedSelection::verifiedURLs()
    const {
  if (!available()) return fail(PSCDataError::denied);
  if (auto valid = destination_->validate(); !valid) return fail(PSCDataError::stale);
  std::vector<Item> items;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!available()) return fail(PSCDataError::denied);
    struct stat status {};
    // The identity includes the modification time, so adding or removing an entry directly inside
    // a downloaded folder makes it stale, while a change deeper down does not.
    if (::fstatat(destination_->descriptor(), names_[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        AppleTransferIdentity::of(status) != identities_[i] ||
        (directories_[i] ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)))
      return fail(PSCDataError::stale);
    items.push_back(Item{destination_->path() / names_[i], directories_[i]});
  }
  if (!available()) return fail(PSCDataError::denied);
  return items;
}

}  // namespace velmora
