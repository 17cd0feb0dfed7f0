/*
 * Streams a screen to a web bridge as H.264 over one TLS connection, and takes keyframe requests
 * back on the same connection. Control runs along the channel's queue: connect, send a JSON hello,
 * wait for the exact answer line, start the capture, then build the encode pipeline from the size
 * the capture reports. Encoded units arrive on another queue, reserve room in a shared budget and
 * hop back to be framed, sealed if a cipher is present, and written. The outer object is a thin
 * handle; the shared state behind it does the work, and callbacks given to the connection, capture
 * and pipeline hold that state weakly. Endings meet in one teardown that takes effect once.
 */
#include "KeloMacCore/Host/AppleWebMedia.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/MacHostPermit.hpp"
#include "KeloMacCore/Capture/MacApprovedScreenSource.hpp"
#include "KeloMacCore/Capture/MacHostDisplays.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"

namespace velmora {

namespace {

using Failure = KeloIncomingFailure;
using Clock = std::chrono::steady_clock;

// Announced in the hello, asked of the capture and put into the plan, so the three stay equal.
constexpr std::uint8_t frameRate = 30;
// One keyframe flag byte plus eight timestamp bytes, as frame() writes them.
constexpr std::size_t frameHeader = 9;
constexpr std::size_t sealing = 28;  // WebE2ECipher: header and tag

// Four bytes, high byte first, the order consume() reads: 300 becomes 00 00 01 2C.
void appendLength(Bytes& out, std::size_t count) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
}

// Zeroes before clear(), which only resets the length and would leave the characters in the
// buffer.
void wipe(std::string& text) {
  secureZero(text.data(), text.size());
  text.clear();
}

}  // namespace

// Must be owned by a shared_ptr, since its callbacks come from weak_from_this(). Fields fall into
// two groups: those read from other threads sit behind the lock, the rest are touched on the queue
// alone.
struct AppleWebMedia::State : std::enable_shared_from_this<State> {
  State(AppleWebMediaRequest request, ActivityHandler activity, FailureHandler failure, Options opts)
      : permit(std::move(request.permit)),
        requestID(std::move(request.requestID)),
        cipher(std::move(request.cipher)),
        token(std::move(request.token)),
        host(std::move(request.bridgeHost)),
        options(std::move(opts)),
        onActivity(std::move(activity)),
        onFailure(std::move(failure)) {
    // A moved-from string is valid but unspecified, so whatever content it still has is zeroed
    // too.
    wipe(request.token);
  }

  DispatchQueue queue{std::string(queueLabel)};
  const std::shared_ptr<KeloIncomingAuthorization> permit;
  const std::string requestID;
  const std::shared_ptr<WebE2ECipher> cipher;
  std::string token;
  const std::string host;
  const Options options;
  // Reserved from the encode queue, given back when a send completes, and read by the pipeline as
  // its backlog.
  const std::shared_ptr<OutboundQueueBudget> budget =
      OutboundQueueBudget::make(maxFramesInFlight, maxBytesInFlight);
  ActivityHandler onActivity;
  FailureHandler onFailure;

  // Guarded by `lock`; the encode path reads them too.
  mutable std::mutex lock;
  // Goes false once, in finish(), and is never set again.
  bool active = true;
  bool ready = false;
  // True at the start and after a unit was dropped for lack of room; units that are not keyframes
  // are discarded until a keyframe gets its reservation.
  bool needKey = true;
  std::shared_ptr<AppleHostVideoPipeline> pipeline;

  // The queue only.
  std::shared_ptr<NetworkConnection> socket;
  bool firstSent = false;
  // Bytes received but not yet consumed; may end in the middle of the answer line or of a frame.
  Bytes input;
  bool hello = false;
  std::unique_ptr<DispatchTimer> timer;
  // Empty while no unit is in flight, so a still screen does not time out.
  std::optional<Clock::time_point> sendDeadline;
  std::shared_ptr<MacApprovedScreenSource> source;
  int width = 0;
  int height = 0;

  // Brings work from other threads onto the queue. The state is held strongly while the work runs;
  // if it is already gone, the work is dropped.
  template <typename Work>
  void hop(Work work) {
    queue.async([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto state = weak.lock()) work(*state);
    });
  }

  // Takes the lock, which is not recursive, so a caller must not hold it. The permit can be
  // revoked from another thread at any moment, hence the check at the start of nearly every step.
  bool current() const {
    std::lock_guard guard(lock);
    return active && permit && permit->valid();
  }

  // Returns its own reference, so the pipeline is used outside the lock and survives finish()
  // taking it away meanwhile.
  std::shared_ptr<AppleHostVideoPipeline> currentPipeline() const {
    std::lock_guard guard(lock);
    return pipeline;
  }

  // --- connecting ------------------------------------------------------------------------

  void start() {
    // A token of any length but 48 ends the channel before a connection is made.
    if (!current() || token.size() != tokenLength) return finish(Failure::authorizationClosed);
    auto tls = TLSClientContext::system(host);
    if (!tls) return finish(Failure::transportFailed);
    NetworkParameters parameters;
    parameters.noDelay = true;
    parameters.keepAlive = true;
    parameters.tls = std::move(*tls);
    socket = NetworkConnection::make(host, options.port, std::move(parameters));
    // The connection is captured weakly as well: a handler holding its own connection would keep
    // it alive for good.
    socket->setStateHandler([weak = weak_from_this(), connection = std::weak_ptr<NetworkConnection>(socket)](
                                NetworkConnectionState state, std::error_code) {
      auto self = weak.lock();
      auto held = connection.lock();
      if (self && held) self->connectionChanged(held, state);
    });
    // Connecting, the hello, the answer, the capture start and the first write all fit in it.
    sendDeadline = Clock::now() + options.sendLimit;
    timer = std::make_unique<DispatchTimer>(queue);
    schedule();
    socket->start(queue);
  }

  void schedule() {
    // Armed for one tick at a time; tick() arms it again only when the channel goes on, because
    // finish() has cleared the timer by then.
    timer->schedule(options.tick, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void tick() {
    // Comes before the deadline, so a revoked permit ends the channel silently even when the time
    // has also run out. With the defaults, an expired deadline is noticed up to about a second
    // late.
    if (!current()) return finish(std::nullopt);  // revoked elsewhere
    if (sendDeadline && Clock::now() >= *sendDeadline) return finish(Failure::transportFailed);
    schedule();
  }

  void connectionChanged(const std::shared_ptr<NetworkConnection>& connection, NetworkConnectionState state) {
    // The cancel() in finish() may report a state of its own; by then the channel is inactive and
    // the report is ignored.
    if (!current() || connection != socket) return;
    if (state == NetworkConnectionState::failed || state == NetworkConnectionState::cancelled)
      return finish(Failure::transportFailed);
    if (state != NetworkConnectionState::ready) return;
    JSONValue::Object fields{{"type", "velmora.webmedia.v1"},
                             {"requestId", requestID},
                             {"sessionToken", token},
                             {"codec", "h264"},
                             {"fps", static_cast<int>(frameRate)},
                             {"bitrateMbps", 6},
                             {"keyframeControl", 1},
                             {"dataProtocol", 0},
                             {"perfProtocol", 0},
                             {"webOpaqueE2e", cipher ? 1 : 0}};
    auto text = JSONValue(std::move(fields)).serialize();
    // The token is needed for this one line only; wiping it before the check below covers the
    // failed serialization too.
    wipe(token);
    if (!text) return finish(Failure::transportFailed);
    Bytes line(text->begin(), text->end());
    wipe(*text);
    line.push_back('\n');
    socket->send(std::move(line), [weak = weak_from_this()](std::error_code error) {
      if (!error) return;
      if (auto self = weak.lock(); self && self->current()) self->finish(Failure::transportFailed);
    });
    read();
  }

  void read() {
    // One receive is outstanding at a time; received() asks for the next after consuming this one.
    socket->receive(1, maxReceived,
                    [weak = weak_from_this(), connection = std::weak_ptr<NetworkConnection>(socket)](
                        std::optional<Bytes> data, bool complete, std::error_code error) {
                      auto self = weak.lock();
                      if (self) self->received(connection.lock(), std::move(data), complete, error);
                    });
  }

  void received(const std::shared_ptr<NetworkConnection>& connection, std::optional<Bytes> data, bool complete,
                std::error_code error) {
    if (!current() || !connection || connection != socket) return;
    // Data is consumed before the error or end is looked at, so bytes that arrive together with
    // the close still count.
    if (data) {
      input.insert(input.end(), data->begin(), data->end());
      if (!consume()) return finish(Failure::transportFailed);
      // consume() can end the channel through beginCapture(), which empties the socket that read()
      // would use.
      if (!current() || connection != socket) return;
    }
    if (error || complete) return finish(Failure::connectionLost);
    read();
  }

  // --- what the bridge sends ---------------------------------------------------------------

  // False for what the bridge may not send; that ends the channel.
  bool consume() {
    if (!hello) {
      const auto newline = std::find(input.begin(), input.end(), std::uint8_t{'\n'});
      if (newline == input.end()) {
        // The line may come in pieces. Up to 1023 bytes without a newline it waits; at 1024 the
        // channel ends.
        return input.size() < maxAnswer;
      }
      const auto length = static_cast<std::size_t>(newline - input.begin());
      // Compared whole, so even a carriage return before the newline is refused.
      if (length >= maxAnswer || std::string_view(reinterpret_cast<const char*>(input.data()), length) != answerLine)
        return false;
      // Only the line and its newline go; bytes behind them already belong to the first frame and
      // are parsed below.
      input.erase(input.begin(), newline + 1);
      hello = true;
      {
        std::lock_guard guard(lock);
        ready = true;
      }
      beginCapture();
      // A channel that ended in beginCapture() has reported its outcome, so this is no breach by
      // the bridge.
      if (!current()) return true;
    }
    // A sealed message carries 28 bytes of its own plus at least one of content, so lengths run
    // from 29 to 65,564; unsealed, from 1 to 65,536.
    const std::size_t minimum = cipher ? sealing + 1 : 1;
    const std::size_t maximum = cipher ? maxReceived + sealing : maxReceived;
    // One receive may hold several frames. 00 00 00 02 4B 01 reads as length 2 and the message "K"
    // 0x01, six bytes in all.
    while (input.size() >= 4) {
      const std::size_t length = (std::size_t{input[0]} << 24) | (std::size_t{input[1]} << 16) |
                                 (std::size_t{input[2]} << 8) | std::size_t{input[3]};
      // Checked before waiting for the body, so an oversized length ends the channel instead of
      // growing the buffer.
      if (length < minimum || length > maximum) return false;
      if (input.size() < length + 4) return true;
      Bytes payload(input.begin() + 4, input.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      input.erase(input.begin(), input.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      if (cipher) {
        auto opened = cipher->open(payload);
        if (!opened) return false;
        payload = std::move(*opened);
      }
      if (!act(payload)) return false;
    }
    return true;
  }

  // "K" 0x01 asks for a keyframe; "D" and "I" are not for this host.
  bool act(const Bytes& message) {
    if (message.empty()) return false;
    switch (message.front()) {
      case 'K':
        if (message.size() != 2 || message[1] != 0x01) return false;
        // Before the pipeline exists the request is simply accepted, since the first unit is a
        // keyframe anyway.
        if (auto p = currentPipeline()) p->requestKeyframe();
        if (source) source->refresh();  // a still screen forwards nothing on its own for a while
        return true;
      case 'D':
      case 'I': return true;
      default: return false;
    }
  }

  // --- capture and encoding ------------------------------------------------------------------

  void beginCapture() {
    if (!current()) return finish(Failure::authorizationClosed);
    MacApprovedScreenSource::Options sourceOptions;
    sourceOptions.display = options.display;
    sourceOptions.preflight = options.screenAccess;
    const std::weak_ptr<State> weak = weak_from_this();
    source = MacApprovedScreenSource::make(
        permit->hostPermit(),
        [weak](std::shared_ptr<const ScreenImage> image, std::chrono::microseconds time, std::uint64_t timestamp) {
          auto self = weak.lock();
          // Frames before the pipeline exists go nowhere; its first unit is a keyframe anyway.
          if (auto p = self ? self->currentPipeline() : nullptr)
            p->submit(MacHostDisplays::pixelBuffer(std::move(image)), time.count(), timestamp);
        },
        {},
        [weak](Failure failure) {
          // A capture that stopped because the permit was revoked elsewhere is no failure of ours.
          if (auto self = weak.lock())
            self->hop([failure](State& s) { s.finish(s.current() ? std::optional(failure) : std::nullopt); });
        },
        std::move(sourceOptions));
    // The size comes with the started capture, so nothing here waits for the X server.
    source->start(std::nullopt, frameRate, [weak](std::expected<MacScreenSourceInfo, Failure> started) {
      auto self = weak.lock();
      if (!self) return;
      // The answer may come on another thread, while the pipeline setup uses fields that belong to
      // the queue.
      self->hop([started](State& s) {
        if (!started) return s.finish(started.error());
        s.makePipeline(started->width, started->height);
      });
    });
  }

  void makePipeline(int sourceWidth, int sourceHeight) {
    if (!current()) return finish(Failure::authorizationClosed);
    auto made = plan(sourceWidth, sourceHeight);
    if (!made) return finish(Failure::transportFailed);
    // The size of the stream, not of the screen. The unit callback below copies both values, so
    // the encode queue never reads these fields.
    width = made->width;
    height = made->height;
    const std::weak_ptr<State> weak = weak_from_this();
    AppleHostVideoPipelineOptions pipelineOptions;
    pipelineOptions.encoder = options.encoder;
    // A frame waits before the encoder while the bridge still holds units, rather than behind it.
    pipelineOptions.sinkBacklog = [budget = budget] { return static_cast<std::size_t>(budget->usage().count); };
    // The state owns the pipeline, so strong references in these callbacks would form a cycle and
    // neither would be freed.
    auto created = AppleHostVideoPipeline::create(
        *made,
        [weak] {
          auto self = weak.lock();
          return self && self->current();
        },
        [weak, w = width, h = height](PSCVideoAccessUnit unit, std::uint64_t) {
          if (auto self = weak.lock()) self->submit(std::move(unit), w, h);
        },
        [weak](AppleVideoEncoderError) {
          if (auto self = weak.lock()) self->hop([](State& s) { s.finish(Failure::transportFailed); });
        },
        std::move(pipelineOptions));
    {
      std::lock_guard guard(lock);
      pipeline = created;
    }
    // The frames the capture forwarded before the pipeline existed went nowhere.
    if (source) source->refresh();
    if (onActivity) onActivity(KeloIncomingActivity::captureStarting());
  }

  // On the encode queue.
  void submit(PSCVideoAccessUnit unit, int w, int h) {
    // Runs off the queue, so it touches only the locked fields and the budget; everything else
    // goes through hop().
    if (!current() || unit.codec != PSCVideoCodec::h264) return;
    if (unit.annexB.empty() || unit.annexB.size() > maxAnnexB) return;
    {
      std::lock_guard guard(lock);
      // Other units build on earlier ones, so the viewer can start, or resume after a gap, only at
      // a keyframe.
      if (!ready || (needKey && !unit.keyframe)) return;
    }
    // Sealing is counted even without a cipher: a 10,000-byte unit reserves 10,041 bytes, though
    // unsealed it sends 10,013.
    const auto size = static_cast<std::int64_t>(unit.annexB.size() + frameHeader + 4 + sealing);
    auto ticket = budget->reserve(size, make_error_code(std::errc::operation_canceled), {});
    // No room: this unit is lost, so a keyframe is requested, and the capture is refreshed because
    // a still screen might give the encoder nothing to make it from.
    if (!ticket) {
      std::shared_ptr<AppleHostVideoPipeline> p;
      {
        std::lock_guard guard(lock);
        needKey = true;
        p = pipeline;
      }
      // Called after the lock is released, because the pipeline's own callbacks come back through
      // current(), which takes it.
      if (p) p->requestKeyframe();
      hop([](State& s) {
        if (s.source) s.source->refresh();
      });
      return;
    }
    {
      // Cleared only once the reservation holds, so a keyframe that does not fit leaves the wait
      // for another in place.
      std::lock_guard guard(lock);
      needKey = false;
    }
    hop([ticket, unit = std::move(unit), w, h](State& s) { s.write(ticket, unit, w, h); });
  }

  void write(const std::shared_ptr<OutboundQueueBudget::Ticket>& ticket, const PSCVideoAccessUnit& unit, int w,
             int h) {
    // Paths that leave without sending complete the ticket themselves, so that its share of the
    // budget is returned.
    if (!current() || !ticket->current() || !socket) return ticket->complete(make_error_code(std::errc::operation_canceled));
    Bytes message = frame(unit);
    // Sealed on the queue right before sending, so units are sealed in the order they go out. The
    // seal covers flag and timestamp as well; only the length stays outside.
    if (cipher) {
      auto sealed = cipher->seal(message);
      if (!sealed) {
        ticket->complete(make_error_code(std::errc::operation_canceled));
        return finish(Failure::transportFailed);
      }
      message = std::move(*sealed);
    }
    Bytes bytes;
    bytes.reserve(message.size() + 4);
    // The length leaves out its own four bytes: an unsealed 10,000-byte unit announces 10,009.
    appendLength(bytes, message.size());
    bytes.insert(bytes.end(), message.begin(), message.end());
    // A running deadline is kept, otherwise new units queued behind a stuck write would keep
    // postponing it.
    if (!sendDeadline) sendDeadline = Clock::now() + options.sendLimit;
    socket->send(std::move(bytes), [weak = weak_from_this(), ticket, w, h](std::error_code error) {
      // Completed here rather than in written(), so it happens even if the state is gone, and
      // written() sees the reduced count.
      ticket->complete(error);
      if (auto self = weak.lock()) self->hop([error, w, h](State& s) { s.written(error, w, h); });
    });
  }

  void written(std::error_code error, int w, int h) {
    if (!current()) return;
    if (error) return finish(Failure::transportFailed);
    // Each finished write is progress: with units still in flight the limit starts afresh, with
    // none it is lifted. The first one also ends the deadline set in start().
    sendDeadline = budget->usage().count > 0 ? std::optional(Clock::now() + options.sendLimit) : std::nullopt;
    if (!firstSent) {
      firstSent = true;
      KeloIncomingActivity::Sending sending;
      sending.width = w;
      sending.height = h;
      sending.display = 0;
      sending.displays = 1;
      if (onActivity) onActivity(KeloIncomingActivity::sending(sending));
    }
    // Room has just been freed, so a frame held back before the encoder can move on.
    if (auto p = currentPipeline()) p->resume();
  }

  // --- the end -------------------------------------------------------------------------------

  void finish(std::optional<Failure> failure) {
    std::shared_ptr<AppleHostVideoPipeline> stopped;
    {
      std::lock_guard guard(lock);
      // The first caller decides the outcome; later calls, including those set off by the teardown
      // itself, return here. This is what limits the channel to one failure.
      if (!active) return;
      active = false;
      // Taken out under the lock but stopped after it, since stopping may call back into code that
      // needs the lock.
      stopped = std::exchange(pipeline, nullptr);
    }
    if (permit) permit->revoke(false);
    budget->renewScope();
    if (stopped) stopped->stop();
    // Each member is emptied before its object is cancelled or stopped, so a callback during that
    // call finds nothing left to use.
    if (auto t = std::exchange(timer, nullptr)) t->cancel();
    if (auto connection = std::exchange(socket, nullptr)) connection->cancel();
    wipe(token);
    secureZero(input.data(), input.size());
    input.clear();
    if (auto s = std::exchange(source, nullptr)) s->stop();
    onActivity = nullptr;
    // Comes last, when everything is already stopped. Without a failure the handler is released
    // unheard.
    if (auto handler = std::exchange(onFailure, nullptr); handler && failure) handler(*failure);
  }
};

AppleWebMedia::AppleWebMedia(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<AppleWebMedia> AppleWebMedia::make(AppleWebMediaRequest request, ActivityHandler onActivity,
                                                   FailureHandler onFailure, Options options) {
  auto state = std::make_shared<State>(std::move(request), std::move(onActivity), std::move(onFailure),
                                       std::move(options));
  // weak_from_this() does not work inside a constructor, so starting is a separate step, posted
  // once the shared_ptr exists.
  state->queue.async([weak = std::weak_ptr<State>(state)] {
    if (auto s = weak.lock()) s->start();
  });
  // The constructor is private, out of make_shared's reach, hence the plain new.
  return std::shared_ptr<AppleWebMedia>(new AppleWebMedia(std::move(state)));
}

AppleWebPrepare AppleWebMedia::prepareHook(Options options) {
  // The options are copied into the hook and again for each request, so one hook can start many
  // independent channels.
  return [options](AppleWebMediaRequest request, std::function<void(KeloIncomingActivity)> onActivity,
                   std::function<void(KeloIncomingFailure)> onFailure) -> std::shared_ptr<AppleWebHostResource> {
    return make(std::move(request), std::move(onActivity), std::move(onFailure), options);
  };
}

// A stop() before destruction is harmless: the second finish() returns at once.
AppleWebMedia::~AppleWebMedia() { stop(); }

void AppleWebMedia::stop() {
  // Revoking the permit and renewing the budget happen on the caller's thread, so units are turned
  // away before the queue reaches finish().
  if (state_->permit) state_->permit->revoke(false);
  state_->budget->renewScope();
  // Holds the state, so that a channel let go of right after still ends.
  state_->queue.async([state = state_] { state->finish(std::nullopt); });
}

// A keyframe captured at 1,000,000 µs begins 01 00 00 00 00 00 0F 42 40, followed by the Annex B
// bytes.
Bytes AppleWebMedia::frame(const PSCVideoAccessUnit& unit) {
  Bytes message;
  message.reserve(frameHeader + unit.annexB.size());
  message.push_back(unit.keyframe ? 1 : 0);
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(unit.captureTimestamp >> shift));
  message.insert(message.end(), unit.annexB.begin(), unit.annexB.end());
  return message;
}

std::expected<AppleHostVideoPlan, AppleVideoEncoderError> AppleWebMedia::plan(int width, int height) {
  if (width < AppleHostVideoPlan::minimumSide || width > AppleHostVideoPlan::maximumWidth ||
      height < AppleHostVideoPlan::minimumSide || height > AppleHostVideoPlan::maximumHeight)
    return std::unexpected(AppleVideoEncoderError::invalidDimensions());
  // One factor for both sides keeps the proportions, and the 1.0 keeps small screens from being
  // enlarged: 2560 × 1440 gives 0.75 and so 1920 × 1080.
  const double scale = std::min({1920.0 / width, 1080.0 / height, 1.0});
  // Halving, cutting off the fraction and doubling rounds down to an even number: an unscaled
  // width of 1367 becomes 1366.
  const int targetWidth = 2 * static_cast<int>(scale * width / 2);
  const int targetHeight = 2 * static_cast<int>(scale * height / 2);
  auto options = PSCViewerOptions::make(static_cast<std::uint8_t>(PSCVideoCodec::h264), frameRate, 2, 0, 6);
  if (!options) return std::unexpected(AppleVideoEncoderError::invalidDimensions());
  return AppleHostVideoPlan::make(width, height, targetWidth, targetHeight, *options);
}

}  // namespace velmora
