#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCViewerFraming.hpp"
#include "KeloMacCore/Media/PSCViewerSends.hpp"
#include "KeloMacCore/Media/PSCViewerTransportLimits.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

class PSCViewerLink;

// The viewer's side of a welcomed session: ready, pings and the idle deadline, what the host's
// messages mean, and the seven classes of sends with their budgets, sealed onto the link. One
// object for the transport's life, serving one attempt at a time: begin() takes the attempt
// over, end() lets it go and makes every send still queued for it stale. Reports on the queue.
class PSCViewerFramedSession : public std::enable_shared_from_this<PSCViewerFramedSession> {
 public:
  using SendCompletion = PSCViewerSendCompletion;
  using ClipboardEncoder = std::function<std::expected<Bytes, PSCDataError>(const PSCClipboardWire::Content&)>;

  struct Callbacks {
    std::function<void(const PSCTCPWire::Welcome&)> onStreaming;
    // The reason the attempt ends with; the session has ended the attempt by then.
    std::function<void(const std::string& reason)> onFailed;
    std::function<void(PSCVideoAccessUnit)> onVideo;
    std::function<void(const PSCStreamInfo&)> onInfo;
    std::function<void(const PSCTCPMessage&)> onMessage;
    std::function<void(std::uint32_t)> onPermission;
    std::function<void(const PSCTCPMessage&)> onFileClipboardMessage;  // optional
    // Whether the attempt may still run; none: always.
    std::function<bool()> inScope;
  };

  // Takes the clock from `timing`.
  static std::shared_ptr<PSCViewerFramedSession> make(DispatchQueue queue, Callbacks callbacks,
                                                      PSCViewerTransportTiming timing = {});

  // ---- on the queue

  // Answers the welcome (ready, a keyframe request), reports streaming, then reads `following`
  // and the link.
  void begin(std::shared_ptr<PSCViewerLink> link, PSCTCPWire::Welcome welcome, PSCViewerFraming framing,
             std::vector<PSCTCPMessage> following, PSCViewerOptions options);
  // The link stays open: its owner closes it.
  void end();
  bool streaming() const { return welcome_.has_value(); }
  // Ends the attempt once it was idle too long; pings when one is due. `now` as the timing reads it.
  void tick(std::uint64_t now);

  // ---- from any thread; refusals before anything was queued complete on the caller's thread

  void sendInput(Bytes message, SendCompletion completion);
  void requestHostAction(std::uint32_t action, std::uint32_t request, SendCompletion completion);
  void requestKeyframe();
  void selectDisplay(int index, SendCompletion completion);
  std::expected<void, std::error_code> updateStream(const PSCViewerOptions& options, int width, int height);
  void sendClipboard(PSCClipboardWire::Content content, SendCompletion completion);
  void sendFile(Bytes message, SendCompletion completion);
  // False when the budget refused at once (the completion is then never called).
  bool sendFileClipboardQuery(PSCViewerFileClipboardQuery query, SendCompletion completion);
  // For every send asked for after this call; an empty one is ignored.
  void setClipboardEncoder(ClipboardEncoder encoder);

  const PSCViewerSendBudgets& budgets() const { return budgets_; }

 private:
  struct Key {};

 public:
  PSCViewerFramedSession(Key, DispatchQueue queue, Callbacks callbacks, PSCViewerTransportTiming timing);

 private:
  using Outcome = std::expected<void, std::string>;
  struct ClassSend;

  template <typename Work>
  void onQueue(Work work);
  bool inScope() const { return !callbacks_.inScope || callbacks_.inScope(); }
  void fail(const std::string& reason, std::uint64_t generation);
  void received(std::uint64_t generation, ByteView bytes);
  void ended(std::uint64_t generation, const std::string& reason);
  Outcome consume(std::vector<PSCTCPMessage> frames, std::uint64_t generation);
  Outcome handle(const PSCTCPMessage& message, std::uint64_t generation);
  Outcome permissionUpdate(const PSCTCPMessage& message);
  void send(std::uint8_t type, std::uint8_t channel, Bytes body, std::uint64_t generation, const ClassSend& classSend);
  void written(const std::shared_ptr<OutboundQueueBudget::Ticket>& wire, std::uint64_t generation,
               std::error_code error);

  const DispatchQueue queue_;
  const DispatchQueue clipboardQueue_;
  Callbacks callbacks_;
  const PSCViewerTransportTiming timing_;
  const PSCViewerSendBudgets budgets_;
  ClipboardEncoder clipboardEncoder_ = PSCClipboardWire::encode;

  // The attempt; `generation` moves on at every end().
  std::uint64_t generation_ = 0;
  std::shared_ptr<PSCViewerLink> link_;
  std::optional<PSCViewerFraming> framing_;
  std::optional<PSCTCPWire::Welcome> welcome_;
  std::uint8_t codec_ = 0;
  std::optional<PSCStreamInfo> streamInfo_;
  std::optional<PSCViewerOptions> streamOptions_;
  std::chrono::steady_clock::time_point readAt_;  // the read being opened
  std::int64_t pendingSends_ = 0;
  std::uint64_t deadline_ = 0;
  std::uint64_t lastPing_ = 0;  // carries over from one attempt to the next
  std::uint64_t lastKeyframe_ = 0;
  std::uint32_t permissions_ = 0;
  std::optional<std::uint32_t> permissionRevision_;
  bool clipboardSendBusy_ = false;
};

}  // namespace velmora
