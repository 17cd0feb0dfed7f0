/*
 * Serves a granted relay room with a real host transport and synthetic video, without a display.
 * The factory makes a resource per call; start() wires the transport's callbacks, stores the
 * transport and then joins the room, handing the resource to the completion on success. Streaming
 * callbacks hop onto the encoder's queue, where a timer chain encodes and sends pictures until the
 * limit is reached or stop() takes the transport away. The transport and the two handlers are
 * shared between threads under one lock; the encoding state stays on the queue.
 */
#include "Support/RelayRoomHostResource.hpp"

#include <utility>

#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "Support/SyntheticVideo.hpp"

namespace velmora::test {

namespace {

using Failure = KeloIncomingFailure;

// Must be owned by a shared_ptr before start() runs, since weak_from_this() and shared_from_this()
// depend on it.
class RelayRoomHostResource final : public KeloIncomingResource,
                                    public std::enable_shared_from_this<RelayRoomHostResource> {
 public:
  RelayRoomHostResource(std::shared_ptr<RelayRoomHostCounters> counters, int frames)
      : counters_(std::move(counters)), frames_(frames) {}

  void setOnActivity(ActivityHandler handler) override {
    std::lock_guard guard(lock_);
    onActivity_ = std::move(handler);
  }
  void setOnEnd(EndHandler handler) override {
    std::lock_guard guard(lock_);
    onEnd_ = std::move(handler);
  }
  void stop() override {
    std::shared_ptr<PSCApprovedHostTransport> transport;
    {
      std::lock_guard guard(lock_);
      // Taking the pointer out under the lock makes a second stop() do nothing and lets the next
      // tick() see null and end the timer chain. The transport is stopped after the lock is
      // released, because onEnd takes the same non-recursive mutex.
      transport = std::exchange(transport_, nullptr);
    }
    if (transport) transport->stop(nullptr);
  }

  void start(ManagedRelayHostSession session, std::uint16_t nodePort,
             std::function<void(std::expected<std::shared_ptr<KeloIncomingResource>, Failure>)> completion) {
    PSCApprovedHostTransport::Configuration configuration;
    configuration.permit = session.authorization->transportPermit();
    configuration.address = "127.0.0.1";
    configuration.sourceWidth = 320;
    configuration.sourceHeight = 240;
    configuration.unifiedRelay = PSCApprovedHostTransport::UnifiedRelay{session.admission, {session.nodeHost, nodePort, {}}};
    // The resource owns the transport and the transport holds these callbacks, so a strong pointer
    // here would form a cycle.
    std::weak_ptr<RelayRoomHostResource> weak = weak_from_this();
    KeloHostMediaTransportCallbacks callbacks;
    callbacks.onAuthenticated = [weak] {
      if (auto self = weak.lock()) self->activity(KeloIncomingActivity::authenticated());
    };
    callbacks.onStreaming = [weak](const AppleHostStreamContext& context) {
      if (auto self = weak.lock()) self->streaming(context);
    };
    callbacks.onKeyframe = [weak] {
      // keyframeWanted_ belongs to the encoder's queue, so the request is posted there instead of
      // being set on the calling thread.
      if (auto self = weak.lock()) self->encoder_.async([weak] {
          if (auto held = weak.lock()) held->keyframeWanted_ = true;
        });
    };
    callbacks.inputAuthorized = [] { return true; };
    callbacks.onInput = [counters = counters_](const PSCTCPMessage&, const AppleHostStreamContext&) { ++counters->inputs; };
    // The counters are captured strongly and written first, so the last failure is recorded even
    // when the resource is already gone.
    callbacks.onEnd = [weak, counters = counters_](Failure failure) {
      {
        std::lock_guard guard(counters->lock);
        counters->lastEnd = failure;
      }
      auto self = weak.lock();
      if (!self) return;
      EndHandler handler;
      {
        std::lock_guard guard(self->lock_);
        handler = self->onEnd_;
      }
      if (handler) handler(failure);
    };
    auto made = PSCApprovedHostTransport::make(std::move(configuration), std::move(callbacks));
    if (!made) {
      // The error may hold something other than a Failure; that case is reported as
      // listenerFailed.
      const auto* failure = std::get_if<Failure>(&made.error());
      return completion(std::unexpected(failure ? *failure : Failure::listenerFailed));
    }
    {
      // Stored before the join starts, so a stop() during the join finds a transport to stop.
      std::lock_guard guard(lock_);
      transport_ = *made;
    }
    // Counts transports that were made, including those whose join then fails.
    ++counters_->prepared;
    (*made)->startRelay([self = shared_from_this(), completion = std::move(completion)](std::expected<void, Failure> joined) {
      if (!joined) return completion(std::unexpected(joined.error()));
      completion(self);
    });
  }

 private:
  // The handler is copied under the lock and called outside it, so it may call setOnActivity() or
  // stop() without deadlock.
  void activity(const KeloIncomingActivity& activity) {
    ActivityHandler handler;
    {
      std::lock_guard guard(lock_);
      handler = onActivity_;
    }
    if (handler) handler(activity);
  }

  // A picture every 33 ms while the link has room, as a capture would, encoded off the transport's
  // queue; a keyframe first and whenever the transport asks for one.
  void streaming(const AppleHostStreamContext& context) {
    ++counters_->streaming;
    encoder_.async([weak = weak_from_this(), context] {
      auto self = weak.lock();
      if (!self) return;
      // Only the first context starts the timer chain. A later one replaces the plan and revision
      // and asks for a keyframe, so two chains never run side by side.
      const bool first = !self->context_;
      self->context_ = context;
      self->keyframeWanted_ = true;
      if (first) self->tick();
    });
  }

  // Runs on the encoder's queue. With frames_ at 300, pictures 0 to 299 are sent and the next tick
  // returns without scheduling another.
  void tick() {
    std::shared_ptr<PSCApprovedHostTransport> transport;
    {
      std::lock_guard guard(lock_);
      transport = transport_;
    }
    if (!transport || next_ >= frames_) return;
    // While video is still queued the picture is skipped but next_ stays put, so the same picture
    // is tried again 33 ms later and a slow link leaves no gap in the numbering.
    if (transport->videoBacklog() == 0) {
      const auto& plan = context_->plan;
      const bool keyframe = std::exchange(keyframeWanted_, false);
      // Both stamps follow the picture number, not the clock: picture 0 gets 1000 and picture 1
      // gets 2000, however long the backlog held them up.
      auto unit = encoder.encode(syntheticFrame(plan.sourceWidth, plan.sourceHeight, next_), plan,
                                 1000 * (next_ + 1), 1000 * (next_ + 1), keyframe);
      if (!unit) return;
      ++next_;
      transport->sendVideo(std::move(*unit), context_->revision);
      ++counters_->framesSent;
    }
    timer_.schedule(std::chrono::milliseconds(33), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  std::shared_ptr<RelayRoomHostCounters> counters_;
  const int frames_;
  DispatchQueue encoder_{"velmora.test.relay-room.video"};
  // Built from encoder_, so it must stay declared after it.
  DispatchTimer timer_{encoder_};
  // On the encoder's queue:
  AppleVideoEncoder encoder;
  // Empty until streaming() fills it; tick() reads it unchecked because it is first called after
  // that.
  std::optional<AppleHostStreamContext> context_;
  int next_ = 0;
  bool keyframeWanted_ = false;
  // Guards transport_, onActivity_ and onEnd_.
  std::mutex lock_;
  std::shared_ptr<PSCApprovedHostTransport> transport_;
  ActivityHandler onActivity_;
  EndHandler onEnd_;
};

}  // namespace

KeloManagedHostPrepare relayRoomHostResources(std::uint16_t nodePort, std::shared_ptr<RelayRoomHostCounters> counters,
                                              int frames) {
  // Each call makes a separate resource, while all of them add to the same counters.
  return [nodePort, counters, frames](ManagedRelayHostSession session,
                                      std::function<void(std::expected<std::shared_ptr<KeloIncomingResource>, Failure>)>
                                          completion) {
    auto resource = std::make_shared<RelayRoomHostResource>(counters, frames);
    resource->start(std::move(session), nodePort, std::move(completion));
  };
}

}  // namespace velmora::test
