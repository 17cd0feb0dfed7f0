/*
 * Connects one media attempt to the clipboard, file and audio machinery and applies the host's
 * permissions. open() sets up the attempt, after which transportHooks() and attach() tie it to the
 * connection; receive() and permission() then handle what the host sends until close() resets the
 * attempt. User commands hop to queue_ and check streaming_, media_ and permissionMask_ there, not
 * at the time of the call. generation_ changes on both open() and close(), and clipboard sends
 * hold tickets that close() makes stale, so late work of an old attempt can be told apart.
 */
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"

#include <utility>

#include "KeloMacCore/Clipboard/PSCClipboardInbox.hpp"
#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Engine/PSCFileSender.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/AppleRemoteAudio.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

namespace {

// Compared as a whole in fileClipboardAllowed(), so one of the two bits does not suffice.
constexpr std::uint32_t fileClipboardBits = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;

std::error_code dataError(PSCDataError error) { return pscErrorCode(error); }

}  // namespace

// Shared ownership is required: callbacks and commands take weak_from_this(), which is empty for
// an object that no shared_ptr owns, and their work would then be dropped.
std::shared_ptr<KeloViewerChannels> KeloViewerChannels::make(Configuration configuration) {
  return std::make_shared<KeloViewerChannels>(Key{}, std::move(configuration));
}

// Members are initialised in the order the class declares them. audioQueue_ must therefore stay
// ahead of audio_, and callbacks_ and fileSender_ ahead of files_, whose lambdas copy from both.
KeloViewerChannels::KeloViewerChannels(Key, Configuration configuration)
    : queue_(std::move(configuration.queue)),
      audioQueue_(std::string(AppleRemoteAudio::queueLabel)),
      callbacks_(std::move(configuration.callbacks)),
      fileClipboardTiming_(std::move(configuration.fileClipboardTiming)),
      released_(std::move(configuration.released)),
      clipboardSends_(OutboundQueueBudget::make(8, 8'388'608)),
      fileSender_(std::make_shared<PSCFileSender>()),
      audio_(AppleRemoteAudio::create(std::move(configuration.audioOutput), configuration.clock, audioQueue_)),
      clipboardInbox_(PSCClipboardInbox::make()),
      files_(std::make_shared<PSCFileClient>(
          [sender = fileSender_](std::uint32_t sessionID, Bytes message, std::function<void(std::error_code)> done) {
            // Holds the sender itself and not the channels, so the file client does not keep its
            // owner alive in a cycle.
            sender->send(sessionID, std::move(message), std::move(done));
          },
          [onState = callbacks_.onFileState](const PSCFileClientState& state) {
            if (onState) onState(state);
          })) {}

// Nothing is published: the file clipboard only stops.
KeloViewerChannels::~KeloViewerChannels() {
  if (fileClipboard_) fileClipboard_->stop();
}

// ---------------------------------------------------------------- one media attempt

bool KeloViewerChannels::open(std::uint32_t sessionID, std::optional<UUID> clipboardContext, UUID audioOwner,
                              std::function<bool()> current) {
  // Sets off results still under way from an earlier attempt, which carry the old number.
  ++generation_;
  sessionID_ = sessionID;
  audioOwner_ = audioOwner;
  current_ = std::move(current);
  audio_->bind(audioOwner_);

  PSCFileClipboardTiming timing;
  // The callback may overwrite the default timing before the file clipboard is built from it.
  if (fileClipboardTiming_) fileClipboardTiming_(timing);
  auto made = PSCFileClipboard::make(
      sessionID, clipboardContext,
      [weak = weak_from_this()](const PSCFileClipboardState& state) {
        // The machine publishes from several queues; its sequence orders the snapshots.
        if (auto self = weak.lock(); self && self->callbacks_.onFileClipboardState) {
          self->callbacks_.onFileClipboardState(state);
        }
      },
      timing);
  // By now the fields above are set and the audio is bound; on false just fileClipboard_ stays as
  // it was.
  if (!made) return false;
  fileClipboard_ = *made;
  return true;
}

KeloViewerChannels::TransportHooks KeloViewerChannels::transportHooks() const {
  // The hooks run on the connection's thread, so they hold their own reference and do not read the
  // member, which close() empties on the queue. Call this after open(), or the hooks do nothing.
  const auto clipboard = fileClipboard_;
  if (!clipboard) return {[](const PSCViewerTransportState&) {}, [](std::uint32_t) {}, [](const PSCTCPMessage&) {}};
  return {[clipboard](const PSCViewerTransportState& state) {
            // A failed connection stops the file clipboard at once, without waiting for close().
            // Streaming makes it ready under the session ID from the host's welcome.
            if (state.kind == PSCViewerTransportState::Kind::failed) clipboard->stop();
            if (state.kind == PSCViewerTransportState::Kind::streaming) clipboard->setReady(state.welcome.sessionID);
          },
          [clipboard](std::uint32_t mask) { clipboard->setPermission(mask); },
          [clipboard](const PSCTCPMessage& message) {
            // An ordinary clipboard message clears the file offer received before it; the two file
            // clipboard types carry a body for the machine to read.
            switch (message.type) {
              case PSCMessageType::clipboard:
                return clipboard->clearRemoteOffer();
              case PSCMessageType::fileClipboardIntent:
                return clipboard->receiveIntent(message.body);
              case PSCMessageType::fileClipboardTarget:
                return clipboard->receiveTarget(message.body);
              default:
                return;
            }
          }};
}

void KeloViewerChannels::attach(const std::shared_ptr<PSCViewerTransport>& media) {
  // Needs open() first, because the file sender is bound to the sessionID_ set there.
  media_ = media;
  fileSender_->bind(media, sessionID_);
}

void KeloViewerChannels::streaming() { streaming_ = true; }

// Passes a message on under the attempt's own audio owner or session ID. Audio and files go
// straight through, while a clipboard message is checked by the inbox and delivered later on the
// queue.
void KeloViewerChannels::receive(const PSCTCPMessage& message) {
  switch (message.type) {
    case PSCMessageType::audio:
      audio_->accept(audioOwner_, message.body);
      return;
    case PSCMessageType::file:
      if (files_) files_->receive(message.body, sessionID_);
      return;
    case PSCMessageType::clipboard:
      // Newest wins: a message that a newer one overtook while it was being checked is dropped,
      // as the inbox drops one still waiting.
      clipboardInbox_->submit(message.body, [weak = weak_from_this(), queue = queue_, generation = generation_,
                                             session = sessionID_,
                                             received = ++clipboardReceived_](PSCClipboardInbox::Result result) {
        // The attempt may have changed during the check, so everything is tested again on the
        // queue, including the permission. If message 5 arrives while 4 is still being checked,
        // the counter stands at 5 and the result of 4 is dropped, even if it is an error.
        queue.async([weak, generation, session, received, result = std::move(result)] {
          auto self = weak.lock();
          if (!self || self->generation_ != generation || self->clipboardReceived_ != received || !self->current_ ||
              !self->current_() || !(self->permissionMask_ & PSCViewerWire::clipboardPermission))
            return;
          if (!result) {
            if (self->callbacks_.onClipboardError) self->callbacks_.onClipboardError(session);
          } else if (self->callbacks_.onClipboard) {
            self->callbacks_.onClipboard(session, *result);
          }
        });
      });
      return;
    default:
      return;
  }
}

void KeloViewerChannels::permission(std::uint32_t mask) {
  // Withdrawing the permission makes the sends already queued stale. A change that keeps the
  // clipboard bit, or one that had no such bit before, leaves them alone.
  if ((permissionMask_ & PSCViewerWire::clipboardPermission) && !(mask & PSCViewerWire::clipboardPermission))
    clipboardSends_->renewScope();
  permissionMask_ = mask;
  audio_->permission(audioOwner_, (mask & PSCViewerWire::audioPermission) != 0);
  if (files_) files_->setPermission(sessionID_, (mask & PSCViewerWire::filesPermission) != 0);
}

// Undoes the attempt: first the audio and file clipboard, then the inbox and file client, and last
// the shared fields. Afterwards the zero mask and cleared streaming_ make commands fail until a
// new attempt is running.
void KeloViewerChannels::close() {
  audio_->end();
  // Emptying the member first means that a second close() neither stops nor releases the same file
  // clipboard again.
  if (auto clipboard = std::exchange(fileClipboard_, nullptr)) {
    clipboard->stop();
    // Reported after the stop, so whoever waits for the object to disappear is told about one that
    // is already ending.
    if (released_) released_(clipboard);
  }
  if (clipboardInbox_) clipboardInbox_->clearPending();
  if (files_) {
    // Runs while the file sender is still bound. An empty record overwrites the previous one, so a
    // recovery does not get the leftovers of an earlier attempt.
    auto record = files_->stopAndTreeFinalization();
    fileFinalization_ = record ? std::make_shared<const PSCFileTreeFinalization>(std::move(*record)) : nullptr;
  }
  // Tickets handed out so far are stale from here on, including those whose content has already
  // reached the connection.
  clipboardSends_->renewScope();
  permissionMask_ = 0;
  fileSender_->clear();
  ++generation_;
  current_ = nullptr;
  streaming_ = false;
  media_.reset();
}

bool KeloViewerChannels::fileClipboardAllowed() const {
  return streaming_ && (permissionMask_ & fileClipboardBits) == fileClipboardBits;
}

// ---------------------------------------------------------------- commands

void KeloViewerChannels::sendClipboard(PSCClipboardWire::Content content, Completion completion) {
  // Content without a valid size bound is refused before it takes up any of the budget.
  auto bound = PSCClipboardWire::queuedByteBound(content);
  if (!bound) {
    if (completion) completion(dataError(bound.error()));
    return;
  }
  // The room is reserved before the hop, so content still waiting on the queue already counts and
  // a burst of calls meets the limit. The ticket also takes the stale error with which it
  // completes if its scope is renewed.
  auto ticket = clipboardSends_->reserve(static_cast<std::int64_t>(*bound), dataError(PSCDataError::stale), completion);
  if (!ticket) {
    if (completion) completion(dataError(PSCDataError::limit));
    return;
  }
  queue_.async([weak = weak_from_this(), ticket, content = std::move(content)]() mutable {
    auto self = weak.lock();
    // Staleness is tested before permission: a send that close() overtook reports stale, although
    // the cleared mask would also have it denied.
    if (!self || !ticket->current()) return ticket->complete(dataError(PSCDataError::stale));
    if (!self->streaming_ || !self->media_ || !(self->permissionMask_ & PSCViewerWire::clipboardPermission)) {
      return ticket->complete(dataError(PSCDataError::denied));
    }
    self->media_->sendClipboard(std::move(content), [ticket](std::error_code result) {
      // The scope may have been renewed during the send, in which case even a successful result is
      // reported as stale.
      ticket->complete(ticket->current() ? result : dataError(PSCDataError::stale));
    });
  });
}

void KeloViewerChannels::requestFileClipboardTarget(
    std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion) {
  queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->fileClipboardAllowed() || !self->media_ || !self->fileClipboard_) {
      if (completion) completion(std::unexpected(PSCDataError::denied));
      return;
    }
    // Registers the query with the file clipboard first, because its ID, session and lease are
    // needed for the message to the host.
    auto query = self->fileClipboard_->beginQuery();
    if (!query) {
      if (completion) completion(std::unexpected(query.error()));
      return;
    }
    // The caller learns the ID before the query is sent, so it can already cancel it. A later send
    // failure goes to the file clipboard through querySendFailed(), not to this completion.
    if (completion) completion(query->id);
    auto clipboard = self->fileClipboard_;
    // The lease is passed as a question, so the connection can ask when it sends whether the query
    // is still wanted.
    PSCViewerTransport::FileClipboardQuery send{query->id, query->sessionID,
                                                [lease = query->lease] { return lease->isValid(); }};
    // The failure handler refers weakly to the file clipboard, so a pending send does not keep
    // that of a closed attempt alive.
    const bool queued = self->media_->sendFileClipboardQuery(
        std::move(send), [weakClipboard = std::weak_ptr<PSCFileClipboard>(clipboard), query = *query](std::error_code e) {
          if (!e) return;
          if (auto target = weakClipboard.lock()) target->querySendFailed(query);
        });
    // A query that was not accepted for sending must be reported too, or it would stay open in the
    // file clipboard.
    if (!queued) clipboard->querySendFailed(*query);
  });
}

void KeloViewerChannels::cancelFileClipboardTarget(std::uint64_t id) {
  queue_.async([weak = weak_from_this(), id] {
    // After close() there is no file clipboard, and the cancellation has no effect.
    if (auto self = weak.lock(); self && self->fileClipboard_) self->fileClipboard_->cancelQuery(id);
  });
}

void KeloViewerChannels::pasteClipboardFiles(std::vector<std::filesystem::path> sources,
                                             std::shared_ptr<PSCFileClipboardTarget> target,
                                             std::function<void(bool)> completion) {
  queue_.async([weak = weak_from_this(), sources = std::move(sources), target = std::move(target),
                completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // A null target is refused here, since its path is read next.
    if (!self->fileClipboardAllowed() || !self->fileClipboard_ || !self->files_ || !target) {
      if (completion) completion(false);
      return;
    }
    std::string folder = target->path();
    // The file client calls this later, when the permission seen above may be out of date. It asks
    // the file clipboard for a lease at that moment, and once that object is gone the answer is
    // stale.
    auto authorize = [clipboard = std::weak_ptr<PSCFileClipboard>(self->fileClipboard_), target]()
        -> std::expected<std::shared_ptr<PSCFileClipboardLease>, PSCDataError> {
      auto machine = clipboard.lock();
      if (!machine) return std::unexpected(PSCDataError::stale);
      return machine->authorize(target);
    };
    const bool queued = self->files_->enqueueTreeUpload(std::move(sources), std::move(folder), std::move(authorize));
    // True means that the upload was queued, not that any file has arrived.
    if (completion) completion(queued);
  });
}

void KeloViewerChannels::downloadClipboardFiles(std::shared_ptr<PSCFileClipboardOffer> offer,
                                                std::filesystem::path destinationFolder,
                                                std::optional<std::filesystem::path> securityScopedAccess,
                                                std::function<void(bool)> completion) {
  queue_.async([weak = weak_from_this(), offer = std::move(offer), destinationFolder = std::move(destinationFolder),
                securityScopedAccess = std::move(securityScopedAccess), completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // Stays false when the permission or the attempt is missing, so the completion runs once in
    // either case.
    bool started = false;
    if (self->fileClipboardAllowed() && self->fileClipboard_ && self->files_) {
      started = self->files_->downloadClipboard(offer, self->fileClipboard_, std::move(destinationFolder),
                                                std::move(securityScopedAccess));
    }
    if (completion) completion(started);
  });
}

// Needs no hop to the queue: audio_ is const and set in the constructor, so the pointer cannot
// change underneath the call.
bool KeloViewerChannels::setAudioEnabled(bool enabled) { return audio_->enable(enabled); }

AppleRemoteAudio::Snapshot KeloViewerChannels::audioSnapshot() const { return audio_->snapshot(); }

// Ends the audio alone; the attempt's clipboard and file channels stay as they are until close().
void KeloViewerChannels::shutdown() { audio_->end(); }

}  // namespace velmora
