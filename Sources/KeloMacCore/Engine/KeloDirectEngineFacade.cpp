/*
 * Joins the application's engine facade to a KeloDirectViewerSession, in both directions. Commands
 * enter through DirectEngineFacade, which converts their arguments, forwards them to the engine it
 * shares, and wraps completions so that engine results come back as facade results. Reports travel
 * the other way: KeloEngineReports::translating wraps the application's event handlers in
 * functions that turn engine states into snapshots. Clipboard values carry opaque handles, so that
 * an offer or target shown in a snapshot can be handed back and resolved to the engine's own
 * object. makeDirectEngineFacade ties both halves together: the handlers go into the
 * configuration, the customization may then change it, and after that the engine is built.
 */
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"

#include <utility>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Diagnostics/KeloControlLog.hpp"
#include "KeloMacCore/Engine/KeloFileStateThrottle.hpp"
#include "KeloMacCore/Files/AppleDownloadedSelection.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Files/PSCFileClientState.hpp"
#include "KeloMacCore/Gateway/AppleApplicationVersion.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

// The host's answers to an input backend request: the switch was made, the host has no hardware
// device, or it cannot switch (the engine reports a request it could not send the same way).
constexpr std::uint32_t kBackendSwitched = 0;
// A status equal to none of the three constants is reported as a plain failure in translating's
// host result handler.
constexpr std::uint32_t kBackendNoDevice = 1167;
constexpr std::uint32_t kBackendUnsupported = 5;

// KeloRecovery is filled by position, and previousSessionID goes before sessionID; keep that order
// in step with the struct. The finalization is copied by value and stays empty when the recovery
// has none.
KeloRecovery recoveryOf(const KeloViewerRecovery& recovery) {
  std::optional<PSCFileTreeFinalization> finalization;
  if (recovery.fileFinalization) finalization = *recovery.fileFinalization;
  return {recovery.owner, recovery.previousSessionID, recovery.sessionID, recovery.mode, recovery.clipboardContext,
          std::move(finalization)};
}

// The switch has no default on purpose of use: the compiler can then warn when an engine case is
// added without a counterpart here.
KeloEngineState::Case caseOf(KeloDirectViewerState::Case kind) {
  using In = KeloDirectViewerState::Case;
  using Out = KeloEngineState::Case;
  switch (kind) {
    case In::ready: return Out::ready;
    case In::negotiating: return Out::negotiating;
    case In::connecting: return Out::connecting;
    case In::recovering: return Out::recovering;
    case In::streaming: return Out::streaming;
    case In::ended: return Out::ended;
    case In::failed: return Out::failed;
    case In::stopped: return Out::stopped;
    case In::registering: return Out::registering;
  }
  // Reached for a value outside the listed cases; C++ lets an enum hold one, and the function must
  // still return something.
  return Out::stopped;
}

// Used by the quiescence overload of reporting, which serves both stopGatewayAndQuiesce and
// shutdown.
KeloQuiescence quiescenceOf(GatewayQuiescenceResult result) {
  switch (result) {
    case GatewayQuiescenceResult::quiesced: return KeloQuiescence::quiesced;
    case GatewayQuiescenceResult::timedOut: return KeloQuiescence::timedOut;
    case GatewayQuiescenceResult::superseded: return KeloQuiescence::superseded;
    case GatewayQuiescenceResult::queueLimit: return KeloQuiescence::queueLimit;
    case GatewayQuiescenceResult::invalidTimeout: return KeloQuiescence::invalidTimeout;
  }
  // A value outside the listed cases reads as a timeout, so an unknown result is not mistaken for
  // a completed quiescence.
  return KeloQuiescence::timedOut;
}

// Both alias lookups and alias changes pass their errors through here, so one mapping serves
// resolveAlias and changeAlias.
KeloAliasError aliasErrorOf(GatewayAliasError error) {
  using E = GatewayAliasError;
  switch (error) {
    case E::invalidAlias: return KeloAliasError::invalidAlias;
    case E::invalidReply: return KeloAliasError::invalidReply;
    case E::notFound: return KeloAliasError::notFound;
    case E::offline: return KeloAliasError::offline;
    case E::timeout: return KeloAliasError::timeout;
    case E::unavailable: return KeloAliasError::unavailable;
    case E::busy: return KeloAliasError::busy;
    case E::cancelled: return KeloAliasError::cancelled;
    case E::rejected: return KeloAliasError::rejected;
    case E::invalidPassword: return KeloAliasError::invalidPassword;
    case E::aliasInUse: return KeloAliasError::aliasInUse;
    case E::badPassword: return KeloAliasError::badPassword;
    case E::notOwner: return KeloAliasError::notOwner;
    case E::uncertain: return KeloAliasError::uncertain;
    case E::unprotectedConnection: return KeloAliasError::unprotectedConnection;
  }
  // The fallback for an unlisted value has to be an error as well, since the callers wrap the
  // result in std::unexpected.
  return KeloAliasError::unavailable;
}

// The gateway connection's evidence as the application may hold it.
class GatewayConnection final : public KeloGatewayConnection {
 public:
  // The evidence must not be null: both queries dereference it unchecked. The gateway report in
  // translating drops a null pointer before it gets here.
  explicit GatewayConnection(std::shared_ptr<GatewayConnectionEvidence> evidence) : evidence_(std::move(evidence)) {}
  // Both answers are asked of the evidence at the time of the call rather than stored, so a
  // connection object the application keeps can change its answer later.
  bool valid() const override { return evidence_->valid(); }
  bool certificateVerified() const override { return evidence_->certificateVerifiedTLS(); }

 private:
  std::shared_ptr<GatewayConnectionEvidence> evidence_;
};

// What stands behind the file clipboard's values: the engine's own objects, which the facade gets
// back when the application hands an offer or a target in.
class ExchangeHandle final : public KeloFileClipboardHandle {
 public:
  // Stands for the lease that owns a clipboard state. Unlike the offer and target handles it has
  // no accessor for its object, so its holder can compare it and ask whether it is still valid,
  // but the facade does not take it back.
  explicit ExchangeHandle(std::shared_ptr<PSCFileClipboardLease> lease) : lease_(std::move(lease)) {}
  bool available() const override { return lease_ && lease_->isValid(); }
  // The address of the engine object, not of the handle. Two snapshots of the same lease make two
  // handles with equal identities. While a handle lives it shares ownership, so the address cannot
  // be reused for another lease.
  const void* identity() const override { return lease_.get(); }

 private:
  std::shared_ptr<PSCFileClipboardLease> lease_;
};

// Made in fileClipboardStateOf from an offer already checked for null, which is why the methods
// dereference it directly. Its concrete type is what downloadClipboardFiles looks for before it
// accepts an offer.
class OfferHandle final : public KeloFileClipboardHandle {
 public:
  explicit OfferHandle(std::shared_ptr<PSCFileClipboardOffer> offer) : offer_(std::move(offer)) {}
  bool available() const override { return offer_->available(); }
  const void* identity() const override { return offer_.get(); }
  // Gives the facade the engine's offer back; the base handle type does not expose it to the
  // application.
  const std::shared_ptr<PSCFileClipboardOffer>& offer() const { return offer_; }

 private:
  std::shared_ptr<PSCFileClipboardOffer> offer_;
};

// The counterpart of OfferHandle for paste targets: made from a non-null target in
// fileClipboardStateOf and recognised by type in pasteClipboardFiles.
class TargetHandle final : public KeloFileClipboardHandle {
 public:
  explicit TargetHandle(std::shared_ptr<PSCFileClipboardTarget> target) : target_(std::move(target)) {}
  bool available() const override { return target_->available(); }
  const void* identity() const override { return target_.get(); }
  const std::shared_ptr<PSCFileClipboardTarget>& target() const { return target_; }

 private:
  std::shared_ptr<PSCFileClipboardTarget> target_;
};

// Shares ownership of the engine's selection, so the selection object outlives the state report it
// came with. It must not be null; fileTransferStateOf makes this wrapper just when there is a
// selection.
class DownloadedFiles final : public KeloDownloadedFiles {
 public:
  explicit DownloadedFiles(std::shared_ptr<const AppleDownloadedSelection> selection)
      : selection_(std::move(selection)) {}
  UUID id() const override { return selection_->id(); }
  bool available() const override { return selection_->available(); }
  // Asks the selection for its verified files on each call instead of keeping a list, so two calls
  // may answer differently. A refusal is passed on with its error, and no partial list is
  // returned.
  std::expected<std::vector<std::filesystem::path>, PSCDataError> verifiedFiles() const override {
    auto items = selection_->verifiedURLs();
    if (!items) return std::unexpected(items.error());
    std::vector<std::filesystem::path> files;
    files.reserve(items->size());
    // The items belong to this call, so their paths can be moved out rather than copied.
    for (auto& item : *items) files.push_back(std::move(item.path));
    return files;
  }

 private:
  std::shared_ptr<const AppleDownloadedSelection> selection_;
};

KeloFileClipboardState::Phase phaseOf(PSCFileClipboardState::Phase phase) {
  using In = PSCFileClipboardState::Phase;
  using Out = KeloFileClipboardState::Phase;
  switch (phase) {
    case In::unavailable: return Out::unavailable;
    case In::ready: return Out::ready;
    case In::offered: return Out::offered;
    case In::cleared: return Out::cleared;
    case In::querying: return Out::querying;
    case In::targetReady: return Out::targetReady;
    case In::targetUnavailable: return Out::targetUnavailable;
    case In::failed: return Out::failed;
    case In::stopped: return Out::stopped;
  }
  // An unlisted phase reads as unavailable, which offers the application neither files nor a
  // target.
  return Out::unavailable;
}

// Builds a snapshot whose plain values are copies, while owner, offer and target stay tied to the
// engine's objects through handles. Missing ones stay empty in the snapshot, so the handle classes
// need not deal with a null offer or target.
KeloFileClipboardState fileClipboardStateOf(const PSCFileClipboardState& state) {
  KeloFileClipboardState snapshot;
  snapshot.sessionID = state.sessionID;
  snapshot.sequence = state.sequence;
  if (state.owner) snapshot.owner = std::make_shared<const ExchangeHandle>(state.owner);
  snapshot.context = state.context;
  snapshot.phase = phaseOf(state.phase);
  if (state.offer) {
    KeloFileClipboardOffer offer;
    offer.id = state.offer->id();
    // The names and directory flags are copied, so the application can list an offer even after it
    // has stopped being available; availability itself is asked through the handle.
    for (const auto& item : state.offer->intent().items()) {
      offer.items.push_back(KeloFileClipboardItem{item.displayName(), item.directory()});
    }
    offer.handle = std::make_shared<const OfferHandle>(state.offer);
    snapshot.offer = std::move(offer);
  }
  if (state.target) {
    // Filled by position: id, path, handle. The handle is what a later paste is checked by; the id
    // and path alone do not get a target accepted.
    snapshot.target = KeloFileClipboardTarget{state.target->id(), state.target->path(),
                                              std::make_shared<const TargetHandle>(state.target)};
  }
  snapshot.error = state.error;
  snapshot.queryID = state.queryID;
  return snapshot;
}

// Copies a transfer state field by field, so the application can keep the snapshot while the
// engine's state moves on. It copies the whole entry and shortcut lists, which is why the file
// report asks its throttle before calling it.
KeloFileTransferState fileTransferStateOf(const PSCFileClientState& state) {
  KeloFileTransferState snapshot;
  snapshot.sessionID = state.sessionID;
  snapshot.path = state.path;
  snapshot.entries.reserve(state.entries.size());
  // Filled by position as name, size, directory. The download commands convert entries back in the
  // same order, so the three places have to change together.
  for (const auto& entry : state.entries) snapshot.entries.push_back({entry.name, entry.size, entry.directory});
  snapshot.shortcuts.reserve(state.shortcuts.size());
  for (const auto& shortcut : state.shortcuts) snapshot.shortcuts.push_back({shortcut.label, shortcut.path});
  snapshot.requestMessage = state.requestMessage;
  snapshot.uncertainRemotePath = state.uncertainRemotePath;
  snapshot.batchCount = state.batchCount;
  snapshot.batchCompleted = state.batchCompleted;
  snapshot.batchBytes = state.batchBytes;
  snapshot.batchCompletedBytes = state.batchCompletedBytes;
  snapshot.treeFinalization = state.treeFinalization;
  snapshot.busy = state.busy;
  snapshot.committing = state.committing;
  snapshot.progress = state.progress;
  snapshot.total = state.total;
  snapshot.message = state.message;
  snapshot.reconnectRequired = state.reconnectRequired;
  snapshot.cancelled = state.cancelled;
  snapshot.failure = state.failure;
  snapshot.batchActive = state.batchActive;
  snapshot.clipboardTransfer = state.clipboardTransfer;
  if (state.downloadedSelection) {
    // Left null when there is no downloaded selection, so a non-null pointer in the snapshot can
    // be used without a further check of what it wraps.
    snapshot.downloadedSelection = std::make_shared<const DownloadedFiles>(state.downloadedSelection);
  }
  return snapshot;
}

// Adapts a command completion to the engine's error code form. The engine gets a callable function
// even when the application passed an empty one: the check for emptiness happens when the result
// arrives.
std::function<void(std::error_code)> reporting(KeloEngineFacade::Completion completion) {
  return [completion = std::move(completion)](std::error_code error) {
    if (completion) completion(commandResultOf(error));
  };
}

// The overload is chosen by the type of the completion. An empty one is accepted here too and its
// result dropped.
std::function<void(GatewayQuiescenceResult)> reporting(KeloEngineFacade::Quiesced completion) {
  return [completion = std::move(completion)](GatewayQuiescenceResult result) {
    if (completion) completion(quiescenceOf(result));
  };
}

// Holds no state besides the shared engine and does no locking itself. Arguments taken by value
// are moved on to the engine; what the engine cannot use directly is converted or refused here
// first.
class DirectEngineFacade final : public KeloEngineFacade {
 public:
  explicit DirectEngineFacade(std::shared_ptr<KeloDirectViewerSession> engine) : engine_(std::move(engine)) {}

  bool startGateway(const std::string& host, std::uint16_t port,
                    const std::optional<std::string>& expectedAccessCode) override {
    // A missing access code selects the engine's two-argument overload, so it is kept apart from a
    // code that is present but empty. The reason for a refusal is dropped: the application learns
    // just whether the start was accepted.
    if (expectedAccessCode) return engine_->startGateway(host, port, *expectedAccessCode).has_value();
    return engine_->startGateway(host, port).has_value();
  }
  void stopGatewayAndQuiesce(double timeoutSeconds, Quiesced completion) override {
    engine_->stopGatewayAndQuiesce(timeoutSeconds, reporting(std::move(completion)));
  }
  void shutdown(double timeoutSeconds, Quiesced completion) override {
    engine_->shutdown(timeoutSeconds, reporting(std::move(completion)));
  }
  void connect(std::string hostCode, std::string password, std::uint32_t sessionID,
               std::optional<KeloViewerOptions> options, SessionRouteMode mode, bool automatic, UUID logicalOwner,
               std::optional<UUID> clipboardContext, Completion completion) override {
    // Facade options were checked when they were made.
    std::optional<PSCViewerOptions> wire;
    // The options are rebuilt in the engine's type, whose make can refuse. The wire options stay
    // empty if the application gave none or if make returns no value, and the connect goes ahead
    // without them in both cases.
    if (options) {
      if (auto made = PSCViewerOptions::make(options->codec(), options->fps(), options->quality(), options->encoder(),
                                             options->bitrate())) {
        wire = *made;
      }
    }
    engine_->connect(std::move(hostCode), std::move(password), sessionID, wire, mode, automatic, logicalOwner,
                     clipboardContext, reporting(std::move(completion)));
  }
  void stopViewer() override { engine_->stopViewer(); }
  void resolveAlias(std::string alias, UUID requestID,
                    std::function<void(std::expected<std::string, KeloAliasError>)> completion) override {
    engine_->resolveAlias(std::move(alias), requestID,
                          [completion = std::move(completion)](std::expected<std::string, GatewayAliasError> result) {
                            // An empty completion has to be caught before either branch, since
                            // calling an empty std::function throws.
                            if (!completion) return;
                            if (result) return completion(std::move(*result));
                            completion(std::unexpected(aliasErrorOf(result.error())));
                          });
  }
  void cancelAliasLookup(UUID requestID) override { engine_->cancelAliasLookup(requestID); }
  void changeAlias(std::string alias, std::string password, KeloAliasOperation operation, UUID requestID,
                   std::function<void(std::expected<std::string, KeloAliasError>)> completion) override {
    // Whatever is not set becomes a delete. If KeloAliasOperation gains another value, it needs a
    // branch of its own here, or it would remove the alias.
    const auto mutation = operation == KeloAliasOperation::set ? GatewayAliasMutation::set : GatewayAliasMutation::delete_;
    // The engine hashes a copy at once; this one goes here.
    engine_->changeAlias(std::move(alias), password, mutation, requestID,
                         [completion = std::move(completion)](std::expected<std::string, GatewayAliasError> result) {
                           if (!completion) return;
                           if (result) return completion(std::move(*result));
                           completion(std::unexpected(aliasErrorOf(result.error())));
                         });
    // The password was handed over as an lvalue, not moved, so this string still holds the text
    // and can be wiped. Moving it into the call would leave nothing definite here to clear. The
    // wipe must stay after the call, which reads the string.
    wipeSecret(password);
  }
  void cancelAliasChange(UUID requestID) override { engine_->cancelAliasMutation(requestID); }
  void requestWake(std::string target, UUID requestID, std::function<void(GatewayWakeResult)> completion) override {
    engine_->requestWake(std::move(target), requestID, std::move(completion));
  }
  void cancelWake(UUID requestID) override { engine_->cancelWake(requestID); }
  bool setAudioEnabled(bool enabled) override { return engine_->setAudioEnabled(enabled); }
  KeloAudioSnapshot audioSnapshot() const override { return engine_->audioSnapshot(); }
  void sendInput(ViewerInputEvent event, Completion completion) override {
    // The event is encoded before the engine is involved. If it has no encoding, nothing is sent
    // and the completion runs with failed on the caller's thread, before this method returns.
    auto message = encodeViewerInput(event);
    if (!message) {
      if (completion) completion(KeloCommandResult::failed);
      return;
    }
    // The error code goes through commandResultOf, so a full input queue reaches the application
    // as inputQueueFull rather than as a general failure.
    engine_->sendInput(std::move(*message), reporting(std::move(completion)));
  }
  void requestInputBackend(bool hardware) override { engine_->requestInputBackend(hardware); }
  void selectDisplay(int index, Completion completion) override {
    engine_->selectDisplay(index, reporting(std::move(completion)));
  }
  void approveIncoming(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                       std::optional<KeloIncomingClipboardSelection> clipboard) override {
    engine_->approveIncoming(promptID, inputRequested, std::move(files), std::move(clipboard));
  }
  void rejectIncoming(UUID promptID) override { engine_->rejectIncoming(promptID); }
  void stopIncoming() override { engine_->stopIncoming(); }
  void stopIncomingFiles() override { engine_->stopIncomingFiles(); }
  void stopIncomingClipboard() override { engine_->stopIncomingClipboard(); }

  void sendClipboard(PSCClipboardContent content, Completion completion) override {
    engine_->sendClipboard(std::move(content), reporting(std::move(completion)));
  }
  void requestFileClipboardTarget(
      std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion) override {
    engine_->requestFileClipboardTarget(std::move(completion));
  }
  void cancelFileClipboardTarget(std::uint64_t id) override { engine_->cancelFileClipboardTarget(id); }
  // Only the engine's own targets and offers pass: anything else is refused as the engine refuses
  // a stale one.
  void pasteClipboardFiles(std::vector<std::filesystem::path> files, KeloFileClipboardTarget target,
                           std::function<void(bool)> completion) override {
    // dynamic_cast gives null for a null handle as well as for one of another type, so a target
    // without a handle, or one carrying an offer's handle, ends in the same refusal.
    const auto* handle = dynamic_cast<const TargetHandle*>(target.handle.get());
    if (!handle) {
      // The refusal is delivered at once, inside this call; a caller must be ready for its
      // completion to run before the method returns.
      if (completion) completion(false);
      return;
    }
    engine_->pasteClipboardFiles(std::move(files), handle->target(), std::move(completion));
  }
  void downloadClipboardFiles(KeloFileClipboardOffer offer, std::filesystem::path folder,
                              std::function<void(bool)> completion) override {
    // The type check works as for paste targets: a missing handle or one of another kind is
    // refused without reaching the engine.
    const auto* handle = dynamic_cast<const OfferHandle*>(offer.handle.get());
    if (!handle) {
      if (completion) completion(false);
      return;
    }
    // The folder the user chose is also the one whose access the download keeps.
    auto access = folder;
    // The copy for access is made in a statement of its own because the order in which arguments
    // are evaluated is not fixed: copying and moving folder within this call could copy a path
    // already emptied.
    engine_->downloadClipboardFiles(handle->offer(), std::move(folder), std::move(access), std::move(completion));
  }
  void cancelFileTransfer() override {
    // The file client may be absent; there is then no transfer to cancel and the call does
    // nothing.
    if (const auto& files = engine_->files()) files->cancel();
  }
  bool listFiles(std::optional<std::string> path) override {
    const auto& files = engine_->files();
    if (!files) return false;
    // No path asks for the home listing. A path that is present but empty is still passed to list,
    // so the two are not interchangeable.
    return path ? files->list(std::move(*path)) : files->home();
  }
  bool uploadFile(std::filesystem::path source, std::string folder) override {
    const auto& files = engine_->files();
    // False covers two cases the caller cannot tell apart: there is no file client, or the client
    // did not accept the upload. The short circuit keeps a null client from being called.
    return files && files->upload(std::move(source), std::move(folder));
  }
  bool uploadFiles(std::vector<std::filesystem::path> sources, std::string folder) override {
    const auto& files = engine_->files();
    return files && files->uploadMany(std::move(sources), std::move(folder));
  }
  bool uploadFolders(std::vector<std::filesystem::path> sources, std::string folder) override {
    const auto& files = engine_->files();
    return files && files->uploadTree(std::move(sources), std::move(folder));
  }
  bool downloadFile(KeloFileEntry entry, std::string folder, std::filesystem::path destination) override {
    const auto& files = engine_->files();
    // The entry is rebuilt in the wire type from the one the application got in a snapshot, in the
    // order name, size, directory.
    return files && files->download(PSCFileWire::Entry{std::move(entry.name), entry.size, entry.directory},
                                    std::move(folder), std::move(destination), std::nullopt);
  }
  bool downloadSelection(std::vector<KeloFileEntry> entries, std::string folder,
                         std::filesystem::path destinationFolder) override {
    const auto& files = engine_->files();
    if (!files) return false;
    std::vector<PSCFileWire::Entry> wire;
    wire.reserve(entries.size());
    // The vector came in by value, so the names can be moved out of it; the sizes and flags are
    // copied.
    for (auto& entry : entries) wire.push_back({std::move(entry.name), entry.size, entry.directory});
    return files->downloadTree(std::move(wire), std::move(folder), std::move(destinationFolder), std::nullopt);
  }

 private:
  // Shared ownership keeps the engine alive at least as long as the facade, so the forwarding
  // methods need no null check.
  std::shared_ptr<KeloDirectViewerSession> engine_;
};

}  // namespace

// Sorts out the two failures the application can tell apart and folds the rest into failed. A
// refusal such as KeloDirectViewerError::busy has no branch of its own and so reads as failed.
KeloCommandResult commandResultOf(std::error_code error) {
  if (!error) return KeloCommandResult::done;
  if (error == ManagedRelayControlError::notReady) return KeloCommandResult::relayNotReady;
  // Error codes compare by category as well as value, so an equal number from another category
  // does not match here.
  if (error == make_error_code(PSCViewerTransportError::queueLimit)) return KeloCommandResult::inputQueueFull;
  return KeloCommandResult::failed;
}

// Moves the handlers out of events and wraps them one by one. An event the application left unset
// leaves its report unset too, with the exception of onDiagnostic, which is installed regardless
// because it also writes the log. The store is taken as a function, not a reference, so that it is
// looked up at report time.
KeloEngineReports KeloEngineReports::translating(KeloEngineFacade::Events events,
                                                 std::function<SessionE2EStore&()> store) {
  KeloEngineReports reports;
  // The session the viewer side negotiates: its code joins the connecting state. Every report
  // runs on the engine's queue, one at a time.
  auto viewerSession = std::make_shared<std::uint32_t>(0);
  if (events.onState) {
    // The session id is captured as a shared pointer because std::function copies what it holds:
    // copies of this handler then share one id, and a handler that is not mutable can still write
    // it.
    reports.onState = [onState = std::move(events.onState), store, viewerSession](const KeloDirectViewerState& state) {
      KeloEngineState snapshot;
      snapshot.kind = caseOf(state.kind);
      snapshot.text = state.text;
      // For example, negotiating with session 41 stores 41, and a later connecting reports 41 with
      // the code the store has for it. The kinds under default leave the remembered id as it is.
      switch (state.kind) {
        case KeloDirectViewerState::Case::negotiating:
          *viewerSession = state.sessionID;
          snapshot.sessionID = state.sessionID;
          break;
        case KeloDirectViewerState::Case::recovering:
          // A recovery moves to another session id, so the remembered one must follow, or the next
          // connecting state would show the previous session's code. Without recovery data the id
          // is kept.
          if (state.recovery) *viewerSession = state.recovery->sessionID;
          break;
        case KeloDirectViewerState::Case::connecting:
          snapshot.sessionID = *viewerSession;
          // Zero means that no session has been negotiated yet, and the store is then not asked.
          // The viewer side passes false as the second argument; the incoming report below passes
          // true.
          if (*viewerSession != 0) snapshot.verificationCode = store().verificationCode(*viewerSession, false);
          break;
        default:
          break;
      }
      // Copied outside the switch, so recovery, finalization and welcome go along with whatever
      // kind of state carries them.
      if (state.recovery) snapshot.recovery = recoveryOf(*state.recovery);
      if (state.fileFinalization) snapshot.fileFinalization = *state.fileFinalization;
      if (state.welcome) {
        const auto& welcome = *state.welcome;
        snapshot.stream = KeloStreamSize{welcome.width, welcome.height, welcome.captureWidth, welcome.captureHeight};
      }
      onState(snapshot);
    };
  }
  if (events.onInputGrant) {
    reports.onInputState = [onGrant = std::move(events.onInputGrant)](std::uint32_t session, std::uint32_t permissions,
                                                                      bool textCommit) {
      // The three permission bits are tested separately: a mask with the input and files bits but
      // not the clipboard bit gives true, false, true in this order. The order of the arguments
      // must match the fields of KeloInputGrant.
      onGrant(KeloInputGrant{session, (permissions & PSCViewerWire::inputPermission) != 0,
                             (permissions & PSCViewerWire::clipboardPermission) != 0,
                             (permissions & PSCViewerWire::filesPermission) != 0, textCommit});
    };
  }
  if (events.onIncoming) {
    reports.onIncomingState = [onIncoming = std::move(events.onIncoming), store](const KeloIncomingState& state) {
      KeloIncomingSnapshot snapshot{state, {}};
      // An ended or idle state may still carry the data of its last request; this check keeps a
      // code from being shown for it.
      const bool current = state.kind != KeloIncomingState::Case::ended && state.kind != KeloIncomingState::Case::idle;
      // A browser's code comes with its request (none without an end-to-end offer).
      if (current && state.browser) {
        // The browser branch comes first and does not fall through: a browser request without a
        // code is shown without one, and the store is not asked instead.
        snapshot.verificationCode = state.browser->verificationCode;
      } else if (current && state.promptValue) {
        snapshot.verificationCode = store().verificationCode(state.promptValue->sessionID, true);
      }
      onIncoming(snapshot);
    };
  }
  // Logged here on the engine's queue, so that records of a replaced registration are logged too.
  reports.onDiagnostic = [onDiagnostic = std::move(events.onDiagnostic)](const KeloControlDiagnostic& record) {
    // The log is written before the application is told, and also when it has no diagnostic
    // handler.
    KeloControlLog::write(record);
    if (onDiagnostic) onDiagnostic(record);
  };
  if (events.onRecovery) {
    reports.onRecovery = [onRecovery = std::move(events.onRecovery)](const KeloViewerRecovery& recovery,
                                                                     std::function<void(bool)> answer) {
      // The answer function is handed on unchanged, so the application replies to the engine
      // directly and may do so after this report has returned.
      onRecovery(recoveryOf(recovery), std::move(answer));
    };
  }
  if (events.onStreamInfo) {
    reports.onSessionInfo = [onInfo = std::move(events.onStreamInfo)](std::uint32_t session,
                                                                      const PSCStreamInfo& info) {
      onInfo(session, KeloStreamInfo{info.width, info.height, info.captureWidth, info.captureHeight, info.display,
                                     info.displayCount, info.encoder});
    };
  }
  // Frames, clipboard contents and clipboard errors need no translation, so their handlers are
  // moved over as they are; an empty one stays empty.
  reports.onSessionFrame = std::move(events.onFrame);
  if (events.onGatewayConnection) {
    reports.onGatewayConnection = [onConnection = std::move(events.onGatewayConnection)](
                                      std::shared_ptr<GatewayConnectionEvidence> evidence) {
      // A null pointer is dropped here, so the application is not called for it and
      // GatewayConnection can rely on having evidence.
      if (evidence) onConnection(std::make_shared<const GatewayConnection>(std::move(evidence)));
    };
  }
  if (events.onInputBackend) {
    reports.onHostResult = [onBackend = std::move(events.onInputBackend)](std::uint32_t action, std::uint32_t status) {
      // Host results arrive here for other numbered actions too; those that do not concern the
      // input backend are ignored.
      if (action != PSCViewerWire::eventInputBackend && action != PSCViewerWire::hardwareInputBackend) return;
      KeloInputBackendAnswer answer;
      answer.hardware = action == PSCViewerWire::hardwareInputBackend;
      // The action tells which backend was asked for and the status how it went: the hardware
      // action with status 1167 gives hardware true and noDevice, the event action with status 0
      // gives hardware false and switched.
      answer.outcome = status == kBackendSwitched      ? KeloInputBackendAnswer::Outcome::switched
                       : status == kBackendNoDevice    ? KeloInputBackendAnswer::Outcome::noDevice
                       : status == kBackendUnsupported ? KeloInputBackendAnswer::Outcome::unsupported
                                                       : KeloInputBackendAnswer::Outcome::failed;
      onBackend(answer);
    };
  }
  reports.onClipboard = std::move(events.onClipboard);
  reports.onClipboardError = std::move(events.onClipboardError);
  if (events.onFileClipboardState) {
    reports.onFileClipboardState = [onState = std::move(events.onFileClipboardState)](
                                       const PSCFileClipboardState& state) { onState(fileClipboardStateOf(state)); };
  }
  if (events.onFileState) {
    // The client publishes after every chunk: only what the application can show goes on.
    reports.onFileState = [onState = std::move(events.onFileState),
                           throttle = std::make_shared<KeloFileStateThrottle>()](const PSCFileClientState& state) {
      // The throttle is asked first, so a state it holds back costs no copy of the entry lists. It
      // sits behind a shared pointer so that copies of this handler share one throttle and its
      // memory of earlier states.
      if (throttle->admit(state)) onState(fileTransferStateOf(state));
    };
  }
  return reports;
}

// The order of the steps matters: the callbacks are set first, customize then sees a complete
// configuration, the store is read from it, and the configuration is given up to the engine last.
std::shared_ptr<KeloEngineFacade> makeDirectEngineFacade(KeloEngineFacade::Setup setup,
                                                         const KeloEngineCustomization& customize) {
  KeloDirectViewerSession::Configuration configuration;
  configuration.registration.deviceID = std::move(setup.deviceID);
  configuration.registration.deviceSeed = std::move(setup.deviceSeed);
  configuration.registration.version = AppleApplicationVersion::registration();
  configuration.registration.kind = KeloAppleDeviceKind::macOS;
  configuration.enableManagedRelay = setup.enableManagedRelay;
  // Without an observation endpoint the configuration leaves it unset, and the engine refuses a
  // hole punching route with unsupportedRoute.
  if (setup.punchObservation) {
    configuration.punchObservation = TCPPunchObservationEndpoint(setup.punchObservation->host,
                                                                 setup.punchObservation->port);
  }
  // The codes come from the store the engine keeps its agreements in, which `customize` may set.
  auto store = std::make_shared<SessionE2EStore*>(&SessionE2EStore::shared());
  // The lambda captures the shared slot, not the store in it. Both dereferences happen when a code
  // is needed, so a store put into the slot further down is the one used, although the reports are
  // made before it is known.
  auto reports = KeloEngineReports::translating(std::move(setup.events),
                                                [store]() -> SessionE2EStore& { return **store; });
  auto& callbacks = configuration.callbacks;
  callbacks.onState = std::move(reports.onState);
  callbacks.onInputState = std::move(reports.onInputState);
  callbacks.onIncomingState = std::move(reports.onIncomingState);
  callbacks.onDiagnostic = std::move(reports.onDiagnostic);
  callbacks.onRecovery = std::move(reports.onRecovery);
  callbacks.onSessionInfo = std::move(reports.onSessionInfo);
  callbacks.onSessionFrame = std::move(reports.onSessionFrame);
  callbacks.onClipboard = std::move(reports.onClipboard);
  callbacks.onClipboardError = std::move(reports.onClipboardError);
  callbacks.onFileClipboardState = std::move(reports.onFileClipboardState);
  callbacks.onFileState = std::move(reports.onFileState);
  callbacks.onGatewayConnection = std::move(reports.onGatewayConnection);
  // Runs after the callbacks are in place, so it can wrap or replace them, and before the engine
  // is built, so that its changes take effect. An empty customization is skipped.
  if (customize) customize(configuration);
  // This has to come before the configuration is moved into the engine. The slot holds a plain
  // pointer and owns nothing, so a custom store must outlive the reports that read it.
  if (configuration.e2e) *store = configuration.e2e;
  auto engine = KeloDirectViewerSession::make(std::move(configuration));
  // The host result handler is not among the configured callbacks; it is installed on the finished
  // engine, before the facade is returned and the application can send a command through it.
  if (reports.onHostResult) engine->setOnHostResult(std::move(reports.onHostResult));
  return std::make_shared<DirectEngineFacade>(std::move(engine));
}

// The factory keeps its own copy of the customization and applies it to each engine it makes.
// Whatever that function object holds is therefore shared by the engines from one factory.
KeloEngineFacadeFactory makeDirectEngineFactory(KeloEngineCustomization customize) {
  return [customize = std::move(customize)](KeloEngineFacade::Setup setup) {
    return makeDirectEngineFacade(std::move(setup), customize);
  };
}

}  // namespace velmora
