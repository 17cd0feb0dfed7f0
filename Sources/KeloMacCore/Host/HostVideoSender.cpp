#include "KeloMacCore/Host/HostVideoSender.hpp"

#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"

namespace velmora {

void HostVideoSender::step(PSCVideoAccessUnit unit, std::uint64_t unitRevision, std::size_t counted) {
  // Every exit but the send gives the reservation back at once; a sent unit holds it until written.
  struct Release {
    HostVideoSender& sender;
    std::size_t size;
    bool kept = false;
    ~Release() {
      if (!kept) sender.release(size);
    }
  } release{*this, counted};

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
      askKeyframe();
      return;
    }
    needsFirstKeyframe_ = false;
    // Only the drop this unit was checked against: a newer one keeps the gate closed.
    ingress_.clearDropped(dropped);
  }
  // A keyframe on its way answers every request held back so far.
  if (unit.keyframe) heldRequest_ = false;
  auto message = PSCHostWire::video(unit);
  if (!message) {
    t.finish(KeloIncomingFailure::transportFailed);
    return;
  }
  unit.annexB = {};
  if (!t.fitsBudget(t.frameSize(t.owner, message->body.size()), true)) {
    needsFirstKeyframe_ = true;
    askKeyframe();
    return;
  }
  release.kept = true;
  t.send(t.owner, message->type, message->channel, message->flags, std::move(message->body),
         [weak = t.weak_from_this(), context = t.context(), counted] {
           if (auto transport = weak.lock()) transport->video.written(context, counted);
         });
}

void HostVideoSender::oversized(std::uint32_t sequence) {
  hostTransportLog().error(hostTransportFormat("drop video unit over the send limit seq=%u", sequence));
  needsFirstKeyframe_ = true;
  askKeyframe();
}

void HostVideoSender::tick() {
  if (heldRequest_) askKeyframe();
}

void HostVideoSender::askKeyframe() {
  auto& t = transport_;
  auto at = t.now();
  if (lastIDRRequest_ && at - *lastIDRRequest_ <= t.timing.keyframePacing) {
    // Not lost: the tick sends it once the interval has passed.
    heldRequest_ = true;
    return;
  }
  lastIDRRequest_ = at;
  heldRequest_ = false;
  if (t.callbacks.onKeyframe) t.callbacks.onKeyframe();
}

void HostVideoSender::release(std::size_t counted) {
  ingress_.release(counted);
  if (transport_.callbacks.onVideoDrained) transport_.callbacks.onVideoDrained();
}

void HostVideoSender::written(const AppleHostStreamContext& context, std::size_t counted) {
  release(counted);
  auto& t = transport_;
  if (t.stopped || !t.permitHolds() || context.revision != t.revision) return;
  if (reportedVideoRevision_ && *reportedVideoRevision_ == context.revision) return;
  reportedVideoRevision_ = context.revision;
  if (t.callbacks.onVideoSent) t.callbacks.onVideoSent(context);
}

}  // namespace velmora
