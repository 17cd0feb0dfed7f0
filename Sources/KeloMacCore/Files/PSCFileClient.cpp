/*
 * Drives one session's file transfer conversation with the host. Commands and received messages
 * both pass the admission gate first, then run on the client's queue, where they check again that
 * the scope they were admitted under is still the applied one. A command marks what it waits for
 * in listPurpose or in the job's phase, sends a request and returns; the reply dispatcher reads
 * those marks to choose the next step. Errors returned by a step go to fail, except a command's
 * busy. A permission change resets the work and raises the generation, which silences late send
 * errors.
 */
#include "KeloMacCore/Files/PSCFileClient.hpp"

#include <ctime>
#include <map>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Files/PSCFileClientImpl.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"

namespace velmora {

namespace {

using Type = PSCFileWire::Type;
// Exact payload length required of a refusal and of a folder result; any other length fails the
// running work.
constexpr std::size_t resultSize = 260;

// Labels of the host's four places, in wire order.
constexpr std::string_view kPlaceLabels[] = {"바탕화면", "문서", "홈", "다운로드"};

std::uint64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2,000,000,005. The clock is
  // monotonic, so a change of the wall clock cannot trip the idle limit.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::unexpected<PSCDataError> failed(PSCDataError error) { return std::unexpected(error); }

}  // namespace

// ---------------------------------------------------------------- facade

PSCFileClient::PSCFileClient(Send sender, Publish onState) : PSCFileClient(std::move(sender), std::move(onState), {}) {}

PSCFileClient::PSCFileClient(Send sender, Publish onState, Timing timing)
    : impl_(std::make_shared<Impl>(std::move(sender), std::move(onState), std::move(timing))) {}

PSCFileClient::~PSCFileClient() = default;

PSCFileAdmission& PSCFileClient::admission() { return impl_->admission; }

void PSCFileClient::receive(ByteView body, std::uint32_t sessionID) { impl_->receive(body, sessionID); }

void PSCFileClient::setPermission(std::uint32_t sessionID, bool allowed) {
  // The gate changes at once on the calling thread; the client's own epoch and scope follow later,
  // in applyPermission on the queue.
  if (impl_->admission.permission(sessionID, allowed, false)) impl_->schedulePermission();
}

void PSCFileClient::stop() { (void)stopAndTreeFinalization(); }

std::optional<PSCFileTreeFinalization> PSCFileClient::stopAndTreeFinalization() {
  // Epoch 0 stands for no session, which requireIdle and transmit both refuse. The gate is changed
  // before the record is taken, and the queued reset comes last.
  const bool changed = impl_->admission.permission(0, false, true);
  auto record = impl_->finalizations.endOwner();
  if (changed) impl_->schedulePermission();
  // A download's staged file that never reached its commit goes with its writer when the job ends.
  if (record && record->location == PSCFileTreeFinalization::Location::local && record->directories == 0 &&
      record->status == PSCFileTreeFinalization::Status::incomplete)
    return std::nullopt;
  // Any other record goes to the caller. Zero directories marks a root that is a single file, so
  // an incomplete folder root is still reported.
  return record;
}

std::optional<PSCFileTreeFinalization> PSCFileClient::treeFinalizationSnapshot() const {
  return impl_->finalizations.value();
}

bool PSCFileClient::home() {
  // The raw pointer stays valid because perform runs the body only while it holds a strong
  // reference to the client.
  return impl_->perform({}, [impl = impl_.get()]() -> FileStep {
    if (auto idle = impl->requireIdle(); !idle) return idle;
    impl->state.failure.reset();
    impl->state.cancelled = false;
    // Stays set until handlePlaces replaces it with "browse", so requireIdle keeps refusing new
    // work across both replies.
    impl->listPurpose = "home";
    impl->state.busy = true;
    impl->state.message = "기본 폴더 조회 중";
    auto request = PSCFileWire::message(Type::placesRequest, 0, {});
    if (auto sent = impl->transmit(std::move(request)); !sent) return sent;
    impl->publishState();
    return {};
  });
}

bool PSCFileClient::list(std::string path) {
  return impl_->perform({path}, [impl = impl_.get(), path]() -> FileStep {
    if (auto idle = impl->requireIdle(); !idle) return idle;
    // Encoded before anything is marked outstanding: a path the wire cannot carry sends nothing,
    // so no late reply can exist and the session stays usable.
    auto request = PSCFileWire::directory(path);
    if (!request) return failed(request.error());
    impl->state.failure.reset();
    impl->state.cancelled = false;
    impl->state.path = path;
    impl->state.busy = true;
    // Set before sending, because the dispatcher routes a listing only by this mark and ignores
    // one that arrives without it.
    impl->listPurpose = "browse";
    if (auto sent = impl->transmit(std::move(*request)); !sent) return sent;
    impl->publishState();
    return {};
  });
}

void PSCFileClient::cancel() {
  // False from the gate means there is no cancellation to queue, so nothing more happens here.
  if (!impl_->admission.cancel()) return;
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->cancelBlock();
  });
}

// ---------------------------------------------------------------- construction

PSCFileClient::Impl::Impl(Send sender_, Publish publish_, Timing timing_)
    : sender(std::move(sender_)), publish(std::move(publish_)), timing(std::move(timing_)) {
  // An empty clock function falls back to the monotonic clock. This has to come before the first
  // uptime call, which would otherwise invoke an empty function.
  if (!timing.uptimeNanos) timing.uptimeNanos = monotonicNanos;
  touched = uptime();
}

PSCFileClient::Impl::~Impl() {
  if (timer) timer->cancel();
  if (job && job->sink) job->sink->abort();
}

std::uint64_t PSCFileClient::Impl::uptime() const { return timing.uptimeNanos(); }

void PSCFileClient::Impl::publishState() {
  // Stamped on each publish because reset replaces the whole state and would lose the session
  // number.
  state.sessionID = epoch;
  if (publish) publish(state);
}

// ---------------------------------------------------------------- command path

bool PSCFileClient::Impl::perform(std::vector<std::string> metadata, std::move_only_function<FileStep()> body) {
  // Admits the command, then queues its body. True means only that the body was queued; its own
  // failure shows up later in the published state.
  auto admitted = admission.command(metadata);
  if (admitted.scheduleNotice) scheduleNotice();
  if (!admitted.ticket) return false;
  queue.async([weak = weak_from_this(), ticket = admitted.ticket, scope = admitted.scope,
               body = std::move(body)]() mutable {
    auto self = weak.lock();
    // Work admitted under an older scope is dropped without a message. Epoch 0 skips the
    // comparison with the applied scope, so a command given without a session still reaches
    // requireIdle and is reported as denied.
    if (self && ticket->current() && self->admission.current(scope, false) &&
        (scope.epoch == 0 || self->permissionScope == scope.id)) {
      self->state.requestMessage.clear();
      auto result = body();
      // Busy only changes the message. The work in progress belongs to an earlier command, so this
      // refusal is kept away from fail.
      if (!result && result.error() == PSCDataError::busy) {
        self->state.message = "다른 파일 작업이 진행 중입니다.";
        self->publishState();
      } else if (!result) {
        self->fail(result.error());
      }
    }
    // Runs on each path, even when the client is gone or the body was skipped, so the ticket does
    // not keep its place in the command budget.
    ticket->complete();
  });
  return true;
}

FileStep PSCFileClient::Impl::requireIdle() const {
  // The order decides which error the user sees: missing permission comes before a needed
  // reconnect, and that before busy. listPurpose is tested too, since an outstanding listing is
  // work even without a job.
  if (!allowed || epoch == 0 || !admission.allows(epoch, permissionScope)) return failed(PSCDataError::denied);
  if (state.reconnectRequired) return failed(PSCDataError::stale);
  if (state.busy || job || batch || tree || treeDownload || listPurpose) return failed(PSCDataError::busy);
  return {};
}

bool PSCFileClient::Impl::workAllowed() const {
  if (!admission.allows(epoch, permissionScope)) return false;
  // Without a clipboard lease the gate alone decides. With one, the lease must also be valid and
  // belong to this session.
  return !clipboardLease || (clipboardLease->sessionID() == epoch && clipboardLease->isValid());
}

FileStep PSCFileClient::Impl::transmit(std::expected<Bytes, PSCDataError> message) {
  // Takes an encoder's result directly, so an encoding error comes back before anything is sent.
  if (!message) return failed(message.error());
  return transmit(std::move(*message));
}

FileStep PSCFileClient::Impl::transmit(Bytes message) {
  // Success means the message was handed to the sender. A delivery error arrives later, through
  // the completion in sendCounted.
  if (!allowed || epoch == 0 || !workAllowed()) return failed(PSCDataError::denied);
  sendCounted(std::move(message));
  return {};
}

void PSCFileClient::Impl::sendCounted(Bytes message) {
  // Sending counts as traffic, so the idle limit runs from the latest message in either direction.
  touched = uptime();
  sender(epoch, std::move(message),
         [weak = weak_from_this(), generation = generation, epoch = epoch](std::error_code error) {
           if (!error) return;
           auto self = weak.lock();
           if (!self) return;
           self->queue.async([weak, generation, epoch] {
             auto self = weak.lock();
             // Both values were captured at sending. If reset has since moved the generation from
             // 4 to 5, an error from generation 4 is ignored and cannot end newer work.
             if (self && self->generation == generation && self->epoch == epoch) self->fail(PSCDataError::io);
           });
         });
}

FileStep PSCFileClient::Impl::listRequest(const std::string& folder, std::string purpose) {
  // The path is encoded before the purpose is set, so a path that cannot be encoded leaves no
  // listing marked as outstanding.
  auto request = PSCFileWire::directory(folder);
  if (!request) return failed(request.error());
  listPurpose = std::move(purpose);
  return transmit(std::move(*request));
}

// ---------------------------------------------------------------- permission

void PSCFileClient::Impl::schedulePermission() {
  queue.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->applyPermission();
  });
}

void PSCFileClient::Impl::applyPermission() {
  const auto scope = admission.takePermission();
  // The scope already applied needs no second reset, which would throw away running work.
  if (permissionScope == scope.id) return;
  finalizations.interrupt(PSCFileTreeFinalization::Status::permissionChanged);
  // Compares with the old epoch, so it must run before the epoch is overwritten below.
  if (scope.allowed) finalizations.beginOwner(scope.epoch != epoch);
  // Multi-file work cut off inside a continuing session marks that epoch. While scopes keep the
  // marked epoch, say 7, their work is invalidated with block set; a scope of epoch 8 clears the
  // mark.
  if ((batch || tree || treeDownload) && epoch != 0 && epoch == scope.epoch) interruptedBatchEpoch = epoch;
  if (interruptedBatchEpoch && *interruptedBatchEpoch == scope.epoch) {
    admission.invalidateWork(scope.id, true);
  } else {
    interruptedBatchEpoch.reset();
  }
  // A new session is a new connection: no late reply of the old one can meet a reused job id.
  if (scope.epoch != epoch && scope.epoch != 0) nextJob = firstUploadJob;
  // These three are set before reset, which compares the stored record's session with epoch and
  // publishes under it.
  epoch = scope.epoch;
  allowed = scope.allowed;
  permissionScope = scope.id;
  reset();
  // Asked again because the gate can change from another thread while reset runs; the timer starts
  // only for a scope that is still current and allowed.
  allowed = admission.current(scope, true);
  if (allowed) startTimer();
  // Exchanged for nothing, so a held-back notice is applied once, and only after the new scope is
  // in place.
  if (auto notice = std::exchange(deferredNotice, std::nullopt)) applyNotice(*notice);
}

// ---------------------------------------------------------------- receive path

void PSCFileClient::Impl::receive(ByteView body, std::uint32_t sessionID) {
  // The body is copied into the queued block, since the view only borrows the caller's bytes.
  // Messages of an outdated scope or session are dropped silently, while a parse or handling error
  // ends the work through fail.
  auto admitted = admission.receive(static_cast<std::int64_t>(body.size()), sessionID);
  if (admitted.scheduleNotice) scheduleNotice();
  if (!admitted.ticket) return;
  queue.async([weak = weak_from_this(), ticket = admitted.ticket, scope = admitted.scope, sessionID,
               bytes = Bytes(body.begin(), body.end())] {
    auto self = weak.lock();
    if (self && ticket->current() && self->admission.current(scope, true) && self->permissionScope == scope.id &&
        sessionID == self->epoch && self->allowed) {
      if (!self->workAllowed()) {
        self->fail(PSCDataError::denied);
      } else if (auto message = PSCFileWire::parse(bytes); !message) {
        self->fail(message.error());
      } else if (auto handled = self->handle(*message); !handled) {
        self->fail(handled.error());
      }
    }
    ticket->complete();
  });
}

// ---------------------------------------------------------------- reply dispatcher

FileStep PSCFileClient::Impl::handle(const PSCFileWire::Message& message) {
  // Refreshes the idle clock for each parsed message, including those ignored below.
  touched = uptime();
  if (message.type == Type::places && listPurpose == "home") return handlePlaces(message);
  if ((message.type == Type::listing || message.type == Type::roots) && listPurpose) {
    // The purpose is cleared before the handler runs, so the handler can start the next listing,
    // and a second listing reply finds no purpose and is ignored.
    const std::string purpose = *std::exchange(listPurpose, std::nullopt);
    return handleListing(message, purpose);
  }
  if (message.type == Type::result) {
    // Folder and rename results carry job 0, so the waiting step identifies them. A result nobody
    // waits for is ignored.
    if (tree && tree->awaiting && message.job == 0) return handleFolderResult(message);
    if (job && job->phase == "rename" && message.job == 0) return handleRenameResult(message);
    return {};
  }
  if (message.type == Type::refused) {
    if (message.payload.size() != resultSize) return failed(PSCDataError::malformed);
    // Job 0 refuses the outstanding request as a whole. A refusal naming some other job belongs to
    // work that has ended and is ignored.
    if (message.job == 0 || (job && message.job == job->id)) return failed(PSCDataError::io);
    return {};
  }
  if (!job) return {};
  // A download has id 0 until the host's start message assigns one, so this message cannot be
  // matched by id. Zero is refused as an id because it means unassigned.
  if (message.type == Type::start && job->phase == "start" && job->id == 0) {
    if (message.job == 0) return failed(PSCDataError::integrity);
    return handleDownloadStart(*job, message);
  }
  // Late messages of an ended job stop here, before the phase checks below could turn them into
  // errors.
  if (job->id == 0 || job->id != message.job) return {};
  switch (message.type) {
    case Type::chunk:
      if (job->phase != "receive") return failed(PSCDataError::malformed);
      return handleDownloadChunk(*job, message);
    case Type::cancel:
      return failed(PSCDataError::io);
    case Type::accepted:
      if (job->mode != "upload" || job->phase != "accept" || !message.payload.empty())
        return failed(PSCDataError::malformed);
      job->phase = "send";
      return sendNext(*job);
    case Type::ack:
      if (job->mode != "upload" || job->phase != "send") return failed(PSCDataError::malformed);
      return handleAck(*job, message);
    case Type::complete:
      if (job->phase != "receive") return failed(PSCDataError::malformed);
      return handleDownloadComplete(*job, message);
    default:
      return {};
  }
}

FileStep PSCFileClient::Impl::handleListing(const PSCFileWire::Message& message, const std::string& purpose) {
  // Download listings go on as the raw message and must be of type listing; the other purposes
  // also accept roots.
  if (purpose.starts_with("download-")) {
    if (message.type != Type::listing) return failed(PSCDataError::malformed);
    return handleDownloadListing(message, purpose);
  }
  auto entries = PSCFileWire::entries(message);
  if (!entries) return failed(entries.error());
  if (purpose.starts_with("tree-")) return handleTreeListing(*entries, purpose);
  if (!tree) state.entries = *entries;
  if (purpose == "browse") {
    state.busy = false;
    state.message = std::to_string(entries->size()) + "개 항목";
    publishState();
    return {};
  }
  if (purpose == "batch-preflight" && batch) {
    std::map<std::string, std::string> present;  // folded name: the host's own
    // emplace keeps the first entry when two host names fold alike. A conflict is reported in the
    // host's spelling, not the local one.
    for (const auto& entry : *entries) present.emplace(PSCUnicode::folded(entry.name), entry.name);
    for (const auto& source : batch->sources)
      if (auto found = present.find(PSCUnicode::folded(source.name)); found != present.end())
        return conflictWith(found->second, true);
    return beginNextBatchFile();
  }
  if (purpose == "single-preflight" && job && job->phase == "preflight") {
    const std::string folded = PSCUnicode::folded(job->name);
    for (const auto& entry : *entries)
      if (PSCUnicode::folded(entry.name) == folded) return conflictWith(entry.name, true);
    return startPreparedUpload(*job);
  }
  if (purpose == "stage" && job && job->phase == "stage") return handleStageListing(*entries);
  // A listing whose batch or job no longer waits for it must not start an upload.
  return failed(PSCDataError::stale);
}

FileStep PSCFileClient::Impl::handlePlaces(const PSCFileWire::Message& message) {
  if (message.payload.size() != PSCFileWire::placesPayloadSize) return failed(PSCDataError::malformed);
  const PSCDataReader reader(message.payload);
  std::vector<PSCFileShortcut> shortcuts;
  for (std::size_t i = 0; i < 4; ++i) {
    auto path = reader.field(i * PSCFileWire::fieldSize);
    // An unreadable or empty field only loses its shortcut here. The loop below is stricter and
    // fails on an unreadable path it needs for the start folder.
    if (path && !path->empty()) shortcuts.push_back({std::string(kPlaceLabels[i]), *path});
  }
  state.shortcuts = std::move(shortcuts);
  // A shared folder without a Downloads child has no fourth place: open its home, then its top.
  std::string start;
  for (const auto place : {PSCFileWire::Place::downloads, PSCFileWire::Place::home}) {
    auto path = reader.field(PSCFileWire::placeOffset(place));
    if (!path) return failed(path.error());
    if (!path->empty()) {
      start = *path;
      break;
    }
  }
  if (start.empty()) start = "/";
  state.path = start;
  // Chains the second request of the home command; its listing clears busy.
  return listRequest(start, "browse");
}

FileStep PSCFileClient::Impl::handleFolderResult(const PSCFileWire::Message& message) {
  if (message.payload.size() != resultSize) return failed(PSCDataError::io);
  auto code = PSCDataReader(message.payload).integer(0, 4);
  // The first four bytes hold the result code, and only 0 lets the tree upload continue.
  if (!code || *code != 0) return failed(PSCDataError::io);
  return treeFolderDone();
}

// ---------------------------------------------------------------- idle timer, reset

void PSCFileClient::Impl::startTimer() {
  if (timer) return;
  timer = std::make_unique<DispatchTimer>(queue);
  timer->schedule(timing.tick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
}

void PSCFileClient::Impl::tick() {
  if (!timer) return;
  // Armed again before the checks, so an idle client that returns early keeps ticking. After reset
  // the timer is null, and a tick already queued stops above.
  timer->schedule(timing.tick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
  if (!state.busy) return;
  if (clipboardLease && !clipboardLease->isValid()) return fail(PSCDataError::denied);
  // With the default limit, a 320 MiB download still waiting for its start gets 10 s of grace and
  // fails after more than 40 s of silence.
  if (uptime() - touched > timing.idleNanos + startGraceNanos()) fail(PSCDataError::stale);
}

void PSCFileClient::Impl::reset() {
  if (job && job->sink) job->sink->abort();
  // Completions of messages sent before this point no longer match and are ignored.
  ++generation;
  job.reset();
  batch.reset();
  tree.reset();
  treeDownload.reset();
  clipboardLease.reset();
  listPurpose.reset();
  if (timer) timer->cancel();
  timer.reset();
  state = PSCFileClientState{};
  // An unconfirmed result of this session outlives the reset: its paths are copied into the fresh
  // state so the user can still find what was left behind.
  if (auto record = finalizations.value();
      record && record->sessionID == epoch && epoch != 0 && record->isUnconfirmed()) {
    using Status = PSCFileTreeFinalization::Status;
    state.treeFinalization = record;
    if (record->location == PSCFileTreeFinalization::Location::local) {
      state.localStagingRoot = record->stagePath;
      state.isDownloadBatch = true;
    } else {
      // An incomplete remote tree is looked for at its staging path; after submission the final
      // path is shown instead.
      state.uncertainRemotePath = record->status == Status::incomplete ? record->stagePath : record->finalPath;
    }
    state.message = record->status == Status::incomplete ? "완료되지 않은 임시 항목을 보존했습니다."
                                                         : "폴더 반영 결과 미확인. 임시·최종 후보를 직접 확인하세요.";
    forgetRemovedStaging();
    // If the record was cleared by the call above, the paths and message set for it go too.
    if (!state.treeFinalization) state = PSCFileClientState{};
  }
  const auto scope = admission.scope();
  // Only a block on the session this client has applied asks for a reconnect.
  state.reconnectRequired = scope.epoch == epoch && admission.blocked();
  publishState();
}

void PSCFileClient::Impl::endRun(bool cancelled) {
  // Ends the run but keeps the batch counters and receipts, which treeTally and the final summary
  // still read. clearBatchSummary drops them when new work starts.
  clipboardLease.reset();
  state.batchActive = false;
  state.busy = false;
  state.committing = false;
  state.progress = 0;
  state.total = 0;
  state.sha256.clear();
  state.cancelled = cancelled;
}

std::string PSCFileClient::Impl::treeTally() const {
  // With 3 of 5 files and 1 of 2 folders done this reads "파일 3/5개·폴더 1/2개 "; the trailing space
  // lets callers append their own ending.
  return "파일 " + std::to_string(state.batchCompleted) + "/" + std::to_string(state.batchCount) + "개·폴더 " +
         std::to_string(state.treeDirectoriesCommitted) + "/" + std::to_string(state.treeDirectoryCount) + "개 ";
}

void PSCFileClient::Impl::clearBatchSummary() {
  // Call it only after requireIdle has passed, since it wipes the counters of running work. It
  // also drops the clipboard lease, so a new lease has to be stored afterwards.
  state.batchActive = false;
  state.batchCount = 0;
  state.batchCompleted = 0;
  state.batchBytes = 0;
  state.batchCompletedBytes = 0;
  state.treeDirectoryCount = 0;
  state.treeDirectoriesCreated = 0;
  state.treeDirectoriesCommitted = 0;
  state.treeStagedVerifiedFiles = 0;
  state.batchReceipts.clear();
  state.treeCommittedRoots.clear();
  state.batchStagingRoot.clear();
  state.localStagingRoot.clear();
  state.treeFinalization.reset();
  state.downloadedSelection.reset();
  state.isDownloadBatch = false;
  state.clipboardTransfer = false;
  clipboardLease.reset();
}

}  // namespace velmora
