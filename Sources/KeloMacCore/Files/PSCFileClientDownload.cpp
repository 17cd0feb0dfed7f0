/*
 * Receives files from the host through one job at a time. A job begins with a pull request, learns
 * its id and checksum from the host's start message, appends chunks in strict order and commits
 * once size and CRC agree. For trees, DownloadSteps chains the work: a step sends a request and
 * returns, and the matching reply or finished file calls the next, with the position kept in
 * TreeDownload. Each root has its own finalization record, which goes from incomplete to submitted
 * to confirmed and must be registered as submitted before the commit it describes.
 */
#include <numeric>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Files/AppleDownloadedSelection.hpp"
#include "KeloMacCore/Files/AppleDownloadTreePlan.hpp"
#include "KeloMacCore/Files/AppleDownloadTreeSink.hpp"
#include "KeloMacCore/Files/PSCFileClientImpl.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"

// The download half of the file client: single files, and trees of up to 32 roots that are listed
// whole before any byte moves, staged root by root in the destination, re-listed and re-read
// against the plan, and only then renamed into place. Runs on the client's queue.

namespace velmora {

namespace {

using Status = PSCFileTreeFinalization::Status;
using Type = PSCFileWire::Type;
using MakePlan = std::function<std::expected<AppleDownloadTreePlan, PSCDataError>()>;

std::unexpected<PSCDataError> failed(PSCDataError error) { return std::unexpected(error); }

// Offsets into the start payload: the name is in the second field, the 8-byte size follows the two
// fields, and the 4-byte CRC sits 16 bytes after the start of the size.
constexpr std::size_t startNameOffset = PSCFileWire::fieldSize;
constexpr std::size_t startSizeOffset = 2 * PSCFileWire::fieldSize;
constexpr std::size_t startCRCOffset = 2 * PSCFileWire::fieldSize + 16;

}  // namespace

// Progress of one tree download. root and entry index the plan, while verifyPosition counts only
// the folders of the current root. All but root start afresh with each root.
struct PSCFileClient::Impl::TreeDownload {
  AppleDownloadTreePlan plan;
  std::shared_ptr<const AppleDownloadDestination> destination;
  std::size_t root = 0;
  std::size_t entry = 0;
  std::size_t verifyPosition = 0;
  UUID attemptID;
  // Null while the current root is a single file, which is staged directly in the destination;
  // several steps use this to tell the two kinds of root apart.
  std::unique_ptr<AppleDownloadTreeSink> sink;
  // Receipts of files that are staged but not yet in place. They reach the published state only
  // after the root's commit is confirmed.
  std::vector<PSCFileBatchReceipt> pendingReceipts;

  // Needs root to be below the number of roots. After the last root it is not, so beginRoot tests
  // that before calling this.
  const AppleDownloadTreePlan::Root& current() const { return plan.roots()[root]; }
  std::size_t folderEntries() const {
    const auto& entries = current().entries;
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.directory; }));
  }
};

namespace {

using Impl = PSCFileClient::Impl;
using Job = Impl::Job;
using TreeDownload = Impl::TreeDownload;

// The steps of one tree download; each may end the download or continue it. Kept off the client's
// declaration, which only names the hooks the dispatcher and the failure path call.
struct DownloadSteps {
  // The only member. Progress lives in the client, so a fresh DownloadSteps can be made for each
  // callback.
  Impl& c;

  bool cancelling() const { return c.admission.cancellationPending(c.permissionScope); }
  // Also passed as a callback to the finalization store and the tree commit, so permission, lease
  // and cancellation can be asked again during those calls.
  bool ownerCurrent() const { return c.workAllowed() && !cancelling(); }

  FileStep guard() const {
    // Run at the start of the steps, because permission or a cancel request may have changed since
    // the last reply.
    if (!c.treeDownload || !ownerCurrent()) return failed(PSCDataError::denied);
    return {};
  }

  FileStep enqueue(const std::optional<std::string>& folder, const std::filesystem::path& destinationFolder,
                   const PSCFileClient::Authorize& authorize, const MakePlan& makePlan);
  FileStep planNext();
  FileStep listing(const PSCFileWire::Message& message, const std::string& purpose);
  FileStep beginRoot();
  FileStep advanceFile();
  FileStep fileDone(const Job& job, const std::string& digest);
  FileStep verifyNext();
  FileStep registerRecord(Status status, int verifiedFiles);
  FileStep confirmRoot();
  bool commitAllowed() const;
  void finish(bool cancelled);
};

// A download job whose bytes go to `sink`; the host assigns its id in its start message.
std::expected<std::unique_ptr<Job>, PSCDataError> downloadJob(std::string name, std::string folder,
                                                              std::uint64_t size,
                                                              std::unique_ptr<AppleTransferSink> sink) {
  // Both ids are drawn before the job is built, so a lack of random bytes gives io and no job. The
  // job's id is left alone; the dispatcher accepts a start message only while it is 0.
  auto stage = UUID::random();
  auto finalization = UUID::random();
  if (!stage || !finalization) return failed(PSCDataError::io);
  auto job = std::make_unique<Job>();
  job->name = std::move(name);
  job->folder = std::move(folder);
  job->size = size;
  job->stage = PSCFileStagingName::file(*stage);
  job->phase = "start";
  job->mode = "download";
  job->sink = std::move(sink);
  job->finalizationID = *finalization;
  return job;
}

}  // namespace

// ---------------------------------------------------------------- entry points

bool PSCFileClient::download(PSCFileWire::Entry entry, std::string folder, std::filesystem::path destination,
                             std::optional<std::filesystem::path> securityScopedAccess) {
  // The strings are listed for the admission gate, which limits waiting commands by bytes as well
  // as by number.
  std::vector<std::string> metadata{entry.name, folder, destination.string(),
                                    securityScopedAccess ? securityScopedAccess->string() : std::string()};
  return impl_->perform(std::move(metadata), [impl = impl_.get(), entry = std::move(entry),
                                              folder = std::move(folder),
                                              destination = std::move(destination)]() -> FileStep {
    // Comes first, so a refused command does not clear the summary of the work in progress.
    if (auto idle = impl->requireIdle(); !idle) return idle;
    impl->clearBatchSummary();
    // A file of exactly maxFile bytes is still accepted; folders have to go through downloadTree.
    if (entry.directory || entry.size > PSCFileWire::maxFile) return failed(PSCDataError::limit);
    if (auto valid = PSCFileWire::filename(entry.name); !valid) return failed(valid.error());
    // Encoded before anything exists locally: a path the wire cannot carry leaves nothing behind.
    auto remote = PSCFileWire::join(folder, entry.name);
    if (!remote) return failed(remote.error());
    auto pull = PSCFileWire::pull(*remote);
    if (!pull) return failed(pull.error());
    auto sink = AppleTransferSink::make(destination);
    // A taken destination name becomes a conflict that shows the local file name, which may differ
    // from the remote one.
    if (!sink && sink.error() == PSCDataError::exists) return impl->conflictWith(destination.filename().string(), false);
    if (!sink) return failed(sink.error());
    auto job = downloadJob(entry.name, folder, entry.size, std::move(*sink));
    if (!job) return failed(job.error());
    // Installed before the pull is sent, since the dispatcher matches the host's start message
    // against this job.
    impl->job = std::move(*job);
    auto& state = impl->state;
    state.sha256.clear();
    state.committing = false;
    state.progress = 0;
    state.total = entry.size;
    state.uncertainRemotePath.clear();
    state.localCleanupSucceeded = true;
    state.failure.reset();
    state.cancelled = false;
    state.busy = true;
    state.message = "가져오기 준비";
    if (auto sent = impl->transmit(std::move(*pull)); !sent) return sent;
    impl->publishState();
    return {};
  });
}

bool PSCFileClient::downloadTree(std::vector<PSCFileWire::Entry> entries, std::string folder,
                                 std::filesystem::path destinationFolder,
                                 std::optional<std::filesystem::path> securityScopedAccess) {
  std::vector<std::string> metadata{folder, destinationFolder.string(),
                                    securityScopedAccess ? securityScopedAccess->string() : std::string()};
  // Takes one name more than the batch limit at most: 40 entries add 33 names. This bounds the
  // copying on the calling thread, while the full list still goes to the plan.
  for (std::size_t i = 0; i < entries.size() && i < maxBatch + 1; ++i) metadata.push_back(entries[i].name);
  return impl_->perform(std::move(metadata), [impl = impl_.get(), entries = std::move(entries), folder,
                                              destinationFolder = std::move(destinationFolder)]() -> FileStep {
    // The plan callback borrows the body's entries and folder by reference, which works because
    // enqueue calls it before returning.
    return DownloadSteps{*impl}.enqueue(folder, destinationFolder, nullptr,
                                        [&] { return AppleDownloadTreePlan::make(entries, folder); });
  });
}

bool PSCFileClient::downloadClipboard(const std::shared_ptr<PSCFileClipboardOffer>& offer,
                                      const std::shared_ptr<PSCFileClipboard>& controller,
                                      std::filesystem::path destinationFolder,
                                      std::optional<std::filesystem::path> securityScopedAccess) {
  // Refused before admission, so no ticket is taken and no notice is raised.
  if (!offer || !controller) return false;
  std::vector<std::string> metadata{std::string(), destinationFolder.string(),
                                    securityScopedAccess ? securityScopedAccess->string() : std::string()};
  for (const auto& item : offer->intent().items()) metadata.push_back(item.sourcePath());
  return impl_->perform(std::move(metadata), [impl = impl_.get(), offer, controller,
                                              destinationFolder = std::move(destinationFolder)]() -> FileStep {
    // The offer is consumed once, by the authorization, before anything else can refuse.
    Authorize authorize = [offer, controller] { return controller->authorize(offer); };
    // No folder is passed, so state.path keeps the folder the user was browsing.
    return DownloadSteps{*impl}.enqueue(std::nullopt, destinationFolder, authorize,
                                        [&] { return AppleDownloadTreePlan::make(offer->intent()); });
  });
}

// ---------------------------------------------------------------- one job's conversation

FileStep PSCFileClient::Impl::handleDownloadStart(Job& job, const PSCFileWire::Message& message) {
  // Accepts the host's offer only if name and size equal what was requested. A file that changed
  // size since it was listed is refused before any byte is written.
  if (message.payload.size() != PSCFileWire::startPayloadSize) return failed(PSCDataError::integrity);
  const PSCDataReader reader(message.payload);
  auto name = reader.field(startNameOffset);
  auto size = reader.integer(startSizeOffset, 8);
  auto crc = reader.integer(startCRCOffset, 4);
  // Names are compared byte for byte: a case or normalization twin is another file.
  if (!name || *name != job.name || !size || *size != job.size || !crc) return failed(PSCDataError::integrity);
  // From here on the dispatcher matches messages by this id. Id and phase are set before the
  // acceptance goes out, so the first chunk finds the job in "receive".
  job.id = message.job;
  job.phase = "receive";
  // Kept for the completion message, which may leave the checksum out.
  job.expectedCRC = static_cast<std::uint32_t>(*crc);
  return transmit(PSCFileWire::message(Type::accepted, job.id, {}));
}

FileStep PSCFileClient::Impl::handleDownloadChunk(Job& job, const PSCFileWire::Message& message) {
  const auto& payload = message.payload;
  // A chunk is an 8-byte offset followed by 1 to chunkSize bytes of data, so an empty chunk is
  // malformed. This check also lets the offset be read below without testing the result.
  if (payload.size() < 9 || payload.size() > 8 + PSCFileWire::chunkSize) return failed(PSCDataError::malformed);
  const std::uint64_t offset = *PSCDataReader(payload).integer(0, 8);
  const ByteView data = ByteView(payload).subspan(8);
  // Chunks must follow each other without gap or overlap. With size 100 and 60 received, the
  // offset must be 60 and the data at most 40 bytes. Testing offset against size first keeps the
  // subtraction from wrapping.
  if (offset != job.received || offset > job.size || data.size() > job.size - offset)
    return failed(PSCDataError::integrity);
  if (!job.sink) return failed(PSCDataError::integrity);
  // The writer hashes what it writes; the job keeps no second copy of the digests.
  if (auto written = job.sink->append(data, offset); !written) return written;
  // Advanced only after the write succeeded, so an acknowledgement never covers bytes the sink
  // refused.
  job.received += data.size();
  state.progress = job.received;
  // Acknowledges the range: 40 bytes at offset 60 are answered with 60 and 100.
  if (auto sent = transmit(PSCFileWire::ack(job.id, offset, job.received)); !sent) return sent;
  publishState();
  return {};
}

FileStep PSCFileClient::Impl::handleDownloadComplete(Job& job, const PSCFileWire::Message& message) {
  // The payload is size in 8 bytes, CRC in 4 and a flag in 4; the fixed length makes the unchecked
  // reads below valid.
  if (message.payload.size() != 16) return failed(PSCDataError::malformed);
  const PSCDataReader reader(message.payload);
  const std::uint64_t size = *reader.integer(0, 8);
  auto crc = static_cast<std::uint32_t>(*reader.integer(8, 4));
  const std::uint64_t flag = *reader.integer(12, 4);
  if (size != job.size || size != job.received || flag > 1) return failed(PSCDataError::integrity);
  // A zero CRC with flag 0 means the host gave none here, so the one from the start message is
  // used. With flag 1, zero is taken as the real checksum.
  if (crc == 0 && flag == 0) crc = job.expectedCRC;
  if (!job.sink || job.sink->crc32() != crc) return failed(PSCDataError::integrity);

  DownloadSteps steps{*this};
  const bool fileRoot = treeDownload && !treeDownload->current().directory;
  if (fileRoot) {
    // For a single-file root this commit is the final one, so the record must say submitted first.
    // A file inside a folder root is only staged now, and its root is submitted in verifyNext.
    if (auto registered = steps.registerRecord(Status::submitted, 1); !registered) return registered;
  }
  auto digest = job.sink->commit(size, crc, [&steps] { return steps.commitAllowed(); });
  // The name was free when the job began but was taken before the commit.
  if (!digest && digest.error() == PSCDataError::exists)
    return conflictWith(treeDownload ? treeDownload->plan.rootName(treeDownload->root) : job.name, false);
  if (!digest) return failed(digest.error());
  // Moves the job out so that fileDone can install the next one. The job itself lives on in done
  // until this method returns.
  auto done = std::move(this->job);
  if (treeDownload) return steps.fileDone(*done, *digest);
  state.busy = false;
  state.committing = false;
  state.sha256 = *digest;
  state.message = "가져오기 완료";
  state.uncertainRemotePath.clear();
  publishState();
  return {};
}

FileStep PSCFileClient::Impl::handleDownloadListing(const PSCFileWire::Message& message, const std::string& purpose) {
  return DownloadSteps{*this}.listing(message, purpose);
}

void PSCFileClient::Impl::finishDownloadTree(bool cancelled) { DownloadSteps{*this}.finish(cancelled); }

std::uint64_t PSCFileClient::Impl::startGraceNanos() const {
  // The file's size at 32 MiB/s, so a healthy large file is not taken for a silent host.
  if (!job || job->mode != "download" || job->phase != "start") return 0;
  // Whole 32 MiB units and the remainder are converted separately: 48 MiB gives 1 s plus 0.5 s.
  // Multiplying the full size by a billion first would overflow 64 bits above about 18 GB.
  return job->size / (32u << 20) * 1'000'000'000ull + job->size % (32u << 20) * 1'000'000'000ull / (32u << 20);
}

// ---------------------------------------------------------------- tree download

namespace {

FileStep DownloadSteps::enqueue(const std::optional<std::string>& folder,
                                                     const std::filesystem::path& destinationFolder,
                                                     const PSCFileClient::Authorize& authorize,
                                                     const MakePlan& makePlan) {
  // Checks everything that can be checked locally before the first request: lease, plan,
  // destination and free names. An error on the way leaves no tree download behind.
  if (auto idle = c.requireIdle(); !idle) return idle;
  // Must precede the authorization, because it also drops the stored clipboard lease.
  c.clearBatchSummary();
  if (authorize) {
    auto lease = authorize();
    if (!lease) return failed(lease.error());
    c.clipboardLease = std::move(*lease);
  } else {
    c.clipboardLease.reset();
  }
  auto plan = makePlan();
  if (!plan) return failed(plan.error());
  // Asked again after authorization and planning, now with the new lease taken into account.
  if (!c.workAllowed()) return failed(PSCDataError::denied);
  auto destination = AppleDownloadDestination::open(destinationFolder);
  if (!destination) return failed(destination.error());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < plan->roots().size(); ++i) names.push_back(plan->rootName(i));
  if (auto free = (*destination)->preflight(names); !free) {
    if (free.error() != PSCDataError::exists) return free;
    // The joint check does not say which name is taken, so each name is tried alone to find one
    // for the conflict message.
    for (const auto& name : names)
      if (auto one = (*destination)->preflight({name}); !one && one.error() == PSCDataError::exists)
        return c.conflictWith(name, false);
    // No single name was still taken on the second look, so the first answer is returned.
    return free;
  }
  auto attempt = UUID::random();
  if (!attempt) return failed(PSCDataError::io);
  // All positions start at 0 and there is no sink yet. beginRoot replaces this attempt id before
  // any record is written.
  c.treeDownload = std::make_shared<TreeDownload>(TreeDownload{std::move(*plan), std::move(*destination), 0, 0, 0,
                                                               *attempt, nullptr, {}});
  auto& state = c.state;
  state.sha256.clear();
  state.committing = false;
  state.progress = 0;
  state.total = 0;
  state.uncertainRemotePath.clear();
  state.localCleanupSucceeded = true;
  state.failure.reset();
  state.cancelled = false;
  state.busy = true;
  state.batchActive = true;
  state.isDownloadBatch = true;
  state.clipboardTransfer = c.clipboardLease != nullptr;
  if (folder) state.path = *folder;
  return planNext();
}

FileStep DownloadSteps::planNext() {
  // Asks the host for one folder at a time; listing feeds the reply to the plan and calls this
  // again until the plan is complete. If the plan needs no listing, the first root begins at once.
  if (auto allowed = guard(); !allowed) return allowed;
  auto& tree = *c.treeDownload;
  // Refreshed on each pass, since the totals can grow with each folder that is listed.
  c.state.batchCount = static_cast<int>(tree.plan.fileCount());
  c.state.batchBytes = tree.plan.totalBytes();
  c.state.treeDirectoryCount = static_cast<int>(tree.plan.directoryCount());
  if (tree.plan.planned()) return beginRoot();
  // The count of folders already planned is also the index of the next one to ask for.
  const auto next = tree.plan.directories()[tree.plan.plannedDirectories()];
  auto path = tree.plan.remotePath(next.root, next.entry);
  if (!path) return failed(path.error());
  c.state.message = "받을 폴더 구조 확인 중";
  if (auto sent = c.listRequest(*path, "download-plan"); !sent) return sent;
  c.publishState();
  return {};
}

FileStep DownloadSteps::listing(const PSCFileWire::Message& message,
                                                     const std::string& purpose) {
  // Routes a reply by purpose. Planning replies extend the plan, while verification replies are
  // compared with it and may not change it.
  if (auto allowed = guard(); !allowed) return allowed;
  auto entries = PSCFileWire::entries(message);
  if (!entries) return failed(entries.error());
  auto& tree = *c.treeDownload;
  if (purpose == "download-plan" && !tree.plan.planned()) {
    const auto next = tree.plan.directories()[tree.plan.plannedDirectories()];
    // Uses the same index as planNext, so the entries are attached to the folder that was
    // requested.
    if (auto accepted = tree.plan.accept(*entries, next); !accepted) return accepted;
    return planNext();
  }
  if (purpose == "download-verify") {
    std::vector<AppleDownloadTreePlan::Directory> folders;
    // Filters the folders exactly as verifyNext does, so verifyPosition means the same folder in
    // both places.
    for (const auto& folder : tree.plan.directories())
      if (folder.root == tree.root) folders.push_back(folder);
    if (tree.verifyPosition < folders.size()) {
      if (auto same = tree.plan.validate(*entries, folders[tree.verifyPosition]); !same) return same;
      ++tree.verifyPosition;
      return verifyNext();
    }
  }
  // Reached when the reply fits neither the planning nor the verification still under way.
  return failed(PSCDataError::stale);
}

FileStep DownloadSteps::beginRoot() {
  if (auto allowed = guard(); !allowed) return allowed;
  auto& tree = *c.treeDownload;
  // Tested before anything reads the current root, because the index has already moved past the
  // last one here.
  if (tree.root >= tree.plan.roots().size()) {
    finish(false);
    return {};
  }
  // A new id for each root ties its record to this root alone, so confirmRoot cannot confirm an
  // earlier one.
  auto attempt = UUID::random();
  if (!attempt) return failed(PSCDataError::io);
  tree.entry = 0;
  tree.verifyPosition = 0;
  tree.pendingReceipts.clear();
  tree.attemptID = *attempt;
  tree.sink.reset();
  c.state.localStagingRoot.clear();
  c.state.treeStagedVerifiedFiles = 0;
  c.state.treeFinalization.reset();
  if (tree.current().directory) {
    // The record names the staging folder only once there is one: a root whose name was taken
    // meanwhile leaves nothing to report as kept.
    auto sink = AppleDownloadTreeSink::make(tree.destination, tree.plan.rootName(tree.root), tree.attemptID);
    if (!sink && sink.error() == PSCDataError::exists) return c.conflictWith(tree.plan.rootName(tree.root), false);
    if (!sink) return failed(sink.error());
    tree.sink = std::move(*sink);
    // Set before registerRecord, which copies it into the record as the staging path.
    c.state.localStagingRoot = tree.sink->stagePath().string();
    // Registered before the subfolders are made, so an interruption among them still leaves a
    // record naming the staging folder.
    if (auto registered = registerRecord(Status::incomplete, 0); !registered) return registered;
    const auto& entries = tree.current().entries;
    // Entry 0 is passed over; the sink already made the root's own staging folder.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!entries[i].directory) continue;
      // Asked for each folder, so a cancel takes effect in the middle of a long list.
      if (!ownerCurrent()) return failed(PSCDataError::denied);
      if (auto made = tree.sink->makeDirectory(entries[i].names()); !made) return made;
    }
  }
  return advanceFile();
}

FileStep DownloadSteps::advanceFile() {
  // Requests the next file of the root, or goes on to verification when none is left. Folders are
  // skipped, as beginRoot has already made them.
  if (auto allowed = guard(); !allowed) return allowed;
  auto& tree = *c.treeDownload;
  const auto& root = tree.current();
  while (tree.entry < root.entries.size() && root.entries[tree.entry].directory) ++tree.entry;
  if (tree.entry >= root.entries.size()) return verifyNext();
  const auto& entry = root.entries[tree.entry];
  auto remote = tree.plan.remotePath(tree.root, tree.entry);
  if (!remote) return failed(remote.error());
  auto pull = PSCFileWire::pull(*remote);
  if (!pull) return failed(pull.error());
  std::unique_ptr<AppleTransferSink> writer;
  if (tree.sink) {
    auto made = tree.sink->file(entry.names());
    if (!made) return failed(made.error());
    writer = std::move(*made);
  } else {
    // The destination is checked again right before use, since other roots may have taken a long
    // time since it was opened.
    if (auto same = tree.destination->validate(); !same) return same;
    auto folder = tree.destination->duplicate();
    if (!folder) return failed(folder.error());
    // release gives the duplicated handle away, so the writer has its own and the destination
    // keeps the original for later roots.
    auto made = AppleTransferSink::make(folder->release(), tree.plan.rootName(tree.root));
    if (!made && made.error() == PSCDataError::exists) return c.conflictWith(tree.plan.rootName(tree.root), false);
    if (!made) return failed(made.error());
    writer = std::move(*made);
  }
  // Read now, because the writer is moved into the job on the next line.
  const std::string stage = writer->stageName();
  // The job carries the host's name, which the start message must repeat, not the local name. An
  // entry without source names is the root itself, so the root's name is used.
  auto job = downloadJob(entry.sourceNames.empty() ? root.sourceName : entry.sourceNames.back(), *remote, entry.size,
                         std::move(writer));
  if (!job) return failed(job.error());
  c.job = std::move(*job);
  // A single-file root has no tree sink, so its record names the staged file itself and can be
  // written only once the writer exists.
  if (!tree.sink) {
    c.state.localStagingRoot = (tree.destination->path() / stage).string();
    if (auto registered = registerRecord(Status::incomplete, 0); !registered) return registered;
  }
  c.state.progress = 0;
  c.state.total = entry.size;
  c.state.message = "원격 파일 받기 중";
  if (auto sent = c.transmit(std::move(*pull)); !sent) return sent;
  c.publishState();
  return {};
}

FileStep DownloadSteps::fileDone(const Job& job, const std::string& digest) {
  if (auto allowed = guard(); !allowed) return allowed;
  auto& tree = *c.treeDownload;
  const auto names = tree.current().entries[tree.entry].names();
  // Builds the path shown in the receipt: root "Photos" with names "trip" and "a.jpg" gives
  // "Photos/trip/a.jpg". With no names it is the root name alone.
  std::string receiptName = tree.plan.rootName(tree.root);
  for (const auto& name : names) receiptName += "/" + name;
  PSCFileBatchReceipt receipt{std::move(receiptName), job.size, digest};
  if (tree.sink) {
    if (auto recorded = tree.sink->recordFile(names, job.size); !recorded) return recorded;
    tree.pendingReceipts.push_back(std::move(receipt));
    c.state.treeStagedVerifiedFiles = static_cast<int>(tree.pendingReceipts.size());
    // The record is rewritten after each file, so an interruption reports how many files were
    // staged and verified.
    if (auto registered = registerRecord(Status::incomplete, c.state.treeStagedVerifiedFiles); !registered)
      return registered;
    ++tree.entry;
    c.state.progress = 0;
    c.state.total = 0;
    return advanceFile();
  }
  // A single-file root is already in its final place, so it is confirmed at once and counted only
  // if that succeeds.
  if (auto confirmed = confirmRoot(); !confirmed) return confirmed;
  c.state.batchReceipts.push_back(std::move(receipt));
  c.state.batchCompleted += 1;
  c.state.batchCompletedBytes += job.size;
  c.state.localStagingRoot.clear();
  ++tree.root;
  return beginRoot();
}

FileStep DownloadSteps::verifyNext() {
  // Lists each folder of the root once more, one per call, with listing advancing the position.
  // When all have matched the plan, the root is committed.
  if (auto allowed = guard(); !allowed) return allowed;
  auto& tree = *c.treeDownload;
  std::vector<AppleDownloadTreePlan::Directory> folders;
  for (const auto& folder : tree.plan.directories())
    if (folder.root == tree.root) folders.push_back(folder);
  if (tree.verifyPosition < folders.size()) {
    const auto next = folders[tree.verifyPosition];
    auto path = tree.plan.remotePath(next.root, next.entry);
    if (!path) return failed(path.error());
    c.state.message = "원격 폴더 구조 재확인 중";
    if (auto sent = c.listRequest(*path, "download-verify"); !sent) return sent;
    c.publishState();
    return {};
  }
  // Only folder roots are committed here; a single-file root is finished by fileDone.
  if (!tree.sink) return failed(PSCDataError::stale);
  // Written before the rename, so a stop between the two leaves an unconfirmed record with both
  // the staging and the final path.
  if (auto registered = registerRecord(Status::submitted, static_cast<int>(tree.pendingReceipts.size())); !registered)
    return registered;
  c.state.committing = true;
  if (auto committed = tree.sink->commit(tree.current().entries, [this] { return ownerCurrent(); }); !committed) {
    if (committed.error() == PSCDataError::exists) return c.conflictWith(tree.plan.rootName(tree.root), false);
    return committed;
  }
  // Counters and receipts change only after this, so the published totals cover confirmed roots
  // only.
  if (auto confirmed = confirmRoot(); !confirmed) return confirmed;
  for (auto& receipt : tree.pendingReceipts) {
    // The size is read before the receipt is moved away.
    c.state.batchCompletedBytes += receipt.size;
    c.state.batchReceipts.push_back(std::move(receipt));
  }
  // Moving the receipts out leaves the vector's length unchanged, so it still counts the files;
  // clearing has to wait until after this.
  c.state.batchCompleted += static_cast<int>(tree.pendingReceipts.size());
  tree.pendingReceipts.clear();
  // Depends on the current root, so it must come before the index moves on.
  c.state.treeDirectoriesCommitted += static_cast<int>(tree.folderEntries());
  c.state.treeCommittedRoots.push_back(tree.plan.rootName(tree.root));
  c.state.localStagingRoot.clear();
  c.state.treeStagedVerifiedFiles = 0;
  c.state.committing = false;
  tree.sink.reset();
  ++tree.root;
  return beginRoot();
}

FileStep DownloadSteps::registerRecord(Status status, int verifiedFiles) {
  // Builds the record from the current root and its staging path, so localStagingRoot must be set
  // beforehand. Writing the same attempt again replaces its status and file count with the new
  // ones.
  if (!c.treeDownload || !c.permissionScope) return failed(PSCDataError::stale);
  const auto& tree = *c.treeDownload;
  PSCFileTreeFinalization record;
  record.id = tree.attemptID;
  record.sessionID = c.epoch;
  record.ownerScopeID = *c.permissionScope;
  record.stagePath = c.state.localStagingRoot;
  record.finalPath = (tree.destination->path() / tree.plan.rootName(tree.root)).string();
  record.verifiedFiles = verifiedFiles;
  record.directories = static_cast<int>(tree.folderEntries());
  record.location = PSCFileTreeFinalization::Location::local;
  record.status = status;
  // The store gets the ownership check as a callback, and a refused write stops the caller before
  // it goes on to commit.
  if (auto written = c.finalizations.write(record, [this] { return ownerCurrent(); }); !written) return written;
  // Only a submitted record is shown at once, since from then on the outcome is open. An
  // incomplete one stays in the store until an interruption brings it up.
  if (status == Status::submitted) {
    c.state.treeFinalization = record;
    c.publishState();
  }
  return {};
}

FileStep DownloadSteps::confirmRoot() {
  // The attempt id must be that of the current root, so call this before the root index or the id
  // changes.
  auto confirmed = c.finalizations.confirm(c.treeDownload->attemptID, [this] { return ownerCurrent(); });
  if (!confirmed) return failed(confirmed.error());
  c.state.treeFinalization = *confirmed;
  return {};
}

bool DownloadSteps::commitAllowed() const {
  // The sink asks this during its commit. A lone download needs only a valid permission; a tree
  // file also needs no pending cancel and an unchanged destination.
  if (!c.workAllowed()) return false;
  if (!c.treeDownload) return true;
  const auto& tree = *c.treeDownload;
  if (cancelling() || !tree.destination->validate()) return false;
  if (!tree.sink) return true;
  // Every staged folder on the way to the file is still the one the sink made.
  auto names = tree.current().entries[tree.entry].names();
  // Drops the file name and keeps its folders: "a", "b", "c.txt" becomes "a", "b". The list is not
  // empty here, because a tree sink exists only for folder roots.
  names.pop_back();
  return tree.sink->directory(names).has_value();
}

void DownloadSteps::finish(bool cancelled) {
  auto& state = c.state;
  if (cancelled) {
    auto record = c.finalizations.interrupt(Status::cancelled);
    // Shown only if the record belongs to the root in progress and is unconfirmed, so a finished
    // root is not reported as left behind.
    if (record && c.treeDownload && record->id == c.treeDownload->attemptID && record->isUnconfirmed()) {
      state.treeFinalization = record;
      state.localStagingRoot = record->stagePath;
    }
    c.forgetRemovedStaging();
  } else if (c.clipboardLease && c.treeDownload) {
    // Offers the finished roots as a selection for the clipboard. It must be built before the tree
    // and the lease are released below; if it cannot be made, the download still counts as done.
    const auto& tree = *c.treeDownload;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tree.plan.roots().size(); ++i) names.push_back(tree.plan.rootName(i));
    if (auto selection = AppleDownloadedSelection::make(tree.destination, std::move(names), c.clipboardLease))
      state.downloadedSelection = *selection;
  }
  c.treeDownload.reset();
  c.listPurpose.reset();
  // Releases the lease and clears busy but keeps the counters, so the tally on the next line is
  // still right.
  c.endRun(cancelled);
  state.message = c.treeTally() + "로컬 저장 확인";
  if (cancelled) state.message += " · 중지했습니다. 완료 파일과 미완료 임시 항목은 자동 삭제하지 않습니다.";
  c.publishState();
}

}  // namespace

}  // namespace velmora
