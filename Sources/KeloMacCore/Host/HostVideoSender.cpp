#include "KeloMacCore/Host/HostVideoSender.hpp"

#include "KeloMacCore/Host/HostTransportLink.hpp"
#include "KeloMacCore/Host/HostTransportLog.hpp"
#include "KeloMacCore/Platform/MediaStageTrace.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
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
  const auto sealing = std::chrono::steady_clock::now();
  const std::uint64_t captured = unit.captureTimestamp;

  auto target = link_.streaming();
  if (!target || unitRevision != target->context.revision ||
      static_cast<std::uint8_t>(unit.codec) != target->context.plan.options.codec())
    return;
  if (link_.filesWaiting()) {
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
    link_.fail();
    return;
  }
  unit.annexB = {};
  if (!link_.fits(target->peer, message->body.size(), true)) {
    needsFirstKeyframe_ = true;
    askKeyframe();
    return;
  }
  release.kept = true;
  // The transport owns this sender: its completions find it alive.
  link_.send(target->peer, message->type, message->channel, message->flags, std::move(message->body),
             [this, context = std::move(target->context), counted, sealing, captured] {
               MediaStageRecorder::report(MediaStage::sealAndSend, captured, sealing);
               written(context, counted);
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
  auto at = clock_.now();
  if (lastIDRRequest_ && at - *lastIDRRequest_ <= pacing_) {
    // Not lost: the tick sends it once the interval has passed.
    heldRequest_ = true;
    return;
  }
  lastIDRRequest_ = at;
  heldRequest_ = false;
  if (events_.keyframe) events_.keyframe();
}

void HostVideoSender::release(std::size_t counted) {
  ingress_.release(counted);
  if (events_.drained) events_.drained();
}

void HostVideoSender::written(const AppleHostStreamContext& context, std::size_t counted) {
  release(counted);
  auto target = link_.streaming();
  if (!target || context.revision != target->context.revision) return;
  if (reportedVideoRevision_ && *reportedVideoRevision_ == context.revision) return;
  reportedVideoRevision_ = context.revision;
  if (events_.sent) events_.sent(context);
}

}  // namespace velmora
