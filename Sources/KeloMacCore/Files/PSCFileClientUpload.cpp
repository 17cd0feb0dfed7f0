/*
 * Uploads one file at a time, alone, as part of a batch, or for the folder tree, by sending it
 * under a staged name and then renaming it. beginUpload opens the source and creates the shared
 * job, startPreparedUpload announces it, and each acknowledgement lets sendNext send more until
 * the peer has everything. A listing then checks the staged file before the rename, except inside
 * a staged folder. finishUploadedFile hands the result to the tree, the next batch file or the
 * final state. Outside a staged folder, a record is written as incomplete, then submitted, then
 * confirmed, in that order.
 */
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Files/AppleTransferSnapshot.hpp"
#include "KeloMacCore/Files/AppleUploadTreePlan.hpp"
#include "KeloMacCore/Files/PSCFileClientImpl.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"

namespace velmora {

namespace {

using Type = PSCFileWire::Type;
using Status = PSCFileTreeFinalization::Status;
std::unexpected<PSCDataError> failed(PSCDataError error) { return std::unexpected(error); }

std::string fileURL(const std::filesystem::path& path) { return "file://" + std::filesystem::absolute(path).string(); }

// The name the peer sees: the last component in canonical composition, one the wire accepts.
std::expected<std::string, PSCDataError> peerName(const std::filesystem::path& url) {
  const std::string raw = url.filename().string();
  // Checked before composition, which needs valid text to work on. The wire check then runs on the
  // composed form, as that is what gets sent.
  if (!PSCUnicode::isValidUTF8(raw)) return failed(PSCDataError::invalidUTF8);
  std::string name = PSCUnicode::nfc(raw);
  if (auto checked = PSCFileWire::filename(name); !checked) return failed(checked.error());
  return name;
}

std::expected<UUID, PSCDataError> freshID() {
  auto id = UUID::random();
  if (!id) return failed(PSCDataError::io);
  return *id;
}

}  // namespace

// ---------------------------------------------------------------- entry points

bool PSCFileClient::upload(std::filesystem::path source, std::string folder) {
  std::vector<std::string> metadata{fileURL(source), folder};
  return impl_->perform(std::move(metadata), [impl = impl_.get(), source, folder]() -> FileStep {
    // The summary is cleared only after the idle check, so a refused upload leaves the figures of
    // a running batch untouched.
    if (auto idle = impl->requireIdle(); !idle) return idle;
    impl->clearBatchSummary();
    return impl->beginUpload(source, folder, std::nullopt, std::nullopt, true);
  });
}

bool PSCFileClient::uploadMany(std::vector<std::filesystem::path> sources, std::string folder) {
  std::vector<std::string> metadata{folder};
  for (std::size_t i = 0; i < sources.size() && i < maxBatch + 1; ++i) metadata.push_back(fileURL(sources[i]));
  return impl_->perform(std::move(metadata), [impl = impl_.get(), sources = std::move(sources), folder]() mutable {
    return impl->uploadMany(std::move(sources), std::move(folder));
  });
}

FileStep PSCFileClient::Impl::uploadMany(std::vector<std::filesystem::path> sources, std::string folder) {
  if (auto idle = requireIdle(); !idle) return idle;
  clearBatchSummary();
  // An empty selection and one above maxBatch give the same limit error.
  if (sources.empty() || sources.size() > maxBatch) return failed(PSCDataError::limit);
  // Built locally, so one bad source rejects the whole selection before batch or the visible state
  // changes.
  auto made = std::make_unique<UploadBatch>();
  std::set<std::string> folded;
  std::uint64_t total = 0;
  for (const auto& url : sources) {
    if (!admission.allows(epoch, permissionScope)) return failed(PSCDataError::denied);
    auto name = peerName(url);
    if (!name) return failed(name.error());
    // The identity seen now is kept with the source and handed to beginUpload as the expected one
    // when that file's turn comes.
    auto identity = AppleTransferSnapshot::inspect(url);
    if (!identity) return failed(identity.error());
    if (auto joined = PSCFileWire::join(folder, *name); !joined) return failed(joined.error());
    if (!folded.insert(PSCUnicode::folded(*name)).second) return failed(PSCDataError::exists);
    total += static_cast<std::uint64_t>(identity->size);
    made->sources.push_back({url, std::move(*name), *identity});
  }
  made->folder = folder;
  batch = std::move(made);
  resetFileState();
  state.batchActive = true;
  state.batchCount = static_cast<int>(sources.size());
  state.batchBytes = total;
  state.busy = true;
  state.path = folder;
  state.message = "다중 파일 대상 확인 중";
  if (auto sent = listRequest(folder, "batch-preflight"); !sent) return sent;
  publishState();
  return {};
}

// ---------------------------------------------------------------- one file

void PSCFileClient::Impl::resetFileState() {
  // Clears only what belongs to one file. Batch counters, receipts and the finalization record
  // stay, because beginUpload calls this for each file of a running batch or tree.
  state.sha256.clear();
  state.committing = false;
  state.progress = 0;
  state.total = 0;
  state.uncertainRemotePath.clear();
  state.localCleanupSucceeded = true;
  state.failure.reset();
  state.cancelled = false;
}

// Decides who keeps the finalization record: true means the folder's record covers its files,
// false means each file has its own. It is also false once the root position is past the end.
bool PSCFileClient::Impl::treeRootIsFolder() const {
  return tree && tree->root < tree->plan->roots().size() && tree->plan->roots()[tree->root]->directory;
}

// Takes its source from the tree plan when an anchor is given and a tree exists, otherwise from
// the path. folder may refer into tree or batch, so it must not be read after finishTree or
// finishBatch has released them.
FileStep PSCFileClient::Impl::beginUpload(const std::optional<std::filesystem::path>& source,
                                          const std::string& folder,
                                          const std::optional<AppleTransferIdentity>& expected,
                                          std::optional<Anchor> anchor, bool preflight) {
  resetFileState();
  state.busy = true;
  state.message = "전송 파일 확인 중";
  publishState();

  auto weak = weak_from_this();
  // The two checks have opposite senses: permit stops the stream when false, cancelled when true.
  // If the client is gone, both say stop.
  AppleTransferStream::Check permit = [weak] {
    auto self = weak.lock();
    return self && self->workAllowed();
  };
  AppleTransferStream::Check cancelled = [weak] {
    auto self = weak.lock();
    return !self || self->admission.cancellationPending(self->permissionScope);
  };
  // This error stands when neither an anchor with a tree nor a source path is given.
  std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> stream = failed(PSCDataError::invalidPath);
  if (anchor && tree) {
    stream = tree->plan->stream(anchor->root, anchor->entry, permit, cancelled);
  } else if (source) {
    auto name = peerName(*source);
    if (!name) return failed(name.error());
    // O_NOFOLLOW refuses a symbolic link as the last component, which shows up as ELOOP and
    // becomes invalidPath below. O_NONBLOCK keeps the open from hanging on a named pipe, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int descriptor = ::open(source->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return failed(errno == ENOENT || errno == ELOOP ? PSCDataError::invalidPath : PSCDataError::io);
    stream = AppleTransferStream::prepare({descriptor, std::move(*name), expected, permit, cancelled});
  }
  // Looked at even if the stream was prepared, so a cancellation made during a long read still
  // stops the upload before anything is sent.
  const bool userCancelled = admission.cancellationPending(permissionScope) && admission.allows(epoch, permissionScope);
  if (!stream && !userCancelled) return failed(stream.error());
  if (userCancelled) {
    admission.invalidateWork(permissionScope, false);
    ++generation;
    // The owner of the run closes it: the tree first, then the batch. Only a single upload sets
    // its own cancelled state here.
    if (tree) {
      finishTree(true);
    } else if (batch) {
      finishBatch(true);
    } else {
      state.busy = false;
      state.cancelled = true;
      state.message = "파일 사전 검사를 취소했습니다.";
      publishState();
    }
    return {};
  }
  if (auto joined = PSCFileWire::join(folder, (*stream)->name()); !joined) return failed(joined.error());
  auto stage = freshID();
  auto finalization = freshID();
  if (!stage || !finalization) return failed(PSCDataError::io);

  auto made = std::make_unique<Job>();
  made->name = (*stream)->name();
  made->folder = folder;
  made->size = (*stream)->size();
  made->stage = PSCFileStagingName::file(*stage);
  made->phase = preflight ? "preflight" : "accept";
  made->mode = "upload";
  made->sourceSHA = (*stream)->sha256();
  made->sourceCRC = (*stream)->crc32();
  // Moved last, because the name, size and checksums above are read from the stream.
  made->source = std::move(*stream);
  made->finalizationID = *finalization;
  job = std::move(made);
  state.total = job->size;
  // In a tree the panel keeps showing the target folder, not the staged subfolder that receives
  // this file.
  state.path = tree ? tree->base : folder;
  // Batch and tree files start at once, as their run has already checked the target names in its
  // own preflight. Only a single file asks for a listing first.
  if (!preflight) return startPreparedUpload(*job);
  state.message = "전송 대상 확인 중";
  if (auto sent = listRequest(folder, "single-preflight"); !sent) return sent;
  publishState();
  return {};
}

FileStep PSCFileClient::Impl::startPreparedUpload(Job& upload) {
  // The limit is tested before the counter moves, so a refused upload does not use up an ID.
  if (nextJob >= lastUploadJob) return failed(PSCDataError::limit);
  upload.id = ++nextJob;
  upload.phase = "accept";
  // The incomplete record must exist before the start message, as the peer may create the staged
  // file from then on.
  if (!treeRootIsFolder()) {
    if (auto written = registerUploadFile(upload, Status::incomplete); !written) return written;
  }
  // beginUpload cleared this path through resetFileState, so the staging root that advanceTree had
  // set is put back.
  if (tree) state.uncertainRemotePath = state.batchStagingRoot;
  if (upload.size > PSCFileWire::maxFile) return failed(PSCDataError::limit);
  if (auto sent = transmit(PSCFileWire::start(upload.id, upload.folder, upload.stage, upload.size, upload.sourceCRC));
      !sent)
    return sent;
  publishState();
  return {};
}

// The two zeros fill the file and folder counts, which registerUploadDirectory uses for whole
// trees. Unlike there, a pending cancellation does not block the write, even for a submitted
// record.
FileStep PSCFileClient::Impl::registerUploadFile(const Job& upload, Status status) {
  if (!permissionScope) return failed(PSCDataError::denied);
  auto stagePath = PSCFileWire::join(upload.folder, upload.stage);
  auto finalPath = PSCFileWire::join(upload.folder, upload.name);
  if (!stagePath) return failed(stagePath.error());
  if (!finalPath) return failed(finalPath.error());
  PSCFileTreeFinalization record{upload.finalizationID, epoch, *permissionScope, *stagePath, *finalPath, 0, 0,
                                 PSCFileTreeFinalization::Location::remote, status};
  if (auto written = finalizations.write(record, [this] { return workAllowed(); }); !written) return written;
  if (status == Status::submitted) state.treeFinalization = record;
  return {};
}

// ---------------------------------------------------------------- data

FileStep PSCFileClient::Impl::sendNext(Job& upload) {
  // Holds acknowledged <= sent <= size throughout. The source is needed until the last byte has
  // been sent and checked.
  if (!upload.source || upload.sent < upload.acknowledged) return failed(PSCDataError::integrity);
  // The window is tested before a chunk is read, so the bytes in flight can pass it by up to one
  // chunk. With a window of 100 and chunks of 40, sending goes on at 0, 40 and 80 and stops at
  // 120.
  while (upload.sent < upload.size && upload.sent - upload.acknowledged <= window) {
    auto chunk = upload.source->readChunk(upload.sent);
    if (!chunk) return failed(chunk.error());
    auto message = PSCFileWire::chunk(upload.id, upload.sent, *chunk);
    if (!message) return failed(message.error());
    // Tested again for each chunk, since permission can end while the loop is running.
    if (!allowed || epoch == 0 || !workAllowed()) return failed(PSCDataError::denied);
    sendCounted(std::move(*message));
    upload.sent += chunk->size();
  }
  // Goes on only when everything is both sent and acknowledged. An empty file meets this at once,
  // with all three values at 0, and sends no chunk.
  if (!(upload.sent == upload.size && upload.acknowledged == upload.size)) {
    publishState();
    return {};
  }
  // The source gets its last check before the complete message, so a failure here leaves the
  // upload uncommitted on the peer.
  if (auto complete = upload.source->validateComplete(); !complete) return complete;
  auto stagePath = PSCFileWire::join(upload.folder, upload.stage);
  if (!stagePath) return failed(stagePath.error());
  state.committing = true;
  upload.phase = "stage";
  state.uncertainRemotePath = *stagePath;
  if (auto sent = transmit(PSCFileWire::complete(upload.id, upload.size, upload.sourceCRC)); !sent) return sent;
  // Inside a staged tree the listing of the file's folder is not needed: the exclusive rename
  // fails unless the committed stage is there and the name free, and the folder's listing before
  // the tree's own commit checks every name, kind and size. Listing a growing folder once per file
  // made a folder of n files cost n² entries.
  auto sent = treeRootIsFolder() ? renameStaged(upload) : listRequest(upload.folder, "stage");
  if (!sent) return sent;
  state.message = "상대 저장 확인 중";
  publishState();
  return {};
}

FileStep PSCFileClient::Impl::handleAck(Job& upload, const PSCFileWire::Message& message) {
  // The payload is exactly two 8-byte numbers. With the length checked first, both reads below can
  // be dereferenced.
  if (message.payload.size() != 16) return failed(PSCDataError::malformed);
  const PSCDataReader reader(message.payload);
  const std::uint64_t offset = *reader.integer(0, 8);
  const std::uint64_t received = *reader.integer(8, 8);
  // Each acknowledgement must start where the last one ended, move forward and stay within what
  // was sent. With 100 acknowledged and 300 sent, 100 to 200 is accepted, while 100 to 100, 100 to
  // 400 and 200 to 300 are refused.
  if (received > upload.sent || received <= upload.acknowledged || offset != upload.acknowledged)
    return failed(PSCDataError::integrity);
  upload.acknowledged = received;
  state.progress = received;
  return sendNext(upload);
}

FileStep PSCFileClient::Impl::handleStageListing(const std::vector<PSCFileWire::Entry>& entries) {
  // The staged file must be listed under its exact name, as a file, with the full size, before the
  // rename is considered.
  const bool staged = std::any_of(entries.begin(), entries.end(), [&](const PSCFileWire::Entry& entry) {
    return entry.name == job->stage && !entry.directory && entry.size == job->size;
  });
  if (!staged) return failed(PSCDataError::stale);
  // Folded as the preflight folds: a twin in another normalisation would look like a duplicate.
  const std::string folded = PSCUnicode::folded(job->name);
  for (const auto& entry : entries)
    if (PSCUnicode::folded(entry.name) == folded) return conflictWith(entry.name, true);
  if (!treeRootIsFolder()) {
    // Written before the rename goes out, so a lost answer still leaves a record that the final
    // file may exist.
    if (auto written = registerUploadFile(*job, Status::submitted); !written) return written;
  }
  return renameStaged(*job);
}

FileStep PSCFileClient::Impl::renameStaged(Job& upload) {
  upload.phase = "rename";
  auto from = PSCFileWire::join(upload.folder, upload.stage);
  auto to = PSCFileWire::join(upload.folder, upload.name);
  if (!from) return failed(from.error());
  if (!to) return failed(to.error());
  return transmit(PSCFileWire::rename(*from, *to));
}

FileStep PSCFileClient::Impl::handleRenameResult(const PSCFileWire::Message& message) {
  // A result of any other length is reported as exists. In one of the right length, the first four
  // bytes hold the code, and anything but 0 is treated as a conflict over the name.
  if (message.payload.size() != 260) return failed(PSCDataError::exists);
  auto code = PSCDataReader(message.payload).integer(0, 4);
  if (!code || *code != 0) return conflictWith(job->name, true);
  job->mode = "verify";
  job->id = 0;
  // Releases the local source before the next file can open its own. The digest passed on below is
  // the one taken from that source during preparation.
  job->source.reset();
  return finishUploadedFile(*job, job->sourceSHA);
}

FileStep PSCFileClient::Impl::finishUploadedFile(Job& upload, const std::string& digest) {
  if (!treeRootIsFolder()) {
    auto confirmed = finalizations.confirm(upload.finalizationID, [this] {
      return workAllowed() && !admission.cancellationPending(permissionScope);
    });
    if (!confirmed) return failed(confirmed.error());
    state.treeFinalization = *confirmed;
  }
  // Moving the pointer keeps the Job object alive in done, so upload and digest, which can refer
  // into it, stay valid while the next step installs a new job.
  auto done = std::move(job);
  if (tree) return treeFileVerified(*done, digest);
  if (batch) {
    state.batchReceipts.push_back({done->name, done->size, digest});
    ++state.batchCompleted;
    state.batchCompletedBytes += done->size;
    // Advanced before beginNextBatchFile, which reads the index to choose the next source.
    ++batch->index;
    state.committing = false;
    state.sha256.clear();
    state.uncertainRemotePath.clear();
    return beginNextBatchFile();
  }
  state.busy = false;
  state.committing = false;
  state.sha256 = digest;
  state.message = "전송 완료";
  state.uncertainRemotePath.clear();
  publishState();
  return {};
}

// ---------------------------------------------------------------- batch

FileStep PSCFileClient::Impl::beginNextBatchFile() {
  if (!batch) return failed(PSCDataError::stale);
  // Checked between files, so files already finished keep their receipts and the next one is not
  // opened.
  if (batch->stopRequested || admission.cancellationPending(permissionScope)) {
    finishBatch(true);
    return {};
  }
  if (batch->index < batch->sources.size()) {
    const auto& source = batch->sources[batch->index];
    return beginUpload(source.url, batch->folder, source.identity, std::nullopt, false);
  }
  finishBatch(false);
  return {};
}

void PSCFileClient::Impl::finishBatch(bool cancelled) {
  // Releasing the batch first is fine for the message, since both counts come from state. A batch
  // of 5 stopped after 2 files reports 2/5.
  batch.reset();
  endRun(cancelled);
  state.message = "다중 파일 " + std::to_string(state.batchCompleted) + "/" + std::to_string(state.batchCount) +
                  "개 SHA 확인 완료";
  if (cancelled) state.message += " · 다음 파일 전송을 중지했습니다. 완료 파일은 보존합니다.";
  publishState();
}

}  // namespace velmora
