#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "KeloMacCore/Media/AppleRemoteAudio.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class OutboundQueueBudget;
class PSCClipboardInbox;
class PSCFileClient;
class PSCFileClipboard;
class PSCFileClipboardOffer;
class PSCFileClipboardTarget;
class PSCFileSender;
class PSCViewerTransport;
struct PSCFileClientState;
struct PSCFileClipboardState;
struct PSCFileClipboardTiming;
struct PSCFileTreeFinalization;
struct PSCTCPMessage;
struct PSCViewerTransportState;

// The viewer's clipboard, file and audio channels of the current media attempt: what the host
// sends on them, what the user sends, and what the host's permissions allow. An attempt's channels
// open with it and close with it; a report of a closed attempt is dropped. Lives on the engine's
// queue; the commands may be called from any thread, their completions run on the queue.
class KeloViewerChannels : public std::enable_shared_from_this<KeloViewerChannels> {
 public:
  using Completion = std::function<void(std::error_code)>;

  struct Callbacks {
    std::function<void(std::uint32_t, const PSCClipboardWire::Content&)> onClipboard{};
    std::function<void(std::uint32_t)> onClipboardError{};
    // The file clipboard's snapshots, from whichever queue changed it; their sequence orders them.
    std::function<void(const PSCFileClipboardState&)> onFileClipboardState{};
    // The file client's state, on the file client's queue.
    std::function<void(const PSCFileClientState&)> onFileState{};
  };

  struct Configuration {
    DispatchQueue queue;
    Callbacks callbacks{};
    // Tests give the file clipboard its clock.
    std::function<void(PSCFileClipboardTiming&)> fileClipboardTiming{};
    // The audio's decoder and output; none: Opus to PulseAudio.
    AppleRemoteAudio::Factory audioOutput{};
    const Clock* clock = &SystemClock::shared();  // must outlive the object
    // An owner stopped and let go of; the engine's shutdown waits until it is gone.
    std::function<void(std::weak_ptr<const void>)> released{};
  };

  // What the attempt's media connection tells the channels on its own thread, before its report
  // hops to the queue.
  struct TransportHooks {
    std::function<void(const PSCViewerTransportState&)> state;
    std::function<void(std::uint32_t mask)> permission;
    std::function<void(const PSCTCPMessage&)> fileClipboardMessage;
  };

  static std::shared_ptr<KeloViewerChannels> make(Configuration configuration);
  ~KeloViewerChannels();
  KeloViewerChannels(const KeloViewerChannels&) = delete;
  KeloViewerChannels& operator=(const KeloViewerChannels&) = delete;

  // --- one media attempt (queue only)
  // Opens the channels of an attempt; `current` says whether a late report still belongs to the
  // attempt. False when the file clipboard could not be made (no secure randomness).
  bool open(std::uint32_t sessionID, std::optional<UUID> clipboardContext, UUID audioOwner,
            std::function<bool()> current);
  TransportHooks transportHooks() const;
  // The attempt's media connection, which the channels' sends use.
  void attach(const std::shared_ptr<PSCViewerTransport>& media);
  void streaming();
  // An audio, file or clipboard message of the open attempt; anything else is ignored.
  void receive(const PSCTCPMessage& message);
  void permission(std::uint32_t mask);
  // Ends the attempt's channels: queued sends complete stale, the file client stops and hands over
  // what a recovery carries to the model.
  void close();
  // What the file client's last stop handed over.
  const std::shared_ptr<const PSCFileTreeFinalization>& fileFinalization() const { return fileFinalization_; }
  // The record once, for the report that the session ended.
  std::shared_ptr<const PSCFileTreeFinalization> takeFileFinalization() { return std::move(fileFinalization_); }

  // --- commands (any thread; completions on the queue)
  void sendClipboard(PSCClipboardWire::Content content, Completion completion);
  void requestFileClipboardTarget(std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion);
  void cancelFileClipboardTarget(std::uint64_t id);
  void pasteClipboardFiles(std::vector<std::filesystem::path> sources, std::shared_ptr<PSCFileClipboardTarget> target,
                           std::function<void(bool)> completion);
  void downloadClipboardFiles(std::shared_ptr<PSCFileClipboardOffer> offer, std::filesystem::path destinationFolder,
                              std::optional<std::filesystem::path> securityScopedAccess,
                              std::function<void(bool)> completion);
  bool setAudioEnabled(bool enabled);
  AppleRemoteAudio::Snapshot audioSnapshot() const;
  // The viewer's file client: browsing, uploads and downloads go to it directly (any thread).
  const std::shared_ptr<PSCFileClient>& files() const { return files_; }
  const DispatchQueue& audioQueue() const { return audioQueue_; }
  // For quitting: the audio ends.
  void shutdown();

  struct Key {};
  KeloViewerChannels(Key, Configuration configuration);

 private:
  // Both the clipboard and the files permission, as the file clipboard needs.
  bool fileClipboardAllowed() const;

  const DispatchQueue queue_;
  const DispatchQueue audioQueue_;
  const Callbacks callbacks_;
  const std::function<void(PSCFileClipboardTiming&)> fileClipboardTiming_;
  const std::function<void(std::weak_ptr<const void>)> released_;
  const std::shared_ptr<OutboundQueueBudget> clipboardSends_;
  const std::shared_ptr<PSCFileSender> fileSender_;
  const std::shared_ptr<AppleRemoteAudio> audio_;
  std::shared_ptr<PSCClipboardInbox> clipboardInbox_;
  std::shared_ptr<PSCFileClient> files_;
  std::shared_ptr<const PSCFileTreeFinalization> fileFinalization_;

  // The open attempt.
  std::uint64_t generation_ = 0;
  std::uint32_t sessionID_ = 0;
  UUID audioOwner_;
  std::function<bool()> current_;
  std::shared_ptr<PSCFileClipboard> fileClipboard_;
  std::shared_ptr<PSCViewerTransport> media_;
  std::uint32_t permissionMask_ = 0;
  bool streaming_ = false;
  std::uint64_t clipboardReceived_ = 0;  // clipboard messages taken, newest last
};

}  // namespace velmora
