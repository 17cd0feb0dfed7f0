#include "KeloMacCore/Host/HostVideoSender.hpp"

#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Media/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"

namespace velmora {

void HostVideoSender::step(const PSCVideoAccessUnit& unit, std::uint64_t unitRevision, std::size_t counted) {
  struct Release {
    HostVideoIngress& ingress;
    std::size_t size;
    ~Release() { ingress.release(size); }
  } release{ingress_, counted};

  auto& t = transport_;
  if (t.stopped || !t.permitHolds() || unitRevision != t.revision || !t.owner ||
      t.owner->phase != HostTransportPeer::Phase::streaming || !t.plan ||
      static_cast<std::uint8_t>(unit.codec) != t.plan->options.codec())
    return;
  if (t.fileGate.writeWaiting()) {
    // Files get the budget first; the stream restarts at a keyframe.
    needsFirstKeyframe_ = true;
    return;
  }
  auto dropped = ingress_.dropped();
  if (needsFirstKeyframe_ || dropped) {
    bool later = !dropped || static_cast<std::int32_t>(unit.sequence - *dropped) > 0;
    if (!unit.keyframe || !later) {
      auto at = t.now();
      if (!lastIDRRequest_ || at - *lastIDRRequest_ > t.timing.keyframePacing) {
        lastIDRRequest_ = at;
        if (t.callbacks.onKeyframe) t.callbacks.onKeyframe();
      }
      return;
    }
    needsFirstKeyframe_ = false;
    // Only the drop this unit was checked against: a newer one keeps the gate closed.
    ingress_.clearDropped(dropped);
  }
  auto message = PSCHostWire::video(unit);
  if (!message) {
    t.finish(KeloIncomingFailure::transportFailed);
    return;
  }
  if (!t.fitsBudget(t.frameSize(t.owner, message->body.size()), true)) {
    needsFirstKeyframe_ = true;
    if (t.callbacks.onKeyframe) t.callbacks.onKeyframe();
    return;
  }
  auto context = t.context();
  t.send(t.owner, message->type, message->channel, message->flags, std::move(message->body),
         [weak = t.weak_from_this(), context] {
           if (auto transport = weak.lock()) transport->video.sent(context);
         });
}

void HostVideoSender::sent(const AppleHostStreamContext& sent) {
  auto& t = transport_;
  if (t.stopped || !t.permitHolds() || sent.revision != t.revision) return;
  if (reportedVideoRevision_ && *reportedVideoRevision_ == sent.revision) return;
  reportedVideoRevision_ = sent.revision;
  if (t.callbacks.onVideoSent) t.callbacks.onVideoSent(sent);
}

}  // namespace velmora
