/*
 * Uploads a selection of folders and files as one run, building each folder under a temporary
 * staged name on the peer and renaming it once its contents are checked. advanceTree starts one
 * step at a time; the answers come back through treeFolderDone, handleTreeListing or
 * treeFileVerified, which move the root and entry positions in the shared tree object and call
 * advanceTree again. Entry 0 of a folder root stands for the folder itself. A submitted record
 * must be written before the final rename, and it is confirmed only after a listing shows the
 * result. finishTree ends the run, finished or cancelled.
 */
#include <map>

#include "KeloMacCore/Files/AppleUploadTreePlan.hpp"
#include "KeloMacCore/Files/PSCFileClientImpl.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {

namespace {

using Status = PSCFileTreeFinalization::Status;
using Entry = PSCFileWire::Entry;
std::unexpected<PSCDataError> failed(PSCDataError error) { return std::unexpected(error); }

// Links the listing asked for after the final rename in treeFolderDone to the branch of
// handleTreeListing that confirms the commit.
constexpr std::string_view kCommitCheck = "tree-committed";

std::string fileURL(const std::filesystem::path& path) { return "file://" + std::filesystem::absolute(path).string(); }

// A listing by folded name; "." and ".." folders are skipped, any other oddity is malformed.
std::expected<std::map<std::string, Entry>, PSCDataError> treeManifest(const std::vector<Entry>& entries) {
  std::map<std::string, Entry> manifest;
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") {
      // A plain file with one of these two names cannot be a normal listing entry, so the whole
      // listing is refused.
      if (!entry.directory) return failed(PSCDataError::malformed);
      continue;
    }
    // The name is composed before it is checked and folded, so the same name in another Unicode
    // form ends up under the same key.
    const std::string name = PSCUnicode::nfc(entry.name);
    if (auto checked = PSCFileWire::filename(name); !checked) return failed(checked.error());
    // Two entries that fold to one key would make later lookups ambiguous, so a duplicate fails
    // the listing instead of being dropped.
    if (!manifest.emplace(PSCUnicode::folded(name), entry).second) return failed(PSCDataError::malformed);
  }
  return manifest;
}

// Joins only the first count names, and count must not exceed names.size(). With names {"a", "b"},
// a count of 1 stops at a, which is the parent of b, and a count of 0 returns path unchanged.
std::expected<std::string, PSCDataError> joinAll(std::string path, const std::vector<std::string>& names,
                                                  std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto joined = PSCFileWire::join(path, names[i]);
    if (!joined) return failed(joined.error());
    path = std::move(*joined);
  }
  return path;
}

}  // namespace

// ---------------------------------------------------------------- entry

bool PSCFileClient::uploadTree(std::vector<std::filesystem::path> sources, std::string folder) {
  return enqueueTreeUpload(std::move(sources), std::move(folder), nullptr);
}

bool PSCFileClient::enqueueTreeUpload(std::vector<std::filesystem::path> sources, std::string folder,
                                      Authorize authorize) {
  std::vector<std::string> metadata{folder};
  // Stops after maxBatch + 1 paths so that a huge selection does not build an equally huge
  // metadata list; the step itself still receives every source. This has to run before sources is
  // moved into the closure below.
  for (std::size_t i = 0; i < sources.size() && i < maxBatch + 1; ++i) metadata.push_back(fileURL(sources[i]));
  return impl_->perform(std::move(metadata), [impl = impl_.get(), sources = std::move(sources),
                                              folder = std::move(folder), authorize = std::move(authorize)]() mutable {
    return impl->beginTree(std::move(sources), std::move(folder), std::move(authorize));
  });
}

// Scans the local sources, proves the remote paths, and then asks for the target folder's listing.
// Nothing is created on the peer until that listing reaches handleTreeListing.
FileStep PSCFileClient::Impl::beginTree(std::vector<std::filesystem::path> sources, std::string folder,
                                        Authorize authorize) {
  if (auto idle = requireIdle(); !idle) return idle;
  clearBatchSummary();
  resetFileState();
  state.busy = true;
  state.message = "폴더 구조 확인 중";
  publishState();
  // With an authorize callback the lease must be granted before the sources are scanned; a refusal
  // ends the run here. A plain uploadTree passes none and skips this.
  if (authorize) {
    auto lease = authorize();
    if (!lease) return failed(lease.error());
    clipboardLease = *lease;
  }
  state.clipboardTransfer = clipboardLease != nullptr;

  auto weak = weak_from_this();
  // The scan polls this check and stops when it turns false. The weak pointer keeps the callback
  // from extending the client's life, and a client that is gone counts as a stop.
  auto plan = AppleUploadTreePlan::make(sources, [weak] {
    auto self = weak.lock();
    return self && self->workAllowed() && !self->admission.cancellationPending(self->permissionScope);
  });
  if (!plan) {
    // A failed plan counts as a user cancellation only if one is pending and admission still
    // allows the work. Otherwise the plan's own error is returned.
    if (!admission.cancellationPending(permissionScope) || !admission.allows(epoch, permissionScope))
      return failed(plan.error());
    admission.invalidateWork(permissionScope, false);
    ++generation;
    state.busy = false;
    state.cancelled = true;
    state.message = "폴더 검사를 취소했습니다.";
    publishState();
    return {};
  }
  // Filled in locally and moved into tree only after the checks below pass, so an early return
  // leaves no half-built run behind.
  auto made = std::make_unique<TreeUpload>();
  made->plan = std::shared_ptr<AppleUploadTreePlan>(std::move(*plan));
  made->base = folder;
  // Plain file roots get an ID and a stage name too, which keeps both lists parallel to roots() so
  // that one root index serves all three.
  for (std::size_t i = 0; i < made->plan->roots().size(); ++i) {
    auto id = UUID::random();
    if (!id) return failed(PSCDataError::io);
    made->attemptIDs.push_back(*id);
    made->stages.push_back(PSCFileStagingName::tree(*id));
  }
  // Every remote path is proved before anything is created.
  for (std::size_t r = 0; r < made->plan->roots().size(); ++r) {
    const auto& root = *made->plan->roots()[r];
    auto finalRoot = PSCFileWire::join(folder, root.name);
    if (!finalRoot) return failed(finalRoot.error());
    if (!root.directory) continue;
    auto stageRoot = PSCFileWire::join(folder, made->stages[r]);
    if (!stageRoot) return failed(stageRoot.error());
    // Each entry is joined under both the staged and the final root, because the two roots differ
    // and join could accept one path and refuse the other.
    for (const auto& entry : root.entries) {
      const auto names = entry.names();
      if (auto path = joinAll(*stageRoot, names, names.size()); !path) return failed(path.error());
      if (auto path = joinAll(*finalRoot, names, names.size()); !path) return failed(path.error());
    }
  }
  state.batchActive = true;
  state.batchCount = static_cast<int>(made->plan->fileCount());
  state.batchBytes = made->plan->totalBytes();
  state.treeDirectoryCount = static_cast<int>(made->plan->directoryCount());
  state.path = folder;
  // Must be in place before the listing is requested, since handleTreeListing returns stale
  // without a tree.
  tree = std::move(made);
  if (auto sent = listRequest(folder, "tree-preflight"); !sent) return sent;
  publishState();
  return {};
}

// ---------------------------------------------------------------- paths

std::expected<std::string, PSCDataError> PSCFileClient::Impl::treePath(std::size_t root, std::size_t entry,
                                                                       bool final) const {
  // For a plain file root both entry and final are ignored and the result is the final path. For a
  // folder, entry 0 has no names, so the staged or final root itself comes back; names {"a", "b"}
  // give that root, then a, then b.
  const auto& item = *tree->plan->roots()[root];
  auto finalRoot = PSCFileWire::join(tree->base, item.name);
  if (!item.directory) return finalRoot;
  auto start = final ? finalRoot : PSCFileWire::join(tree->base, tree->stages[root]);
  if (!start) return start;
  const auto names = item.entries[entry].names();
  return joinAll(*start, names, names.size());
}

std::expected<std::string, PSCDataError> PSCFileClient::Impl::treeParentPath(std::size_t root,
                                                                             std::size_t entry) const {
  // The parent is always on the staged side. Names {"a", "b"} give the staged root plus a, {"a"}
  // gives the staged root, and the root folder itself, with no names, gives the target folder. The
  // empty case must return first, or size() - 1 would wrap around.
  const auto names = tree->plan->roots()[root]->entries[entry].names();
  if (names.empty()) return tree->base;
  auto stageRoot = PSCFileWire::join(tree->base, tree->stages[root]);
  if (!stageRoot) return stageRoot;
  return joinAll(*stageRoot, names, names.size() - 1);
}

// ---------------------------------------------------------------- steps

FileStep PSCFileClient::Impl::advanceTree() {
  if (!tree) return failed(PSCDataError::stale);
  // Cancellation is honoured here, between steps, so it takes effect before another folder or file
  // is begun.
  if (tree->stopRequested || admission.cancellationPending(permissionScope)) {
    finishTree(true);
    return {};
  }
  const auto& plan = *tree->plan;
  if (tree->root >= plan.roots().size()) {
    finishTree(false);
    return {};
  }
  const auto& root = *plan.roots()[tree->root];
  // A plain file at the top level has no staged folder. It goes straight to the target folder, and
  // its upload keeps its own finalization record.
  if (!root.directory) return beginUpload(std::nullopt, tree->base, std::nullopt, Anchor{tree->root, 0}, false);

  auto stageRoot = treePath(tree->root, 0, false);
  if (!stageRoot) return failed(stageRoot.error());
  // Shown as uncertain before the first folder request, because from then on a failure can leave
  // the staged folder on the peer.
  state.batchStagingRoot = *stageRoot;
  state.uncertainRemotePath = *stageRoot;
  // The incomplete record is written before the staged root is requested, so a run that breaks off
  // early still has an entry naming both paths.
  if (tree->entry == 0) {
    if (auto written = registerUploadDirectory(tree->pendingReceipts, Status::incomplete); !written) return written;
  }
  if (tree->entry < root.entries.size()) {
    // The local entry is checked again just before use, as it may have changed since the scan. The
    // steps below also need the plan to list a folder ahead of its contents, since the parent must
    // already exist on the peer.
    if (auto valid = plan.validate(tree->root, tree->entry); !valid) return valid;
    const auto& entry = root.entries[tree->entry];
    if (!entry.directory) {
      auto parent = treeParentPath(tree->root, tree->entry);
      if (!parent) return failed(parent.error());
      return beginUpload(std::nullopt, *parent, std::nullopt, Anchor{tree->root, tree->entry}, false);
    }
    auto path = treePath(tree->root, tree->entry, false);
    if (!path) return failed(path.error());
    // Set before sending, so that treeFolderDone can tell which request an answer belongs to.
    tree->awaiting = "mkdir";
    state.committing = true;
    state.message = "임시 폴더 생성·확인 중";
    if (auto sent = transmit(PSCFileWire::makeDirectory(*path)); !sent) return sent;
    publishState();
    return {};
  }
  // Once all entries are sent, the whole local root is checked again, because early entries may
  // have changed while later ones were transferred. Any failure is reported as stale, whatever
  // validate returned.
  for (std::size_t i = 0; i < root.entries.size(); ++i) {
    if (auto valid = plan.validate(tree->root, i); !valid) return failed(PSCDataError::stale);
  }
  // Collects the index of each folder to list. Entries top, top/x, top/sub, top/sub/y give {0, 2},
  // so two listings cover the whole tree.
  tree->verifyDirectories.clear();
  for (std::size_t i = 0; i < root.entries.size(); ++i)
    if (root.entries[i].directory) tree->verifyDirectories.push_back(i);
  tree->verifyPosition = 0;
  return verifyNextTreeDirectory();
}

// Writes the record for the current root with both paths and the file and folder counts. It is
// rewritten as verified files accumulate, and becomes submitted just before the final rename.
FileStep PSCFileClient::Impl::registerUploadDirectory(const std::vector<PSCFileBatchReceipt>& receipts,
                                                      Status status) {
  if (!permissionScope) return failed(PSCDataError::denied);
  const auto& root = *tree->plan->roots()[tree->root];
  auto stagePath = treePath(tree->root, 0, false);
  auto finalPath = treePath(tree->root, 0, true);
  if (!stagePath) return failed(stagePath.error());
  if (!finalPath) return failed(finalPath.error());
  int directories = 0;
  for (const auto& entry : root.entries) directories += entry.directory ? 1 : 0;
  PSCFileTreeFinalization record{tree->attemptIDs[tree->root],
                                 epoch,
                                 *permissionScope,
                                 *stagePath,
                                 *finalPath,
                                 static_cast<int>(receipts.size()),
                                 directories,
                                 PSCFileTreeFinalization::Location::remote,
                                 status};
  const bool commit = status == Status::submitted;
  // A pending cancellation blocks only the submitted record. Incomplete records may still be
  // written then, because they do not open the way to the final rename.
  if (auto written = finalizations.write(record, [this, commit] {
        return workAllowed() && !(commit && admission.cancellationPending(permissionScope));
      });
      !written)
    return written;
  if (commit) state.treeFinalization = record;
  return {};
}

FileStep PSCFileClient::Impl::treeFileVerified(Job& file, const std::string& digest) {
  if (!tree) return failed(PSCDataError::stale);
  const auto& root = *tree->plan->roots()[tree->root];
  std::string name = root.name;
  // Builds the name shown in the receipt: root photos with names {"a", "b.jpg"} becomes
  // photos/a/b.jpg, while a plain file keeps its root name.
  if (root.directory) {
    for (const auto& part : root.entries[tree->entry].names()) name += "/" + part;
  }
  state.sha256.clear();
  state.committing = false;
  state.progress = 0;
  state.total = 0;
  PSCFileBatchReceipt receipt{name, file.size, digest};
  // A file inside a folder is so far only in the staged tree, so its receipt waits in
  // pendingReceipts and the batch totals stay unchanged until the root is committed. A top-level
  // file has already been renamed and confirmed, so it counts at once.
  if (root.directory) {
    tree->pendingReceipts.push_back(std::move(receipt));
    state.treeStagedVerifiedFiles = static_cast<int>(tree->pendingReceipts.size());
    ++tree->entry;
    if (auto written = registerUploadDirectory(tree->pendingReceipts, Status::incomplete); !written) return written;
    state.uncertainRemotePath = state.batchStagingRoot;
  } else {
    state.batchReceipts.push_back(std::move(receipt));
    ++state.batchCompleted;
    state.batchCompletedBytes += file.size;
    state.uncertainRemotePath.clear();
    ++tree->root;
    tree->entry = 0;
  }
  return advanceTree();
}

// Lists one staged folder per call and is called again after each match. When none is left, it
// commits the root.
FileStep PSCFileClient::Impl::verifyNextTreeDirectory() {
  if (!tree) return failed(PSCDataError::stale);
  if (tree->stopRequested || admission.cancellationPending(permissionScope)) {
    finishTree(true);
    return {};
  }
  if (tree->verifyPosition < tree->verifyDirectories.size()) {
    auto path = treePath(tree->root, tree->verifyDirectories[tree->verifyPosition], false);
    if (!path) return failed(path.error());
    state.message = "임시 폴더 전체 항목 확인 중";
    if (auto sent = listRequest(*path, "tree-manifest"); !sent) return sent;
    publishState();
    return {};
  }
  // The record must say submitted before the rename is sent. If the answer never arrives, the
  // record then shows that the final folder may already exist.
  if (auto written = registerUploadDirectory(tree->pendingReceipts, Status::submitted); !written) return written;
  auto from = treePath(tree->root, 0, false);
  auto to = treePath(tree->root, 0, true);
  if (!from) return failed(from.error());
  if (!to) return failed(to.error());
  tree->awaiting = "root-rename";
  state.committing = true;
  state.message = "최상위 폴더 최종 반영·확인 중";
  if (auto sent = transmit(PSCFileWire::rename(*from, *to)); !sent) return sent;
  publishState();
  return {};
}

FileStep PSCFileClient::Impl::treeFolderDone() {
  // Taking the value also clears it, so a second answer to the same request falls through to
  // stale.
  const auto awaiting = std::exchange(tree->awaiting, std::nullopt);
  // The answer alone is not taken as proof. The parent folder is listed, and the position moves on
  // only when the new folder appears there.
  if (awaiting == "mkdir") {
    auto parent = treeParentPath(tree->root, tree->entry);
    if (!parent) return failed(parent.error());
    return listRequest(*parent, "tree-created");
  }
  if (awaiting == "root-rename") {
    auto finalRoot = treePath(tree->root, 0, true);
    if (!finalRoot) return failed(finalRoot.error());
    // After the rename is answered, the folder in doubt is the one under the final name, until the
    // listing confirms it.
    state.uncertainRemotePath = *finalRoot;
    return listRequest(tree->base, std::string(kCommitCheck));
  }
  return failed(PSCDataError::stale);
}

FileStep PSCFileClient::Impl::handleTreeListing(const std::vector<Entry>& entries, const std::string& purpose) {
  if (!tree) return failed(PSCDataError::stale);
  auto manifest = treeManifest(entries);
  if (!manifest) return failed(manifest.error());
  const auto& plan = *tree->plan;
  if (purpose == "tree-preflight") {
    // Neither the final name nor, for a folder, the staged name may exist yet. One clash stops the
    // whole run before anything is created.
    for (std::size_t r = 0; r < plan.roots().size(); ++r) {
      const auto& root = *plan.roots()[r];
      if (manifest->contains(PSCUnicode::folded(root.name)) ||
          (root.directory && manifest->contains(PSCUnicode::folded(tree->stages[r]))))
        return conflictWith(root.name, true);
    }
    state.entries = entries;
    return advanceTree();
  }
  const auto& root = *plan.roots()[tree->root];
  if (purpose == "tree-created") {
    const auto names = root.entries[tree->entry].names();
    // The root folder is created under its staged name, so that name is looked up and not
    // root.name.
    const std::string name = names.empty() ? tree->stages[tree->root] : names.back();
    const auto found = manifest->find(PSCUnicode::folded(name));
    if (found == manifest->end() || !found->second.directory) return failed(PSCDataError::integrity);
    ++state.treeDirectoriesCreated;
    state.committing = false;
    ++tree->entry;
    return advanceTree();
  }
  if (purpose == "tree-manifest") {
    // An equal count plus a match for each expected child rules out extras, as long as siblings
    // fold to different names. With 3 children expected, a listing of 4 fails even if all 3 are
    // there. File sizes must match as well; folder sizes are ignored.
    const auto expected = plan.children(tree->root, tree->verifyDirectories[tree->verifyPosition]);
    if (manifest->size() != expected.size()) return failed(PSCDataError::integrity);
    for (const auto& child : expected) {
      const auto found = manifest->find(PSCUnicode::folded(child.names().back()));
      if (found == manifest->end() || found->second.directory != child.directory ||
          (!child.directory && found->second.size != static_cast<std::uint64_t>(child.identity.size)))
        return failed(PSCDataError::integrity);
    }
    ++tree->verifyPosition;
    return verifyNextTreeDirectory();
  }
  if (purpose == kCommitCheck) {
    // Both halves are needed: the final folder is present and the staged name is gone. Either one
    // alone does not show a completed rename.
    const auto found = manifest->find(PSCUnicode::folded(root.name));
    if (found == manifest->end() || !found->second.directory || manifest->contains(PSCUnicode::folded(tree->stages[tree->root])))
      return failed(PSCDataError::integrity);
    auto confirmed = finalizations.confirm(tree->attemptIDs[tree->root], [this] {
      return workAllowed() && !admission.cancellationPending(permissionScope);
    });
    if (!confirmed) return failed(confirmed.error());
    state.treeFinalization = *confirmed;
    // Only now do the pending files count as completed. A root that fails earlier adds nothing to
    // the batch totals.
    for (const auto& receipt : tree->pendingReceipts) {
      state.batchReceipts.push_back(receipt);
      ++state.batchCompleted;
      state.batchCompletedBytes += receipt.size;
    }
    for (const auto& entry : root.entries) state.treeDirectoriesCommitted += entry.directory ? 1 : 0;
    state.treeCommittedRoots.push_back(root.name);
    state.treeStagedVerifiedFiles = 0;
    state.batchStagingRoot.clear();
    state.uncertainRemotePath.clear();
    state.entries = entries;
    state.committing = false;
    tree->pendingReceipts.clear();
    ++tree->root;
    tree->entry = 0;
    return advanceTree();
  }
  return failed(PSCDataError::stale);
}

void PSCFileClient::Impl::finishTree(bool cancelled) {
  // Copied first because tree is released below and callers may have passed its fields by
  // reference.
  const std::string base = tree ? tree->base : state.path;
  if (cancelled) {
    if (auto record = finalizations.interrupt(Status::cancelled); record && record->isUnconfirmed()) {
      state.treeFinalization = record;
      // While the record is incomplete the rename was not yet released, so the leftover is at the
      // staged path. With a later status the final path may already exist, and it is shown
      // instead.
      state.uncertainRemotePath = record->status == Status::incomplete ? record->stagePath : record->finalPath;
    }
  }
  tree.reset();
  listPurpose.reset();
  endRun(cancelled);
  state.path = base;
  state.message = treeTally() + "최종 반영 확인";
  if (cancelled) {
    // Without an unconfirmed record, the staging root still points the user to what may be left
    // behind.
    if (state.uncertainRemotePath.empty()) state.uncertainRemotePath = state.batchStagingRoot;
    const auto& record = state.treeFinalization;
    if (record && record->isUnconfirmed() && record->status != Status::incomplete) {
      state.message += " · 반영 결과 미확인. 취소 전에 최종 폴더로 반영됐을 수 있습니다. 두 후보를 직접 확인하세요.";
    } else {
      state.message += " · 중지했습니다. 임시 폴더가 남아 있을 수 있으며 자동 삭제하지 않습니다.";
    }
  } else {
    state.batchStagingRoot.clear();
    state.uncertainRemotePath.clear();
  }
  publishState();
}

}  // namespace velmora
