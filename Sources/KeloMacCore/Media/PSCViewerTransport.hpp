#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "KeloMacCore/Media/PSCViewerSends.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Media/PSCViewerTransportLimits.hpp"
#include "KeloMacCore/Media/PSCViewerTransportState.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCSocketAuthError.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class NominatedPunchConnection;
class OutboundQueueBudget;
class PSCViewerAuthentication;
class PSCViewerFramedSession;
class TLSClientContext;

// A start refused before anything was queued; the lower layers' errors pass through unchanged.
using PSCViewerTransportStartError =
    std::variant<PSCViewerTransportError, PSCSocketAuthError, UnifiedRelayAdmissionError, PSCViewerWireError,
                 TCPPunchError>;

// The viewer side of one PSC media connection, one object per media attempt, in three stages: the
// route opens the byte stream (dial on route D, join a relay on route R, adopt a punched stream on
// route DP), the handshake runs socket authentication, the end-to-end handshake and hello up to
// the welcome, and the framed session streams and carries the sends. The transport starts each
// stage on the last one's outcome and ends them all together. Every field lives on `queue`; the
// starts, stop() and the sends may be called from any thread. Callbacks run on `queue`.
class PSCViewerTransport : public std::enable_shared_from_this<PSCViewerTransport> {
 public:
  using SendCompletion = PSCViewerSendCompletion;

  struct Callbacks {
    std::function<void(const PSCViewerTransportState&)> onState;
    std::function<void(PSCVideoAccessUnit)> onVideo;
    std::function<void(const PSCStreamInfo&)> onInfo;
    std::function<void(const PSCTCPMessage&)> onMessage;
    std::function<void(std::uint32_t)> onPermission;
    std::function<void(const PSCTCPMessage&)> onFileClipboardMessage;  // optional
    // Whether this attempt may still run; asked on the transport's queue with no lock held.
    std::function<bool()> authorization;
  };

  using Timing = PSCViewerTransportTiming;

  using FileClipboardQuery = PSCViewerFileClipboardQuery;

  using Limits = PSCViewerTransportLimits;

  static std::shared_ptr<PSCViewerTransport> make(Callbacks callbacks, Timing timing = {});
  ~PSCViewerTransport();
  PSCViewerTransport(const PSCViewerTransport&) = delete;
  PSCViewerTransport& operator=(const PSCViewerTransport&) = delete;

  // Route D, or route R with a relay whose host and port are the dialled ones.
  std::expected<void, PSCViewerTransportStartError> start(
      std::string host, std::uint16_t port, std::uint32_t client, std::uint32_t attempt, const PSCViewerOptions& options,
      int width, int height, std::optional<RelayConnection> relay, std::optional<std::uint32_t> peer,
      std::shared_ptr<PSCViewerAuthentication> authentication, std::optional<SecretBytes> e2eRoot,
      double startupTimeout);
  // Route DP: takes the punched stream once.
  std::expected<void, PSCViewerTransportStartError> start(
      NominatedPunchConnection& adopting, std::uint32_t client, std::uint32_t peer, std::uint32_t attempt,
      const PSCViewerOptions& options, int width, int height, std::shared_ptr<PSCViewerAuthentication> authentication,
      std::optional<SecretBytes> e2eRoot);
  // Ends the attempt and reports `stopped`, also after a failure.
  void stop();

  // Sends. Refusals before anything was queued complete on the caller's thread.
  void sendInput(Bytes message, SendCompletion completion);
  void requestHostAction(std::uint32_t action, std::uint32_t request, SendCompletion completion);
  void requestKeyframe();
  void selectDisplay(int index, SendCompletion completion);
  std::expected<void, std::error_code> updateStream(const PSCViewerOptions& options, int width, int height);
  void sendClipboard(PSCClipboardWire::Content content, SendCompletion completion);
  void sendFile(Bytes message, SendCompletion completion);
  // False when the budget refused at once (the completion is then never called).
  bool sendFileClipboardQuery(FileClipboardQuery query, SendCompletion completion);

  // For tests: replaces the clipboard encoder (runs on the clipboard queue) for every send asked
  // for after this call; takes effect on the queue without waiting for it. An empty one is ignored.
  void setClipboardEncoder(std::function<std::expected<Bytes, PSCDataError>(const PSCClipboardWire::Content&)> encoder);

  const DispatchQueue& queue() const { return queue_; }

  // The budgets, for the engine and tests.
  using Budgets = PSCViewerSendBudgets;
  const Budgets& budgets() const;

 private:
  struct Key {};

 public:
  PSCViewerTransport(Key, Callbacks callbacks, Timing timing);

 private:
  struct State;  // the attempt, on `queue`
  friend class PSCViewerTransportSteps;

  DispatchQueue queue_;
  std::shared_ptr<PSCViewerFramedSession> session_;
  std::unique_ptr<State> state_;
};

}  // namespace velmora
