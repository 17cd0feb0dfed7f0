#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "KeloMacCore/Host/HostVideoIngress.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

class HostTransportLink;
struct AppleHostStreamContext;

// The host transport's video path: admits encoded units from the encoder's thread and holds each
// until its frame is written, gates the stream at keyframes after a drop or a change, and asks the
// encoder for keyframes at most once per pacing interval whatever asks (a skipped unit, a unit
// over the budget or the limit, the viewer). Runs on the transport's queue, except admit() and
// backlog().
class HostVideoSender {
 public:
  // What the video path tells the encoder's side; each may be empty.
  struct Events {
    std::function<void()> keyframe;  // the encoder should make a keyframe
    std::function<void()> drained;   // a unit left the backlog, written or dropped
    std::function<void(const AppleHostStreamContext&)> sent;  // the first unit of a stream revision was written
  };

  // The clock must outlive the sender.
  HostVideoSender(HostTransportLink& link, const Clock& clock, Clock::Duration pacing, Events events)
      : link_(link), clock_(clock), pacing_(pacing), events_(std::move(events)) {}

  // Any thread: reserves the unit until it is written, or refuses it (the stream then waits for a
  // keyframe).
  bool admit(std::size_t counted, std::uint32_t sequence) { return ingress_.reserve(counted, sequence); }
  // Any thread: units admitted and not yet written.
  std::size_t backlog() const { return ingress_.units(); }
  // On the queue: sends one admitted unit, or drops it and asks for a keyframe.
  void step(PSCVideoAccessUnit unit, std::uint64_t unitRevision, std::size_t counted);
  // On the queue: a unit that can never fit the budget was dropped unadmitted.
  void oversized(std::uint32_t sequence);
  // A new stream revision starts at its first keyframe.
  void restartAtKeyframe() { needsFirstKeyframe_ = true; }
  // The viewer asked for a keyframe.
  void keyframeWanted() { askKeyframe(); }
  // Periodic: a keyframe request held back by the pacing goes out once it may.
  void tick();

 private:
  void askKeyframe();
  void release(std::size_t counted);
  void written(const AppleHostStreamContext& context, std::size_t counted);

  HostTransportLink& link_;
  const Clock& clock_;
  Clock::Duration pacing_;
  Events events_;
  HostVideoIngress ingress_;
  std::optional<Clock::TimePoint> lastIDRRequest_;
  bool heldRequest_ = false;
  bool needsFirstKeyframe_ = true;
  std::optional<std::uint64_t> reportedVideoRevision_;
};

}  // namespace velmora
